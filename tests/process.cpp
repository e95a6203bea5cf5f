/*
 * Runs a program as a child process with the given arguments, environment and working directory,
 * and collects what it writes. Standard error always goes through a pipe, while standard output is
 * piped, sent to /dev/full or closed, depending on the options. The parent reads both pipes to end
 * of file with poll, then reaps the child and reports its exit code.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brenlow::testing {
namespace {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(-1); }

  int get() const { return fd_; }
  // Closes any descriptor already held before taking the new one, so Reset(-1) just closes.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The pointers borrow from the strings, so those strings must outlive the returned array; an empty
// first is left out, and a trailing null ends the array.
std::vector<char*> CStrings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const std::string& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until each reaches end of file, so neither side blocks
// on a full pipe.
Status Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll", "child pipes"));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // On EINTR this descriptor is skipped until poll reports it again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "read", "child pipe"));
      if (n == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  return {};
}

}  // namespace

Result<ProcessResult> RunProcess(const std::string& program, const ProcessOptions& options) {
  // Every descriptor here is closed on any early return.
  UniqueFd out_read, out_write, err_read, err_write, full;
  int pipe_fds[2];
  // O_CLOEXEC keeps these ends out of the executed program; dup2 onto 1 and 2 clears the flag on
  // the copies only.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe", program));
  out_read.Reset(pipe_fds[0]);
  out_write.Reset(pipe_fds[1]);
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe", program));
  err_read.Reset(pipe_fds[0]);
  err_write.Reset(pipe_fds[1]);
  if (options.stdout_mode == StdoutMode::kDevFull) {
    full.Reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.get() < 0) return Fail(Error::FromErrno(errno, "open", "/dev/full"));
  }

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> argv = CStrings(program, options.args);
  std::vector<char*> envp = CStrings("", options.env);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const StdoutMode mode = options.stdout_mode;

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork", program));
  if (pid == 0) {
    if (mode == StdoutMode::kCapture) {
      ::dup2(out_write.get(), 1);
    } else if (mode == StdoutMode::kDevFull) {
      ::dup2(full.get(), 1);
    } else {
      ::close(1);
    }
    ::dup2(err_write.get(), 2);
    // A failed chdir exits with 127, the same code as a failed execve.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  // The parent must drop its write ends, or Drain never sees end of file while the parent itself
  // still holds a writer.
  out_write.Reset(-1);
  err_write.Reset(-1);
  ProcessResult result;
  Status drained = Drain(out_read.get(), err_read.get(), result.out, result.err);
  int wstatus = 0;
  // The child is reaped even when draining failed, and that error is returned afterwards.
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "waitpid", program));
  }
  if (!drained) return Fail(drained.error());
  // A child killed by a signal gets -1; exit(3) gives 3.
  result.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace brenlow::testing

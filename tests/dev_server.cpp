/*
 * Starts the server binary as a forked child, with a fixed environment and its standard output and
 * error sent to a log file, then watches it from the test. The constructor does fork and execve,
 * and Running reaps the child with WNOHANG and keeps its exit status for WaitExit. Kill also
 * reaps, but overwrites that status. WaitForLog and WaitReady poll the log file, and WaitReady
 * also tries a TCP connect. Once the child is reaped, pid_ is -1, so Kill, StatusKiB and the
 * destructor stop acting on it.
 */
#include "dev_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "socket_client.h"
#include "test_files.h"

namespace brenlow::testing {

using Clock = std::chrono::steady_clock;

// Binding port 0 makes the kernel pick an unused port, which getsockname reads back; the socket is
// closed before returning.
unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Names that are unset are skipped, so the result can be shorter than `names`.
std::vector<std::string> InheritedEnv(std::initializer_list<const char*> names) {
  std::vector<std::string> env;
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

DevServer::DevServer(const std::string& config, const std::string& home, std::string log,
                     const DevServerOptions& options)
    : log_(std::move(log)),
      port_(options.port != 0 ? options.port : FreePort()),
      host_(options.listen_host) {
  // Everything the child needs is built before fork: other test threads may
  // be running, so only async-signal-safe calls may follow it.
  std::vector<std::string> args = {BRENLOW_BINARY,
                                   "serve",
                                   "--dev",
                                   "--listen",
                                   options.listen_host + ":" + std::to_string(port_),
                                   "--config",
                                   config};
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TZ=UTC"};
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  // argv and envp point into the strings of args and env, which the child's copy keeps alive until
  // execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // These are read before fork, so the child uses only plain values and system calls.
  const char* log_path = log_.c_str();
  const rlim_t fd_soft_limit = options.fd_soft_limit;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    dup2(fd, 1);
    rlimit rl{};
    if (fd_soft_limit != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // A soft limit above the hard one is refused by setrlimit, so it is clamped: 100000 with a
      // hard limit of 4096 gives 4096.
      rl.rlim_cur = std::min(fd_soft_limit, rl.rlim_max);
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    execve(BRENLOW_BINARY, argv.data(), envp.data());
    // Status 127 is what WaitExit reports if execve fails.
    _exit(127);
  }
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    // Reaping after SIGKILL leaves no zombie behind the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool DevServer::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The whole log is read again on every pass, every 25 ms.
    if (Log().find(text) != std::string::npos) return true;
    // The last lines may have been written just before the end.
    if (!Running()) return Log().find(text) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

bool DevServer::Reachable() const {
  // A server on another loopback address (127.0.0.2) is asked there; one on
  // every interface, on 127.0.0.1.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  // An empty host or one that is not IPv4 text is tried on 127.0.0.1.
  if (host_.empty() || inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool DevServer::WaitReady(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Running()) {
    // The start-up line alone is not enough, since the listener opens after it; the connect
    // confirms it.
    if (Log().find("Enroll:") != std::string::npos) {
      if (Reachable()) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> DevServer::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

bool DevServer::Kill() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // After SIGKILL WIFEXITED is false, so the kept status is -1; the result is false if the child
  // had exited by itself first.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool DevServer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 while the child runs; any other value but pid_ also counts as running.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

long DevServer::StatusKiB(const std::string& field) const {
  if (pid_ <= 0) return -1;
  const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  // The match starts at '\n', so skipping field.size()+2 lands just after ':'; for "\nVmRSS:\t
  // 1234 kB", strtol skips the blanks and gives 1234.
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

std::string DevServer::Log() const { return ReadFile(log_); }

}  // namespace brenlow::testing

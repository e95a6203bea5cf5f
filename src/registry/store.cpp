#include "registry/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "registry/nodes_yaml.h"
#include "util/hex.h"
#include "util/paths.h"

namespace brenlow {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0755;

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close() gives.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// mkdir -p with kNewDirMode; an existing directory is fine.
Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  const std::string parent = paths::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), kNewDirMode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir", dir));
  }
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `data` to a fresh temporary file beside `path`, syncs it and renames
// it over `path`, then syncs the directory so the rename itself is durable.
Status ReplaceFile(const std::string& link_path, std::string_view data) {
  // A registry that is a symbolic link is updated where the link points,
  // not replaced by a plain file.
  std::string path = link_path;
  struct stat lst;
  if (::lstat(link_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(link_path.c_str(), nullptr)) {
      path = real;
      ::free(real);
    }
  }
  const std::string dir = paths::Dir(path);
  struct stat old;
  const bool exists = ::stat(path.c_str(), &old) == 0;

  unsigned char suffix[6];
  if (auto s = SystemRandom(suffix); !s) return s;
  const std::string base =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const std::string tmp = paths::Join(dir, "." + base + ".tmp-" + HexEncode(suffix));

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  auto cleanup = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (exists) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return cleanup(Error::FromErrno(errno, "chmod", tmp));
    }
    // Keep the owner when an administrator edits another user's registry;
    // only a privileged process can do this, so a refusal is no error.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (auto s = WriteAll(fd.get(), data, tmp); !s) return cleanup(s.error());
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno(errno, "fsync", tmp));
  if (fd.Close() != 0) return cleanup(Error::FromErrno(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(Error::FromErrno(errno, "rename", path));
  }
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(Error::FromErrno(errno, "open", dir));
  if (::fsync(dfd.get()) != 0) return Fail(Error::FromErrno(errno, "fsync", dir));
  return {};
}

}  // namespace

Status SystemRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom", "(system random source)"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<Store> Store::Load(std::string path) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data) {
    const int err = data.error().sys_errno();
    if (err == ENOENT) return Store(std::move(path));
    return Fail(Error::Wrap("reading nodes file", data.error()));
  }
  Result<std::vector<Node>> nodes = ParseNodesYaml(*data);
  if (!nodes) return Fail(Error::Wrap("parsing nodes file", nodes.error()));
  Store store(std::move(path));
  store.Nodes = std::move(*nodes);
  return store;
}

Status Store::Save() const {
  if (auto s = MakeDirs(paths::Dir(path_)); !s) {
    return Fail(Error::Wrap("creating directory", s.error()));
  }
  Result<std::string> text = WriteNodesYaml(Nodes);
  if (!text) return Fail(Error::Wrap("marshaling nodes", text.error()));
  if (auto s = ReplaceFile(path_, *text); !s) {
    return Fail(Error::Wrap("writing nodes file", s.error()));
  }
  return {};
}

}  // namespace brenlow

#include "acme/cache.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/paths.h"

namespace brenlow::acme {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// mkdir -p with owner-only directories.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  const std::string parent = paths::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir", dir));
  }
  return {};
}

std::string RandomSuffix() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return std::to_string(::getpid());
  }
  return HexEncode(bytes);
}

}  // namespace

std::string CacheFileName(std::string_view prefix, std::string_view text,
                          std::string_view suffix) {
  std::string out(prefix);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      AppendPercentEscape(out, c);
    }
  }
  out += suffix;
  return out;
}

std::string DirCache::PathOf(std::string_view name) const {
  return paths::Join(dir_, name);
}

Result<std::optional<std::string>> DirCache::Get(std::string_view name) const {
  const std::string path = PathOf(name);
  Result<std::string> data = ReadFileToString(path);
  if (!data) {
    if (data.error().sys_errno() == ENOENT || data.error().sys_errno() == ENOTDIR) {
      return std::optional<std::string>();
    }
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Status DirCache::Put(std::string_view name, std::string_view data) const {
  if (Status s = MakeDirs(paths::Clean(dir_)); !s) return s;
  const std::string path = PathOf(name);
  const std::string tmp = PathOf("." + std::string(name) + ".tmp-" + RandomSuffix());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cleanup(Error::FromErrno(errno, "write", tmp));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno(errno, "fsync", tmp));
  if (fd.Close() != 0) return cleanup(Error::FromErrno(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(Error::FromErrno(errno, "rename", path));
  }
  Fd dfd(::open(paths::Clean(dir_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(Error::FromErrno(errno, "open", dir_));
  if (::fsync(dfd.get()) != 0) return Fail(Error::FromErrno(errno, "fsync", dir_));
  return {};
}

}  // namespace brenlow::acme

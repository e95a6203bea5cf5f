/*
 * Reads whole files into strings or FileBytes buffers, and replaces files whole through a
 * temporary file in the target's directory. FileBytes chooses between heap memory and an anonymous
 * mapping by size, and frees by the same route. ReadFileBytes sizes its buffer from the fstat and
 * doubles it if the file grows. ReplaceFile first resolves a kept symbolic link and creates the
 * temporary. It lets the caller's FileWriter fill it, then fsyncs and closes it and renames or
 * links it into place. Last it syncs the directory with SyncDir and sweeps old temporaries of the
 * same name.
 */
#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/fd.h"
#include "util/hex.h"
#include "util/paths.h"
#include "util/random.h"

namespace brenlow {
namespace {

// A replacement killed before its rename leaves its temporary file behind;
// later ones remove those old enough that no replacement can still be
// writing them.
constexpr int kStaleTemporarySeconds = 600;

// Six random bytes become twelve hex digits after the prefix, so concurrent replacements of one
// file get different temporary names.
constexpr size_t kTemporarySuffixBytes = 6;

std::string TemporaryPrefix(std::string_view base) { return "." + std::string(base) + ".tmp-"; }

void RemoveStaleTemporaries(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = TemporaryPrefix(base);
  const time_t cutoff = ::time(nullptr) - kStaleTemporarySeconds;
  while (const struct dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with(prefix)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW stats the entry itself, so a symbolic link with a temporary's name fails
    // S_ISREG below and its target is never removed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files last modified over ten minutes ago go; a temporary still being written
    // has a recent mtime and stays.
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMapAbove = size_t{4} << 20;

}  // namespace

// Swapping hands this object's old buffer to `o`, whose destructor frees it; the move constructor
// assigns into an empty object, so there `o` ends up empty.
FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  std::swap(data_, o.data_);
  std::swap(capacity_, o.capacity_);
  std::swap(mapped_, o.mapped_);
  std::swap(size, o.size);
  return *this;
}

void FileBytes::Allocate(size_t capacity) {
  if (capacity >= kMapAbove) {
    // Rounds up to a multiple of 2 MiB: a request of 5 MiB + 1 byte maps 6 MiB, and capacity()
    // reports the rounded length, which ReadFileBytes may fill.
    const size_t len = (capacity + kHugePage - 1) & ~(kHugePage - 1);
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      ::madvise(p, len, MADV_HUGEPAGE);
      data_ = static_cast<char*>(p);
      capacity_ = len;
      mapped_ = true;
      return;
    }
  }
  data_ = new char[capacity];
  capacity_ = capacity;
}

// Frees by the route Allocate took, as mapped_ records; munmap needs the rounded length kept in
// capacity_.
void FileBytes::Release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

// The fstat comes from the open descriptor, not the path, so `opened` describes the very file read
// even if the name is replaced meanwhile.
Result<FileBytes> ReadFileBytes(const std::string& path, struct stat* opened) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (opened != nullptr) *opened = st;
  // One byte beyond the stated size lets a file of unchanged size end without growing: a 1000-byte
  // file gets 1001 bytes, fills 1000, and the next read returns 0. Pipes, devices and files
  // reported empty start at 64 KiB.
  FileBytes file(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1
                                                       : 1 << 16);
  for (;;) {
    if (file.size == file.capacity()) {
      // The file grew while being read.
      FileBytes bigger(file.capacity() * 2);
      std::memcpy(bigger.data(), file.data(), file.size);
      bigger.size = file.size;
      file = std::move(bigger);
    }
    ssize_t n = ::read(fd.get(), file.data() + file.size, file.capacity() - file.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    file.size += static_cast<size_t>(n);
  }
  return file;
}

// Reads 16 KiB chunks from a stack buffer and appends each; there is no fstat, so pipes and
// devices read the same way until read returns 0.
Result<std::string> ReadFileToString(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string data;
  char buf[1 << 14];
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

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK makes opening a FIFO with no writer return at once; the regular-file check after
  // fstat then refuses it before any read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file", ErrorKind::kInvalidState);
  auto too_large = [&] {
    return Fail(path + ": larger than " + std::to_string(max_bytes) + " bytes",
                ErrorKind::kInvalidState);
  };
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return too_large();
  // One byte more than allowed tells a file that grew since the fstat.
  std::string data(max_bytes + 1, '\0');
  size_t size = 0;
  // Reads until EOF or max_bytes + 1 bytes: with max_bytes 100, a file that grew to 150 fills all
  // 101 and is refused below.
  while (size < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + size, data.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > max_bytes) return too_large();
  data.resize(size);
  return data;
}

// Loops over partial writes, dropping from the front of `data` what each write took; empty `data`
// succeeds without a write.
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

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  const std::string parent = paths::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir", dir));
  }
  return {};
}

Status ReplaceFile(const std::string& link_path, const FileWriter& write,
                   const ReplaceOptions& options) {
  std::string path = link_path;
  struct stat lst;
  // With keep_existing, a symbolic link is followed to its final target, which is replaced while
  // the link stays; if realpath fails, the link's own path is used.
  if (options.keep_existing && ::lstat(link_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(link_path.c_str(), nullptr)) {
      path = real;
      ::free(real);
    }
  }
  const std::string dir = paths::Dir(path);
  struct stat old;
  const bool keep = options.keep_existing && ::stat(path.c_str(), &old) == 0;

  unsigned char suffix[kTemporarySuffixBytes];
  if (Status s = SystemRandom(suffix); !s) return s;
  const size_t slash = path.rfind('/');
  const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string tmp = paths::Join(dir, TemporaryPrefix(base) + HexEncode(suffix));

  // O_EXCL refuses a name that already exists, so an existing file or link by that name is never
  // written through.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.new_file_mode));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  auto cleanup = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (keep) {
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) {
      return cleanup(Error::FromErrno(errno, "chmod", tmp));
    }
    // Keep the owner when an administrator edits another user's file; only
    // a privileged process can do this, so a refusal is no error.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (Status s = write(fd.get(), tmp); !s) return cleanup(s.error());
  // Content is flushed before the name moves, so a crash never leaves `path` naming unwritten
  // data; close is checked as it can report a deferred write error.
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno(errno, "fsync", tmp));
  if (fd.Close() != 0) return cleanup(Error::FromErrno(errno, "close", tmp));
  if (!options.overwrite) {
    // link() refuses an existing name where rename() would replace it; the
    // temporary name goes either way.
    const int linked = ::link(tmp.c_str(), path.c_str());
    // errno is saved before the unlink below can change it.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
      if (err == EEXIST) return Fail(Error(path + " already exists", ErrorKind::kConflict));
      return Fail(Error::FromErrno(err, "link", path));
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(Error::FromErrno(errno, "rename", path));
  }
  // The new file is already in place, so a SyncDir failure returns without cleanup.
  if (Status s = SyncDir(dir); !s) return s;
  RemoveStaleTemporaries(dir, base);
  return {};
}

Status SyncDir(const std::string& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", dir));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno(errno, "fsync", dir));
  return {};
}

Status ReplaceFileContent(const std::string& path, std::string_view data,
                          const ReplaceOptions& options) {
  return ReplaceFile(
      path, [data](int fd, const std::string& tmp) { return WriteAll(fd, data, tmp); }, options);
}

}  // namespace brenlow

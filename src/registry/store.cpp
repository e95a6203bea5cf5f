#include "registry/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "registry/nodes_yaml.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/paths.h"

namespace brenlow {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0755;

// A file's bytes in an uninitialised buffer: registries can be tens of
// megabytes, and zero-filling or copying them shows in every load. Large
// buffers come straight from mmap with a hint for huge pages, which saves
// thousands of page faults per load where the system grants them.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(size_t capacity) { Allocate(capacity); }
  FileBytes(FileBytes&& o) noexcept { *this = std::move(o); }
  FileBytes& operator=(FileBytes&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(capacity_, o.capacity_);
    std::swap(mapped_, o.mapped_);
    std::swap(size, o.size);
    return *this;
  }
  ~FileBytes() { Release(); }

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size}; }

  size_t size = 0;

 private:
  static constexpr size_t kHugePage = 2 << 20;
  static constexpr size_t kMapAbove = 4 << 20;

  void Allocate(size_t capacity) {
    if (capacity >= kMapAbove) {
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
  void Release() {
    if (data_ == nullptr) return;
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

Result<FileBytes> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::FromErrno(errno, "open", path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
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

// A save killed before its rename leaves its temporary file behind; the next
// save removes those old enough that no save can still be writing them.
constexpr int kStaleTemporarySeconds = 600;

void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = "." + base + ".tmp-";
  const time_t cutoff = ::time(nullptr) - kStaleTemporarySeconds;
  while (const struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).substr(0, prefix.size()) != prefix) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Writes `data` to a fresh temporary file beside `path`, syncs it and renames
// it over `path`, then syncs the directory so the rename itself is durable.
Status ReplaceFile(const std::string& link_path,
                   const std::function<Status(int fd, const std::string& tmp)>& write_content) {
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
  if (auto s = write_content(fd.get(), tmp); !s) return cleanup(s.error());
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno(errno, "fsync", tmp));
  if (fd.Close() != 0) return cleanup(Error::FromErrno(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return cleanup(Error::FromErrno(errno, "rename", path));
  }
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Fail(Error::FromErrno(errno, "open", dir));
  if (::fsync(dfd.get()) != 0) return Fail(Error::FromErrno(errno, "fsync", dir));
  RemoveStaleTemporaries(dir, base);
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
  Result<FileBytes> data = ReadWholeFile(path);
  if (!data) {
    const int err = data.error().sys_errno();
    if (err == ENOENT) return Store(std::move(path));
    return Fail(Error::Wrap("reading nodes file", data.error()));
  }
  Result<std::vector<Node>> nodes = ParseNodesYaml(data->view());
  if (!nodes) return Fail(Error::Wrap("parsing nodes file", nodes.error()));
  Store store(std::move(path));
  store.Nodes = std::move(*nodes);
  return store;
}

Result<Store> Store::LoadForUpdate(std::string path) {
  const std::string dir = paths::Dir(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::shared_ptr<const void> lock;
  if (fd < 0) {
    if (errno != ENOENT) {
      return Fail(Error::Wrap("locking registry", Error::FromErrno(errno, "open", dir)));
    }
  } else {
    // The guard closes the descriptor, which releases the lock.
    lock = std::shared_ptr<const void>(new int(fd), [](const void* p) {
      const int* held = static_cast<const int*>(p);
      ::close(*held);
      delete held;
    });
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        return Fail(Error::Wrap("locking registry", Error::FromErrno(errno, "flock", dir)));
      }
    }
  }
  Result<Store> store = Load(std::move(path));
  if (store) store->lock_ = std::move(lock);
  return store;
}

Status Store::Save() const {
  if (auto s = MakeDirs(paths::Dir(path_)); !s) {
    return Fail(Error::Wrap("creating directory", s.error()));
  }
  if (Status s = CheckNodesWritable(Nodes); !s) {
    return Fail(Error::Wrap("marshaling nodes", s.error()));
  }
  auto write_content = [this](int fd, const std::string& tmp) {
    return WriteNodesYaml(Nodes, [&](std::string_view chunk) { return WriteAll(fd, chunk, tmp); });
  };
  if (auto s = ReplaceFile(path_, write_content); !s) {
    return Fail(Error::Wrap("writing nodes file", s.error()));
  }
  return {};
}

}  // namespace brenlow

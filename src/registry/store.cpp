#include "registry/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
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
#include "util/file.h"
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

}  // namespace

Result<Store> Store::Load(std::string path) {
  Result<FileBytes> data = ReadWholeFile(path);
  if (!data) {
    const int err = data.error().sys_errno();
    if (err == ENOENT) return Store(std::move(path));
    return Fail(Error::Wrap("reading nodes file", data.error()));
  }
  Result<std::vector<Node>> nodes = ParseNodesYaml(data->view());
  if (!nodes) return Fail(Error::Wrap("parsing nodes file", nodes.error(), ErrorKind::kParse));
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
  if (auto s = MakeDirs(paths::Dir(path_), kNewDirMode); !s) {
    return Fail(Error::Wrap("creating directory", s.error()));
  }
  if (Status s = CheckNodesWritable(Nodes); !s) {
    return Fail(Error::Wrap("marshaling nodes", s.error()));
  }
  auto write_content = [this](int fd, const std::string& tmp) {
    return WriteNodesYaml(Nodes, [&](std::string_view chunk) { return WriteAll(fd, chunk, tmp); });
  };
  if (auto s = ReplaceFile(path_, write_content, {.new_file_mode = kNewFileMode}); !s) {
    return Fail(Error::Wrap("writing nodes file", s.error()));
  }
  return {};
}

}  // namespace brenlow

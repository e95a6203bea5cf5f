#include "registry/store.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

Result<Store> Store::Load(std::string path) {
  Result<FileBytes> data = ReadFileBytes(path);
  if (!data) {
    const int err = data.error().sys_errno();
    if (err == ENOENT) return Store(std::move(path));
    return Fail(Error::Wrap("reading nodes file", data.error()));
  }
  return FromText(std::move(path), data->view());
}

Result<Store> Store::FromText(std::string path, std::string_view text) {
  Result<std::vector<Node>> nodes = ParseNodesYaml(text);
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

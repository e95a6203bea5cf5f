/*
 * Implements the Store's loading and saving. Load turns a missing file into an empty Store and
 * sends any other bytes to FromText for parsing. Save first makes the missing directories, then
 * writes through ReplaceFile in one of two ways: it either encodes the whole text in memory,
 * reusing the earlier snapshot's text for records that did not change, or it checks the records
 * and then streams them in chunks. Each save is timed by the registry-save metric.
 */
#include "registry/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "metrics/metrics.h"
#include "registry/cache.h"
#include "registry/nodes_yaml.h"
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
    // Only ENOENT gives an empty Store. Any other read error, such as EACCES, is wrapped and
    // returned.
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

Status Store::Save(RegistryText* written, const RegistrySnapshot* before) const {
  const metrics::ScopedTimer timing(metrics::RegistrySaveSeconds());
  if (auto s = MakeDirs(paths::Dir(path_), kNewDirMode); !s) {
    return Fail(Error::Wrap("creating directory", s.error()));
  }
  if (written != nullptr) {
    // before_text is null when there is no snapshot or the snapshot has no text. In that case the
    // encoder gets no earlier records and encodes every record anew.
    const RegistryText* before_text = before != nullptr ? before->text() : nullptr;
    Result<RegistryText> text = EncodeNodesYaml(
        Nodes, before_text != nullptr ? &before->store().Nodes : nullptr, before_text);
    if (!text) return Fail(Error::Wrap("marshaling nodes", text.error()));
    auto write_content = [&](int fd, const std::string& tmp) {
      return WriteAll(fd, text->text, tmp);
    };
    if (auto s = ReplaceFile(path_, write_content, {.new_file_mode = kNewFileMode}); !s) {
      return Fail(Error::Wrap("writing nodes file", s.error()));
    }
    *written = std::move(*text);
    return {};
  }
  // Nothing is encoded in advance on this path, so the records are checked here before ReplaceFile
  // starts the temporary file.
  if (Status s = CheckNodesWritable(Nodes); !s) {
    return Fail(Error::Wrap("marshaling nodes", s.error()));
  }
  auto write_content = [&](int fd, const std::string& tmp) {
    return WriteNodesYaml(Nodes, [&](std::string_view chunk) { return WriteAll(fd, chunk, tmp); });
  };
  if (auto s = ReplaceFile(path_, write_content, {.new_file_mode = kNewFileMode}); !s) {
    return Fail(Error::Wrap("writing nodes file", s.error()));
  }
  return {};
}

}  // namespace brenlow

// The registry kept in memory between requests and checked against its file
// before every use, so that any change to the file (by this process, a nodes
// command, an editor, a restore from backup) is seen by the very next Get,
// as if the file were read each time. Thread-safe; snapshots are immutable.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "registry/nodes_yaml.h"
#include "registry/store.h"
#include "util/error.h"

namespace brenlow {

// Returns a version text no other snapshot of this process has had, and
// that a snapshot of an earlier run is unlikely to have had: a random part
// drawn once per process, then a counter.
std::string NextSnapshotVersion();

// One registry as read from its file, and values derived from it (encoded
// replies, rendered pages), each made once per snapshot. Thread-safe.
class RegistrySnapshot {
 public:
  explicit RegistrySnapshot(Store store, std::optional<RegistryText> text = std::nullopt)
      : store_(std::move(store)), text_(std::move(text)), version_(NextSnapshotVersion()) {}

  // An opaque name of this snapshot, for clients that ask "has anything
  // changed since the version I saw?": equal versions mean the same
  // registry; a new one usually means a change (a file rewritten with the
  // same content gets one too).
  const std::string& version() const { return version_; }

  const Store& store() const { return store_; }
  // The file's text with its record boundaries, when this process wrote
  // it; null for a registry read from the file.
  const RegistryText* text() const { return text_ ? &*text_ : nullptr; }

  // Returns the value `make(store())` gives, made by the first call for
  // `key` and shared by every later one; a key holds one type of value.
  // Values are made one at a time: calls that arrive while one is made wait
  // for it rather than each making (and holding) a copy of their own.
  template <class T, class F>
  std::shared_ptr<const T> Derived(std::string_view key, F&& make) const {
    if (auto found = Find<T>(key)) return found;
    std::lock_guard<std::mutex> making(make_mu_);
    if (auto found = Find<T>(key)) return found;
    auto made = std::make_shared<const T>(make(store_));
    std::lock_guard<std::mutex> lock(mu_);
    derived_.emplace(std::string(key), made);
    return made;
  }

 private:
  template <class T>
  std::shared_ptr<const T> Find(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = derived_.find(key);
    if (it == derived_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }

  const Store store_;
  const std::optional<RegistryText> text_;
  const std::string version_;
  mutable std::mutex make_mu_;  // held while a value is made; before mu_
  mutable std::mutex mu_;       // guards derived_
  mutable std::map<std::string, std::shared_ptr<const void>, std::less<>> derived_;
};

class RegistryCache {
 public:
  explicit RegistryCache(std::string path) : path_(std::move(path)) {}

  // Returns the process's one cache of the registry at `path` (as written:
  // two spellings of one file get two caches), made on first use and never
  // destroyed. The server's reads and Update share it, so a registry saved
  // by Update need not be parsed again by the next read.
  [[nodiscard]] static RegistryCache& ForPath(const std::string& path);

  // Keeps `saved`, just written to the cache's path as `text`, as the
  // registry of the file that `identity` (a stat of the path taken after
  // the write) describes. Until the file is old enough for stat to vouch
  // for it, Get compares the file's content with `text`, so a write by
  // someone else in between is still seen. `saved` must hold no lock.
  void Remember(Store saved, const struct stat& identity, RegistryText text);

  // Returns the registry the file at the cache's path holds now, with the
  // results and errors of Store::Load: empty when the file does not exist,
  // "reading nodes file: <cause>" or "parsing nodes file: <cause>". The kept
  // snapshot is returned while the file is provably the one it was read
  // from: same device, inode, type, size, modification and change times,
  // and, while the change time is too recent to tell a later write apart
  // (kRacyWindow), the same content (the same text, or the same SHA-256 for
  // a registry read from the file). Anything else reads and
  // parses the file again; a file that fails to parse is never kept.
  [[nodiscard]] Result<std::shared_ptr<const RegistrySnapshot>> Get() const;

  const std::string& path() const { return path_; }

 private:
  struct Kept {
    std::shared_ptr<const RegistrySnapshot> snapshot;
    struct stat identity {};
    std::string digest;  // SHA-256 of the bytes parsed; empty for one written
    bool racy = true;    // the change time alone cannot vouch for the content
  };

  // Get's slow path: verifies the kept snapshot against the file's content
  // or reads the file anew. Called with read_mu_ held.
  Result<std::shared_ptr<const RegistrySnapshot>> Read() const;

  // Returns the snapshot of a registry whose file does not exist, the same
  // one each time, so that its version holds still while nothing is there.
  // Called with read_mu_ held.
  std::shared_ptr<const RegistrySnapshot> Absent(Store empty) const;

  std::string path_;
  mutable std::mutex read_mu_;  // held while the file is read; before mu_
  mutable std::mutex mu_;       // guards kept_
  mutable Kept kept_;
  // The snapshot of the missing file; guarded by read_mu_.
  mutable std::shared_ptr<const RegistrySnapshot> absent_;
};

}  // namespace brenlow

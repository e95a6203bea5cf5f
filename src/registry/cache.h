// The registry kept in memory between requests and checked against its file
// before every use, so that any change to the file (by this process, a nodes
// command, an editor, a restore from backup) is seen by the very next Get,
// as if the file were read each time. Thread-safe; snapshots are immutable.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "registry/nodes_yaml.h"
#include "registry/store.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brenlow {

// Returns a version text no other snapshot of this process has had, and
// that a snapshot of an earlier run is unlikely to have had: a random part
// drawn once per process, then a counter.
std::string NextSnapshotVersion();

// Names a value derived from a snapshot, and fixes its type: every use of
// one key yields a `T`. Keys are compared by address, so each is one object
// defined once (`inline const SnapshotKey<T> kName{"what it is"};`).
template <class T>
class SnapshotKey {
 public:
  explicit constexpr SnapshotKey(const char* name) : name_(name) {}
  SnapshotKey(const SnapshotKey&) = delete;
  SnapshotKey& operator=(const SnapshotKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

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
  // `key` and shared by every later one. Values are made one at a time:
  // calls that arrive while one is made wait for it rather than each making
  // (and holding) a copy of their own.
  template <class T, class F>
  std::shared_ptr<const T> Derived(const SnapshotKey<T>& key, F&& make) const
      EXCLUDES(make_mu_, mu_) {
    if (auto found = Find(key)) return found;
    MutexLock making(make_mu_);
    if (auto found = Find(key)) return found;
    auto made = std::make_shared<const T>(make(store_));
    MutexLock lock(mu_);
    derived_.emplace(&key, made);
    return made;
  }

 private:
  template <class T>
  std::shared_ptr<const T> Find(const SnapshotKey<T>& key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = derived_.find(&key);
    if (it == derived_.end()) return nullptr;
    // The key's type is the type stored under it.
    return std::static_pointer_cast<const T>(it->second);
  }

  const Store store_;
  const std::optional<RegistryText> text_;
  const std::string version_;
  mutable Mutex make_mu_ ACQUIRED_BEFORE(mu_);  // held while a value is made
  mutable Mutex mu_;
  mutable std::map<const void*, std::shared_ptr<const void>> derived_ GUARDED_BY(mu_);
};

// The parsed registry of one Registry (registry/registry.h), which its
// reads and its Update share, so that a registry saved by Update need not be
// parsed again by the next read.
class RegistryCache {
 public:
  explicit RegistryCache(std::string path) : path_(std::move(path)) {}
  RegistryCache(const RegistryCache&) = delete;
  RegistryCache& operator=(const RegistryCache&) = delete;

  // Keeps `saved`, just written to the cache's path as `text`, as the
  // registry of the file that `identity` (a stat of the path taken after
  // the write) describes. Until the file is old enough for stat to vouch
  // for it, Get compares the file's content with `text`, so a write by
  // someone else in between is still seen. The changes `saved` records
  // (Store::ChangesMade) are dropped.
  void Remember(Store saved, const struct stat& identity, RegistryText text) EXCLUDES(mu_);

  // Returns the registry the file at the cache's path holds now, with the
  // results and errors of Store::Load: empty when the file does not exist,
  // "reading nodes file: <cause>" or "parsing nodes file: <cause>". The kept
  // snapshot is returned while the file is provably the one it was read
  // from: same device, inode, type, size, modification and change times,
  // and, while the change time is too recent to tell a later write apart
  // (kRacyWindow), the same content (the same text, or the same SHA-256 for
  // a registry read from the file). Anything else reads and
  // parses the file again; a file that fails to parse is never kept.
  [[nodiscard]] Result<std::shared_ptr<const RegistrySnapshot>> Get() const
      EXCLUDES(read_mu_, mu_);

  const std::string& path() const { return path_; }

 private:
  struct Kept {
    std::shared_ptr<const RegistrySnapshot> snapshot;
    struct stat identity {};
    std::string digest;  // SHA-256 of the bytes parsed; empty for one written
    bool racy = true;    // the change time alone cannot vouch for the content
  };

  // Get's slow path: verifies the kept snapshot against the file's content
  // or reads the file anew.
  Result<std::shared_ptr<const RegistrySnapshot>> Read() const REQUIRES(read_mu_) EXCLUDES(mu_);

  // Returns the snapshot of a registry whose file does not exist, the same
  // one each time, so that its version holds still while nothing is there.
  std::shared_ptr<const RegistrySnapshot> Absent(Store empty) const REQUIRES(read_mu_);

  std::string path_;
  mutable Mutex read_mu_ ACQUIRED_BEFORE(mu_);  // held while the file is read
  mutable Mutex mu_;
  mutable Kept kept_ GUARDED_BY(mu_);
  // The snapshot of the missing file.
  mutable std::shared_ptr<const RegistrySnapshot> absent_ GUARDED_BY(read_mu_);
};

}  // namespace brenlow

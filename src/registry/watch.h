// Notices that the registry at a path may have changed, for whoever wants to
// act on a change rather than poll for it: after each save by Update in this
// process, and, while a RegistryWatch runs, after any change to the file made
// by anyone (a nodes command, an editor), seen through inotify. A notice says
// only "look again": RegistryCache tells whether anything did change.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.h"

namespace brenlow {

class RegistrySubscription;

class RegistryChanges {
 public:
  using Listener = std::function<void()>;

  explicit RegistryChanges(std::string path) : path_(std::move(path)) {}
  RegistryChanges(const RegistryChanges&) = delete;
  RegistryChanges& operator=(const RegistryChanges&) = delete;

  // Returns the process's one notice board for the registry at `path` (as
  // written, like RegistryCache::ForPath: Update and the server must name
  // the file alike), made on first use and never destroyed.
  [[nodiscard]] static RegistryChanges& ForPath(const std::string& path);

  // Calls `listener` on every later notice, until the returned subscription
  // goes. A listener runs on the notifying thread (one saving through
  // Update, or a RegistryWatch's), one notice at a time, so it must be
  // quick, and must not subscribe, unsubscribe or notify.
  [[nodiscard]] RegistrySubscription Subscribe(Listener listener);

  // Tells every listener that the registry may have changed.
  void Notify();

  const std::string& path() const { return path_; }

 private:
  friend class RegistrySubscription;
  void Unsubscribe(uint64_t id);

  const std::string path_;
  std::mutex mu_;  // guards listeners_ and next_; held while listeners run
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_ = 1;
};

// A listener's registration; it ends when this goes. Move-only.
class RegistrySubscription {
 public:
  RegistrySubscription() = default;
  // Once it returns, the listener is not running and never runs again.
  ~RegistrySubscription() { Reset(); }
  RegistrySubscription(RegistrySubscription&& o) noexcept : changes_(o.changes_), id_(o.id_) {
    o.changes_ = nullptr;
  }
  RegistrySubscription& operator=(RegistrySubscription&& o) noexcept;
  RegistrySubscription(const RegistrySubscription&) = delete;
  RegistrySubscription& operator=(const RegistrySubscription&) = delete;

  // Ends the registration now.
  void Reset();

 private:
  friend class RegistryChanges;
  RegistrySubscription(RegistryChanges* changes, uint64_t id) : changes_(changes), id_(id) {}

  RegistryChanges* changes_ = nullptr;
  uint64_t id_ = 0;
};

// Watches the directory of the registry at a path through inotify, on a
// thread of its own, and gives RegistryChanges::ForPath(path) a notice for
// every change to the registry's file: replaced by rename, written in
// place, created, removed, renamed away, its mode or times changed. A burst
// (one save is a create, a write and a rename; an editor writes in pieces)
// gives one notice once it has settled, within a second of its start.
// Other files of the directory (a save's temporary file, the configuration)
// give none. A directory removed or renamed away gives a notice and is
// watched again once it is back. Stops when destroyed.
class RegistryWatch {
 public:
  // Starts watching the directory of `path`. Errors: "watching registry:
  // <cause>", when inotify cannot be set up (the directory is missing, the
  // process has no inotify instances or watches left).
  [[nodiscard]] static Result<std::unique_ptr<RegistryWatch>> Start(const std::string& path);

  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

 private:
  struct Impl;
  explicit RegistryWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow

// Notices that a registry may have changed, for whoever wants to act on a
// change rather than poll for it: after each save by its Registry's Update,
// and, while a RegistryWatch runs, after any change to the file made by
// anyone (a nodes command, an editor), seen through inotify. A notice says
// only "look again": RegistryCache tells whether anything did change. Each
// Registry (registry/registry.h) owns one board. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "util/error.h"
#include "util/mutex.h"

namespace brenlow {

class RegistrySubscription;

class RegistryChanges {
 public:
  using Listener = std::function<void()>;

  RegistryChanges() = default;
  RegistryChanges(const RegistryChanges&) = delete;
  RegistryChanges& operator=(const RegistryChanges&) = delete;

  // Calls `listener` on every later notice, until the returned subscription
  // goes. A listener runs on the notifying thread (one saving through
  // Update, or a RegistryWatch's), one notice at a time, with this board's
  // mutex held: it must be quick, may take only locks that come after it
  // in the lock order (docs/architecture.md), and must not subscribe,
  // unsubscribe or notify.
  [[nodiscard]] RegistrySubscription Subscribe(Listener listener) EXCLUDES(mu_);

  // Tells every listener that the registry may have changed.
  void Notify() EXCLUDES(mu_);

 private:
  friend class RegistrySubscription;
  void Unsubscribe(uint64_t id) EXCLUDES(mu_);

  // Held while listeners run, so that an ended subscription's listener is
  // known not to be running.
  Mutex mu_;
  std::map<uint64_t, Listener> listeners_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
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
// thread of its own, and gives a RegistryChanges board a notice for
// every change to the registry's file: replaced by rename, written in
// place, created, removed, renamed away, its mode or times changed. A burst
// (one save is a create, a write and a rename; an editor writes in pieces)
// gives one notice once it has settled, within a second of its start.
// Other files of the directory (a save's temporary file, the configuration)
// give none. A directory removed or renamed away gives a notice and is
// watched again once it is back. Stops when destroyed.
class RegistryWatch {
 public:
  // Starts watching the directory of `path`, giving `notices` (which must
  // outlive the watch) a notice for each change. Errors: "watching
  // registry: <cause>", when inotify cannot be set up (the directory is
  // missing, the process has no inotify instances or watches left).
  [[nodiscard]] static Result<std::unique_ptr<RegistryWatch>> Start(const std::string& path,
                                                                    RegistryChanges& notices);

  // Stops the watch and joins its thread.
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

 private:
  struct Impl;
  explicit RegistryWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow

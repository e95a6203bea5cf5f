// Counts of what each client did within the last minute, which turn a
// client away once it has done too much: failed admin sign-ins (guessing the
// admin token from one place becomes too slow to matter) and enrollments
// (one place cannot fill the pending queue), while other clients go on as
// before. A client is one IPv4 address or one IPv6 /64. Memory stays
// bounded: at most config::kMaxTrackedAddresses clients are remembered; the
// one whose last event is oldest is forgotten first, but never one that is
// blocked. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/mutex.h"

namespace brenlow::api {

class ClientThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // Allows `per_window` events per client within `window`; 0 allows any
  // number and remembers nothing. `clock` defaults to the steady clock.
  ClientThrottle(uint64_t per_window, std::chrono::seconds window, Clock clock = nullptr);

  // Returns how long the client of `peer` must wait before it may act
  // again: zero when it may act now, otherwise whole seconds, at least one,
  // until its oldest event leaves the window. A client not remembered while
  // every remembered one is blocked waits until the first block ends.
  std::chrono::seconds RetryAfter(std::string_view peer) EXCLUDES(mu_);
  // Counts an event of the client of `peer`, now, whether or not it had
  // to wait (a failed sign-in that was let through).
  void Record(std::string_view peer) EXCLUDES(mu_);
  // Counts an event of the client of `peer` if it may act now, and returns
  // zero; otherwise counts nothing and returns RetryAfter's wait. One step,
  // so that clients acting at once cannot together pass the limit.
  std::chrono::seconds TryRecord(std::string_view peer) EXCLUDES(mu_);

  // How many clients are remembered; for tests of the bound.
  size_t Tracked() EXCLUDES(mu_);

 private:
  // Clients not blocked, least recent event first: the first forgotten.
  using OpenList = std::list<std::string>;
  // Blocked clients by the time their block ends. Never forgotten before
  // then: forgetting one would let it start afresh.
  using BlockedMap = std::multimap<TimePoint, std::string>;
  struct Events {
    std::deque<TimePoint> times;  // oldest first, at most per_window_
    bool blocked = false;         // times holds per_window_ events in the window
    OpenList::iterator open;      // when not blocked
    BlockedMap::iterator until;   // when blocked
  };
  using Clients = std::unordered_map<std::string, Events>;

  // Drops the events of `e` that have left the window, and unblocks it
  // when that frees a place.
  void Expire(const std::string& client, Events& e, TimePoint now) REQUIRES(mu_);
  // Unblocks every client whose block has ended by `now`.
  void ExpireBlocks(TimePoint now) REQUIRES(mu_);
  // Returns the wait of `e`: zero when it has room for another event.
  std::chrono::seconds Wait(const Events& e, TimePoint now) const;
  // Returns the wait of a client not remembered: zero unless the table is
  // full and every client in it blocked.
  std::chrono::seconds WaitUnknown(TimePoint now) REQUIRES(mu_);
  // Returns the client's entry, made (after forgetting the least recent
  // client that is not blocked, when full) if needed; end() when the table
  // is full of blocked clients.
  Clients::iterator FindOrAdd(std::string client, TimePoint now) REQUIRES(mu_);
  // Adds an event at `now` to the client's entry, and files the entry as
  // blocked or open accordingly.
  void Add(Clients::iterator it, TimePoint now) REQUIRES(mu_);

  const uint64_t per_window_;
  const std::chrono::seconds window_;
  const Clock clock_;
  Mutex mu_;
  Clients by_client_ GUARDED_BY(mu_);
  OpenList open_ GUARDED_BY(mu_);
  BlockedMap blocked_ GUARDED_BY(mu_);
};

}  // namespace brenlow::api

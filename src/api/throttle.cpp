/*
 * Keeps each client's recent event times and files the client in one of two places: an open list
 * ordered by last event, or a blocked map keyed by when its block ends. A full table can then
 * forget the least recent open client without ever freeing a blocked one. RetryAfter only reads a
 * wait, Record always counts, and TryRecord checks and counts under one lock. Each public call
 * reads the clock and resolves the client before taking mu_, and expires old events first so the
 * filing matches the window.
 */
#include "api/throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "config/limits.h"
#include "http/client_address.h"

namespace brenlow::api {

// An empty clock falls back to the steady clock, so clock_ is always callable.
ClientThrottle::ClientThrottle(uint64_t per_window, std::chrono::seconds window, Clock clock)
    : per_window_(per_window),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

namespace {

// Rounded up, and at least a second: a client that waits as told finds
// room.
std::chrono::seconds WholeSecondsUntil(ClientThrottle::TimePoint then,
                                       ClientThrottle::TimePoint now) {
  // A block ending 2.3 s from now gives 3 s. The floor of one second keeps a wait from reading as
  // zero, which callers take to mean "may act now".
  return std::max(std::chrono::ceil<std::chrono::seconds>(then - now), std::chrono::seconds(1));
}

}  // namespace

void ClientThrottle::Expire(const std::string& client, Events& e, TimePoint now) {
  while (!e.times.empty() && e.times.front() + window_ <= now) e.times.pop_front();
  // A blocked client goes back to the end of the open list once fewer than per_window_ events
  // remain; its blocked_ entry is dropped through the stored iterator.
  if (e.blocked && e.times.size() < per_window_) {
    blocked_.erase(e.until);
    e.blocked = false;
    e.open = open_.insert(open_.end(), client);
  }
}

void ClientThrottle::ExpireBlocks(TimePoint now) {
  // blocked_ is ordered by block end, so the loop stops at the first block still running.
  while (!blocked_.empty() && blocked_.begin()->first <= now) {
    // Only open clients are ever erased, so a blocked_ entry always names a client in by_client_.
    // Its oldest event sets the block end, so Expire is sure to unblock it and each pass removes
    // one entry.
    auto it = by_client_.find(blocked_.begin()->second);
    Expire(it->first, it->second, now);
    // Just unblocked, it was the most active client lately; still, of the
    // clients that may be forgotten, it is the one whose count matters
    // least now.
    open_.splice(open_.begin(), open_, it->second.open);
  }
}

std::chrono::seconds ClientThrottle::Wait(const Events& e, TimePoint now) const {
  // With per_window_ 5, window 60 s, the oldest event at t=10 and now t=40, the wait is 30 s.
  if (e.times.size() < per_window_) return std::chrono::seconds(0);
  return WholeSecondsUntil(e.times.front() + window_, now);
}

std::chrono::seconds ClientThrottle::WaitUnknown(TimePoint now) {
  // Below the bound a new client can always be added.
  if (by_client_.size() < config::kMaxTrackedAddresses) return std::chrono::seconds(0);
  ExpireBlocks(now);
  // Zero once some open client can be forgotten to make room.
  if (!open_.empty() || blocked_.empty()) return std::chrono::seconds(0);
  // Forgetting a blocked client would free it; not counting this one would
  // leave it unlimited. It waits for the first place to come free.
  return WholeSecondsUntil(blocked_.begin()->first, now);
}

ClientThrottle::Clients::iterator ClientThrottle::FindOrAdd(std::string client, TimePoint now) {
  auto it = by_client_.find(client);
  if (it != by_client_.end()) {
    Expire(it->first, it->second, now);
    return it;
  }
  // When full, ended blocks are lifted first, then the open client with the oldest last event is
  // forgotten; end() when every client stays blocked.
  if (by_client_.size() >= config::kMaxTrackedAddresses) {
    ExpireBlocks(now);
    if (open_.empty()) return by_client_.end();
    by_client_.erase(open_.front());
    open_.pop_front();
  }
  it = by_client_.emplace(std::move(client), Events{}).first;
  // A new client is the most recent, so it goes to the open list's end.
  it->second.open = open_.insert(open_.end(), it->first);
  return it;
}

void ClientThrottle::Add(Clients::iterator it, TimePoint now) {
  Events& e = it->second;
  e.times.push_back(now);
  // Only the newest per_window_ events decide when the client may go on.
  while (e.times.size() > per_window_) e.times.pop_front();
  // The block end follows times.front(), which just moved, so the old entry is dropped before
  // filing anew.
  if (e.blocked) blocked_.erase(e.until);
  if (e.times.size() >= per_window_) {
    if (!e.blocked) open_.erase(e.open);
    e.blocked = true;
    // A multimap, since several clients can share a block end.
    e.until = blocked_.emplace(e.times.front() + window_, it->first);
  } else {
    // Moving it to the end marks it as the most recently active open client.
    open_.splice(open_.end(), open_, e.open);
  }
}

std::chrono::seconds ClientThrottle::RetryAfter(std::string_view peer) {
  // With no limit nothing is tracked and no lock is taken.
  if (per_window_ == config::kNoLimit) return std::chrono::seconds(0);
  const TimePoint now = clock_();
  const std::string client = http::ClientOf(peer);
  MutexLock lock(mu_);
  auto it = by_client_.find(client);
  // A mere check never adds a client to the table.
  if (it == by_client_.end()) return WaitUnknown(now);
  Expire(it->first, it->second, now);
  return Wait(it->second, now);
}

void ClientThrottle::Record(std::string_view peer) {
  if (per_window_ == config::kNoLimit) return;
  const TimePoint now = clock_();
  MutexLock lock(mu_);
  auto it = FindOrAdd(http::ClientOf(peer), now);
  if (it != by_client_.end()) Add(it, now);
}

std::chrono::seconds ClientThrottle::TryRecord(std::string_view peer) {
  if (per_window_ == config::kNoLimit) return std::chrono::seconds(0);
  const TimePoint now = clock_();
  std::string client = http::ClientOf(peer);
  MutexLock lock(mu_);
  if (by_client_.find(client) == by_client_.end()) {
    // Checking before FindOrAdd refuses an unknown client while the table is full of blocked ones,
    // without forgetting anyone.
    if (const std::chrono::seconds wait = WaitUnknown(now); wait.count() > 0) return wait;
  }
  auto it = FindOrAdd(std::move(client), now);
  if (it == by_client_.end()) return WaitUnknown(now);
  // A remembered client over its limit is refused without counting, so retrying early never pushes
  // its own block further out.
  if (const std::chrono::seconds wait = Wait(it->second, now); wait.count() > 0) return wait;
  Add(it, now);
  return std::chrono::seconds(0);
}

size_t ClientThrottle::Tracked() {
  MutexLock lock(mu_);
  return by_client_.size();
}

}  // namespace brenlow::api

// The count of failed admin sign-ins per client, which turns a client away
// once it has failed too often within the last minute: guessing the admin
// token from one place becomes too slow to matter, while other clients go
// on as before. A client is one IPv4 address or one IPv6 /64. Memory stays
// bounded: at most config::kMaxTrackedAddresses clients are remembered, the
// one whose last failure is oldest forgotten first. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/mutex.h"

namespace brenlow::api {

class FailureThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // Allows `per_window` failures per client within config::kAuthFailureWindow;
  // 0 allows any number and remembers nothing. `clock` defaults to the
  // steady clock.
  explicit FailureThrottle(uint64_t per_window, Clock clock = nullptr);

  // Returns how long the client of `peer` must wait before it may try
  // again: zero when it may try now, otherwise whole seconds, at least one,
  // until its oldest failure leaves the window.
  std::chrono::seconds RetryAfter(std::string_view peer) EXCLUDES(mu_);
  // Counts a failed attempt of the client of `peer`, now.
  void RecordFailure(std::string_view peer) EXCLUDES(mu_);

  // How many clients are remembered; for tests of the bound.
  size_t Tracked() EXCLUDES(mu_);

 private:
  struct Failures {
    std::deque<TimePoint> times;  // oldest first, at most per_window_
    std::list<std::string>::iterator age;
  };

  // Drops the failures of `f` that have left the window.
  void Expire(Failures& f, TimePoint now) const;

  const uint64_t per_window_;
  const Clock clock_;
  Mutex mu_;
  std::unordered_map<std::string, Failures> by_client_ GUARDED_BY(mu_);
  // Clients, least recent failure first.
  std::list<std::string> by_age_ GUARDED_BY(mu_);
};

}  // namespace brenlow::api

#include "api/throttle.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "config/limits.h"
#include "http/client_address.h"

namespace brenlow::api {

FailureThrottle::FailureThrottle(uint64_t per_window, Clock clock)
    : per_window_(per_window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void FailureThrottle::Expire(Failures& f, TimePoint now) const {
  while (!f.times.empty() && f.times.front() + config::kAuthFailureWindow <= now) {
    f.times.pop_front();
  }
}

std::chrono::seconds FailureThrottle::RetryAfter(std::string_view peer) {
  if (per_window_ == config::kNoLimit) return std::chrono::seconds(0);
  const TimePoint now = clock_();
  MutexLock lock(mu_);
  auto it = by_client_.find(http::ClientOf(peer));
  if (it == by_client_.end()) return std::chrono::seconds(0);
  Expire(it->second, now);
  if (it->second.times.size() < per_window_) return std::chrono::seconds(0);
  const auto wait = it->second.times.front() + config::kAuthFailureWindow - now;
  // Rounded up: a client that waits as told finds the window free.
  return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
}

void FailureThrottle::RecordFailure(std::string_view peer) {
  if (per_window_ == config::kNoLimit) return;
  const TimePoint now = clock_();
  std::string client = http::ClientOf(peer);
  MutexLock lock(mu_);
  auto it = by_client_.find(client);
  if (it == by_client_.end()) {
    if (by_client_.size() >= config::kMaxTrackedAddresses) {
      by_client_.erase(by_age_.front());
      by_age_.pop_front();
    }
    by_age_.push_back(client);
    it = by_client_.emplace(std::move(client), Failures{{}, std::prev(by_age_.end())}).first;
  } else {
    by_age_.splice(by_age_.end(), by_age_, it->second.age);
  }
  Failures& f = it->second;
  Expire(f, now);
  f.times.push_back(now);
  // Only the newest per_window_ failures decide when the client may go on.
  while (f.times.size() > per_window_) f.times.pop_front();
}

size_t FailureThrottle::Tracked() {
  MutexLock lock(mu_);
  return by_client_.size();
}

}  // namespace brenlow::api

// The dashboard's long-polls (GET /admin/events?since=<version>): each is
// parked (api/parked.h) until the registry's version differs from the one
// its page shows, its wait ends, or the set closes. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "api/parked.h"
#include "http/router.h"
#include "registry/registry.h"
#include "util/error.h"

namespace brenlow::api {

// Dashboard polls held open at once, at most; one more is answered at once
// (and told to come back later). A handful of administrators keep a few
// tabs open each; the bound keeps a stuck script or a flood from holding
// hundreds of connections.
inline constexpr size_t kMaxDashboardWaiters = 500;

// How long a dashboard poll is held when nothing changes: under the idle
// timeout of common proxies (30 s and more), so that none cuts it.
inline constexpr std::chrono::seconds kDashboardWait{25};

class DashboardWaiters {
 public:
  using Clock = ParkedRequests::Clock;
  // Returns the reply to a waiter: the registry's version now, or the error
  // reading the registry gave.
  using Reply = std::function<http::Response(const Result<std::string>& version)>;

  // Waiters on `registry` (which must outlive the set), at most `capacity`
  // at once, answered with `reply`.
  DashboardWaiters(Registry& registry, size_t capacity, Reply reply);

  // Parks `done`, the reply to a page that shows the registry at version
  // `since` (the version the caller found current), until the version
  // differs or `deadline` comes. Returns false, keeping no copy of `done`,
  // when `capacity` polls wait already or the set is closed: the caller
  // then answers at once.
  [[nodiscard]] bool Park(std::string since, Clock::time_point deadline,
                          const http::Responder& done) {
    return parked_.Park(std::move(since), deadline, done);
  }

  // Answers every waiter now, with the version as it is, and turns away
  // every later Park: for a server that is stopping.
  void Close() { parked_.Close(); }

  // Makes the set also look at the registry every `every` while polls wait:
  // for when changes made by other processes give no notice.
  void PollEvery(std::chrono::milliseconds every) { parked_.PollEvery(every); }

  // The polls waiting now.
  [[nodiscard]] size_t size() const { return parked_.size(); }

 private:
  ParkedRequests parked_;
};

}  // namespace brenlow::api

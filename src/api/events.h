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

// A poll is parked with the version its page shows as the key; it is
// answered once the registry's version differs, or when its wait is over.
class DashboardWaiters : public ParkedRequests {
 public:
  // Returns the reply to a waiter: the registry's version now, or the error
  // reading the registry gave.
  using Reply = std::function<http::Response(const Result<std::string>& version)>;

  // Waiters on `registry` (which must outlive the set), at most `capacity`
  // at once, answered with `reply`.
  DashboardWaiters(Registry& registry, size_t capacity, Reply reply);
};

}  // namespace brenlow::api

// The status polls held open (GET /api/v1/enroll/{token}/status?wait=N):
// each is parked (api/parked.h) until the registry shows its record decided
// or removed, its wait ends, or the set closes. Thread-safe.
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

// Status polls held open at once, at most; one more is answered at once.
// Each costs a connection and a few hundred bytes; the bound keeps a flood
// of them from holding the server's memory and descriptors.
inline constexpr size_t kMaxStatusWaiters = 10'000;

// How often held polls look at the registry when no change notices come
// from other processes (StatusWaiters::PollEvery).
inline constexpr std::chrono::seconds kPollWithoutWatch{1};

// A poll is parked with its token as the key; it is answered once its
// record is no longer pending (or gone), or when its wait is over.
class StatusWaiters : public ParkedRequests {
 public:
  // Returns the reply to a waiter: `status` is its record's status, nullptr
  // when no record holds its token, or the error reading the registry gave.
  using Reply = std::function<http::Response(const Result<const std::string*>& status)>;

  // Waiters for the records of `registry` (which must outlive the set), at
  // most `capacity` at once, answered with `reply`.
  StatusWaiters(Registry& registry, size_t capacity, Reply reply);
};

}  // namespace brenlow::api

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

class StatusWaiters {
 public:
  using Clock = ParkedRequests::Clock;
  // Returns the reply to a waiter: `status` is its record's status, nullptr
  // when no record holds its token, or the error reading the registry gave.
  using Reply = std::function<http::Response(const Result<const std::string*>& status)>;

  // Waiters for the records of `registry` (which must outlive the set), at
  // most `capacity` at once, answered with `reply`.
  StatusWaiters(Registry& registry, size_t capacity, Reply reply);

  // Parks `done`, the reply to a poll for `token` whose record was pending
  // when the caller read the registry, until `deadline`. Returns false,
  // keeping no copy of `done`, when `capacity` polls wait already or the set
  // is closed: the caller then answers at once.
  [[nodiscard]] bool Park(std::string token, Clock::time_point deadline,
                          const http::Responder& done) {
    return parked_.Park(std::move(token), deadline, done);
  }

  // Answers every waiter now, with its record as the registry holds it, and
  // turns away every later Park: for a server that is stopping.
  void Close() { parked_.Close(); }

  // Makes the set also look at the registry every `every` while polls wait:
  // for when changes made by other processes give no notice (no registry
  // watch could be started).
  void PollEvery(std::chrono::milliseconds every) { parked_.PollEvery(every); }

  // The polls waiting now.
  [[nodiscard]] size_t size() const { return parked_.size(); }

 private:
  ParkedRequests parked_;
};

}  // namespace brenlow::api

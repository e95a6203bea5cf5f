// The status polls held open (GET /api/v1/enroll/{token}/status?wait=N):
// each is parked with its deadline, holding no thread and no lock, until
// the registry shows its record decided or removed, its wait ends, or the
// set closes. One thread of the set's own, started with the first waiter,
// keeps the deadlines and looks at the registry on every change notice
// (registry/watch.h). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/router.h"
#include "registry/cache.h"
#include "registry/watch.h"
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
  using Clock = std::chrono::steady_clock;
  // Returns the reply to a waiter: `status` is its record's status, nullptr
  // when no record holds its token, or the error reading the registry gave.
  using Reply = std::function<http::Response(const Result<const std::string*>& status)>;

  // Waiters for the records of the registry at `nodesPath`, at most
  // `capacity` at once, answered with `reply`.
  StatusWaiters(std::string nodesPath, size_t capacity, Reply reply);
  // Answers every waiter left, as Close does, and stops the thread.
  ~StatusWaiters();
  StatusWaiters(const StatusWaiters&) = delete;
  StatusWaiters& operator=(const StatusWaiters&) = delete;

  // Parks `done`, the reply to a poll for `token` whose record was pending
  // when the caller read the registry, until `deadline`. Returns false,
  // keeping no copy of `done`, when `capacity` polls wait already or the set
  // is closed: the caller then answers at once.
  [[nodiscard]] bool Park(std::string token, Clock::time_point deadline,
                          const http::Responder& done);

  // Answers every waiter now, with its record as the registry holds it, and
  // turns away every later Park: for a server that is stopping.
  void Close();

  // Makes the set also look at the registry every `every` while polls wait:
  // for when changes made by other processes give no notice (no
  // RegistryWatch could be started).
  void PollEvery(std::chrono::milliseconds every);

  // The polls waiting now.
  size_t size() const;

 private:
  struct Waiter {
    std::string token;
    Clock::time_point deadline;
    http::Responder done;
  };
  // A waiter taken out of the set, with what it is to be told.
  struct Due {
    http::Responder done;
    Result<const std::string*> status;
  };

  void Run();
  // Takes out the waiters that `look`, a read of the registry begun when
  // the next waiter's number was `before`, lets answer: those whose record
  // is no longer pending, or whose wait is over by `now`. Judges only
  // waiters parked before the read, as a later one may have seen a newer
  // registry; of those, with `all` every one, else the ones parked since
  // the last look and the ones whose wait is over. Called with mu_ held;
  // the statuses point into `look`.
  std::vector<Due> Settle(const Result<std::shared_ptr<const RegistrySnapshot>>& look,
                          uint64_t before, bool all, Clock::time_point now);

  const std::string nodesPath_;
  const size_t capacity_;
  const Reply reply_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Waiters by the order they came in; guarded by mu_.
  std::map<uint64_t, Waiter> waiters_;
  // (deadline, number) of every waiter; guarded by mu_.
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  uint64_t next_ = 0;      // the number of the next waiter; guarded by mu_
  uint64_t checked_ = 0;   // waiters below it have been judged by a look; guarded by mu_
  bool changed_ = false;   // a notice came since the last look; guarded by mu_
  bool closed_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::chrono::milliseconds poll_{0};  // 0: none; guarded by mu_
  std::thread thread_;                 // started by the first Park; guarded by mu_
  RegistrySubscription changes_;
};

}  // namespace brenlow::api

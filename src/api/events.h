// The dashboard's long-polls (GET /admin/events?since=<version>): each is
// parked, holding no thread and no lock, until the registry's version
// differs from the one its page shows, its wait ends, or the set closes.
// One thread of the set's own, started with the first waiter, keeps the
// deadlines and looks at the registry on every change notice
// (registry/watch.h). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http/router.h"
#include "registry/watch.h"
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
  using Clock = std::chrono::steady_clock;
  // Returns the reply to a waiter: the registry's version now, or the error
  // reading the registry gave.
  using Reply = std::function<http::Response(const Result<std::string>& version)>;

  // Waiters on the registry at `nodesPath`, at most `capacity` at once,
  // answered with `reply`.
  DashboardWaiters(std::string nodesPath, size_t capacity, Reply reply);
  // Answers every waiter left, as Close does, and stops the thread.
  ~DashboardWaiters();
  DashboardWaiters(const DashboardWaiters&) = delete;
  DashboardWaiters& operator=(const DashboardWaiters&) = delete;

  // Parks `done`, the reply to a page that shows the registry at version
  // `since` (the version the caller found current), until the version
  // differs or `deadline` comes. Returns false, keeping no copy of `done`,
  // when `capacity` polls wait already or the set is closed: the caller
  // then answers at once.
  [[nodiscard]] bool Park(std::string since, Clock::time_point deadline,
                          const http::Responder& done);

  // Answers every waiter now, with the version as it is, and turns away
  // every later Park: for a server that is stopping.
  void Close();

  // Makes the set also look at the registry every `every` while polls wait:
  // for when changes made by other processes give no notice.
  void PollEvery(std::chrono::milliseconds every);

  // The polls waiting now.
  size_t size() const;

 private:
  struct Waiter {
    std::string since;
    http::Responder done;
  };

  void Run();
  // Reads the registry's version and answers the waiters it lets go: those
  // whose version differs and, with `now`, those whose wait is over by
  // then. Called with `lock` held; releases it while reading and answering.
  void Look(std::unique_lock<std::mutex>& lock, Clock::time_point now);

  const std::string nodesPath_;
  const size_t capacity_;
  const Reply reply_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, Waiter> waiters_;  // by deadline; guarded by mu_
  bool changed_ = false;   // a notice or a new waiter since the last look; guarded by mu_
  bool closed_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::chrono::milliseconds poll_{0};  // 0: none; guarded by mu_
  std::thread thread_;                 // started by the first Park; guarded by mu_
  RegistrySubscription changes_;
};

}  // namespace brenlow::api

// Requests parked until the registry lets them be answered: each waits with
// its deadline, holding no thread and no lock (its connection rests on its
// event loop), until a look at the registry answers it, its wait ends, or
// the set closes. One thread of the set's own, started with the first
// request parked, keeps the deadlines and looks at the registry on every
// change notice (Registry::Subscribe), and, where asked, at a fixed pace.
// A request whose client has gone (http::Responder::ClientGone) leaves the
// set within kGoneSweep. The held status polls and the dashboard's
// long-polls are two sets of this kind. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/router.h"
#include "registry/registry.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brenlow::api {

// How often a set with requests parked looks for those whose client has
// gone, so that each leaves within a second.
inline constexpr std::chrono::milliseconds kGoneSweep{500};

class ParkedRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // One read of the registry.
  using Look = Result<std::shared_ptr<const RegistrySnapshot>>;
  // Makes the reply of a request that is settled. It is called once the
  // set's mutex is released, while the look that settled it is still held,
  // so it may point into that look's registry.
  using Answer = std::function<http::Response()>;
  // Returns how a request parked with `key` is to be answered now, or
  // nullopt while it is to go on waiting; `over` says its wait has ended
  // (or the set is closing), and then it must be answered.
  using Judge = std::function<std::optional<Answer>(const std::string& key, bool over)>;
  // Returns the judge of every request for one look: what is made once per
  // look (an index of the registry, say) is made here.
  using Judging = std::function<Judge(const Look& look)>;

  // A set for requests about `registry` (which must outlive it), at most
  // `capacity` at once, judged by `judging`.
  ParkedRequests(Registry& registry, size_t capacity, Judging judging);
  // Answers every request left, as Close does, and joins the thread.
  ~ParkedRequests();
  ParkedRequests(const ParkedRequests&) = delete;
  ParkedRequests& operator=(const ParkedRequests&) = delete;

  // Parks `done`, the reply to a request waiting with `key` that the
  // registry, as the caller read it, did not answer, until `deadline`.
  // Returns false, keeping no copy of `done`, when `capacity` requests wait
  // already or the set is closed: the caller then answers at once.
  [[nodiscard]] bool Park(std::string key, Clock::time_point deadline, const http::Responder& done)
      EXCLUDES(mu_);

  // Answers every request now, as if its wait were over, and turns away
  // every later Park: for a server that is stopping.
  void Close() EXCLUDES(mu_);

  // Answers the `n` requests parked longest (fewer when fewer wait) now, as
  // if their wait were over: for a server that needs their connections'
  // places. Returns how many it answered.
  size_t AnswerOldest(size_t n) EXCLUDES(mu_);
  // When the `n` requests parked longest were parked, oldest first (fewer
  // when fewer wait): for choosing among sets.
  [[nodiscard]] std::vector<Clock::time_point> ParkedSince(size_t n) const EXCLUDES(mu_);

  // Makes the set also look at the registry every `every` while requests
  // wait: for when changes made by other processes give no notice (no
  // registry watch could be started).
  void PollEvery(std::chrono::milliseconds every) EXCLUDES(mu_);

  // The requests waiting now.
  [[nodiscard]] size_t size() const EXCLUDES(mu_);

 private:
  struct Waiter {
    std::string key;
    Clock::time_point deadline;
    Clock::time_point parked_at;
    http::Responder done;
  };
  // A request taken out of the set, with how it is answered.
  struct Due {
    http::Responder done;
    Answer answer;
  };

  void Run() EXCLUDES(mu_);
  // Takes out the requests that `look`, a read of the registry begun when
  // the next request's number was `before`, lets answer: those its judge
  // answers, and those whose wait is over by `now`. Judges only requests
  // parked before the read, as a later one may have seen a newer registry;
  // of those, with `all` every one, else the ones parked since the last
  // look and the ones whose wait is over.
  std::vector<Due> Settle(const Look& look, uint64_t before, bool all, Clock::time_point now)
      REQUIRES(mu_);
  // Takes out the requests whose client has gone; their Responders are
  // returned to be dropped once mu_ is released.
  std::vector<http::Responder> TakeGone() REQUIRES(mu_);

  Registry& registry_;
  const size_t capacity_;
  const Judging judging_;

  mutable Mutex mu_;
  CondVar wake_;
  // Requests by the order they came in.
  std::map<uint64_t, Waiter> waiters_ GUARDED_BY(mu_);
  // (deadline, number) of every request.
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;     // the number of the next request
  uint64_t checked_ GUARDED_BY(mu_) = 0;  // requests below it have been judged by a look
  bool changed_ GUARDED_BY(mu_) = false;  // a notice came since the last look
  bool closed_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::chrono::milliseconds poll_ GUARDED_BY(mu_){0};  // 0: none
  std::thread thread_ GUARDED_BY(mu_);                 // started by the first Park
  // Last, so that it ends first: its listener takes mu_.
  RegistrySubscription changes_;
};

}  // namespace brenlow::api

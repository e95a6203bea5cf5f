#include "api/parked.h"

#include <algorithm>
#include <vector>

namespace brenlow::api {

ParkedRequests::ParkedRequests(Registry& registry, size_t capacity, Judging judging)
    : registry_(registry), capacity_(capacity), judging_(std::move(judging)) {
  changes_ = registry_.Subscribe([this] {
    MutexLock lock(mu_);
    changed_ = true;
    wake_.Signal();
  });
}

ParkedRequests::~ParkedRequests() {
  changes_.Reset();
  Close();
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // No Park starts the thread once the set is closed.
    thread = std::move(thread_);
  }
  wake_.Signal();
  if (thread.joinable()) thread.join();
}

bool ParkedRequests::Park(std::string key, Clock::time_point deadline,
                          const http::Responder& done) {
  MutexLock lock(mu_);
  if (closed_ || waiters_.size() >= capacity_) return false;
  const uint64_t number = next_++;
  deadlines_.emplace(deadline, number);
  waiters_.emplace(number, Waiter{std::move(key), deadline, Clock::now(), done});
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.Signal();
  return true;
}

void ParkedRequests::Close() {
  uint64_t before;
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (waiters_.empty()) return;
    before = next_;
  }
  const Look look = registry_.Read();
  std::vector<Due> due;
  {
    MutexLock lock(mu_);
    // As if every wait were over: each is told what the registry holds.
    due = Settle(look, before, /*all=*/true, Clock::time_point::max());
  }
  for (Due& d : due) d.done(d.answer());
}

size_t ParkedRequests::AnswerOldest(size_t n) {
  if (n == 0) return 0;
  uint64_t before;
  std::vector<http::Responder> gone;
  {
    MutexLock lock(mu_);
    gone = TakeGone();
    if (waiters_.empty()) return 0;
    before = next_;
  }
  gone.clear();
  const Look look = registry_.Read();
  std::vector<Due> due;
  {
    MutexLock lock(mu_);
    const Judge judge = judging_(look);
    for (auto w = waiters_.begin(); w != waiters_.end() && w->first < before && due.size() < n;) {
      // As if its wait were over, which always gives an answer.
      std::optional<Answer> answer = judge(w->second.key, /*over=*/true);
      if (!answer) {
        ++w;
        continue;
      }
      due.push_back({std::move(w->second.done), std::move(*answer)});
      deadlines_.erase({w->second.deadline, w->first});
      w = waiters_.erase(w);
    }
  }
  for (Due& d : due) d.done(d.answer());
  return due.size();
}

std::vector<ParkedRequests::Clock::time_point> ParkedRequests::ParkedSince(size_t n) const {
  std::vector<Clock::time_point> since;
  MutexLock lock(mu_);
  for (auto w = waiters_.begin(); w != waiters_.end() && since.size() < n; ++w) {
    if (!w->second.done.ClientGone()) since.push_back(w->second.parked_at);
  }
  return since;
}

std::vector<http::Responder> ParkedRequests::TakeGone() {
  std::vector<http::Responder> gone;
  for (auto w = waiters_.begin(); w != waiters_.end();) {
    if (w->second.done.ClientGone()) {
      gone.push_back(std::move(w->second.done));
      deadlines_.erase({w->second.deadline, w->first});
      w = waiters_.erase(w);
    } else {
      ++w;
    }
  }
  return gone;
}

void ParkedRequests::PollEvery(std::chrono::milliseconds every) {
  MutexLock lock(mu_);
  poll_ = every;
  wake_.Signal();
}

size_t ParkedRequests::size() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

std::vector<ParkedRequests::Due> ParkedRequests::Settle(const Look& look, uint64_t before, bool all,
                                                        Clock::time_point now) {
  const Judge judge = judging_(look);
  std::vector<Due> due;
  // Moves the request out when it can be answered; its deadline entry is
  // left to the caller.
  auto settled = [&](Waiter& w) {
    std::optional<Answer> answer = judge(w.key, w.deadline <= now);
    if (!answer) return false;
    due.push_back({std::move(w.done), std::move(*answer)});
    return true;
  };

  // Those whose wait is over.
  for (auto d = deadlines_.begin(); d != deadlines_.end() && d->first <= now;) {
    auto w = waiters_.find(d->second);
    if (d->second < before && settled(w->second)) {
      waiters_.erase(w);
      d = deadlines_.erase(d);
    } else {
      ++d;
    }
  }
  // Every one the read may answer, or those not yet judged by any.
  for (auto w = waiters_.lower_bound(all ? 0 : checked_);
       w != waiters_.end() && w->first < before;) {
    if (settled(w->second)) {
      deadlines_.erase({w->second.deadline, w->first});
      w = waiters_.erase(w);
    } else {
      ++w;
    }
  }
  checked_ = std::max(checked_, before);
  return due;
}

void ParkedRequests::Run() {
  MutexLock lock(mu_);
  Clock::time_point looked = Clock::now();
  Clock::time_point swept = looked;
  while (!stopping_) {
    // A change nobody waits for is nobody's business: reading the registry
    // for it would only cost.
    if (waiters_.empty()) changed_ = false;
    const Clock::time_point now = Clock::now();
    if (!waiters_.empty() && now >= swept + kGoneSweep) {
      std::vector<http::Responder> gone = TakeGone();
      swept = now;
      if (!gone.empty()) {
        // Dropping the last copy of a Responder answers its (gone) request,
        // which must not happen under mu_.
        lock.Unlock();
        gone.clear();
        lock.Lock();
        continue;
      }
    }
    const bool polling = poll_.count() > 0 && !waiters_.empty();
    const bool poll_due = polling && now >= looked + poll_;
    const bool over = !deadlines_.empty() && deadlines_.begin()->first <= now;
    const bool fresh = checked_ < next_;
    if (!changed_ && !poll_due && !over && !fresh) {
      Clock::time_point until = Clock::time_point::max();
      if (!deadlines_.empty()) until = deadlines_.begin()->first;
      if (polling) until = std::min(until, looked + poll_);
      if (!waiters_.empty()) until = std::min(until, swept + kGoneSweep);
      if (until == Clock::time_point::max()) {
        wake_.Wait(mu_);
      } else {
        wake_.WaitUntil(mu_, until);
      }
      continue;
    }
    const bool all = changed_ || poll_due;
    changed_ = false;
    const uint64_t before = next_;
    lock.Unlock();
    // Cheap while the file is unchanged: the registry's cache checks it with
    // a stat and keeps the registry it read or Update saved.
    const Look look = registry_.Read();
    looked = Clock::now();
    lock.Lock();
    std::vector<Due> due = Settle(look, before, all, looked);
    lock.Unlock();
    for (Due& d : due) d.done(d.answer());
    due.clear();
    lock.Lock();
  }
}

}  // namespace brenlow::api

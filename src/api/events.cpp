#include "api/events.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "registry/cache.h"

namespace brenlow::api {

DashboardWaiters::DashboardWaiters(std::string nodesPath, size_t capacity, Reply reply)
    : nodesPath_(std::move(nodesPath)), capacity_(capacity), reply_(std::move(reply)) {
  changes_ = RegistryChanges::ForPath(nodesPath_).Subscribe([this] {
    std::lock_guard<std::mutex> lock(mu_);
    changed_ = true;
    wake_.notify_one();
  });
}

DashboardWaiters::~DashboardWaiters() {
  changes_.Reset();
  Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // No Park starts the thread once the set is closed.
  if (thread_.joinable()) thread_.join();
}

bool DashboardWaiters::Park(std::string since, Clock::time_point deadline,
                            const http::Responder& done) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || waiters_.size() >= capacity_) return false;
  waiters_.emplace(deadline, Waiter{std::move(since), done});
  // The caller read the version before this call; a save in between gave
  // its notice to nobody. One more look (a stat, while nothing changed)
  // closes that gap.
  changed_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
  return true;
}

void DashboardWaiters::Close() {
  std::multimap<Clock::time_point, Waiter> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    left.swap(waiters_);
  }
  if (left.empty()) return;
  auto look = RegistryCache::ForPath(nodesPath_).Get();
  const Result<std::string> version =
      look ? Result<std::string>((*look)->version()) : Fail(look.error());
  for (auto& [deadline, w] : left) w.done(reply_(version));
}

void DashboardWaiters::PollEvery(std::chrono::milliseconds every) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_ = every;
  wake_.notify_one();
}

size_t DashboardWaiters::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

void DashboardWaiters::Look(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  lock.unlock();
  // Cheap while the file is unchanged: RegistryCache checks it with a stat.
  auto look = RegistryCache::ForPath(nodesPath_).Get();
  const Result<std::string> version =
      look ? Result<std::string>((*look)->version()) : Fail(look.error());
  std::vector<http::Responder> due;
  lock.lock();
  for (auto w = waiters_.begin(); w != waiters_.end();) {
    // A registry that cannot be read now may be whole again at the next
    // look (an editor halfway through); only a wait that is over is told.
    const bool differs = version && w->second.since != *version;
    if (differs || w->first <= now) {
      due.push_back(std::move(w->second.done));
      w = waiters_.erase(w);
    } else {
      ++w;
    }
  }
  lock.unlock();
  for (http::Responder& d : due) d(reply_(version));
  due.clear();
  lock.lock();
}

void DashboardWaiters::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point looked = Clock::now();
  while (!stopping_) {
    // A change nobody waits for is nobody's business.
    if (waiters_.empty()) changed_ = false;
    const Clock::time_point now = Clock::now();
    const bool polling = poll_.count() > 0 && !waiters_.empty();
    const bool pollDue = polling && now >= looked + poll_;
    const bool over = !waiters_.empty() && waiters_.begin()->first <= now;
    if (!changed_ && !pollDue && !over) {
      Clock::time_point until = Clock::time_point::max();
      if (!waiters_.empty()) until = waiters_.begin()->first;
      if (polling) until = std::min(until, looked + poll_);
      if (until == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
      continue;
    }
    changed_ = false;
    looked = Clock::now();
    Look(lock, looked);
  }
}

}  // namespace brenlow::api

#include "api/waiters.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "registry/node.h"

namespace brenlow::api {
namespace {

// Records by token, made once per registry read and shared by every look at
// it, so that a look answers thousands of waiters with a hash lookup each
// rather than a walk through a large registry each. Points into the
// snapshot it was made from.
using TokenIndex = std::unordered_map<std::string_view, const Node*>;

std::shared_ptr<const TokenIndex> IndexOf(const RegistrySnapshot& registry) {
  return registry.Derived<TokenIndex>("api status by token", [](const Store& store) {
    TokenIndex index;
    index.reserve(store.List().size());
    // The first record with a token is the one a lookup finds
    // (Store::GetByToken).
    for (const Node& n : store.List()) index.try_emplace(n.Token, &n);
    return index;
  });
}

}  // namespace

StatusWaiters::StatusWaiters(std::string nodesPath, size_t capacity, Reply reply)
    : nodesPath_(std::move(nodesPath)), capacity_(capacity), reply_(std::move(reply)) {
  changes_ = RegistryChanges::ForPath(nodesPath_).Subscribe([this] {
    std::lock_guard<std::mutex> lock(mu_);
    changed_ = true;
    wake_.notify_one();
  });
}

StatusWaiters::~StatusWaiters() {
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

bool StatusWaiters::Park(std::string token, Clock::time_point deadline,
                         const http::Responder& done) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || waiters_.size() >= capacity_) return false;
  const uint64_t number = next_++;
  deadlines_.emplace(deadline, number);
  waiters_.emplace(number, Waiter{std::move(token), deadline, done});
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
  return true;
}

void StatusWaiters::Close() {
  uint64_t before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (waiters_.empty()) return;
    before = next_;
  }
  auto look = RegistryCache::ForPath(nodesPath_).Get();
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // As if every wait were over: each is told what the registry holds.
    due = Settle(look, before, /*all=*/true, Clock::time_point::max());
  }
  for (Due& d : due) d.done(reply_(d.status));
}

void StatusWaiters::PollEvery(std::chrono::milliseconds every) {
  std::lock_guard<std::mutex> lock(mu_);
  poll_ = every;
  wake_.notify_one();
}

size_t StatusWaiters::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

std::vector<StatusWaiters::Due> StatusWaiters::Settle(
    const Result<std::shared_ptr<const RegistrySnapshot>>& look, uint64_t before, bool all,
    Clock::time_point now) {
  std::shared_ptr<const TokenIndex> index;
  if (look) index = IndexOf(**look);
  std::vector<Due> due;
  // Moves the waiter out when it can be answered; its deadline entry is
  // left to the caller.
  auto judge = [&](Waiter& w) {
    const bool over = w.deadline <= now;
    if (!look) {
      // A registry that cannot be read now may be whole again at the next
      // look (an editor halfway through); only a wait that is over is told.
      if (!over) return false;
      due.push_back({std::move(w.done), Fail(look.error())});
      return true;
    }
    auto found = index->find(w.token);
    const Node* node = found == index->end() ? nullptr : found->second;
    if (node != nullptr && node->Status == kStatusPending && !over) return false;
    due.push_back({std::move(w.done), node != nullptr ? &node->Status : nullptr});
    return true;
  };

  // Those whose wait is over.
  for (auto d = deadlines_.begin(); d != deadlines_.end() && d->first <= now;) {
    auto w = waiters_.find(d->second);
    if (d->second < before && judge(w->second)) {
      waiters_.erase(w);
      d = deadlines_.erase(d);
    } else {
      ++d;
    }
  }
  // Every one the read may answer, or those not yet judged by any.
  for (auto w = waiters_.lower_bound(all ? 0 : checked_);
       w != waiters_.end() && w->first < before;) {
    if (judge(w->second)) {
      deadlines_.erase({w->second.deadline, w->first});
      w = waiters_.erase(w);
    } else {
      ++w;
    }
  }
  checked_ = std::max(checked_, before);
  return due;
}

void StatusWaiters::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point looked = Clock::now();
  while (!stopping_) {
    // A change nobody waits for is nobody's business: reading the registry
    // for it would only cost.
    if (waiters_.empty()) changed_ = false;
    const Clock::time_point now = Clock::now();
    const bool polling = poll_.count() > 0 && !waiters_.empty();
    const bool pollDue = polling && now >= looked + poll_;
    const bool over = !deadlines_.empty() && deadlines_.begin()->first <= now;
    const bool fresh = checked_ < next_;
    if (!changed_ && !pollDue && !over && !fresh) {
      Clock::time_point until = Clock::time_point::max();
      if (!deadlines_.empty()) until = deadlines_.begin()->first;
      if (polling) until = std::min(until, looked + poll_);
      if (until == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
      continue;
    }
    const bool all = changed_ || pollDue;
    changed_ = false;
    const uint64_t before = next_;
    lock.unlock();
    // Cheap while the file is unchanged: RegistryCache checks it with a
    // stat and keeps the registry it read or Update saved.
    auto look = RegistryCache::ForPath(nodesPath_).Get();
    looked = Clock::now();
    lock.lock();
    std::vector<Due> due = Settle(look, before, all, looked);
    lock.unlock();
    for (Due& d : due) d.done(reply_(d.status));
    due.clear();
    lock.lock();
  }
}

}  // namespace brenlow::api

/*
 * Keeps enrollments and decisions in separate deques, each entry stamped from one counter shared
 * by both, so Pop rebuilds arrival order by comparing the two fronts while Push can evict by kind.
 */
#include "notify/queue.h"

#include <utility>

namespace brenlow::notify {

std::optional<Event> EventQueue::Push(Event e) {
  std::optional<Event> dropped;
  if (size() >= capacity_) {
    if (!enrollments_.empty()) {
      dropped = std::move(enrollments_.front().event);
      enrollments_.pop_front();
    } else if (!e.decision || decisions_.empty()) {
      return e;  // also a queue of no room at all
    } else {
      dropped = std::move(decisions_.front().event);
      decisions_.pop_front();
    }
  }
  std::deque<Waiting>& list = e.decision ? decisions_ : enrollments_;
  // For example, an enrollment, a decision and another enrollment get orders 0, 1 and 2; Pop
  // returns 0, then compares 2 with 1 and returns the decision.
  list.push_back({next_order_++, std::move(e)});
  return dropped;
}

std::deque<EventQueue::Waiting>* EventQueue::Oldest() {
  if (enrollments_.empty() && decisions_.empty()) return nullptr;
  if (enrollments_.empty()) return &decisions_;
  if (decisions_.empty()) return &enrollments_;
  // Orders are unique, so the two fronts never tie.
  return enrollments_.front().order < decisions_.front().order ? &enrollments_ : &decisions_;
}

std::optional<Event> EventQueue::Pop() {
  std::deque<Waiting>* list = Oldest();
  if (list == nullptr) return std::nullopt;
  Event e = std::move(list->front().event);
  list->pop_front();
  return e;
}

std::vector<Event> EventQueue::TakeAll() {
  std::vector<Event> all;
  all.reserve(size());
  while (std::optional<Event> e = Pop()) all.push_back(std::move(*e));
  return all;
}

}  // namespace brenlow::notify

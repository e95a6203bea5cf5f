// The webhook's events waiting for delivery: taken in the order of the
// audit trail, at most a fixed number, and when full, enrollments make room
// before an administrator's decisions do. Not thread-safe: the Webhook
// holds its mutex around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "notify/event.h"

namespace brenlow::notify {

class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}

  // Adds `e` after every event waiting. A full queue first drops the
  // oldest enrollment waiting; one that holds only decisions drops `e`
  // itself when it is an enrollment (a decision never makes way for one),
  // else its oldest decision, since the newer ones tell the registry as it
  // now is. Returns the event dropped, nullopt when there was room.
  [[nodiscard]] std::optional<Event> Push(Event e);

  // Returns the oldest event waiting and removes it; nullopt when none is.
  [[nodiscard]] std::optional<Event> Pop();

  // Returns every event waiting, oldest first, and empties the queue.
  [[nodiscard]] std::vector<Event> TakeAll();

  [[nodiscard]] size_t size() const { return enrollments_.size() + decisions_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  struct Waiting {
    uint64_t order;  // place in the trail, across both lists
    Event event;
  };
  // The list whose front is the oldest event waiting; null when empty.
  std::deque<Waiting>* Oldest();

  const size_t capacity_;
  uint64_t next_order_ = 0;
  std::deque<Waiting> enrollments_;
  std::deque<Waiting> decisions_;
};

}  // namespace brenlow::notify

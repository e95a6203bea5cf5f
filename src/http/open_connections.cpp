/*
 * Counts the server's open connections and decides, as each is accepted, whether it may stay.
 * Admit checks the per-client count and then the total. When the server is full, it either marks
 * the oldest idle slot doomed, which Close then shuts on its own loop, or records an ask that
 * MakeRoomOnLane passes in batches to the make-room hook. Connections report waiting and parked
 * states through SetIdle and SetParked, and end through Leave, which undoes the slot's counts.
 * Every count changes under mu_; open_ is also read without it.
 */
#include "http/open_connections.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "http/client_address.h"
#include "util/log.h"

namespace brenlow::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void OpenConnections::Configure(ConnectionLimits limits, MakeRoom make_room,
                                asio::io_context* lane) {
  limits_ = std::move(limits);
  make_room_ = std::move(make_room);
  lane_ = lane;
}

std::shared_ptr<ConnectionSlot> OpenConnections::Admit(const tcp::endpoint& peer,
                                                       asio::any_io_executor loop) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->loop_ = std::move(loop);
  // A slot is counted by client only when a per-client limit is set and the peer is not exempt; an
  // empty client_ means uncounted.
  if (limits_.per_client != 0) {
    asio::ip::address address = peer.address();
    // As Request::peer shows it (PeerAddress): a dual-stack listener's IPv4
    // clients would otherwise all share one IPv6 /64.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (!limits_.exempt || !limits_.exempt(address)) slot->client_ = ClientOf(address.to_string());
  }
  std::shared_ptr<ConnectionSlot> victim;
  {
    MutexLock lock(mu_);
    if (!slot->client_.empty()) {
      auto it = by_client_.find(slot->client_);
      if (it != by_client_.end() && it->second >= limits_.per_client) return nullptr;
    }
    const size_t open = open_.load(std::memory_order_relaxed);
    // Places already being freed raise the bar. With total 100, doomed_ 2 and room_asked_ 1, room
    // is needed only when open reaches 103.
    if (limits_.total != 0 && open >= limits_.total + doomed_ + room_asked_) {
      // Room is made one place per connection admitted, so a burst of new
      // connections takes no more than it needs.
      if (!idle_.empty()) {
        victim = idle_.front();
        idle_.pop_front();
        victim->idle_ = false;
        victim->doomed_ = true;
        ++doomed_;
      } else if (make_room_ && lane_ != nullptr && parked_ > room_asked_) {
        ++room_asked_;
        ++room_wanted_;
        if (!room_running_) {
          room_running_ = true;
          asio::post(*lane_, [this] { MakeRoomOnLane(); });
        }
      } else {
        return nullptr;
      }
    }
    // Counted as open even when its room is still on the way, so open_ may briefly exceed total.
    open_.store(open + 1, std::memory_order_relaxed);
    if (!slot->client_.empty()) ++by_client_[slot->client_];
  }
  if (victim) Close(std::move(victim));
  return slot;
}

void OpenConnections::Close(std::shared_ptr<ConnectionSlot> slot) {
  asio::any_io_executor loop = slot->loop_;
  asio::post(loop, [this, slot = std::move(slot)] {
    // Only a connection still waiting for its next request is closed. Its doomed_ mark stays until
    // Leave clears it through Forget.
    if (slot->waiting && slot->socket != nullptr) {
      boost::system::error_code ignored;
      slot->socket->close(ignored);
      return;
    }
    // It took up a request just before: it stays, and the room it was to
    // make is made by the next admission that needs it.
    MutexLock lock(mu_);
    if (slot->doomed_) {
      slot->doomed_ = false;
      --doomed_;
    }
  });
}

void OpenConnections::MakeRoomOnLane() {
  for (;;) {
    size_t want;
    {
      MutexLock lock(mu_);
      want = room_wanted_;
      room_wanted_ = 0;
      if (want == 0) {
        room_running_ = false;
        return;
      }
    }
    size_t made = 0;
    try {
      made = make_room_(want);
    } catch (const std::exception& e) {
      log::Printf(std::string("http: making room for new connections: ") + e.what());
    }
    // The unmet asks are dropped so that later admissions may ask again. With want 3, made 1 and
    // room_asked_ 2, room_asked_ falls to 0; min keeps it from wrapping below zero.
    if (made < want) {
      MutexLock lock(mu_);
      room_asked_ -= std::min(room_asked_, want - made);
    }
  }
}

void OpenConnections::Forget(ConnectionSlot& slot) {
  if (slot.idle_) {
    idle_.erase(slot.idle_at_);
    slot.idle_ = false;
  }
  if (slot.doomed_) {
    slot.doomed_ = false;
    --doomed_;
  }
}

void OpenConnections::Leave(ConnectionSlot& slot) {
  MutexLock lock(mu_);
  Forget(slot);
  if (slot.parked_) {
    slot.parked_ = false;
    --parked_;
    // A parked slot that ends also frees a place that an ask may have counted on.
    if (room_asked_ > 0) --room_asked_;
  }
  // Writers all hold mu_, so the load and store cannot interleave; Full reads it without the lock.
  open_.store(open_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (!slot.client_.empty()) {
    auto it = by_client_.find(slot.client_);
    if (it != by_client_.end() && --it->second == 0) by_client_.erase(it);
  }
}

void OpenConnections::SetIdle(const std::shared_ptr<ConnectionSlot>& slot, bool idle) {
  if (!Tracking()) return;
  MutexLock lock(mu_);
  if (!idle) {
    if (slot->idle_) {
      idle_.erase(slot->idle_at_);
      slot->idle_ = false;
    }
    return;
  }
  // A doomed slot is not listed again, so it is never picked twice.
  if (slot->idle_ || slot->doomed_) return;
  slot->idle_at_ = idle_.insert(idle_.end(), slot);
  slot->idle_ = true;
}

void OpenConnections::SetParked(ConnectionSlot& slot, bool parked) {
  if (!Tracking()) return;
  MutexLock lock(mu_);
  if (slot.parked_ == parked) return;
  slot.parked_ = parked;
  if (parked) {
    ++parked_;
    return;
  }
  --parked_;
  // Whether this answer was asked for or not, it frees a place (a full
  // server ends the connection after the reply).
  if (room_asked_ > 0) --room_asked_;
}

}  // namespace brenlow::http

// Internal to the HTTP server: the connections it holds open, counted in all
// and by client, and the limits they are held to. A server at its limit
// makes room for a new connection from what can give way: idle keep-alive
// connections, closed oldest first, and parked requests, answered oldest
// first by the hook of Listener::SetMakeRoom. Thread-safe: the accept loop
// admits connections, each connection reports its own state from its own
// event loop, and the make-room hook runs on the blocking lane.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/mutex.h"

namespace brenlow::http {

// How many connections a server holds at once; 0 turns a limit off.
struct ConnectionLimits {
  size_t total = 0;
  // Per client (http::ClientOf: an IPv4 address, an IPv6 /64).
  size_t per_client = 0;
  // Peers the per-client limit does not apply to (a trusted reverse proxy,
  // which carries many clients); none when empty.
  std::function<bool(const boost::asio::ip::address&)> exempt;
};

// Answers up to `n` parked requests, oldest first; returns how many it
// answered.
using MakeRoom = std::function<size_t(size_t n)>;

class OpenConnections;

// One open connection as the count sees it. `socket` and `waiting` belong
// to the connection's own loop and are touched only there; the rest to the
// count's mutex.
class ConnectionSlot {
 public:
  // Whether the connection waits for its next request now; loop only.
  bool waiting = false;
  // The connection's socket while it is served; null before and after.
  // Loop only.
  boost::asio::ip::tcp::socket* socket = nullptr;

 private:
  friend class OpenConnections;
  boost::asio::any_io_executor loop_;
  std::string client_;   // empty: not counted by client
  bool idle_ = false;    // in OpenConnections::idle_
  bool doomed_ = false;  // chosen to close to make room
  bool parked_ = false;
  std::list<std::shared_ptr<ConnectionSlot>>::iterator idle_at_;
};

class OpenConnections {
 public:
  // Sets the limits and where the make-room hook runs; before Run.
  void Configure(ConnectionLimits limits, MakeRoom make_room, boost::asio::io_context* lane);

  // Judges a connection just accepted from `peer`, which will be served on
  // `loop`. Returns its slot, or null when it is to be closed at once: its
  // client holds as many connections as it may, or the server is full and
  // nothing can give way to it. Admitting one into a full server closes the
  // oldest idle connection, or else asks for the oldest parked request to
  // be answered.
  [[nodiscard]] std::shared_ptr<ConnectionSlot> Admit(const boost::asio::ip::tcp::endpoint& peer,
                                                      boost::asio::any_io_executor loop)
      EXCLUDES(mu_);
  // The connection of `slot` has ended.
  void Leave(ConnectionSlot& slot) EXCLUDES(mu_);

  // The connection of `slot` waits for its next request (`idle`), or has
  // stopped waiting; from its loop, with ConnectionSlot::waiting set first.
  void SetIdle(const std::shared_ptr<ConnectionSlot>& slot, bool idle) EXCLUDES(mu_);
  // The connection of `slot` is parked until an async handler answers, or
  // is no longer.
  void SetParked(ConnectionSlot& slot, bool parked) EXCLUDES(mu_);

  // Whether idle and parked connections need reporting: only a total limit
  // makes them give way.
  bool Tracking() const { return limits_.total != 0; }
  // True while the server holds its limit of connections or more: a reply
  // then ends its connection, so that what was answered frees its place.
  bool Full() const {
    return limits_.total != 0 && open_.load(std::memory_order_relaxed) >= limits_.total;
  }
  // Connections open now.
  size_t size() const { return open_.load(std::memory_order_relaxed); }

 private:
  // Closes the connection of `slot` on its loop, unless it has taken up a
  // request meanwhile.
  void Close(std::shared_ptr<ConnectionSlot> slot);
  // Runs the make-room hook on the lane for what admissions asked, until
  // nothing more is asked.
  void MakeRoomOnLane() EXCLUDES(mu_);
  void Forget(ConnectionSlot& slot) REQUIRES(mu_);

  ConnectionLimits limits_;
  MakeRoom make_room_;
  boost::asio::io_context* lane_ = nullptr;

  Mutex mu_;
  // Written under mu_; read without it by Full.
  std::atomic<size_t> open_{0};
  std::unordered_map<std::string, size_t> by_client_ GUARDED_BY(mu_);
  // Idle keep-alive connections, oldest first.
  std::list<std::shared_ptr<ConnectionSlot>> idle_ GUARDED_BY(mu_);
  size_t doomed_ GUARDED_BY(mu_) = 0;  // connections chosen to close, not yet gone
  size_t parked_ GUARDED_BY(mu_) = 0;
  // Parked requests asked to be answered to make room and not yet answered
  // (as far as the count can tell: any parked answer counts).
  size_t room_asked_ GUARDED_BY(mu_) = 0;
  // Of those, the ones not yet handed to the hook.
  size_t room_wanted_ GUARDED_BY(mu_) = 0;
  bool room_running_ GUARDED_BY(mu_) = false;  // a MakeRoomOnLane is queued or runs
};

}  // namespace brenlow::http

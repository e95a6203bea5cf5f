// A connection's life as named steps: ReadRequest, HandleRequest,
// WriteResponse and CloseConnection, run in turn by ServeRequests on the
// connection's own event loop, for plain and TLS streams alike.
#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/listen.h"
#include "http/parser.h"
#include "http/wire.h"
#include "util/log.h"
#include "util/mutex.h"

namespace brenlow::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

enum class Outcome { kRequest, kGone, kBadRequest, kHeadersTooLarge, kBodyTooLarge };

struct Incoming {
  Outcome outcome = Outcome::kGone;
  Request req;
  bool keep_alive = false;
  unsigned version = 11;
  std::string_view problem;  // detail of a 400, when there is one
};

// Reads the next request. The idle timeout covers the wait for its first
// byte, the header timeout its request line and headers (from accept, for a
// connection's first request), the body timeout the rest.
template <class Stream>
asio::awaitable<Incoming> ReadRequest(Connection<Stream>& c, bool first) {
  const ServerLimits& limits = c.srv.limits;
  Incoming in;
  if (!first && c.buffer.size() == 0) {
    Lowest(c).expires_after(limits.idle_timeout);
    // Idle, the connection may be closed to make room for a new one.
    ConnectionSlot& slot = *c.slot;
    slot.waiting = true;
    c.srv.connections.SetIdle(c.slot, true);
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kIdleReadBytes), kNoThrow);
    slot.waiting = false;
    c.srv.connections.SetIdle(c.slot, false);
    if (ec) co_return in;
    c.buffer.commit(n);
  }
  RequestParser parser;
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(limits.header_bytes, UINT32_MAX)));
  parser.body_limit(static_cast<std::uint64_t>(limits.body_bytes));

  Lowest(c).expires_after(limits.header_timeout);
  auto [ec, n] = co_await bhttp::async_read_header(c.stream, c.buffer, parser, kNoThrow);
  if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
    in.outcome =
        ec == bhttp::error::header_limit ? Outcome::kHeadersTooLarge : Outcome::kBodyTooLarge;
    in.req = TakeRequest(parser);
    co_return in;
  }
  if (ec) {
    in.outcome = IsParseError(ec) ? Outcome::kBadRequest : Outcome::kGone;
    co_return in;
  }
  in.version = parser.version();
  if (!parser.is_done()) {
    // A client that asked first ("Expect: 100-continue") sends its body only
    // when told to; a body over the limit was refused above, unsent.
    if (in.version >= 11 && EqualFold(parser.request().HeaderValue("Expect"), "100-continue")) {
      Lowest(c).expires_after(limits.write_timeout);
      auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kNoThrow);
      if (wec) co_return in;
    }
    Lowest(c).expires_after(limits.body_timeout);
    auto [bec, bn] = co_await bhttp::async_read(c.stream, c.buffer, parser, kNoThrow);
    if (bec == bhttp::error::body_limit) {
      in.outcome = Outcome::kBodyTooLarge;
      in.req = TakeRequest(parser);
      co_return in;
    }
    if (bec) {
      in.outcome = IsParseError(bec) ? Outcome::kBadRequest : Outcome::kGone;
      co_return in;
    }
  }
  Lowest(c).expires_never();
  in.keep_alive = parser.keep_alive();
  in.req = TakeRequest(parser);
  if (!ValidTarget(in.req)) {
    in.outcome = Outcome::kBadRequest;
  } else if (std::string_view problem = HostProblem(in.req, in.version); !problem.empty()) {
    in.outcome = Outcome::kBadRequest;
    in.problem = problem;
  } else {
    in.outcome = Outcome::kRequest;
  }
  co_return in;
}

// An I/O thread's request line goes out with others' a moment later, so no
// reply waits for the log's output.
Response RespondLoggingLater(const Router& router, Router::Match& match, Request& req) {
  log::DeferLines defer;
  return Respond(router, match, req);
}

asio::awaitable<Response> RespondOnLane(const Router& router, Router::Match& match, Request& req) {
  co_return Respond(router, match, req);
}

// Where an async handler's answer meets the connection parked for it. The
// answer may come from any thread; the connection takes it on its own.
struct Parked {
  Mutex mu;
  std::optional<Response> resp GUARDED_BY(mu);
  // Null once the connection has left the wait.
  asio::steady_timer* wake GUARDED_BY(mu) = nullptr;
  // Set, on the connection's loop, once its client has gone; the Responder
  // tells whoever holds it (Responder::ClientGone).
  std::atomic<bool> gone{false};
};

asio::awaitable<void> CallOnLane(const AsyncHandler& handler, Request& req, Responder done) {
  handler(req, std::move(done));
  co_return;
}

// What the client of a parked request has sent meanwhile.
enum class ClientState {
  kQuiet,
  kGone,
  kNextRequest,
  // TLS records that may be the next request or the client closing, which
  // only the end of its side of the connection tells apart.
  kRecords,
};

// Looks, without reading and without waiting, at what the client of a
// parked request has sent: nothing yet, the end of its connection (or a
// TLS alert, which says it is closing), or the bytes of a request sent
// ahead, which are left for the next read.
ClientState PeekClient(int fd, bool tls) {
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ClientState::kGone;
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? ClientState::kQuiet : ClientState::kGone;
  }
  if (!tls) return ClientState::kNextRequest;
  if (first == kTLSAlertRecord) return ClientState::kGone;
  // TLS 1.3 sends its alerts, close_notify too, as application data: a
  // record followed by the end of the client's side is a client closing.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    return ClientState::kGone;
  }
  return ClientState::kRecords;
}

// The watch on the client of a parked request; lives in its handlers, on
// the connection's loop. The socket and the timer belong to the waiting
// frame: a handler touches them only while `parked` is waiting.
struct ClientWatch {
  tcp::socket* socket;
  asio::steady_timer* recheck;
  std::shared_ptr<Parked> parked;
  bool tls;
};

void LookAtClient(const ClientWatch& w);

// Waits for the client of a parked request to send something or go.
void WatchClient(const ClientWatch& w) {
  w.socket->async_wait(tcp::socket::wait_read, [w](const ErrorCode& ec) {
    if (!ec) LookAtClient(w);
  });
}

// Marks `parked` gone (and wakes its wait) when its client has gone; else
// watches on, until the next request arrives or the wait ends.
void LookAtClient(const ClientWatch& w) {
  MutexLock lock(w.parked->mu);
  if (w.parked->wake == nullptr || w.parked->resp) return;
  switch (PeekClient(w.socket->native_handle(), w.tls)) {
    case ClientState::kQuiet:
      lock.Unlock();
      WatchClient(w);
      return;
    case ClientState::kNextRequest:
      return;
    case ClientState::kRecords:
      // The records wait unread, so the socket stays readable: look again
      // after a pause instead.
      lock.Unlock();
      w.recheck->expires_after(kParkedRecheck);
      w.recheck->async_wait([w](const ErrorCode& ec) {
        if (!ec) LookAtClient(w);
      });
      return;
    case ClientState::kGone:
      w.parked->gone.store(true);
      w.parked->wake->expires_at(asio::steady_timer::time_point::min());
      return;
  }
}

// Calls the async handler of `match` on its lane, then waits, holding no
// thread, until its Responder is called; returns its answer, or nullopt
// when the client went first (its connection is then to be closed). The
// observer sees an answer on the connection's thread.
template <class Stream>
asio::awaitable<std::optional<Response>> AwaitAnswer(Connection<Stream>& c, Router::Match& match,
                                                     Request& req) {
  const Core& srv = c.srv;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  auto parked = std::make_shared<Parked>();
  {
    MutexLock lock(parked->mu);
    parked->wake = &wake;
  }
  // Declared after `wake`, so it goes first: the frame can end without
  // resuming (the server stopped), and a later answer must then find no
  // timer to touch.
  struct Leave {
    Parked& p;
    ConnectionSlot& slot;
    const Core& srv;
    ~Leave() {
      {
        MutexLock lock(p.mu);
        p.wake = nullptr;
      }
      srv.connections.SetParked(slot, false);
    }
  } leave{*parked, *c.slot, srv};
  srv.connections.SetParked(*c.slot, true);

  Responder done(
      [parked, executor](Response resp) {
        MutexLock lock(parked->mu);
        if (parked->wake == nullptr) return;
        parked->resp = std::move(resp);
        // The timer belongs to the connection's loop. An expired timer also
        // wakes a wait that starts after this runs.
        asio::post(executor, [parked] {
          MutexLock lock(parked->mu);
          if (parked->wake != nullptr) {
            parked->wake->expires_at(asio::steady_timer::time_point::min());
          }
        });
      },
      std::shared_ptr<const std::atomic<bool>>(parked, &parked->gone));
  if (match.lane == Lane::kBlocking) {
    co_await asio::co_spawn(*srv.lane, CallOnLane(*match.async, req, std::move(done)),
                            asio::use_awaitable);
  } else {
    log::DeferLines defer;
    (*match.async)(req, std::move(done));
  }
  // The client may go while its request waits; its connection then ends
  // at once rather than when the answer comes.
  tcp::socket& socket = Lowest(c).socket();
  asio::steady_timer recheck(executor);
  bool watching = false;
  std::optional<Response> answer;
  for (;;) {
    {
      MutexLock lock(parked->mu);
      answer = std::move(parked->resp);
    }
    if (answer || parked->gone.load()) break;
    if (!watching) {
      watching = true;
      WatchClient({&socket, &recheck, parked, !std::is_same_v<Stream, beast::tcp_stream>});
    }
    co_await wake.async_wait(kNoThrow);
  }
  if (watching) {
    ErrorCode ignored;
    socket.cancel(ignored);
    recheck.cancel();
  }
  log::DeferLines defer;
  if (!answer) {
    // Logged and counted like any request, under the status that says the
    // client went first.
    Response gone;
    gone.status = kClientClosedRequest;
    Observe(srv.router, req, gone);
    co_return std::nullopt;
  }
  Response resp = std::move(*answer);
  Observe(srv.router, req, resp);
  co_return resp;
}

// Produces the whole reply before anything is written, so that a client
// reading slowly never holds a thread of the blocking lane; nullopt when
// the client of a parked request went before its answer. The observer sees
// a reply on the thread (or lane) that produced it.
template <class Stream>
asio::awaitable<std::optional<Response>> HandleRequest(Connection<Stream>& c, Request& req) {
  const Core& srv = c.srv;
  const Router& router = srv.router;
  Router::Match match = router.Find(req);
  if (match.async != nullptr) co_return co_await AwaitAnswer(c, match, req);
  if (match.handler != nullptr && match.lane == Lane::kBlocking) {
    co_return co_await asio::co_spawn(*srv.lane, RespondOnLane(router, match, req),
                                      asio::use_awaitable);
  }
  co_return RespondLoggingLater(router, match, req);
}

using ReplyBuffers = std::array<asio::const_buffer, 2>;

// Hands the socket what it takes at once, without waiting, and advances
// `buffers` past it; false when the connection has failed.
bool SendNow(tcp::socket& socket, ReplyBuffers& buffers) {
  std::array<iovec, 2> iov{};
  for (size_t i = 0; i < buffers.size(); ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  ssize_t sent;
  do {
    sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  auto left = static_cast<size_t>(sent);
  for (asio::const_buffer& b : buffers) {
    const size_t n = std::min(left, b.size());
    b += n;
    left -= n;
  }
  return true;
}

// Returns false when the reply could not be written (the client is gone).
template <class Stream>
asio::awaitable<bool> WriteResponse(Connection<Stream>& c, const Response& resp,
                                    const WireOptions& opt) {
  std::string head = ResponseHead(resp, opt);
  ReplyBuffers buffers{asio::buffer(head), asio::const_buffer()};
  if (!opt.head && StatusHasBody(resp.status)) buffers[1] = asio::buffer(resp.Body());
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // A reply usually fits in the socket's send buffer. Written at once, it
    // needs no write timer and no trip through the event loop; the timer
    // guards only a reply the client is slow to take.
    if (!SendNow(Lowest(c).socket(), buffers)) co_return false;
    if (asio::buffer_size(buffers) == 0) co_return true;
  }
  Lowest(c).expires_after(c.srv.limits.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, kNoThrow);
  Lowest(c).expires_never();
  co_return !ec;
}

// Ends the sending side (for TLS, with close_notify), then, with `drain`,
// reads and drops what the client still sends for a while, so that it
// receives the reply rather than a reset.
template <class Stream>
asio::awaitable<void> CloseConnection(Connection<Stream>& c, bool drain) {
  ErrorCode ignored;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    Lowest(c).expires_after(kLingerTime);
    co_await c.stream.async_shutdown(kNoThrow);
    Lowest(c).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  if (drain) {
    std::vector<char> scratch(16 << 10);
    Lowest(c).expires_after(kLingerTime);
    for (size_t total = 0; total < kLingerBytes;) {
      auto [ec, n] = co_await Lowest(c).async_read_some(asio::buffer(scratch), kNoThrow);
      if (ec) break;
      total += n;
    }
  }
  Lowest(c).close();
}

Response DefaultTooLarge() { return TextError(413, "request body too large"); }

}  // namespace

std::string PeerText(const tcp::socket& socket) {
  ErrorCode ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return EndpointText(peer.address(), peer.port(), false);
}

template <class Stream>
asio::awaitable<void> ServeRequests(Connection<Stream>& c, const std::string& peer) {
  const Core& srv = c.srv;
  // A connection keeps its peer, and asking the kernel for it costs a
  // system call per request.
  const std::string address = PeerAddress(Lowest(c).socket());
  // The count of connections closes the socket through this when it makes
  // room; the frame may end without resuming (the server stopped).
  struct Served {
    ConnectionSlot& slot;
    ~Served() { slot.socket = nullptr; }
  } served{*c.slot};
  c.slot->socket = &Lowest(c).socket();
  // Counts a request in Core::busy from the moment it is read until its
  // reply is written.
  struct Busy {
    explicit Busy(const Core& s) : srv(s) { srv.busy.fetch_add(1, std::memory_order_relaxed); }
    ~Busy() { srv.busy.fetch_sub(1, std::memory_order_release); }
    const Core& srv;
  };
  for (bool first = true;; first = false) {
    Incoming in = co_await ReadRequest(c, first);
    std::optional<Busy> busy(std::in_place, srv);
    in.req.peer = address;
    in.req.secure = !std::is_same_v<Stream, beast::tcp_stream>;
    Response resp;
    WireOptions opt;
    bool drain = false;
    try {
      switch (in.outcome) {
        case Outcome::kGone:
          Lowest(c).close();
          co_return;
        case Outcome::kBadRequest:
          resp = ServerError(400, in.problem);
          opt.close = drain = true;
          break;
        case Outcome::kHeadersTooLarge:
          resp = ServerError(431, {});
          Observe(srv.router, in.req, resp);
          opt.close = drain = true;
          break;
        case Outcome::kBodyTooLarge:
          resp = srv.too_large ? srv.too_large() : DefaultTooLarge();
          Observe(srv.router, in.req, resp);
          opt.close = drain = true;
          break;
        case Outcome::kRequest: {
          std::optional<Response> answer = co_await HandleRequest(c, in.req);
          if (!answer) {
            Lowest(c).close();
            co_return;
          }
          resp = std::move(*answer);
          opt.close = !in.keep_alive || EqualFold(resp.HeaderValue("Connection"), "close");
          opt.keep_alive_10 = in.version < 11;
          break;
        }
      }
    } catch (const std::exception& e) {
      // A handler that throws gets no reply: the client sees the connection
      // end, and the server keeps serving others.
      log::Printf("http: panic serving " + peer + ": " + e.what());
      Lowest(c).close();
      co_return;
    }
    opt.head = in.req.method == "HEAD";
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      if (!srv.strict_transport_security.empty()) {
        resp.Set("Strict-Transport-Security", srv.strict_transport_security);
      }
    }
    // A server stopping gracefully takes no further request on the
    // connection; a full one frees the place for another.
    if (srv.stopping.load(std::memory_order_relaxed) || srv.connections.Full()) opt.close = true;
    if (!co_await WriteResponse(c, resp, opt)) co_return;
    busy.reset();
    if (opt.close) {
      co_await CloseConnection(c, drain);
      co_return;
    }
  }
}

asio::awaitable<void> ServeConnection(const Core& srv, tcp::socket socket,
                                      std::shared_ptr<ConnectionSlot> slot) {
  std::string peer = PeerText(socket);
  Connection<beast::tcp_stream> c{srv, beast::tcp_stream(std::move(socket)), {}, std::move(slot)};
  co_await ServeRequests(c, peer);
}

template asio::awaitable<void> ServeRequests(Connection<beast::tcp_stream>& c,
                                             const std::string& peer);
template asio::awaitable<void> ServeRequests(Connection<TLSStream>& c, const std::string& peer);

}  // namespace brenlow::http

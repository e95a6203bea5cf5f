// The only translation unit that sees Boost.Beast and Asio: everything else
// speaks Request and Response. A connection is one coroutine on one of the
// I/O threads' event loops, running the steps ReadRequest, HandleRequest,
// WriteResponse and CloseConnection.
#include "http/server.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/clienthello.h"
#include "util/log.h"

namespace brenlow::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// ---- Fixed limits of the implementation; tunable ones are ServerLimits. ----

// After refusing a request whose input may still be arriving (413, 431, 400),
// the rest is read and dropped for this long before closing: closing a socket
// with unread input resets the connection, and the client would lose the reply.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kLingerBytes = size_t{64} << 20;
// Bytes read at once while a keep-alive connection waits for its next request.
constexpr size_t kIdleReadBytes = 4096;
// A failing accept() that may recover (no file descriptors left) is retried
// after a pause that doubles from the first value up to the second.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// While a ClientHello arrives in pieces, the connection is looked at again
// after a pause that doubles from the first value up to the second.
constexpr std::chrono::milliseconds kPeekPollFirst{2};
constexpr std::chrono::milliseconds kPeekPollMax{100};
constexpr size_t kTLSRecordHeader = 5;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Everything a connection needs from its server. The router and limits are
// fixed before Run; `failure` is written once, by the accept loop.
struct Core {
  Core(const Router& r, ServerLimits l, unsigned t)
      : router(r),
        limits(l),
        threads(t != 0 ? t : std::max(1u, std::thread::hardware_concurrency())) {
    for (unsigned i = 1; i < threads; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
  }

  Router router;
  ServerLimits limits;
  unsigned threads;
  TooLargeReply too_large;
  // One event loop per I/O thread: `io` (which also accepts) and `workers`,
  // one per further thread. A connection lives on one loop for its whole
  // life, so its steps never need a strand or a lock, and loops never
  // contend. `workers` is declared first so that it is destroyed last: a
  // pending accept on `io`, and work queued on the lane, hold sockets that
  // belong to a worker loop.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  asio::io_context io{1};
  size_t next_loop = 0;  // round-robin over `io` and `workers`; accept loop only
  // The serial lane: one thread runs it, so its handlers never overlap, and
  // none of the I/O threads waits for them. Declared after `io` so that it
  // is destroyed first: work still queued on it owns connection coroutines,
  // whose sockets need `io` while they are torn down.
  asio::io_context lane;
  tcp::acceptor acceptor{io};
  std::string shown_address;  // the bound address as errors name it

  std::mutex mu;
  std::optional<Error> failure;  // guarded by mu

  // Set for HTTPS, before Run.
  struct TLS {
    CertificateSource source;
    asio::ssl::context context{asio::ssl::context::tls_server};
  };
  std::unique_ptr<TLS> tls;
};

std::string ErrText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

bool IsParseError(const ErrorCode& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// ---- Addresses ----

std::string EndpointText(const asio::ip::address& addr, unsigned short port, bool any) {
  if (any) return ":" + std::to_string(port);
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" or ":port"; errors are worded as
// "address <address>: <why>".
Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why));
  };
  HostPort hp;
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == address.size()) return bad("missing port in address");
    if (address[end + 1] != ':') return bad("missing port in address");
    hp.host = std::string(address.substr(1, end - 1));
    hp.port = std::string(address.substr(end + 2));
    if (hp.host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return bad("unexpected ']' in address");
  return hp;
}

Result<unsigned short> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return Fail("address " + port + ": invalid port");
    }
    return static_cast<unsigned short>(std::stoul(port));
  }
  // A service name ("http"), as /etc/services spells it.
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Fail("lookup tcp/" + port + ": unknown port");
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

struct ListenAddress {
  tcp::endpoint endpoint;
  bool any = false;  // every interface: IPv6 and IPv4 alike where possible
  std::string shown;
};

Result<ListenAddress> ResolveListenAddress(asio::io_context& io, const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto port = ParsePort(split->port);
  if (!port) return Fail(port.error());
  ListenAddress la;
  if (split->host.empty()) {
    la.any = true;
    la.endpoint = tcp::endpoint(tcp::v6(), *port);
  } else {
    ErrorCode ec;
    asio::ip::address addr = asio::ip::make_address(split->host, ec);
    if (ec) {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(split->host, "", ec);
      if (ec || results.empty()) {
        bool unknown =
            !ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
        return Fail("lookup " + split->host + ": " + (unknown ? "no such host" : ErrText(ec)));
      }
      // A name with addresses of both families is served on its IPv4 one,
      // which every local client can reach.
      addr = results.begin()->endpoint().address();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          addr = entry.endpoint().address();
          break;
        }
      }
    }
    la.endpoint = tcp::endpoint(addr, *port);
  }
  la.shown = EndpointText(la.endpoint.address(), *port, la.any);
  return la;
}

Status OpenAcceptor(tcp::acceptor& acceptor, const ListenAddress& la) {
  ErrorCode ec, ignored;
  auto fail = [&](std::string_view op) {
    acceptor.close(ignored);
    return Fail(Error::FromErrno(ec.value(), "listen tcp", la.shown + ": " + std::string(op)));
  };
  tcp::endpoint endpoint = la.endpoint;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && la.any) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) acceptor.close(ignored);
  }
  if (ec && la.any) {
    // No IPv6 on this host: every IPv4 interface is what remains.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port that another process listens on still refuses.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

// ---- Requests and replies on the wire ----

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "content-type" goes out as "Content-Type", the spelling clients log and
// compare against; a name that is not a valid token is left as written.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  // A handler's value must not be able to start a header of its own.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out += name;
  out += ": ";
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out += value;
  } else {
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  out += "\r\n";
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

struct WireOptions {
  bool head = false;           // the request was HEAD: headers only
  bool close = false;          // the connection ends after this reply
  bool keep_alive_10 = false;  // an HTTP/1.0 client asked to keep the connection
};

std::string ResponseHead(const Response& resp, const WireOptions& opt) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  std::string_view reason = StatusText(resp.status);
  out += reason.empty() ? "status code " + std::to_string(resp.status) : std::string(reason);
  out += "\r\n";
  bool has_type = false, has_date = false;
  for (const Header& h : resp.headers) {
    // Framing is the server's business: its own values replace any given.
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding") ||
        EqualFold(h.name, "Connection") || h.name.empty() ||
        !std::all_of(h.name.begin(), h.name.end(), IsTokenChar)) {
      continue;
    }
    has_type = has_type || EqualFold(h.name, "Content-Type");
    has_date = has_date || EqualFold(h.name, "Date");
    AppendHeader(out, CanonicalHeaderKey(h.name), h.value);
  }
  if (!has_date) AppendHeader(out, "Date", FormatHTTPDate(std::chrono::system_clock::now()));
  if (StatusHasBody(resp.status)) {
    AppendHeader(out, "Content-Length", std::to_string(resp.body.size()));
    if (!has_type && !resp.body.empty()) {
      AppendHeader(out, "Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (opt.close) {
    AppendHeader(out, "Connection", "close");
  } else if (opt.keep_alive_10) {
    AppendHeader(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

// Whether the request-target can be routed: origin form with well-formed
// escapes in its path, absolute form, or "*".
bool ValidTarget(const Request& req) {
  if (req.target == "*") return true;
  if (!req.target.starts_with('/') && req.target.find("://") == std::string::npos) return false;
  std::string ignored;
  return PercentDecode(req.RawPath(), ignored);
}

// Why an HTTP/1.1 request's Host header is unacceptable, or empty.
std::string_view HostProblem(const Request& req, unsigned version) {
  int hosts = 0;
  for (const Header& h : req.headers) hosts += EqualFold(h.name, "Host") ? 1 : 0;
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && version >= 11 && req.method != "CONNECT") return "missing required Host header";
  return {};
}

// Beast's parser turns a request into Beast's own message, whose fields
// cannot hold a name or value of 64 KiB or more: such a header line would
// throw out of the event loop. This one fills a Request as it parses, so any
// line within the header limit is accepted, and nothing is copied twice.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request& request() { return req_; }
  unsigned version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, ErrorCode&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     ErrorCode&) override {
    req_.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    // The parser has already refused a length over its body limit.
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, ErrorCode&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  Request req_;
  unsigned version_ = 11;
};

Request TakeRequest(RequestParser& parser) {
  Request req = std::move(parser.request());
  req.received_at = std::chrono::steady_clock::now();
  return req;
}

// ---- A connection's steps ----

// `Stream` is beast::tcp_stream (plain HTTP) or an ssl_stream over one.
template <class Stream>
struct Connection {
  Core& srv;
  Stream stream;
  beast::flat_buffer buffer;
};

template <class Stream>
beast::tcp_stream& Lowest(Connection<Stream>& c) {
  return beast::get_lowest_layer(c.stream);
}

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
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kIdleReadBytes), kNoThrow);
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

void Observe(const Router& router, const Request& req, const Response& resp) {
  if (router.observer()) router.observer()(req, resp);
}

// Runs a route's handler and shows the reply to the observer, on the same
// thread, before anything is written.
Response RunRoute(const Router& router, const Handler& handler, Request& req) {
  Response resp = handler(req);
  Observe(router, req, resp);
  return resp;
}

asio::awaitable<Response> RunRouteOnLane(const Router& router, const Handler& handler,
                                         Request& req) {
  co_return RunRoute(router, handler, req);
}

// Produces the whole reply before anything is written, so that a client
// reading slowly never holds the serial lane.
asio::awaitable<Response> HandleRequest(Core& srv, Request& req) {
  const Router& router = srv.router;
  Router::Match match = router.Find(req);
  if (match.handler == nullptr) {
    Observe(router, req, match.reply);
    co_return std::move(match.reply);
  }
  if (match.lane == Lane::kSerial) {
    co_return co_await asio::co_spawn(srv.lane, RunRouteOnLane(router, *match.handler, req),
                                      asio::use_awaitable);
  }
  co_return RunRoute(router, *match.handler, req);
}

// Returns false when the reply could not be written (the client is gone).
template <class Stream>
asio::awaitable<bool> WriteResponse(Connection<Stream>& c, const Response& resp,
                                    const WireOptions& opt) {
  std::string head = ResponseHead(resp, opt);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
  if (!opt.head && StatusHasBody(resp.status)) buffers[1] = asio::buffer(resp.body);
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

// Answers of the server itself, written like any reply but never routed.
Response ServerError(int status, std::string_view problem) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  if (!problem.empty()) text += ": " + std::string(problem);
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(text);
  return resp;
}

std::string PeerText(const tcp::socket& socket) {
  ErrorCode ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return EndpointText(peer.address(), peer.port(), false);
}

// The request loop of one connection, plain or TLS: read, handle, write,
// until either side ends it.
template <class Stream>
asio::awaitable<void> ServeRequests(Connection<Stream>& c, const std::string& peer) {
  Core& srv = c.srv;
  for (bool first = true;; first = false) {
    Incoming in = co_await ReadRequest(c, first);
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
        case Outcome::kRequest:
          resp = co_await HandleRequest(srv, in.req);
          opt.close = !in.keep_alive || EqualFold(resp.HeaderValue("Connection"), "close");
          opt.keep_alive_10 = in.version < 11;
          break;
      }
    } catch (const std::exception& e) {
      // A handler that throws gets no reply: the client sees the connection
      // end, and the server keeps serving others.
      log::Printf("http: panic serving " + peer + ": " + e.what());
      Lowest(c).close();
      co_return;
    }
    opt.head = in.req.method == "HEAD";
    if (!co_await WriteResponse(c, resp, opt)) co_return;
    if (opt.close) {
      co_await CloseConnection(c, drain);
      co_return;
    }
  }
}

asio::awaitable<void> ServeConnection(Core& srv, tcp::socket socket) {
  std::string peer = PeerText(socket);
  Connection<beast::tcp_stream> c{srv, beast::tcp_stream(std::move(socket)), {}};
  co_await ServeRequests(c, peer);
}

// ---- TLS ----

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

bool LooksLikeHTTP(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && i < 10 && bytes[i] >= 'A' && bytes[i] <= 'Z') ++i;
  return i > 0 && i < bytes.size() && bytes[i] == ' ';
}

struct Peeked {
  ClientHelloInfo hello;
  std::string_view failure;  // why there is no whole hello, as logged
  bool http = false;         // the client speaks plain HTTP to the TLS port
};

// Peeks at the connection's first bytes until they hold a whole ClientHello
// (or prove not to be one), without consuming them: the TLS library reads
// them again during the handshake. Parts of a hello larger than one TCP
// segment may arrive apart, hence the short polls. Gives up at `deadline`.
asio::awaitable<Peeked> PeekClientHello(beast::tcp_stream& stream,
                                        std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<char> scratch(kMaxClientHelloBytes + kTLSRecordHeader);
  asio::steady_timer timer(stream.get_executor());
  auto wait = kPeekPollFirst;
  size_t seen = 0;
  Peeked out;
  for (;;) {
    timer.expires_at(deadline);
    auto first = co_await (stream.socket().async_receive(asio::buffer(scratch),
                                                         tcp::socket::message_peek, kNoThrow) ||
                           timer.async_wait(kNoThrow));
    if (first.index() == 1) {
      out.failure = "i/o timeout";
      co_return out;
    }
    auto [ec, n] = std::get<0>(first);
    if (ec || n == 0) {
      out.failure = "EOF";
      co_return out;
    }
    const std::string_view bytes(scratch.data(), n);
    out.hello = ParseClientHello(bytes);
    if (out.hello.state == ClientHelloInfo::State::kDone) co_return out;
    if (out.hello.state == ClientHelloInfo::State::kInvalid || n == scratch.size()) {
      out.hello.state = ClientHelloInfo::State::kInvalid;
      out.failure = "tls: first record does not look like a TLS handshake";
      out.http = LooksLikeHTTP(bytes.substr(0, 16));
      co_return out;
    }
    if (n != seen) wait = kPeekPollFirst;
    seen = n;
    if (std::chrono::steady_clock::now() + wait >= deadline) {
      out.failure = "i/o timeout";
      co_return out;
    }
    timer.expires_after(wait);
    co_await timer.async_wait(kNoThrow);
    wait = std::min(wait * 2, kPeekPollMax);
  }
}

// Waits for the certificate source without holding the I/O thread: the
// source answers on any thread, and the answer is posted back to this
// connection's loop.
asio::awaitable<CertificateResult> AwaitCertificate(const CertificateSource& source,
                                                    const std::string& name) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CertificateResult)>(
      [&source, &name, executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = asio::make_work_guard(executor);
        source(name, [shared, work, executor](CertificateResult result) mutable {
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
          work.reset();
        });
      },
      asio::use_awaitable);
}

constexpr std::string_view kHTTPToHTTPS =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// Ends a connection whose certificate could not be had with a fatal TLS
// alert (unrecognized_name), so that the client reports why rather than a
// reset. The hello, only peeked at so far, is consumed first: closing with
// unread input would reset the connection before the alert arrives.
asio::awaitable<void> RefuseHandshake(beast::tcp_stream& stream) {
  static constexpr unsigned char kAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 112};
  ErrorCode ec;
  std::vector<char> drop(std::min<size_t>(stream.socket().available(ec), kLingerBytes));
  if (!ec && !drop.empty()) stream.socket().receive(asio::buffer(drop), 0, ec);
  stream.expires_after(kLingerTime);
  co_await asio::async_write(stream, asio::buffer(kAlert), kNoThrow);
  ErrorCode ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

Status UseCertificate(SSL* ssl, const TLSCertificate& cert) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return Fail("out of memory");
  for (const auto& x : cert.chain) sk_X509_push(chain, x.get());
  int ok = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);  // SSL_use_cert_and_key took its own references
  if (ok != 1) {
    ERR_clear_error();
    return Fail("the certificate does not match its key");
  }
  return {};
}

std::string HandshakeErrorText(const ErrorCode& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ErrText(ec);
}

void LogHandshakeError(const std::string& peer, std::string_view why) {
  log::Printf("http: TLS handshake error from " + peer + ": " + std::string(why));
}

asio::awaitable<void> ServeTLSConnection(Core& srv, tcp::socket socket) {
  std::string peer = PeerText(socket);
  beast::tcp_stream tcp_stream(std::move(socket));
  // The ClientHello must arrive within the header timeout; obtaining a
  // certificate takes what the CA takes; the handshake then gets the header
  // timeout again, and the first request's headers theirs.
  Peeked peeked = co_await PeekClientHello(
      tcp_stream, std::chrono::steady_clock::now() + srv.limits.header_timeout);
  if (peeked.hello.state != ClientHelloInfo::State::kDone) {
    if (peeked.http) {
      tcp_stream.expires_after(kLingerTime);
      co_await asio::async_write(tcp_stream, asio::buffer(kHTTPToHTTPS), kNoThrow);
    } else {
      LogHandshakeError(peer, peeked.failure);
    }
    tcp_stream.close();
    co_return;
  }
  CertificateResult cert = co_await AwaitCertificate(srv.tls->source, peeked.hello.server_name);
  if (!cert) {
    LogHandshakeError(peer, cert.error().message());
    co_await RefuseHandshake(tcp_stream);
    co_return;
  }
  Connection<TLSStream> c{srv, TLSStream(std::move(tcp_stream), srv.tls->context), {}};
  if (Status used = UseCertificate(c.stream.native_handle(), **cert); !used) {
    LogHandshakeError(peer, used.error().message());
    Lowest(c).close();
    co_return;
  }
  Lowest(c).expires_after(srv.limits.header_timeout);
  auto [ec] = co_await c.stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (ec) {
    LogHandshakeError(peer, HandshakeErrorText(ec));
    Lowest(c).close();
    co_return;
  }
  Lowest(c).expires_after(srv.limits.header_timeout);
  co_await ServeRequests(c, peer);
}

// Offers http/1.1 when the client lists it, and no protocol otherwise.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void ReportEscape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Printf(std::string("http: connection ended: ") + ex.what());
  } catch (...) {
    log::Printf("http: connection ended by an unknown exception");
  }
}

bool AcceptMayRecover(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

void StopLoops(Core& srv) {
  srv.io.stop();
  for (auto& w : srv.workers) w->stop();
  srv.lane.stop();
}

asio::awaitable<void> AcceptLoop(Core& srv) {
  auto retry = kAcceptRetryFirst;
  for (;;) {
    // Connections are spread over the loops; each loop has one thread, so a
    // connection's timer and its reads never run at once.
    const size_t loop = srv.next_loop++ % (srv.workers.size() + 1);
    asio::io_context& ctx = loop == 0 ? srv.io : *srv.workers[loop - 1];
    auto [ec, socket] = co_await srv.acceptor.async_accept(ctx, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && AcceptMayRecover(ec)) {
      asio::steady_timer timer(srv.io, retry);
      co_await timer.async_wait(kNoThrow);
      retry = std::min(retry * 2, kAcceptRetryMax);
      continue;
    }
    if (ec) {
      {
        std::lock_guard<std::mutex> lock(srv.mu);
        srv.failure = Error::FromErrno(ec.value(), "accept tcp", srv.shown_address + ": accept");
      }
      StopLoops(srv);
      co_return;
    }
    retry = kAcceptRetryFirst;
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    if (srv.tls) {
      asio::co_spawn(ctx, ServeTLSConnection(srv, tcp::socket(std::move(socket))), ReportEscape);
    } else {
      asio::co_spawn(ctx, ServeConnection(srv, tcp::socket(std::move(socket))), ReportEscape);
    }
  }
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(const Router& router, ServerLimits limits, unsigned threads)
    : impl_(std::make_unique<Impl>(router, limits, threads)) {}

Server::~Server() = default;

void Server::SetTooLargeReply(TooLargeReply reply) { impl_->too_large = std::move(reply); }

void Server::ServeTLS(CertificateSource source) {
  auto tls = std::make_unique<Core::TLS>();
  tls->source = std::move(source);
  SSL_CTX* ctx = tls->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  impl_->tls = std::move(tls);
}

Status Server::Listen(const std::string& address) {
  Core& s = *impl_;
  if (s.acceptor.is_open()) return Fail("listen tcp " + address + ": already listening");
  auto la = ResolveListenAddress(s.io, address);
  if (!la) return Fail(Error::Wrap("listen tcp", la.error()));
  auto opened = OpenAcceptor(s.acceptor, *la);
  if (!opened) return opened;
  s.shown_address = la->shown;
  return {};
}

unsigned short Server::Port() const {
  ErrorCode ec;
  tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

Status Server::Run() {
  Core& s = *impl_;
  if (!s.acceptor.is_open()) return Fail("http: Run called without a successful Listen");
  asio::co_spawn(s.io, AcceptLoop(s), ReportEscape);
  auto lane_work = asio::make_work_guard(s.lane);
  std::thread lane([&s] { s.lane.run(); });
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> pool;
  for (auto& w : s.workers) guards.push_back(asio::make_work_guard(*w));
  for (auto& w : s.workers) pool.emplace_back([ctx = w.get()] { ctx->run(); });
  s.io.run();
  StopLoops(s);
  for (std::thread& t : pool) t.join();
  lane.join();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.failure) return Fail(*s.failure);
  return {};
}

void Server::Stop() { StopLoops(*impl_); }

}  // namespace brenlow::http

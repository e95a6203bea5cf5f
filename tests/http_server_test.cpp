// The HTTP server over real sockets on 127.0.0.1: keep-alive, HEAD, limits
// and timeouts, the blocking lane, the observer, and listener errors. Clients
// are raw sockets so that every byte on the wire is checked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "socket_client.h"

namespace brenlow::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Raw-socket client ----

// Reads give up after five seconds so that a server bug fails the test
// instead of hanging it.
int Connect(unsigned short port) { return testing::ConnectLocal(port, 5s); }

// A parsed reply. Headers keep their wire order and any repeats, so a test can collect every
// Set-Cookie line, while Get and Has match names ignoring case.
struct Reply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // Returns the value of the first header whose name matches ignoring case, or "" when there is
  // none. A missing header and an empty value therefore compare the same, which lets the
  // Connection checks use "" to mean "not sent".
  std::string Get(std::string_view name) const {
    for (const Header& h : headers) {
      if (EqualFold(h.name, name)) return h.value;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const Header& h) { return EqualFold(h.name, name); });
  }
};

// One client connection; keeps bytes read past a reply for the next one.
class Client {
 public:
  // fd_ is negative when the connection fails; callers learn of this through ok().
  explicit Client(unsigned short port) : fd_(Connect(port)) {}
  // A client connecting from another loopback address, "127.0.0.2".
  Client(unsigned short port, const std::string& source)
      : fd_(testing::ConnectLocal(port, 5s, {}, 0, source)) {}
  // Only a valid descriptor is closed. Copying is deleted so that two Clients never close the same
  // descriptor.
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) { return testing::SendAll(fd_, data); }

  // Reads one reply; a reply to HEAD carries no body whatever its
  // Content-Length says. Empty when the connection ends first.
  std::optional<Reply> Read(bool head = false) {
    // Buffers reads until the blank line that ends the head is present. Bytes past it stay in
    // buf_, so a pipelined reply or a body is not lost.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply r;
    std::string head_text = buf_.substr(0, end);
    // Drops the head and its four-byte blank line from buf_, so only body or next-reply bytes
    // remain.
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // A status line such as "HTTP/1.1 200 OK" passes the check, and substr(9, 3) takes "200".
    // Anything shorter than 12 characters, or any other version, is treated as no reply.
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    // line_end always points at the CRLF that ends the previous line. When no further CRLF is
    // found, find returns npos, substr takes the rest as the last header line, and the loop stops.
    // A head with only a status line skips the loop.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      std::string line = head_text.substr(start, line_end - start);
      size_t colon = line.find(':');
      // A header line without a colon makes the whole reply count as unreadable.
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line.substr(colon + 1);
      // Only leading spaces are trimmed; any trailing whitespace stays in the value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers.push_back({line.substr(0, colon), value});
    }
    // A HEAD reply, or one with no Content-Length such as a bare "100 Continue", gets an empty
    // body. Nothing more is consumed, so the next Read starts right after the head.
    if (head || !r.Has("Content-Length")) return r;
    // stoul throws on a non-numeric length, which fails the test rather than reading a wrong
    // number of bytes.
    size_t length = std::stoul(r.Get("Content-Length"));
    // Waits until the whole body is buffered. Any bytes beyond `length` belong to the next
    // pipelined reply and are kept.
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Yields nullopt if the send fails or the connection ends before a full reply arrives.
  std::optional<Reply> RoundTrip(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // True when the server ends the connection (EOF or reset) within `within`
  // and sends nothing more before that.
  bool ClosedWithin(std::chrono::milliseconds within) {
    // Bytes already buffered mean the server sent more before closing, so this is reported as not
    // closed.
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    // A return of zero means the timeout ran out, and a negative one means poll failed; both count
    // as not closed.
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    // Only EOF (0) or a reset counts as closed. A data byte means the server sent more, gives
    // false, and is discarded.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Reads at most 16 KiB per call. EOF or an error returns false, which Read turns into nullopt.
  bool Fill() {
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Each header in extra_headers must end in its own CRLF; the final "\r\n" closes the head. For
// example, Get("/x") is "GET /x HTTP/1.1\r\nHost: test\r\n\r\n".
std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra_headers) +
         "\r\n";
}

// Always sends Content-Length, even for an empty body. Post("/hello", "") carries "Content-Length:
// 0", so the server never has to guess the body length.
std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// ---- The server under test ----

ServerLimits TestLimits() {
  // body_bytes keeps the ServerLimits default. The oversized-body tests treat that default as 1 <<
  // 20 bytes.
  ServerLimits limits;
  // 16 KiB, which is 16384 bytes. The 431 test sends a 20480-byte header to cross it and a
  // 12288-byte one to stay under it.
  limits.header_bytes = 16 << 10;
  // The header-timeout test accepts a close between 900 ms and 3 s, which leaves slack around this
  // 1 s.
  limits.header_timeout = std::chrono::seconds(1);
  // The idle test expects the close between 1900 ms and 4 s after the last reply, which brackets
  // these 2 s.
  limits.idle_timeout = std::chrono::seconds(2);
  return limits;
}

// One observer call: the request line, the status it reported, and the thread it ran on.
struct Seen {
  std::string method, target;
  int status;
  std::thread::id thread;
};

// Blocking handlers that must be able to run at once; well under the
// lane's thread count.
constexpr int kBlockingTogether = 6;

// State the test routes share with the test body.
struct Probe {
  std::mutex mu;
  std::vector<Seen> seen;                          // guarded by mu
  // A later request to the same target overwrites the entry, so each target keeps only its last
  // handler thread.
  std::map<std::string, std::thread::id> handled;  // target -> handler thread; guarded by mu
  std::condition_variable arrivals;                // blocking handlers that came in
  // blocking_arrived counts every blocking handler that has entered. blocking_inside counts those
  // still waiting, and blocking_max keeps the largest value blocking_inside ever reached.
  int blocking_arrived = 0, blocking_inside = 0;   // guarded by mu
  int blocking_max = 0;                            // guarded by mu
  // These are atomic so they can be read without taking mu, for example by the test's polling
  // loop.
  std::atomic<int> blocking_done{0};
  std::atomic<bool> slow_started{false}, slow_finished{false};

  void NoteHandler(const Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    handled[req.target] = std::this_thread::get_id();
  }
  // Returns a copy, so the caller can look through it after the lock is released.
  std::vector<Seen> SeenSoFar() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

// Every lambda holds a reference to probe. Each test therefore declares its Probe before its
// RunningServer, so the server and its handlers are destroyed first.
Router TestRouter(Probe& probe) {
  Router router;
  router.Handle("GET /hello", [&probe](Request& req) {
    probe.NoteHandler(req);
    Response r;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = "hello\n";
    return r;
  });
  // This route sets no Content-Type. The test expects the server to add "text/plain;
  // charset=utf-8" and a Content-Length of 13, the length of "no type given".
  router.Handle("GET /plain", [](Request&) {
    Response r;
    r.body = "no type given";
    return r;
  });
  // The lower-case name checks that Set replaces without regard to case. The two Adds must both
  // reach the wire. The CR and LF in X-Evil and the false Content-Length of 999 are expected to be
  // neutralised: the length sent is 3, from "{}\n".
  router.Handle("GET /headers", [](Request&) {
    Response r;
    r.Set("content-type", "application/json");
    r.Add("Set-Cookie", "a=1");
    r.Add("Set-Cookie", "b=2");
    r.Set("X-Evil", "one\r\nInjected: yes");
    r.Set("Content-Length", "999");
    r.body = "{}\n";
    return r;
  });
  // A default Response. The test expects Content-Length 0 and no Content-Type at all.
  router.Handle("GET /empty", [](Request&) { return Response{}; });
  router.Handle("POST /echo", [](Request& req) {
    Response r;
    r.body = req.body;
    return r;
  });
  // A Connection: close set by the handler makes the server end the connection after this reply.
  router.Handle("GET /close", [](Request&) {
    Response r;
    r.Set("Connection", "close");
    r.body = "bye\n";
    return r;
  });
  // The test expects this connection to end with no reply, while other connections keep being
  // served.
  router.Handle("GET /throw", [](Request&) -> Response { throw std::runtime_error("boom"); });
  // Redirect builds the reply. The test expects status 303, Location "/login", and a small link
  // body reading "See Other".
  router.Handle("GET /redirect", [](Request& req) { return Redirect(req, "/login", 303); });
  router.Handle("GET /inline", [&probe](Request& req) {
    probe.NoteHandler(req);
    Response r;
    // Reports whether the slow blocking handler had already finished when this inline route ran.
    r.body = probe.slow_finished ? "after\n" : "before\n";
    return r;
  });
  router.Handle(
      "GET /slow-blocking",
      [&probe](Request&) {
        // Set before the sleep, so the test knows the handler is inside its 300 ms window before
        // it sends the inline request.
        probe.slow_started = true;
        std::this_thread::sleep_for(300ms);
        probe.slow_finished = true;
        return Response{};
      },
      Lane::kBlocking);
  router.Handle(
      "POST /blocking/{n}",
      [&probe](Request& req) {
        probe.NoteHandler(req);
        {
          // Each waits until kBlockingTogether handlers have come in, which
          // only a lane that runs them side by side lets happen; the bound
          // makes a lane that does not a failure rather than a hang.
          std::unique_lock<std::mutex> lock(probe.mu);
          // Each arrival raises the peak and wakes the others. The wait ends once six have
          // arrived, or after 5 s. If the handlers ran one at a time, each would time out with
          // blocking_max stuck at 1.
          ++probe.blocking_arrived;
          probe.blocking_max = std::max(probe.blocking_max, ++probe.blocking_inside);
          probe.arrivals.notify_all();
          probe.arrivals.wait_for(lock, 5s,
                                  [&] { return probe.blocking_arrived >= kBlockingTogether; });
          --probe.blocking_inside;
        }
        // Counted after mu is released; the test compares the total with the number of clients.
        ++probe.blocking_done;
        Response r;
        // Echoes the path's {n}, so each client can check that it got its own reply.
        r.body = std::string(req.Param("n"));
        return r;
      },
      Lane::kBlocking);
  // Appends under mu and records the calling thread. BlockingHandlersRunSideBySide compares that
  // thread with the one the handler ran on.
  router.SetObserver([&probe](const Request& req, const Response& resp) {
    std::lock_guard<std::mutex> lock(probe.mu);
    probe.seen.push_back({req.method, req.target, resp.status, std::this_thread::get_id()});
  });
  return router;
}

// A server on 127.0.0.1 with a free port, running on its own thread until
// the end of the test.
class RunningServer {
 public:
  // The too-large reply and the setup hook are applied before Listen, so they are in place for the
  // first connection. Port 0 lets the system pick a free port. Run's status is stored in ran_ on
  // the server thread.
  RunningServer(const Router& router, ServerLimits limits, unsigned threads = 2,
                TooLargeReply too_large = nullptr,
                const std::function<void(Listener&)>& setup = nullptr)
      : server_(router, limits, threads) {
    if (too_large) server_.SetTooLargeReply(std::move(too_large));
    if (setup) setup(server_);
    Status listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { ran_ = server_.Run(); });
  }
  // Stop makes Run return. join both waits for it and makes the thread's write to ran_ visible
  // before it is checked.
  ~RunningServer() {
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(ran_) << ran_.error().message();
  }
  unsigned short port() const { return server_.Port(); }
  // Gives tests read access to the listener, for example to OpenConnections.
  const Listener& listener() const { return server_; }

 private:
  Listener server_;
  Status ran_;
  std::thread thread_;
};

// ---- Tests ----

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Two sequential round trips on one socket show keep-alive. The absence of a Connection header
  // shows it is implied rather than announced.
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = c.RoundTrip(Get("/hello"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello\n");
    EXPECT_FALSE(r->Has("Connection"));
  }
  // Pipelined: both requests in one write, answered in order.
  ASSERT_TRUE(c.Send(Get("/hello") + Post("/echo", "ping")));
  // Both replies may arrive in one read; Read keeps the second in its buffer.
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello\n");
  EXPECT_EQ(second->body, "ping");
}

TEST(HttpServerTest, HeadSendsHeadersOfGetWithoutBody) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());
  // Content-Length 6 is the length of "hello\n", the body a GET would carry.
  auto head = c.RoundTrip("HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "6");
  EXPECT_EQ(head->Get("Content-Type"), "text/plain; charset=utf-8");
  // Any body bytes would now be read as the start of the next reply.
  auto get = c.RoundTrip(Get("/hello"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello\n");

  // The doubled slash is answered with a 301 to the cleaned path, query kept. The HEAD reply
  // announces the length of the link body it does not send, and the GET after it proves no body
  // bytes followed.
  auto redirect = c.RoundTrip("HEAD /a//b?x=1 HTTP/1.1\r\nHost: test\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Get("Location"), "/a/b?x=1");
  EXPECT_EQ(redirect->Get("Content-Length"),
            std::to_string(std::string("<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n").size()));
  ASSERT_TRUE(c.RoundTrip(Get("/hello")));
}

TEST(HttpServerTest, ReplyHeaders) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());

  auto plain = c.RoundTrip(Get("/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain->Get("Content-Length"), "13");
  // An IMF-fixdate, for example "Sun, 06 Nov 1994 08:49:37 GMT".
  static const std::regex kIMFFixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  EXPECT_TRUE(std::regex_match(plain->Get("Date"), kIMFFixdate)) << plain->Get("Date");

  auto given = c.RoundTrip(Get("/headers"));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Get("Content-Type"), "application/json");
  EXPECT_EQ(given->Get("Content-Length"), "3");  // the handler's own value is not trusted
  // Names are compared exactly here, so the server must also write "Set-Cookie" in this case and
  // keep both lines.
  std::vector<std::string> cookies;
  for (const Header& h : given->headers) {
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  // Each of CR and LF became a space, hence the two spaces, and no separate "Injected" header line
  // appeared.
  EXPECT_EQ(given->Get("X-Evil"), "one  Injected: yes");
  EXPECT_FALSE(given->Has("Injected"));

  auto empty = c.RoundTrip(Get("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Get("Content-Length"), "0");
  EXPECT_FALSE(empty->Has("Content-Type"));

  auto redirect = c.RoundTrip(Get("/redirect"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303);
  EXPECT_EQ(redirect->Get("Location"), "/login");
  EXPECT_EQ(redirect->body, "<a href=\"/login\">See Other</a>.\n\n");

  // A POST to a GET-only route gives 405. The Allow value lists HEAD because a GET route also
  // answers HEAD.
  auto not_allowed = c.RoundTrip(Post("/hello", ""));
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(not_allowed->Get("Allow"), "GET, HEAD");
  EXPECT_EQ(not_allowed->body, "Method Not Allowed\n");
}

TEST(HttpServerTest, OversizedBodyGetsTooLargeReplyAndClose) {
  Probe probe;
  // Replaces the server's default too-large reply. DefaultTooLargeReply checks what is sent
  // without it.
  auto too_large = [] {
    Response r;
    r.status = 413;
    r.Set("Content-Type", "application/json");
    r.body = "{\"error\":\"too big\"}\n";
    return r;
  };
  RunningServer server(TestRouter(probe), TestLimits(), 2, too_large);
  // 1 << 20 bytes, which is 1048576. The first client shows this size is still accepted and
  // echoed.
  const std::string limit_body(1 << 20, 'x');

  {
    Client c(server.port());
    auto fits = c.RoundTrip(Post("/echo", limit_body));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    EXPECT_EQ(fits->body.size(), limit_body.size());
  }
  {
    Client c(server.port());
    // The send result is not checked, because the server may refuse and close before the whole
    // body has been written.
    c.Send(Post("/echo", limit_body + "x"));
    auto refused = c.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, "{\"error\":\"too big\"}\n");
    EXPECT_EQ(refused->Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    // Without a length the limit is found while reading the chunks.
    Client c(server.port());
    // Each chunk is 614400 bytes, "96000" in hex. The first chunk fits within 1048576, and the
    // second brings the total to 1228800, past the limit.
    std::string chunk(600 << 10, 'y');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    c.Send("POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(size_line) + chunk + "\r\n" + size_line + chunk + "\r\n0\r\n\r\n");
    auto refused = c.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
  }
  {
    // A client that waits for "100 Continue" is refused before sending.
    Client c(server.port());
    // The declared length of 1048577 is over the limit, so the 413 comes from the head alone and
    // no body is ever sent.
    c.Send("POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(limit_body.size() + 1) + "\r\n\r\n");
    auto refused = c.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
  }
  {
    Client c(server.port());
    // A length of 4 is within the limit. The server's interim "100" has no Content-Length, so Read
    // returns it with an empty body, and then "pong" is sent and echoed.
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    auto go_on = c.Read();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    auto echoed = c.RoundTrip("pong");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "pong");
  }
}

TEST(HttpServerTest, DefaultTooLargeReply) {
  Probe probe;
  ServerLimits limits = TestLimits();
  // With a 10-byte limit, the 11-byte body below is refused.
  limits.body_bytes = 10;
  RunningServer server(TestRouter(probe), limits);
  Client c(server.port());
  auto refused = c.RoundTrip(Post("/echo", "12345678901"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "request body too large\n");
  EXPECT_EQ(refused->Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpServerTest, HeadersOverLimitGet431) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());
  // A 20480-byte header value takes the head past the 16384-byte limit.
  c.Send(Get("/hello", "X-Big: " + std::string(20 << 10, 'h') + "\r\n"));
  auto refused = c.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_EQ(refused->Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(3s));

  // Just under the limit is fine.
  Client ok(server.port());
  // 12288 bytes plus the rest of the head stays under 16384.
  auto served = ok.RoundTrip(Get("/hello", "X-Big: " + std::string(12 << 10, 'h') + "\r\n"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

TEST(HttpServerTest, HeaderTimeoutClosesAHalfSentRequest) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());
  Clock::time_point start = Clock::now();
  // The request line never ends, so only the header timeout can end the connection.
  ASSERT_TRUE(c.Send("GET /hel"));
  EXPECT_TRUE(c.ClosedWithin(4s));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
}

TEST(HttpServerTest, IdleKeepAliveConnectionIsClosed) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());
  ASSERT_TRUE(c.RoundTrip(Get("/hello")));
  // Timed from the end of the reply, when the connection becomes idle.
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(c.ClosedWithin(5s));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);
}

// Each request gets a fresh connection, because every 400 also closes its connection. Only missing
// and repeated Host headers get a detailed body; the other cases get the plain "400 Bad Request".
TEST(HttpServerTest, BadRequestsGet400AndClose) {
  struct Case {
    std::string request, body;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "400 Bad Request: too many Host headers"},
      {"GET /a%zz HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET hello HTTP/1.1\r\nHost: test\r\n\r\n", "400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: test\r\nBad Header\r\n\r\n", "400 Bad Request"},
  };
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    auto r = client.RoundTrip(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(client.ClosedWithin(3s));
  }
  // HTTP/1.0 clients need not name the host.
  Client old(server.port());
  // HTTP/1.0 with no Host header is still served with 200.
  auto r = old.RoundTrip("GET /hello HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A body whose length the server cannot know must not be read as empty: its
// bytes, here a whole second request, would be answered as the next request.
TEST(HttpServerTest, UnknowableBodyLengthGets400AndClose) {
  // The body sent is a complete GET /hello. A server that took its length to be 0 would answer it
  // as a second request.
  const std::string smuggled = Get("/hello");
  // Used where a Content-Length that matches the smuggled bytes sits beside a Transfer-Encoding.
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string version, framing;
  } cases[] = {
      {"1.1", "Transfer-Encoding: gzip\r\n"},
      {"1.1", "Transfer-Encoding: identity\r\n"},
      {"1.1", "Transfer-Encoding: xchunked\r\n"},
      {"1.1", "Transfer-Encoding: chunked, identity\r\n"},
      {"1.1", "Transfer-Encoding: chunked, chunked\r\n"},
      {"1.1", "Transfer-Encoding: Chunked \t,\tCHUNKED\r\n"},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"1.1", "Transfer-Encoding: chunked;x=1\r\n"},
      {"1.1", "Transfer-Encoding: \r\n"},
      {"1.1", "Transfer-Encoding: gzip\r\n" + length},
      // An HTTP/1.0 message cannot be chunked, however well formed.
      {"1.0", "Transfer-Encoding: chunked\r\n"},
      {"1.0", "Transfer-Encoding: chunked\r\n" + length},
  };
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.framing);
    Client client(server.port());
    auto r = client.RoundTrip("POST /echo HTTP/" + c.version + "\r\nHost: test\r\n" + c.framing +
                              "\r\n" + smuggled);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(client.ClosedWithin(3s));
  }
  // Neither handler nor observer saw the smuggled /hello, and no rejected request reached the
  // observer either.
  std::lock_guard<std::mutex> lock(probe.mu);
  EXPECT_EQ(probe.handled.count("/hello"), 0u);
  EXPECT_TRUE(probe.seen.empty());
}

TEST(HttpServerTest, ChunkedBodyKeepsTheConnection) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  // Accepted forms: chunked alone, chunked last after another coding, and mixed case with spaces
  // and a trailing empty list element. The body is one 5-byte chunk followed by the zero-size last
  // chunk.
  for (std::string_view framing : {"chunked", "gzip, chunked", " Chunked ,"}) {
    SCOPED_TRACE(framing);
    Client client(server.port());
    auto echoed = client.RoundTrip("POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: " +
                                   std::string(framing) + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body, "hello");
    // A second request on the same connection proves the chunked body was read to its exact end.
    auto next = client.RoundTrip(Get("/hello"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello\n");
  }
}

TEST(HttpServerTest, ConnectionEndsWhenAskedTo) {
  struct Case {
    std::string request, connection_header;
    bool closes;
  } cases[] = {
      {Get("/hello", "Connection: close\r\n"), "close", true},
      {"GET /hello HTTP/1.0\r\n\r\n", "close", true},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {Get("/close"), "close", true},
      {Get("/hello"), "", false},
  };
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    auto r = client.RoundTrip(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Get("Connection"), c.connection_header);
    if (c.closes) {
      EXPECT_TRUE(client.ClosedWithin(1s));
    } else {
      auto again = client.RoundTrip(Get("/hello"));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST(HttpServerTest, ThrowingHandlerEndsOnlyItsConnection) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  Client c(server.port());
  ASSERT_TRUE(c.Send(Get("/throw")));
  // nullopt means the connection ended before any reply head arrived.
  EXPECT_FALSE(c.Read());
  Client next(server.port());
  auto r = next.RoundTrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServerTest, SlowBlockingHandlerDoesNotDelayInlineRequests) {
  Probe probe;
  // One I/O thread: an inline reply during the slow handler proves that the
  // blocking lane does not borrow it.
  RunningServer server(TestRouter(probe), TestLimits(), 1);
  Client slow(server.port());
  Client quick(server.port());
  ASSERT_TRUE(slow.Send(Get("/slow-blocking")));
  Clock::time_point deadline = Clock::now() + 2s;
  while (!probe.slow_started && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(probe.slow_started);

  auto inline_reply = quick.RoundTrip(Get("/inline"));
  ASSERT_TRUE(inline_reply);
  // "before" shows the inline route was answered while the blocking handler still slept.
  EXPECT_EQ(inline_reply->body, "before\n");
  auto slow_reply = slow.Read();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ(slow_reply->status, 200);
  EXPECT_TRUE(probe.slow_finished);
}

TEST(HttpServerTest, BlockingHandlersRunSideBySide) {
  Probe probe;
  // Four I/O threads, but six requests must be inside blocking handlers at once, so the lane
  // itself has to run them side by side.
  RunningServer server(TestRouter(probe), TestLimits(), 4);
  constexpr int kClients = kBlockingTogether;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(server.port());
      auto r = c.RoundTrip(Post("/blocking/" + std::to_string(i), ""));
      if (r && r->status == 200 && r->body == std::to_string(i)) ++ok;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok, kClients);
  EXPECT_EQ(probe.blocking_done, kClients);
  {
    std::lock_guard<std::mutex> lock(probe.mu);
    // A peak of six shows that every handler was waiting at the same moment.
    EXPECT_EQ(probe.blocking_max, kClients);
  }

  // The observer runs on the thread of the handler it follows.
  std::vector<Seen> seen = probe.SeenSoFar();
  // SeenSoFar has already released mu, so taking it again here does not deadlock.
  std::lock_guard<std::mutex> lock(probe.mu);
  int checked = 0;
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.target);
    auto it = probe.handled.find(s.target);
    ASSERT_NE(it, probe.handled.end());
    // Each target /blocking/i is unique, so the entry in handled is exactly the thread that ran
    // the matching handler.
    EXPECT_EQ(s.thread, it->second);
    ++checked;
  }
  EXPECT_EQ(checked, kClients);
}

TEST(HttpServerTest, ObserverSeesEveryRequestOnce) {
  Probe probe;
  RunningServer server(TestRouter(probe), TestLimits());
  {
    Client c(server.port());
    ASSERT_TRUE(c.RoundTrip(Get("/hello")));
    ASSERT_TRUE(c.RoundTrip("HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n", true));
    ASSERT_TRUE(c.RoundTrip(Get("/a//b?q=1")));
    ASSERT_TRUE(c.RoundTrip(Post("/hello", "")));
    ASSERT_TRUE(c.RoundTrip(Get("/nowhere")));
  }
  {
    Client c(server.port());
    // One byte over the default body limit, which gives the 413 entry.
    c.Send(Post("/echo", std::string((1 << 20) + 1, 'z')));
    ASSERT_TRUE(c.Read());
  }
  {
    Client c(server.port());
    c.Send(Get("/hello", "X-Big: " + std::string(20 << 10, 'h') + "\r\n"));
    ASSERT_TRUE(c.Read());
  }
  struct Want {
    std::string method, target;
    int status;
  } want[] = {
      {"GET", "/hello", 200},  {"HEAD", "/hello", 200},  {"GET", "/a//b?q=1", 301},
      {"POST", "/hello", 405}, {"GET", "/nowhere", 404}, {"POST", "/echo", 413},
      {"GET", "/hello", 431},
  };
  std::vector<Seen> seen = probe.SeenSoFar();
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].status, want[i].status);
  }
}

TEST(HttpServerTest, ListenAddresses) {
  Router router;
  router.Handle("GET /", [](Request&) { return Response{}; });

  // ":0" has no host, so the listener takes every interface, on a system-chosen port.
  Listener any(router);
  ASSERT_TRUE(any.Listen(":0"));
  EXPECT_NE(any.Port(), 0);
  int fd = Connect(any.Port());  // every interface includes loopback IPv4
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  Listener named(router);
  ASSERT_TRUE(named.Listen("localhost:0"));
  EXPECT_NE(named.Port(), 0);

  // Binding a throwaway socket to ::1 shows whether the host has IPv6 loopback; the [::1] case
  // runs only if it does.
  int probe_fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  bool have_v6 = probe_fd >= 0 && bind(probe_fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0;
  if (probe_fd >= 0) close(probe_fd);
  if (have_v6) {
    Listener six(router);
    Status st = six.Listen("[::1]:0");
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_NE(six.Port(), 0);
  }
}

TEST(HttpServerTest, ListenErrors) {
  Router router;
  router.Handle("GET /", [](Request&) { return Response{}; });
  // first keeps its port bound, so the first case's bind must fail.
  Listener first(router);
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  std::string port = std::to_string(first.Port());

  struct Case {
    std::string address, want;
  } cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Listener s(router);
    Status st = s.Listen(c.address);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(HttpServerTest, RunNeedsListenAndStopsEarly) {
  Router router;
  router.Handle("GET /", [](Request&) { return Response{}; });
  Listener idle(router);
  // Run without a prior Listen returns a failed Status.
  Status ran = idle.Run();
  ASSERT_FALSE(ran);

  Listener stopped(router);
  ASSERT_TRUE(stopped.Listen("127.0.0.1:0"));
  // A Stop before Run makes the later Run return success at once, without serving.
  stopped.Stop();
  EXPECT_TRUE(stopped.Run());  // returns at once: Stop came first
}

// ---- Async handlers ----

// The requests an async route holds, for the test to answer.
struct Parking {
  // Each parked Responder is kept until the test answers it. emplace leaves an existing entry
  // alone, so a repeated {n} keeps the first.
  std::mutex mu;
  std::condition_variable arrived;
  std::map<std::string, Responder> parked;  // by the {n} of the path; guarded by mu

  // True once `n` requests are parked; false after five seconds.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate counts the entries currently held, and Answer erases entries. A WaitFor(1)
    // after an earlier answer therefore waits for a new arrival.
    return arrived.wait_for(lock, 5s, [&] { return parked.size() >= n; });
  }
  // Answers the request parked as `n` with `body`.
  void Answer(const std::string& n, const std::string& body) {
    // The Responder is copied out and erased under mu, then called after mu is released, so
    // nothing the call sets off runs while mu is held. A missing entry fails the ASSERT and
    // returns without answering.
    std::optional<Responder> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = parked.find(n);
      ASSERT_NE(it, parked.end()) << n;
      done = it->second;
      parked.erase(it);
    }
    Response r;
    r.body = body;
    (*done)(std::move(r));
  }
};

Response Text(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

Router AsyncRouter(Parking& parking, Probe& probe) {
  Router router;
  // Stores the Responder under its {n} and returns without replying. The connection is left
  // waiting until the test calls Answer.
  auto park = [&parking](Request& req, Responder done) {
    std::lock_guard<std::mutex> lock(parking.mu);
    parking.parked.emplace(std::string(req.Param("n")), std::move(done));
    parking.arrived.notify_all();
  };
  router.HandleAsync("GET /park/{n}", park);
  router.HandleAsync("GET /park-blocking/{n}", park, Lane::kBlocking);
  router.HandleAsync("GET /now", [](Request&, Responder done) { done(Text("now\n")); });
  router.HandleAsync(
      "GET /now-blocking", [](Request&, Responder done) { done(Text("now\n")); }, Lane::kBlocking);
  // Only the first reply reaches the client; the test expects "first" and nothing more.
  router.HandleAsync("GET /twice", [](Request&, Responder done) {
    done(Text("first\n"));
    done(Text("second\n"));
  });
  // The Responder is dropped unanswered. The test expects a 500 "Internal Server Error" in its
  // place.
  router.HandleAsync("GET /dropped", [](Request&, Responder) {});
  router.HandleAsync(
      "GET /later-from-elsewhere",
      [](Request&, Responder done) {
        // A detached thread keeps a copy of done and replies after 50 ms, from a thread the server
        // does not own.
        std::thread([done] {
          std::this_thread::sleep_for(50ms);
          done(Text("later\n"));
        }).detach();
      },
      Lane::kBlocking);
  router.Handle("GET /hello", [](Request&) { return Text("hello\n"); });
  router.Handle(
      "GET /blocking", [](Request&) { return Text("blocking\n"); }, Lane::kBlocking);
  router.SetObserver([&probe](const Request& req, const Response& resp) {
    std::lock_guard<std::mutex> lock(probe.mu);
    probe.seen.push_back({req.method, req.target, resp.status, std::this_thread::get_id()});
  });
  return router;
}

TEST(HttpServerTest, AsyncRoutesAnswerOnceWithTheFirstReply) {
  Parking parking;
  Probe probe;
  RunningServer server(AsyncRouter(parking, probe), TestLimits());
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/now", 200, "now\n"},
      {"/now-blocking", 200, "now\n"},
      {"/later-from-elsewhere", 200, "later\n"},
      {"/twice", 200, "first\n"},
      // A handler that loses its Responder still lets its client go.
      {"/dropped", 500, "Internal Server Error\n"},
  };
  // One connection: each answer leaves it ready for the next request.
  Client c(server.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.RoundTrip(Get(k.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_FALSE(r->Has("Connection"));
  }
  std::vector<Seen> seen = probe.SeenSoFar();
  // The observer fires once per request, with the status actually sent; this includes the 500 for
  // /dropped.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].target, cases[i].target);
    EXPECT_EQ(seen[i].status, cases[i].status);
  }
}

// More requests wait than there are threads of both kinds together, and
// still every other request is served: a parked request holds no thread.
TEST(HttpServerTest, ParkedRequestsHoldNoThread) {
  Parking parking;
  Probe probe;
  // One I/O thread. The inline parked requests would hold it, and the blocking-lane ones would
  // hold every lane thread, if parking held a thread.
  RunningServer server(AsyncRouter(parking, probe), TestLimits(), 1);
  // More than the lane's threads wait on blocking-lane routes; the rest,
  // inline, would hold the one I/O thread.
  constexpr size_t kOnLane = kBlockingThreads + 16;
  constexpr size_t kParked = kOnLane + 16;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kParked; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    const std::string path = (i < kOnLane ? "/park-blocking/" : "/park/") + std::to_string(i);
    ASSERT_TRUE(clients.back()->Send(Get(path)));
  }
  ASSERT_TRUE(parking.WaitFor(kParked));

  Client other(server.port());
  for (const char* path : {"/hello", "/blocking"}) {
    auto r = other.RoundTrip(Get(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // Answered in the reverse order, each reply reaches its own client, and
  // the connection goes on.
  for (size_t i = kParked; i-- > 0;)
    parking.Answer(std::to_string(i), "answer " + std::to_string(i));
  for (size_t i = 0; i < kParked; ++i) {
    SCOPED_TRACE(i);
    auto r = clients[i]->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "answer " + std::to_string(i));
    // After its async reply, each connection still serves an ordinary request.
    auto again = clients[i]->RoundTrip(Get("/hello"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "hello\n");
  }
}

TEST(HttpServerTest, AnswersToRequestsWhoseClientOrServerWentAreDropped) {
  Parking parking;
  Probe probe;
  std::optional<Responder> outlives;
  {
    RunningServer server(AsyncRouter(parking, probe), TestLimits());
    {
      // The client closes when this scope ends, while its request is still parked.
      Client gone(server.port());
      ASSERT_TRUE(gone.Send(Get("/park/gone")));
      ASSERT_TRUE(parking.WaitFor(1));
    }
    // The answer goes to a connection that has already closed. The next client shows the server
    // carries on serving.
    parking.Answer("gone", "nobody reads this");
    Client next(server.port());
    auto r = next.RoundTrip(Get("/hello"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    Client stays(server.port());
    ASSERT_TRUE(stays.Send(Get("/park/stays")));
    ASSERT_TRUE(parking.WaitFor(1));
    // Declared after the server, so the lock is released before RunningServer's destructor stops
    // the server.
    std::lock_guard<std::mutex> lock(parking.mu);
    // The test keeps the only remaining copy of the Responder; clearing the map leaves Parking
    // holding none.
    outlives = parking.parked.at("stays");
    parking.parked.clear();
  }
  // The server, its loops and the parked connection are gone.
  (*outlives)(Text("too late\n"));
}

TEST(HttpServerTest, ShutdownLetsParkedRequestsBeAnsweredThenStops) {
  Parking parking;
  Probe probe;
  // Used directly, rather than through RunningServer, so the test can call Shutdown and read Run's
  // result itself.
  Listener server(AsyncRouter(parking, probe), TestLimits(), 2);
  std::atomic<int> before_runs{0};
  // The hook answers the parked request. The reply then comes with Connection: close, as the
  // checks below expect.
  server.SetBeforeShutdown([&] {
    ++before_runs;
    parking.Answer("held", "answered on the way out\n");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  const unsigned short port = server.Port();
  std::promise<Status> ran;
  std::future<Status> run_result = ran.get_future();
  std::thread runner([&] { ran.set_value(server.Run()); });

  Client held(port);
  ASSERT_TRUE(held.Send(Get("/park/held")));
  ASSERT_TRUE(parking.WaitFor(1));
  Client idle(port);
  ASSERT_TRUE(idle.RoundTrip(Get("/hello")));

  server.Shutdown();
  // The second Shutdown is expected to add nothing: before_runs stays at 1.
  server.Shutdown();
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "answered on the way out\n");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(held.ClosedWithin(5s));

  // Run ends by itself once nothing is in progress; an idle keep-alive
  // connection does not hold it up.
  ASSERT_EQ(run_result.wait_for(20s), std::future_status::ready);
  runner.join();
  Status status = run_result.get();
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_EQ(before_runs, 1);
  // StopSignal is expected to be 0 when the stop came from Shutdown.
  EXPECT_EQ(server.StopSignal(), 0);
  // After Run returns, a new connection to the port is expected to fail.
  EXPECT_LT(testing::ConnectLocal(port), 0);
}

// ---- Connection limits and clients that leave ----

// True once `done` holds, looking every 10 ms for five seconds at most.
bool Eventually(const std::function<bool()>& done) {
  // Checks every 10 ms. A last check after the 5 s deadline covers a condition that became true
  // during the final sleep.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(HttpServerTest, ConnectionsOverTheirAddressLimitAreClosedAtOnce) {
  Parking parking;
  Probe probe;
  RunningServer server(AsyncRouter(parking, probe), TestLimits(), 2, nullptr, [](Listener& l) {
    // As the cases show, this is a cap of 3 connections per source address with no total cap.
    // FullServerClosesIdleThenAnswersParkedThenRefuses swaps the arguments to cap the total
    // instead.
    l.SetConnectionLimits(0, 3);
    l.SetPerAddressExempt(
        [](const boost::asio::ip::address& a) { return a.to_string() == "127.0.0.3"; });
  });
  struct Case {
    std::string source;
    size_t served;  // connections served before the next is closed; 0: all of them
  } cases[] = {
      {"127.0.0.1", 3},
      // Its own count, while 127.0.0.1 holds its limit.
      {"127.0.0.2", 3},
      {"127.0.0.3", 0},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // For the exempt address, eight connections, well past the cap, must all be served.
    const size_t tries = c.served == 0 ? 8 : c.served;
    for (size_t i = 0; i < tries; ++i) {
      // Every connection is kept open in held, so each one counts against its address until the
      // end of the test.
      held.push_back(std::make_unique<Client>(server.port(), c.source));
      auto r = held.back()->RoundTrip(Get("/hello"));
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
    }
    if (c.served == 0) continue;
    Client over(server.port(), c.source);
    ASSERT_TRUE(over.ok());
    EXPECT_TRUE(over.ClosedWithin(5s));
  }
  // A connection that ends gives its place back.
  held.front().reset();
  EXPECT_TRUE(Eventually([&] {
    Client again(server.port(), "127.0.0.1");
    return again.RoundTrip(Get("/hello")).has_value();
  }));
}

// One I/O thread, so that a connection has reached its next step before the
// next accept is looked at.
TEST(HttpServerTest, FullServerClosesIdleThenAnswersParkedThenRefuses) {
  Parking parking;
  Probe probe;
  ServerLimits limits = TestLimits();
  // Long timeouts, so that no connection closes on its own during the test.
  limits.header_timeout = 30s;
  limits.idle_timeout = 30s;
  std::atomic<size_t> asked{0};
  RunningServer server(AsyncRouter(parking, probe), limits, 1, nullptr, [&](Listener& l) {
    l.SetConnectionLimits(3, 0);
    // Called when the server is full. It answers up to n parked requests, lowest key first, and
    // returns how many it answered. Here only "a" is ever parked.
    l.SetMakeRoom([&](size_t n) {
      asked += n;
      size_t answered = 0;
      for (; answered < n; ++answered) {
        std::string oldest;
        {
          std::lock_guard<std::mutex> lock(parking.mu);
          if (parking.parked.empty()) break;
          oldest = parking.parked.begin()->first;
        }
        parking.Answer(oldest, "made room\n");
      }
      return answered;
    });
  });
  Client idle_first(server.port());
  Client idle_second(server.port());
  ASSERT_TRUE(idle_first.RoundTrip(Get("/hello")));
  ASSERT_TRUE(idle_second.RoundTrip(Get("/hello")));
  Client parked(server.port());
  ASSERT_TRUE(parked.Send(Get("/park/a")));
  ASSERT_TRUE(parking.WaitFor(1));

  // Full: the oldest idle connection gives way, then the next.
  Client silent_1(server.port());
  EXPECT_TRUE(idle_first.ClosedWithin(5s));
  Client silent_2(server.port());
  EXPECT_TRUE(idle_second.ClosedWithin(5s));
  // No idle one left: the parked request is answered, and its connection
  // ends with the reply.
  Client silent_3(server.port());
  auto answered = parked.Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "made room\n");
  EXPECT_EQ(answered->Get("Connection"), "close");
  EXPECT_TRUE(parked.ClosedWithin(5s));
  // One call asking for one place in total: the two earlier admissions were made by closing idle
  // connections alone.
  EXPECT_EQ(asked.load(), 1u);
  // Nothing can give way: the new connection is closed at once.
  Client refused(server.port());
  EXPECT_TRUE(refused.ClosedWithin(5s));
  // The admitted ones are served, each reply ending its connection while
  // the server is full.
  auto r = silent_1.RoundTrip(Get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Connection"), "close");
  // silent_1's reply closed its connection, leaving silent_2 and silent_3 open.
  EXPECT_TRUE(Eventually([&] { return server.listener().OpenConnections() == 2; }));
}

TEST(HttpServerTest, ParkedRequestsEndWithTheirClient) {
  Parking parking;
  Probe probe;
  RunningServer server(AsyncRouter(parking, probe), TestLimits());
  constexpr size_t kParked = 50;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kParked; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      // Even numbers park on the blocking lane and odd numbers inline, so both kinds are covered.
      const std::string path = (i % 2 == 0 ? "/park-blocking/" : "/park/") + std::to_string(i);
      ASSERT_TRUE(clients.back()->Send(Get(path)));
    }
    ASSERT_TRUE(parking.WaitFor(kParked));
    ASSERT_EQ(server.listener().OpenConnections(), kParked);
  }
  // All fifty clients closed when the scope ended; their connections must all be released.
  EXPECT_TRUE(Eventually([&] { return server.listener().OpenConnections() == 0; }));
  {
    std::lock_guard<std::mutex> lock(parking.mu);
    for (const auto& [n, done] : parking.parked) EXPECT_TRUE(done.ClientGone()) << n;
  }
  // Each is seen by the observer once, as gone.
  std::vector<Seen> seen = probe.SeenSoFar();
  EXPECT_EQ(seen.size(), kParked);
  // The observer records each abandoned request once, with kClientClosedRequest as its status.
  for (const Seen& s : seen) EXPECT_EQ(s.status, kClientClosedRequest) << s.target;
}

TEST(HttpServerTest, PipelinedRequestBehindAParkedOneIsServed) {
  Parking parking;
  Probe probe;
  RunningServer server(AsyncRouter(parking, probe), TestLimits());
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "in one write" : "sent while parked");
    Client c(server.port());
    // Run twice: first with the second request in the same write, then with it sent only after the
    // first is parked.
    ASSERT_TRUE(c.Send(Get("/park/p") + (together ? Get("/hello") : "")));
    ASSERT_TRUE(parking.WaitFor(1));
    if (!together) {
      ASSERT_TRUE(c.Send(Get("/hello")));
    }
    // Time for the server to see the second request arrive while the first
    // is parked.
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard<std::mutex> lock(parking.mu);
      // A request arriving behind a parked one must not make the parked one look abandoned.
      EXPECT_FALSE(parking.parked.at("p").ClientGone());
    }
    parking.Answer("p", "parked\n");
    auto first = c.Read();
    auto second = c.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "parked\n");
    // The replies keep request order: the parked answer first, then the pipelined /hello.
    EXPECT_EQ(second->body, "hello\n");
  }
}

}  // namespace
}  // namespace brenlow::http

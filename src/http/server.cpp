// The server's threads and its accept loop: one event loop per I/O thread,
// each new connection handed to the one serving the fewest, and the
// blocking lane's pool beside them. Connections themselves are
// connection.cpp's and tls_accept.cpp's business; the listening address is
// listen.cpp's.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection.h"
#include "http/listen.h"
#include "util/log.h"
#include "util/mutex.h"

namespace brenlow::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The server's loops, threads and listener, and what its connections share.
struct State {
  State(const Router& r, ServerLimits l, unsigned t)
      : threads(t != 0 ? t : std::max(1u, std::thread::hardware_concurrency())),
        open(std::make_unique<std::atomic<size_t>[]>(threads)) {
    core.router = r;
    core.limits = l;
    core.lane = &lane;
    for (unsigned i = 1; i < threads; ++i) workers.push_back(std::make_unique<asio::io_context>(1));
  }

  // What every connection reads; fixed before Run.
  Core core;
  unsigned threads;
  // One event loop per I/O thread: `io` (which also accepts) and `workers`,
  // one per further thread. A connection lives on one loop for its whole
  // life, so its steps never need a strand or a lock, and loops never
  // contend. `workers` is declared first so that it is destroyed last: a
  // pending accept on `io`, and work queued on the lane, hold sockets that
  // belong to a worker loop.
  std::vector<std::unique_ptr<asio::io_context>> workers;
  asio::io_context io{1};
  // Connections open on each loop (0: `io`, then `workers`): counted up by
  // the accept loop, down by the connection's own loop when it ends.
  std::unique_ptr<std::atomic<size_t>[]> open;
  size_t next_loop = 0;  // where the next search for a loop starts; accept loop only
  // The blocking lane: kBlockingThreads threads run it, so that none of the
  // I/O threads waits for its handlers. Declared after `io` so that it
  // is destroyed first: work still queued on it owns connection coroutines,
  // whose sockets need `io` while they are torn down.
  asio::io_context lane;
  tcp::acceptor acceptor{io};
  std::string shown_address;  // the bound address as errors name it

  Mutex mu;
  std::optional<Error> failure GUARDED_BY(mu);  // written once, by the accept loop

  // How many connections may be open, and what makes room for more; given
  // to core.connections when Run starts.
  ConnectionLimits connection_limits;
  MakeRoom make_room;

  // Graceful stop: what it does first, whether signals start it, and the
  // signal that did (0 for none). Set before Run but for stop_signal.
  std::function<void()> before_shutdown;
  bool shutdown_on_signals = false;
  std::atomic<int> stop_signal{0};
};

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

// The loop serving the fewest connections. Clients that close their
// connections unevenly would leave a plain rotation lopsided; among equal
// loops the search still rotates, so that a burst of connections is dealt
// out evenly.
size_t PickLoop(State& srv) {
  const size_t loops = srv.workers.size() + 1;
  const size_t start = srv.next_loop++ % loops;
  size_t best = start;
  for (size_t k = 1; k < loops; ++k) {
    const size_t i = (start + k) % loops;
    if (srv.open[i].load(std::memory_order_relaxed) <
        srv.open[best].load(std::memory_order_relaxed)) {
      best = i;
    }
  }
  return best;
}

void StopLoops(State& srv) {
  srv.io.stop();
  for (auto& w : srv.workers) w->stop();
  srv.lane.stop();
}

// Runs the function of SetBeforeShutdown on the lane, so that the loops
// stay free to write the replies it gives; sets `done` after it.
void RunBeforeShutdown(State& srv, std::shared_ptr<std::atomic<bool>> done) {
  asio::post(srv.lane, [&srv, done] {
    try {
      srv.before_shutdown();
    } catch (const std::exception& e) {
      log::Printf(std::string("http: shutting down: ") + e.what());
    }
    done->store(true);
  });
}

// The graceful stop, on the accepting loop: no new connection, then the
// requests in progress are let finish, within kShutdownGrace.
asio::awaitable<void> Drain(State& srv) {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  ErrorCode ignored;
  srv.acceptor.close(ignored);
  auto first_done = std::make_shared<std::atomic<bool>>(!srv.before_shutdown);
  if (srv.before_shutdown) RunBeforeShutdown(srv, first_done);
  asio::steady_timer poll(srv.io);
  while (!(first_done->load() && srv.core.busy.load(std::memory_order_acquire) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(kShutdownPoll);
    co_await poll.async_wait(kNoThrow);
  }
  StopLoops(srv);
}

void BeginShutdown(State& srv) {
  if (srv.core.stopping.exchange(true)) return;
  asio::co_spawn(srv.io, Drain(srv), ReportEscape);
}

// The first signal stops gracefully; one more means "now".
void AwaitSignal(State& srv, asio::signal_set& signals) {
  signals.async_wait([&srv, &signals](const ErrorCode& ec, int signal) {
    if (ec) return;
    int none = 0;
    if (!srv.stop_signal.compare_exchange_strong(none, signal)) {
      StopLoops(srv);
      return;
    }
    BeginShutdown(srv);
    AwaitSignal(srv, signals);
  });
}

asio::awaitable<void> AcceptLoop(State& srv) {
  auto retry = kAcceptRetryFirst;
  for (;;) {
    // Connections are spread over the loops; each loop has one thread, so a
    // connection's timer and its reads never run at once.
    const size_t loop = PickLoop(srv);
    asio::io_context& ctx = loop == 0 ? srv.io : *srv.workers[loop - 1];
    auto [ec, socket] = co_await srv.acceptor.async_accept(ctx, kNoThrow);
    // A graceful stop closes the listener, whatever the loop was doing.
    if (ec == asio::error::operation_aborted || srv.core.stopping.load()) co_return;
    if (ec && AcceptMayRecover(ec)) {
      asio::steady_timer timer(srv.io, retry);
      co_await timer.async_wait(kNoThrow);
      retry = std::min(retry * 2, kAcceptRetryMax);
      continue;
    }
    if (ec) {
      {
        MutexLock lock(srv.mu);
        srv.failure = Error::FromErrno(ec.value(), "accept tcp", srv.shown_address + ": accept");
      }
      StopLoops(srv);
      co_return;
    }
    retry = kAcceptRetryFirst;
    ErrorCode ignored;
    // Over its limits, a connection is closed before anything is read: the
    // place it would take is another client's. One already gone is let go.
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    std::shared_ptr<ConnectionSlot> slot =
        ignored ? nullptr : srv.core.connections.Admit(peer, ctx.get_executor());
    if (!slot) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    srv.open[loop].fetch_add(1, std::memory_order_relaxed);
    auto ended = [&srv, loop, slot](std::exception_ptr e) {
      srv.open[loop].fetch_sub(1, std::memory_order_relaxed);
      srv.core.connections.Leave(*slot);
      ReportEscape(e);
    };
    if (srv.core.tls) {
      asio::co_spawn(ctx, ServeTLSConnection(srv.core, tcp::socket(std::move(socket)), slot),
                     ended);
    } else {
      asio::co_spawn(ctx, ServeConnection(srv.core, tcp::socket(std::move(socket)), slot), ended);
    }
  }
}

}  // namespace

struct Listener::Impl : State {
  using State::State;
};

Listener::Listener(const Router& router, ServerLimits limits, unsigned threads)
    : impl_(std::make_unique<Impl>(router, limits, threads)) {}

Listener::~Listener() = default;

void Listener::SetTooLargeReply(TooLargeReply reply) { impl_->core.too_large = std::move(reply); }

void Listener::ServeTLS(CertificateSource source) {
  impl_->core.tls = NewTLSSetup(std::move(source));
}

void Listener::SetStrictTransportSecurity(std::chrono::seconds max_age) {
  impl_->core.strict_transport_security = "max-age=" + std::to_string(max_age.count());
}

Status Listener::Listen(const std::string& address) {
  State& s = *impl_;
  if (s.acceptor.is_open())
    return Fail("listen tcp " + address + ": already listening", ErrorKind::kInvalidState);
  auto la = ResolveListenAddress(s.io, address);
  if (!la) return Fail(Error::Wrap("listen tcp", la.error()));
  auto opened = OpenAcceptor(s.acceptor, *la);
  if (!opened) return opened;
  s.shown_address = la->shown;
  return {};
}

unsigned short Listener::Port() const {
  ErrorCode ec;
  tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : local.port();
}

Status Listener::Run() {
  State& s = *impl_;
  if (!s.acceptor.is_open())
    return Fail("http: Run called without a successful Listen", ErrorKind::kInvalidState);
  s.core.connections.Configure(s.connection_limits, s.make_room, &s.lane);
  asio::co_spawn(s.io, AcceptLoop(s), ReportEscape);
  std::optional<asio::signal_set> signals;
  if (s.shutdown_on_signals) {
    signals.emplace(s.io, SIGINT, SIGTERM);
    AwaitSignal(s, *signals);
  }
  auto lane_work = asio::make_work_guard(s.lane);
  std::vector<std::thread> lane;
  for (unsigned i = 0; i < kBlockingThreads; ++i) lane.emplace_back([&s] { s.lane.run(); });
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> pool;
  for (auto& w : s.workers) guards.push_back(asio::make_work_guard(*w));
  for (auto& w : s.workers) pool.emplace_back([ctx = w.get()] { ctx->run(); });
  s.io.run();
  StopLoops(s);
  for (std::thread& t : pool) t.join();
  for (std::thread& t : lane) t.join();
  // Lines the I/O threads deferred come before whatever the caller says next.
  log::Flush();
  MutexLock lock(s.mu);
  if (s.failure) return Fail(*s.failure);
  return {};
}

void Listener::Stop() { StopLoops(*impl_); }

void Listener::SetBeforeShutdown(std::function<void()> first) {
  impl_->before_shutdown = std::move(first);
}

void Listener::ShutdownOnSignals() { impl_->shutdown_on_signals = true; }

void Listener::SetConnectionLimits(size_t max_connections, size_t max_per_address) {
  impl_->connection_limits.total = max_connections;
  impl_->connection_limits.per_client = max_per_address;
}

void Listener::SetPerAddressExempt(std::function<bool(const boost::asio::ip::address&)> exempt) {
  impl_->connection_limits.exempt = std::move(exempt);
}

void Listener::SetMakeRoom(std::function<size_t(size_t)> answer_oldest) {
  impl_->make_room = std::move(answer_oldest);
}

size_t Listener::OpenConnections() const { return impl_->core.connections.size(); }

void Listener::Shutdown() { BeginShutdown(*impl_); }

int Listener::StopSignal() const { return impl_->stop_signal.load(); }

}  // namespace brenlow::http

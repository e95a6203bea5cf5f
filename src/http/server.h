// The HTTP/1.1 server: accepts connections on one address and serves each
// with keep-alive, handing every request to a Router. Inline handlers run on
// the I/O threads; blocking handlers run side by side on a pool of their own;
// async handlers answer when they can, holding no thread meanwhile. Run()
// blocks; the server is used from one thread (Stop and Shutdown from any),
// its handlers from many.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "http/router.h"
#include "http/tls.h"
#include "util/error.h"

namespace brenlow::http {

struct ServerLimits {
  // Request line and headers together.
  size_t header_bytes = 1 << 20;
  // Request bodies; a larger one is refused with 413 before its handler runs.
  size_t body_bytes = 1 << 20;
  // Time to receive a request's headers once its first byte may be sent.
  std::chrono::seconds header_timeout{30};
  // A keep-alive connection that sends nothing is closed after this.
  std::chrono::seconds idle_timeout{120};
  // Time to receive a request's body once its headers are in.
  std::chrono::seconds body_timeout{60};
  // Time for the client to take in a whole reply; a slower one is dropped.
  std::chrono::seconds write_timeout{60};
};

// The reply for a body over ServerLimits::body_bytes.
using TooLargeReply = std::function<Response()>;

class Listener {
 public:
  // `threads` I/O threads (0: one per core). The router is copied; its
  // handlers must stay valid while the server runs.
  Listener(const Router& router, ServerLimits limits = {}, unsigned threads = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Sets the reply sent for an oversized body (default: 413, plain text).
  // Call before Run.
  void SetTooLargeReply(TooLargeReply reply);

  // Makes Run serve HTTPS (TLS 1.2 or later, ALPN http/1.1) instead of
  // plain HTTP: each connection's ClientHello is read ahead of the handshake
  // and `source` is asked for the certificate of the name it carries. A
  // failed handshake is logged and ends that connection only. Call before
  // Run.
  void ServeTLS(CertificateSource source);

  // Makes every reply written over TLS tell browsers to use only HTTPS for
  // this host for `max_age` ("Strict-Transport-Security: max-age=N"). Plain
  // HTTP replies never carry it; browsers ignore it there (RFC 6797 section
  // 8.1). Call before Run.
  void SetStrictTransportSecurity(std::chrono::seconds max_age);

  // Opens the listener on `address`: ":8080" (every interface), "host:port",
  // "[v6]:port"; port 0 picks a free port. Errors carry the system's message,
  // e.g. "listen tcp :80: bind: permission denied".
  [[nodiscard]] Status Listen(const std::string& address);
  // The port actually bound (after Listen).
  unsigned short Port() const;

  // Sets what a graceful stop (Shutdown) does before it waits for the
  // requests in progress: answering the requests that async handlers hold
  // parked, which would otherwise keep it waiting. Runs on a thread of the
  // blocking lane. Call before Run.
  void SetBeforeShutdown(std::function<void()> first);
  // Limits the connections open at once to `max_connections` in all and
  // `max_per_address` per client (an IPv4 address, an IPv6 /64, as
  // http::ClientOf counts them); 0 turns either off, as it is by default.
  // A connection over its client's limit is closed at once, before anything
  // is read. A server at its limit makes room for a new connection: it
  // closes the oldest idle keep-alive connection, or else has the oldest
  // parked request answered (SetMakeRoom); with nothing to give way, the new
  // connection is closed at once. While at its limit, every reply ends its
  // connection. Call before Run.
  void SetConnectionLimits(size_t max_connections, size_t max_per_address);
  // Exempts the peers for which `exempt` holds from the per-address limit
  // (a reverse proxy, which carries many clients); they still count in
  // all. Called on the accepting thread for each connection. Call before
  // Run.
  void SetPerAddressExempt(std::function<bool(const boost::asio::ip::address&)> exempt);
  // Sets how a full server has parked requests answered: `answer_oldest(n)`
  // answers up to n of them, oldest first (with what a timeout would give),
  // and returns how many it answered. Runs on a thread of the blocking
  // lane. Call before Run.
  void SetMakeRoom(std::function<size_t(size_t n)> answer_oldest);
  // The connections open now.
  [[nodiscard]] size_t OpenConnections() const;

  // Makes SIGINT and SIGTERM start Shutdown; a second one stops at once.
  // StopSignal then names the signal. Call before Run.
  void ShutdownOnSignals();

  // Serves until Stop() or the end of Shutdown(); returns an error if
  // serving fails ("accept tcp [::]:8080: accept: too many open files"),
  // or when Listen has not succeeded. Requests in flight are abandoned when
  // it returns.
  [[nodiscard]] Status Run();
  // Ends Run() (tests); safe from any thread, also before Run starts (Run
  // then returns at once). The server must not be destroyed while Run runs.
  void Stop();
  // Ends Run() gracefully: closes the listener, runs the function of
  // SetBeforeShutdown, and stops once every request already read has been
  // answered and its reply written (each ending its connection), or after
  // a few seconds (kShutdownGrace) at most. Safe from any thread while Run
  // runs; later calls do nothing.
  void Shutdown();
  // The signal that started the Shutdown ending Run (SIGTERM, SIGINT), or
  // 0 when none did.
  int StopSignal() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow::http

// Internal to the HTTP server (server.cpp, connection.cpp, tls_accept.cpp):
// what a server's connections share, the fixed limits they run under, and
// the steps of one connection's life. Core is set before Run and only read
// after, but for its two atomic counters of shutdown and its count of open
// connections, which locks its own; a connection lives on one event loop and
// is touched by no other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/open_connections.h"
#include "http/router.h"
#include "http/server.h"
#include "http/tls.h"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace brenlow::http {

// ---- Fixed limits of the implementation; tunable ones are ServerLimits. ----

// After refusing a request whose input may still be arriving (413, 431, 400),
// the rest is read and dropped for this long before closing: closing a socket
// with unread input resets the connection, and the client would lose the reply.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr size_t kLingerBytes = size_t{64} << 20;
// Bytes read at once while a keep-alive connection waits for its next request.
inline constexpr size_t kIdleReadBytes = 4096;
// A failing accept() that may recover (no file descriptors left) is retried
// after a pause that doubles from the first value up to the second.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// While a ClientHello arrives in pieces, the connection is looked at again
// after a pause that doubles from the first value up to the second.
inline constexpr std::chrono::milliseconds kPeekPollFirst{2};
inline constexpr std::chrono::milliseconds kPeekPollMax{100};
inline constexpr size_t kTLSRecordHeader = 5;
// The content type of a TLS record that carries an alert.
inline constexpr unsigned char kTLSAlertRecord = 21;
// A parked request's connection is watched so that it ends when its client
// goes. TLS records that arrive meanwhile wait unread (they may be the next
// request), and the connection is looked at this often for its end.
inline constexpr std::chrono::milliseconds kParkedRecheck{250};
// The status the observer sees for a parked request whose client went
// before its answer (nginx's "client closed request"); nothing is sent.
inline constexpr int kClientClosedRequest = 499;
// Threads of the blocking lane. Its handlers mostly wait: for the registry's
// lock, for the disk, or in Update's queue for the save that carries their
// change. A save carries the changes of the threads waiting for it, so this
// bounds the batches: 64 lets as many enrollments as a busy client pool sends
// at once (64 connections in the benchmark) share one pair of fsyncs, where 8
// would hold each save to 8. More would not make batches bigger under that
// load, yet would let more reads of a large registry hold a copy of it in
// memory at once. An idle thread costs only its stack.
inline constexpr unsigned kBlockingThreads = 64;

// A graceful stop (Listener::Shutdown) waits this long at most for the
// requests in progress, and looks this often whether they are done. Looking
// costs nothing while the server runs, unlike a signal from every request.
inline constexpr std::chrono::seconds kShutdownGrace{5};
inline constexpr std::chrono::milliseconds kShutdownPoll{10};

// Asynchronous steps report failure in their result rather than by throwing.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The TLS side of a server: its certificate source and OpenSSL context
// (tls_accept.cpp).
struct TLSSetup;

// Returns the TLS side of a server that asks `source` for each handshake's
// certificate: TLS 1.2 or later, no renegotiation, ALPN http/1.1.
[[nodiscard]] std::shared_ptr<TLSSetup> NewTLSSetup(CertificateSource source);

// Everything a connection needs from its server.
struct Core {
  Router router;
  ServerLimits limits;
  TooLargeReply too_large;
  // Where blocking handlers run, on kBlockingThreads threads; owned by the
  // server.
  boost::asio::io_context* lane = nullptr;
  std::shared_ptr<TLSSetup> tls;  // null for plain HTTP
  // Value of Strict-Transport-Security for replies over TLS; empty for none.
  std::string strict_transport_security;
  // Requests read and not yet written (parked ones included), which a
  // graceful stop waits for.
  mutable std::atomic<size_t> busy{0};
  // Set once a graceful stop has begun: replies then end their connection.
  mutable std::atomic<bool> stopping{false};
  // The connections open, and their limits; set before Run.
  mutable OpenConnections connections;
};

// `Stream` is beast::tcp_stream (plain HTTP) or an ssl_stream over one.
template <class Stream>
struct Connection {
  const Core& srv;
  Stream stream;
  boost::beast::flat_buffer buffer;
  // Its place in Core::connections.
  std::shared_ptr<ConnectionSlot> slot;
};

using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream>
boost::beast::tcp_stream& Lowest(Connection<Stream>& c) {
  return boost::beast::get_lowest_layer(c.stream);
}

// Returns the peer's address as logs show it, or "unknown peer".
[[nodiscard]] std::string PeerText(const boost::asio::ip::tcp::socket& socket);

// The request loop of one connection, plain or TLS: read, handle, write,
// until either side ends it. Instantiated for beast::tcp_stream and
// TLSStream in connection.cpp.
template <class Stream>
boost::asio::awaitable<void> ServeRequests(Connection<Stream>& c, const std::string& peer);

// Serves one plain-HTTP connection, admitted as `slot`, until either side
// ends it.
boost::asio::awaitable<void> ServeConnection(const Core& srv, boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<ConnectionSlot> slot);

// Serves one HTTPS connection, admitted as `slot`: reads its ClientHello,
// obtains the certificate for the name in it, completes the handshake, then
// serves its requests. A failure before the first request is logged and
// ends this connection.
boost::asio::awaitable<void> ServeTLSConnection(const Core& srv,
                                                boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<ConnectionSlot> slot);

}  // namespace brenlow::http

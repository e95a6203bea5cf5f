// Accepting an HTTPS connection: the ClientHello is peeked at to learn the
// server name, the certificate for it is obtained without holding the I/O
// thread, and the handshake is made before the request loop takes over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/clienthello.h"
#include "http/connection.h"
#include "http/listen.h"
#include "http/wire.h"
#include "util/log.h"

namespace brenlow::http {

struct TLSSetup {
  CertificateSource source;
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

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
    auto first = co_await (
        stream.socket().async_receive(asio::buffer(scratch), tcp::socket::message_peek, kNoThrow) ||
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
  if (chain == nullptr) return Fail("out of memory", ErrorKind::kInternal);
  for (const auto& x : cert.chain) sk_X509_push(chain, x.get());
  int ok = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);  // SSL_use_cert_and_key took its own references
  if (ok != 1) {
    ERR_clear_error();
    return Fail("the certificate does not match its key", ErrorKind::kInternal);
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

}  // namespace

asio::awaitable<void> ServeTLSConnection(const Core& srv, tcp::socket socket,
                                         std::shared_ptr<ConnectionSlot> slot) {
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
  Connection<TLSStream> c{
      srv, TLSStream(std::move(tcp_stream), srv.tls->context), {}, std::move(slot)};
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

// TLS 1.2 suites of the widely used "intermediate" profile: forward-secret
// ECDHE key exchange and AEAD ciphers only. CBC suites (LUCKY13 and its
// kin), RSA key exchange and finite-field DHE stay off; TLS 1.3 keeps
// OpenSSL's defaults, which are all AEAD.
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::shared_ptr<TLSSetup> NewTLSSetup(CertificateSource source) {
  auto tls = std::make_shared<TLSSetup>();
  tls->source = std::move(source);
  SSL_CTX* ctx = tls->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // OpenSSL 3 knows every suite of the list. Where one did not, serving with
  // its defaults would quietly bring back the suites the list leaves out.
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    std::fputs("brenlow: the TLS cipher list was refused\n", stderr);
    std::abort();
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return tls;
}

}  // namespace brenlow::http

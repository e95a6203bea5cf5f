// The HTTP server in HTTPS mode over real sockets: the certificate chosen per
// handshake from the ClientHello's server name (also when the hello arrives
// in pieces, and when the certificate comes later from another thread),
// ALPN, refused names, plain HTTP and garbage on the TLS port. The client
// runs OpenSSL over memory buffers so the test decides how bytes are sent.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "http/server.h"
#include "socket_client.h"

namespace brenlow::http {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr const char* kName = "node.example.test";

std::shared_ptr<const TLSCertificate> SelfSigned(const std::string& name) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x.get(), key.get(), EVP_sha256());
  auto cert = std::make_shared<TLSCertificate>();
  cert->leaf = x;
  cert->key = key;
  return cert;
}

// Reads give up after five seconds so that a server bug fails the test
// instead of hanging it.
int Connect(unsigned short port) { return testing::ConnectLocal(port, 5s); }

struct ClientOptions {
  std::string server_name = kName;  // empty: no SNI
  std::vector<std::string> alpn;
  int max_version = 0;        // 0: the library's maximum
  size_t split_hello_at = 0;  // send the first flight in two pieces, 100 ms apart
};

// A TLS client over a socket, with OpenSSL working on memory buffers.
class TLSClient {
 public:
  TLSClient(unsigned short port, const ClientOptions& o, X509* trust) : options_(o) {
    fd_ = Connect(port);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), trust);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    if (!o.server_name.empty()) {
      SSL_set_tlsext_host_name(ssl_, o.server_name.c_str());
      SSL_set1_host(ssl_, o.server_name.c_str());
    }
    if (!o.alpn.empty()) {
      std::string wire;
      for (const std::string& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ERR_clear_error();
  }

  bool Handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      if (!Flush()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Fill()) return false;
    }
  }
  // The description of the last alert the server sent, as OpenSSL names it.
  std::string LastAlert() const {
    unsigned long e = ERR_peek_last_error();
    return e == 0 ? "" : ERR_reason_error_string(e);
  }
  bool Verified() const { return SSL_get_verify_result(ssl_) == X509_V_OK; }
  std::string ALPN() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // Sends `request` and returns what arrives until `until` is seen or the
  // connection ends.
  std::string Exchange(const std::string& request, const std::string& until) {
    Write(request);
    return ReadUntil(until);
  }
  void Write(const std::string& request) {
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    Flush();
  }
  // Ends the connection: with close_notify first, or by closing the socket
  // alone.
  void Close(bool notify) {
    if (notify) {
      SSL_shutdown(ssl_);
      Flush();
    }
    close(fd_);
    fd_ = -1;
  }
  // What arrives until `until` is seen or the connection ends.
  std::string ReadUntil(const std::string& until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Fill()) break;
    }
    return got;
  }

 private:
  bool Send(std::string_view data) { return testing::SendAll(fd_, data); }
  bool Flush() {
    std::string out;
    char buf[4096];
    for (int n; (n = BIO_read(wbio_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (out.empty()) return true;
    if (first_flight_ && options_.split_hello_at > 0 && out.size() > options_.split_hello_at) {
      first_flight_ = false;
      if (!Send(std::string_view(out).substr(0, options_.split_hello_at))) return false;
      std::this_thread::sleep_for(100ms);
      return Send(std::string_view(out).substr(options_.split_hello_at));
    }
    first_flight_ = false;
    return Send(out);
  }
  bool Fill() {
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(rbio_, buf, static_cast<int>(n));
    return true;
  }

  ClientOptions options_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool first_flight_ = true;
};

constexpr std::chrono::seconds kHSTSMaxAge{31536000};
const std::string kHSTSLine = "\r\nStrict-Transport-Security: max-age=31536000\r\n";

// An HTTPS server whose certificate source knows kName only, and answers
// "late.example.test" from another thread after a pause.
class HTTPSServer {
 public:
  HTTPSServer() : cert_(SelfSigned(kName)), late_cert_(SelfSigned("late.example.test")) {
    Router router;
    router.Handle("GET /hello", [](Request&) {
      Response r;
      r.body = "hello\n";
      return r;
    });
    router.HandleAsync("GET /park", [this](Request&, Responder done) {
      std::lock_guard<std::mutex> lock(parked_mu_);
      parked_.push_back(std::move(done));
    });
    ServerLimits limits;
    limits.header_timeout = 2s;
    server_ = std::make_unique<Listener>(router, limits, 2);
    server_->SetStrictTransportSecurity(kHSTSMaxAge);
    server_->ServeTLS([this](const std::string& name, std::function<void(CertificateResult)> done) {
      asked_.push_back(name);
      if (name == kName) {
        done(cert_);
      } else if (name == "late.example.test") {
        std::thread([done = std::move(done), c = late_cert_] {
          std::this_thread::sleep_for(100ms);
          done(c);
        }).detach();
      } else {
        done(Fail("no certificate for \"" + name + "\"", ErrorKind::kInternal));
      }
    });
    Status listening = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { ran_ = server_->Run(); });
  }
  ~HTTPSServer() {
    server_->Stop();
    thread_.join();
    EXPECT_TRUE(ran_) << ran_.error().message();
  }
  unsigned short port() const { return server_->Port(); }
  X509* trust(bool late = false) const { return (late ? late_cert_ : cert_)->leaf.get(); }

  // The requests GET /park holds, oldest first.
  std::vector<Responder> Parked() {
    std::lock_guard<std::mutex> lock(parked_mu_);
    return parked_;
  }
  size_t OpenConnections() const { return server_->OpenConnections(); }

 private:
  std::mutex parked_mu_;
  std::vector<Responder> parked_;  // guarded by parked_mu_
  std::shared_ptr<const TLSCertificate> cert_, late_cert_;
  std::vector<std::string> asked_;  // written on I/O threads; only for debugging
  std::unique_ptr<Listener> server_;
  Status ran_;
  std::thread thread_;
};

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: node.example.test\r\n\r\n";

TEST(HTTPSServerTest, ServesTheCertificateOfTheNameAsked) {
  HTTPSServer server;
  struct Case {
    std::string what;
    ClientOptions options;
    bool late;
    std::string alpn;
  };
  const Case cases[] = {
      {"plain", {kName, {}, 0, 0}, false, ""},
      {"h2 and http/1.1 offered", {kName, {"h2", "http/1.1"}, 0, 0}, false, "http/1.1"},
      {"only h2 offered", {kName, {"h2"}, 0, 0}, false, ""},
      {"hello in two pieces", {kName, {}, 0, 60}, false, ""},
      {"hello cut inside its record header", {kName, {}, 0, 3}, false, ""},
      {"TLS 1.2", {kName, {}, TLS1_2_VERSION, 0}, false, ""},
      {"certificate from another thread", {"late.example.test", {}, 0, 0}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSClient client(server.port(), c.options, server.trust(c.late));
    ASSERT_TRUE(client.Handshake());
    EXPECT_TRUE(client.Verified());
    EXPECT_EQ(client.ALPN(), c.alpn);
    std::string reply = client.Exchange(kHello, "hello\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // The connection is kept alive over TLS like over plain HTTP.
    reply = client.Exchange(kHello, "hello\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
}

// Every reply over TLS, the server's own refusals included, keeps browsers on
// HTTPS; the same option on a plain listener adds nothing.
TEST(HTTPSServerTest, RepliesOverTLSCarryStrictTransportSecurity) {
  HTTPSServer server;
  struct Case {
    std::string request, status_line;
  } cases[] = {
      {kHello, "HTTP/1.1 200 OK\r\n"},
      {"GET /missing HTTP/1.1\r\nHost: node.example.test\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"HEAD /hello HTTP/1.1\r\nHost: node.example.test\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /hello HTTP/1.1\r\nHost: node.example.test\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TLSClient client(server.port(), {}, server.trust());
    ASSERT_TRUE(client.Handshake());
    std::string reply = client.Exchange(c.request, "\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_NE(reply.find(kHSTSLine), std::string::npos) << reply;
  }

  Router router;
  router.Handle("GET /hello", [](Request&) { return Response{}; });
  Listener plain(router, {}, 1);
  plain.SetStrictTransportSecurity(kHSTSMaxAge);
  ASSERT_TRUE(plain.Listen("127.0.0.1:0"));
  Status ran;
  std::thread thread([&] { ran = plain.Run(); });
  for (const std::string& request : {kHello, std::string("GET /missing HTTP/1.1\r\n\r\n")}) {
    SCOPED_TRACE(request);
    testing::HttpReply reply = testing::ExchangeOnce(plain.Port(), request, 5s);
    EXPECT_NE(reply.status, 0);
    EXPECT_EQ(reply.Header("Strict-Transport-Security"), "");
  }
  plain.Stop();
  thread.join();
  EXPECT_TRUE(ran) << ran.error().message();
}

TEST(HTTPSServerTest, RefusedHandshakesAreLoggedAndServingGoesOn) {
  HTTPSServer server;
  LogCapture log;
  struct Case {
    std::string what;
    ClientOptions options;
    std::string logged;  // after "http: TLS handshake error from 127.0.0.1:<port>: "
  };
  const Case cases[] = {
      {"unknown name", {"other.example.test", {}, 0, 0},
       "no certificate for \"other.example.test\""},
      {"no name", {"", {}, 0, 0}, "no certificate for \"\""},
      {"TLS 1.1", {kName, {}, TLS1_1_VERSION, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      TLSClient client(server.port(), c.options, server.trust());
      EXPECT_FALSE(client.Handshake());
      if (!c.logged.empty()) {
        // The client learns why: a fatal unrecognized_name alert.
        EXPECT_EQ(client.LastAlert(), "tlsv1 unrecognized name");
      }
    }
    TLSClient good(server.port(), {}, server.trust());
    ASSERT_TRUE(good.Handshake());
    EXPECT_TRUE(good.Exchange(kHello, "hello\n").starts_with("HTTP/1.1 200 OK\r\n"));
  }
  std::this_thread::sleep_for(100ms);  // the last failure's line is written after the close
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex prefix(R"(^http: TLS handshake error from 127\.0\.0\.1:\d+: )");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, prefix));
    if (!cases[i].logged.empty()) {
      EXPECT_EQ(m.suffix().str(), cases[i].logged);
    }
  }
}

TEST(HTTPSServerTest, PlainHTTPAndGarbageOnTheTLSPort) {
  HTTPSServer server;
  LogCapture log;
  {
    int fd = Connect(server.port());
    std::string req = "GET / HTTP/1.1\r\nHost: node.example.test\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const std::string got = testing::ReadUntilClosed(fd);
    close(fd);
    EXPECT_EQ(got,
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
  {
    int fd = Connect(server.port());
    send(fd, "\x16\x03\x01\x00\x00garbage", 12, MSG_NOSIGNAL);
    char buf[64];
    EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);  // closed without a word
    close(fd);
  }
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": tls: first record does not look like a TLS handshake"))
      << lines[0];
  TLSClient good(server.port(), {}, server.trust());
  ASSERT_TRUE(good.Handshake());
}

TEST(HTTPSServerTest, ClientsThatNeverFinishTheirHelloAreClosed) {
  HTTPSServer server;  // header timeout 2 s
  LogCapture log;
  const std::pair<std::string, std::string> cases[] = {
      {"silent", ""},
      {"record header only", std::string("\x16\x03\x01\x02\x00", 5)},
  };
  std::vector<int> fds;
  for (const auto& [what, bytes] : cases) {
    int fd = Connect(server.port());
    if (!bytes.empty()) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    char buf[64];
    errno = 0;
    ssize_t n = recv(fds[i], buf, sizeof buf, 0);  // the socket's own limit is 5 s
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
    close(fds[i]);
  }
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(": i/o timeout")) << line;
  TLSClient good(server.port(), {}, server.trust());
  EXPECT_TRUE(good.Handshake());
}

// True once `done` holds, looking every 10 ms for five seconds at most.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

const std::string kPark = "GET /park HTTP/1.1\r\nHost: node.example.test\r\n\r\n";

// A parked request over TLS ends with its client however the client leaves:
// TLS 1.3 hides its close_notify in an application-data record, TLS 1.2
// sends an alert record, and a client may also just close the socket.
TEST(HTTPSServerTest, ParkedRequestsEndWithTheirClient) {
  struct Case {
    std::string what;
    int max_version;
    bool notify;
  } cases[] = {
      {"TLS 1.3, close_notify", 0, true},
      {"TLS 1.2, close_notify", TLS1_2_VERSION, true},
      {"TLS 1.3, socket closed", 0, false},
  };
  HTTPSServer server;
  size_t parked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLSClient client(server.port(), {kName, {}, c.max_version, 0}, server.trust());
    ASSERT_TRUE(client.Handshake());
    client.Write(kPark);
    ASSERT_TRUE(Eventually([&] { return server.Parked().size() == parked + 1; }));
    ++parked;
    client.Close(c.notify);
    EXPECT_TRUE(Eventually([&] { return server.Parked().back().ClientGone(); }));
    EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
  }
}

TEST(HTTPSServerTest, PipelinedRequestBehindAParkedOneIsServed) {
  HTTPSServer server;
  TLSClient client(server.port(), {}, server.trust());
  ASSERT_TRUE(client.Handshake());
  client.Write(kPark);
  ASSERT_TRUE(Eventually([&] { return server.Parked().size() == 1; }));
  client.Write(kHello);
  // Time for the server to see the second request arrive while the first
  // is parked.
  std::this_thread::sleep_for(200ms);
  Responder done = server.Parked().front();
  EXPECT_FALSE(done.ClientGone());
  Response r;
  r.body = "parked\n";
  done(std::move(r));
  const std::string got = client.ReadUntil("hello\n");
  EXPECT_NE(got.find("parked\n"), std::string::npos) << got;
  EXPECT_LT(got.find("parked\n"), got.find("hello\n")) << got;
}

}  // namespace
}  // namespace brenlow::http

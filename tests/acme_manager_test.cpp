// The certificate manager without a CA: the port-80 handler, the host
// policy, the cache files, and what it does with cached certificates that
// are valid, expiring or expired when the CA cannot be reached; and the
// libcurl client that its requests, join's and the webhook's go through.
#include "acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "acme/cache.h"
#include "acme/messages.h"
#include "curl/client.h"
#include "curl/library.h"
#include "harness.h"
#include "http/router.h"
#include "http/server.h"
#include "test_files.h"

namespace brenlow::acme {
namespace {

using testing::LogCapture;
using testing::MakeTempDir;
using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kDomain = "node.example.test";
// Nothing listens there: any attempt to reach the CA fails at once.
constexpr const char* kNoCA = "https://127.0.0.1:1/directory";

ManagerOptions Options(const std::string& cache_dir) {
  ManagerOptions o;
  o.domain = kDomain;
  o.cache_dir = cache_dir;
  o.client.directory_url = kNoCA;
  o.client.request_timeout = std::chrono::seconds(5);
  return o;
}

http::Request MakeRequest(std::string method, std::string target, std::string host) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  if (!host.empty()) req.headers.push_back({"Host", std::move(host)});
  return req;
}

// Each case is sent to the port-80 router built by the manager. GET and HEAD are redirected with
// 302 to the same host on HTTPS: a host given with a port gets ":443" in its place, one without a
// port gets none, and an absolute-form target keeps only its path and query. Other methods get
// 400. A challenge path is checked for the host first, so a wrong or absent host gets 403 before
// any token is looked up.
TEST(Port80Handler, ChallengesRedirectsAndRefusals) {
  const std::string dir = MakeTempDir("acme-http");
  Manager manager(Options(dir + "/certs"));
  struct Case {
    std::string method, target, host;
    int status;
    std::string location;  // for 302
    std::string body;      // for the others
  };
  // The last two challenge cases show that the host check ignores letter case, a final dot and the
  // port, and that the challenge path answers POST with 404 rather than the 400 other paths give
  // it.
  const Case cases[] = {
      {"GET", "/api/v1/health?x=1", kDomain, 302, "https://node.example.test/api/v1/health?x=1",
       ""},
      {"HEAD", "/", kDomain, 302, "https://node.example.test/", ""},
      {"GET", "/admin", "node.example.test:8080", 302, "https://node.example.test:443/admin", ""},
      {"GET", "/a", "[::1]:80", 302, "https://[::1]:443/a", ""},
      {"GET", "/a", "other.example.test", 302, "https://other.example.test/a", ""},
      // Unclean paths are passed on as sent: the HTTPS side cleans them.
      {"GET", "//a/../b", kDomain, 302, "https://node.example.test//a/../b", ""},
      {"GET", "http://node.example.test/p?q=1", kDomain, 302, "https://node.example.test/p?q=1",
       ""},
      {"POST", "/api/v1/enroll", kDomain, 400, "", "Use HTTPS\n"},
      {"DELETE", "/", kDomain, 400, "", "Use HTTPS\n"},
      {"GET", "/.well-known/acme-challenge/abc", "other.example.test", 403, "",
       "acme: host \"other.example.test\" is not the configured domain\n"},
      {"GET", "/.well-known/acme-challenge/abc", "", 403, "",
       "acme: host \"\" is not the configured domain\n"},
      {"GET", "/.well-known/acme-challenge/abc", kDomain, 404, "",
       "acme: no challenge is pending for this token\n"},
      {"GET", "/.well-known/acme-challenge/abc", "NODE.Example.test.:80", 404, "",
       "acme: no challenge is pending for this token\n"},
      {"POST", "/.well-known/acme-challenge/abc", kDomain, 404, "",
       "acme: no challenge is pending for this token\n"},
  };
  // Find must return a handler for every case, POST and DELETE included, so the port-80 router
  // answers any method and path itself rather than leaving a request unmatched.
  http::Router router = manager.HTTPHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    http::Request req = MakeRequest(c.method, c.target, c.host);
    http::Router::Match match = router.Find(req);
    ASSERT_NE(match.handler, nullptr);
    http::Response resp = (*match.handler)(req);
    EXPECT_EQ(resp.status, c.status);
    // Only redirects carry a meaningful Location; the other replies are checked by their
    // plain-text body.
    if (c.status == 302) {
      EXPECT_EQ(resp.HeaderValue("Location"), c.location);
    } else {
      EXPECT_EQ(resp.body, c.body);
    }
  }
}

// GetCertificate answers through a callback, possibly on another thread, so a promise turns it
// into a blocking call. The 30-second bound keeps a manager that never answers from hanging the
// test: the failure is recorded and a kInternal error is returned in place of a result, so the
// caller's checks still run.
http::CertificateResult GetNow(Manager& m, const std::string& name) {
  std::promise<http::CertificateResult> p;
  auto f = p.get_future();
  m.GetCertificate(name, [&p](http::CertificateResult r) { p.set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << name;
    return Fail("timeout", ErrorKind::kInternal);
  }
  return f.get();
}

TEST(HostPolicy, OnlyTheConfiguredDomainAsksForACertificate) {
  const std::string dir = MakeTempDir("acme-policy");
  LogCapture log;
  Manager manager(Options(dir + "/certs"));
  // An empty name gets its own message; a longer name that merely starts with the domain and an IP
  // literal are refused with the same message as any other host.
  const std::pair<std::string, std::string> refused[] = {
      {"", "acme: the client named no server"},
      {"other.example.test", "acme: host \"other.example.test\" is not the configured domain"},
      {"node.example.test.evil",
       "acme: host \"node.example.test.evil\" is not the configured domain"},
      {"127.0.0.1", "acme: host \"127.0.0.1\" is not the configured domain"},
  };
  for (const auto& [name, message] : refused) {
    SCOPED_TRACE(name);
    http::CertificateResult r = GetNow(manager, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  // Nothing was ordered or written for them.
  EXPECT_FALSE(std::filesystem::exists(dir + "/certs"));
  // Refusals by policy write no log line, so a client naming arbitrary hosts cannot fill the log.
  EXPECT_TRUE(log.Lines().empty());
}

// A self-signed certificate for `name` valid from now+from to now+to, with
// its key, as the cache keeps them (key first).
std::string SelfSigned(const std::string& name, long from, long to) {
  // P-256 key; the version value 2 is X.509 v3, needed for the subjectAltName extension added
  // below. `from` and `to` are offsets in seconds from now, so a negative `to` gives a certificate
  // already expired. The certificate is self-issued: issuer equals subject and it is signed with
  // its own key. Return values of the OpenSSL calls are not checked.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the bytes are copied into
  // `pem` before BIO_free releases it.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// X509_NAME_oneline prints the "/CN=value" form; names longer than the 256-byte buffer come back
// truncated.
std::string SubjectOf(const http::TLSCertificate& cert) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert.leaf.get()), buf, sizeof buf);
  return buf;
}

// The key is read first only to move the BIO past it, since SelfSigned writes the key before the
// certificate; X509_cmp returning 0 means the manager's leaf is the very certificate stored in
// `pem`.
bool SameLeaf(const http::TLSCertificate& cert, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool same = x != nullptr && X509_cmp(x, cert.leaf.get()) == 0;
  X509_free(x);
  EVP_PKEY_free(key);
  BIO_free(bio);
  return same;
}

// Renewal and ordering run in the background, so a test waits for their log lines: 300 rounds of
// 20 ms give about six seconds before giving up.
bool WaitForLine(const LogCapture& log, const std::string& prefix) {
  for (int i = 0; i < 300; ++i) {
    for (const std::string& line : log.Lines()) {
      if (line.starts_with(prefix)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(CachedCertificate, ValidOneIsServedWithoutTheCA) {
  const std::string dir = MakeTempDir("acme-cached");
  // Valid from an hour ago for 90 days, so well outside any renewal window. The cache file sits
  // directly in `dir`, which is passed as the cache directory itself.
  const std::string pem = SelfSigned(kDomain, -3600, 60L * 24 * 3600 * 90);
  WriteFile(dir + "/cert-node.example.test.pem", pem);
  LogCapture log;
  Manager manager(Options(dir));
  // Names differ from the domain only in case and a final dot.
  for (const char* name : {"node.example.test", "NODE.example.TEST", "node.example.test."}) {
    SCOPED_TRACE(name);
    http::CertificateResult r = GetNow(manager, name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(SameLeaf(**r, pem));
    EXPECT_EQ(SubjectOf(**r), "/CN=node.example.test");
  }
  // Three lookups, one log line: the cached certificate is read and announced once, and later
  // lookups reuse it without logging again.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with(
      "acme: using the cached certificate for node.example.test, valid until "));
}

TEST(CachedCertificate, ExpiringOneKeepsServingWhileRenewalFails) {
  const std::string dir = MakeTempDir("acme-expiring");
  // 90 days of life with 10 days left: inside the 30-day renewal window.
  const std::string pem = SelfSigned(kDomain, -80L * 24 * 3600, 10L * 24 * 3600);
  WriteFile(dir + "/cert-node.example.test.pem", pem);
  LogCapture log;
  Manager manager(Options(dir));
  // The first lookup is answered at once with the expiring certificate; renewal is tried in the
  // background against the unreachable CA.
  http::CertificateResult r = GetNow(manager, kDomain);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(WaitForLine(log, "acme: renewing the certificate for node.example.test failed: "));
  http::CertificateResult again = GetNow(manager, kDomain);
  ASSERT_TRUE(again);
  EXPECT_TRUE(SameLeaf(**again, pem));
  // A failed renewal leaves the cached file untouched, and the second lookup still gets the old
  // leaf.
  EXPECT_EQ(ReadFile(dir + "/cert-node.example.test.pem"), pem);
  bool retry_planned = false;
  for (const std::string& line : log.Lines()) {
    // The retry after a failed renewal is planned one minute later, as the last log line states.
    retry_planned = retry_planned || line.ends_with("; next attempt in 1m");
  }
  EXPECT_TRUE(retry_planned);
}

TEST(CachedCertificate, UnusableOnesLeadToAnOrderAndItsFailureIsReported) {
  struct Case {
    std::string name, file;
  };
  const Case cases[] = {
      {"expired", SelfSigned(kDomain, -90L * 24 * 3600, -60)},
      {"another domain", SelfSigned("other.example.test", -60, 90L * 24 * 3600)},
      {"garbage", "not a certificate\n"},
  };
  // Each case gets its own directory and its own manager, so the remembered failure of one case
  // cannot answer the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("acme-unusable");
    WriteFile(dir + "/cert-node.example.test.pem", c.file);
    LogCapture log;
    Manager manager(Options(dir));
    http::CertificateResult r = GetNow(manager, kDomain);
    ASSERT_FALSE(r);
    // Fetching the directory is the first request of an order, so with nothing listening the error
    // always starts with that step and the CA's URL.
    EXPECT_TRUE(r.error().message().starts_with("acme: reading directory: " + std::string(kNoCA)))
        << r.error().message();
    // Handshakes right after a failure get it again without a new order.
    http::CertificateResult again = GetNow(manager, kDomain);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error().message());
    std::vector<std::string> lines = log.Lines();
    // Three lines in all: the cached file is rejected, the order starts, the order fails. The
    // second lookup, answered from the remembered failure, adds none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(
        lines[0].starts_with("acme: not using the cached certificate for node.example.test: "));
    EXPECT_EQ(lines[1],
              "acme: obtaining a certificate for node.example.test from " + std::string(kNoCA));
    EXPECT_EQ(lines[2],
              "acme: obtaining a certificate for node.example.test failed: " + r.error().message());
    // The account key was made and kept owner-only; the cached file is left.
    struct stat st {};
    // The account key exists after the failed order, with mode 0600.
    ASSERT_EQ(stat((dir + "/account.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(dir + "/cert-node.example.test.pem"), c.file);
  }
}

TEST(DirCache, WritesOwnerOnlyFilesAtomicallyInAnOwnerOnlyDirectory) {
  const std::string root = MakeTempDir("acme-cache");
  DirCache cache(root + "/state/certs");
  // Get returns a result holding an optional, so a missing file is a success holding nothing, told
  // apart from a read error.
  auto missing = cache.Get("account.key");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(cache.Put("account.key", "one"));
  // A second Put replaces the value rather than failing on the existing file.
  ASSERT_TRUE(cache.Put("account.key", "two"));
  auto got = cache.Get("account.key");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "two");
  // Both the intermediate directory and the cache directory were created, each with mode 0700.
  for (const std::string& path : {root + "/state", root + "/state/certs"}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  struct stat st {};
  ASSERT_EQ(stat((root + "/state/certs/account.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(root + "/state/certs")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A file where the directory should be is reported, not overwritten.
  WriteFile(root + "/file", "x");
  // "file" is a regular file, so creating "file/certs" fails; the error names the first path
  // component that is not a directory.
  DirCache blocked(root + "/file/certs");
  Status s = blocked.Put("account.key", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + root + "/file: not a directory");
}

// CacheFileName percent-escapes bytes with uppercase hex: "/", NUL and every non-ASCII byte, one
// escape per byte, so the two-byte letter gives two escapes. Dots are kept, which is harmless
// because the prefix and suffix make ".." part of a longer name.
TEST(DirCache, FileNamesStayInsideTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"node.example.test", "cert-node.example.test.pem"},
      {"..", "cert-...pem"},
      {"../../etc/passwd", "cert-..%2F..%2Fetc%2Fpasswd.pem"},
      {std::string("a\0b", 3), "cert-a%00b.pem"},
      {"bücher.example", "cert-b%C3%BCcher.example.pem"},
  };
  for (const auto& [domain, file] : cases) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(CacheFileName("cert-", domain, ".pem"), file);
  }
}

// libcurl is loaded on first use; once loaded, every function the clients
// call is there and works.
TEST(CurlLibraryTest, LoadsOnceWithEveryFunctionTheClientsCall) {
  // Curl() returns a result holding the function table; the second call yields the same pointer,
  // so the library is loaded once and shared.
  auto lib = curl::Curl();
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(*curl::Curl(), *lib);
  CURL* handle = (*lib)->easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ((*lib)->easy_setopt(handle, CURLOPT_URL, "https://ca.example.test/directory"),
            CURLE_OK);
  long status = -1;
  EXPECT_EQ((*lib)->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  // Before any transfer, the response code reads as 0.
  EXPECT_EQ(status, 0);
  (*lib)->easy_cleanup(handle);
  curl_slist* list = (*lib)->slist_append(nullptr, "Expect:");
  ASSERT_NE(list, nullptr);
  (*lib)->slist_free_all(list);
  EXPECT_STREQ((*lib)->easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ((*lib)->getdate("Sun, 06 Nov 1994 08:49:37 GMT", nullptr), 784111777);
  CURLU* url = (*lib)->url();
  ASSERT_NE(url, nullptr);
  // Parsing through the library's URL API keeps the brackets of an IPv6 host; strings it hands out
  // are released with the library's own free.
  EXPECT_EQ((*lib)->url_set(url, CURLUPART_URL, "https://[::1]:8443/fleet", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ((*lib)->url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "[::1]");
  (*lib)->free(host);
  (*lib)->url_cleanup(url);
}

// The one HTTP client against the program's own server on loopback: what
// it sends, and what of each reply it keeps.
TEST(CurlClientTest, SendsWhatItIsAskedAndKeepsWhatTheReplyHolds) {
  // A real listener on an ephemeral loopback port, served on its own thread, so requests go
  // through sockets and libcurl end to end.
  http::Router router;
  // Tells the client the method, the header lines and the body it got.
  auto echo = [](http::Request& r) {
    http::Response resp;
    resp.body = r.method + "\n";
    for (const http::Header& h : r.headers) resp.body += h.name + ": " + h.value + "\n";
    resp.body += "\n" + r.body;
    resp.Set("Replay-Nonce", "nonce-1");
    resp.Set("Location", "http://127.0.0.1/acct/1");
    return resp;
  };
  router.Handle("GET /echo", echo);
  router.Handle("POST /echo", echo);
  // 100,000 bytes, far past the 1000-byte max_body_bytes every case sets, and without the echo's
  // headers.
  router.Handle("GET /large", [](http::Request&) {
    http::Response resp;
    resp.body = std::string(100'000, 'x');
    return resp;
  });
  http::Listener server(router, {}, 1);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.Run(); });
  // Listening on port 0 lets the system choose a free port; Port() reports the one bound.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  Result<curl::Client> client = curl::Client::Open();
  ASSERT_TRUE(client) << client.error().message();

  // Defaults describe a successful GET with both protocols allowed, a 200, and the echo's two
  // reply headers present.
  struct Case {
    std::string name;
    curl::Method method;
    std::string path;
    std::vector<std::string> headers = {};
    std::string body = {};
    std::string protocols = "http,https";
    bool discard_body = false;
    CURLcode code = CURLE_OK;
    long status = 200;
    std::string reply_starts = {};  // the start of the reply body
    std::string reply_holds = {};
    bool with_headers = true;  // the echo's Replay-Nonce and Location
    bool too_large = false;
  } cases[] = {
      {.name = "GET",
       .method = curl::Method::kGet,
       .path = "/echo",
       .reply_starts = "GET\n",
       .reply_holds = "User-Agent: brenlow-test/1\n"},
      {.name = "POST, its headers in order",
       .method = curl::Method::kPost,
       .path = "/echo",
       .headers = {"Content-Type: application/jose+json", "Accept: application/pem"},
       .body = "{\"a\":1}",
       .reply_starts = "POST\n",
       .reply_holds = "Content-Type: application/jose+json\nAccept: application/pem\n"},
      {.name = "HEAD", .method = curl::Method::kHead, .path = "/echo"},
      {.name = "a body past the limit",
       .method = curl::Method::kGet,
       .path = "/large",
       .code = CURLE_WRITE_ERROR,
       .status = 0,
       .with_headers = false,
       .too_large = true},
      {.name = "a body thrown away",
       .method = curl::Method::kGet,
       .path = "/large",
       .discard_body = true,
       .with_headers = false},
      {.name = "a scheme not allowed",
       .method = curl::Method::kGet,
       .path = "/echo",
       .protocols = "https",
       .code = CURLE_UNSUPPORTED_PROTOCOL,
       .status = 0,
       .with_headers = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    curl::Request request;
    request.method = c.method;
    request.url = base + c.path;
    request.headers = c.headers;
    request.body = c.body;
    request.protocols = c.protocols;
    request.user_agent = "brenlow-test/1";
    request.timeout = std::chrono::seconds(10);
    request.max_body_bytes = 1000;
    request.discard_body = c.discard_body;
    const curl::Response reply = client->Perform(request);
    // code_text and detail are empty exactly when the transfer succeeded, and status stays 0 when
    // it did not, even though the server had sent 200.
    EXPECT_EQ(reply.code, c.code) << reply.detail;
    EXPECT_EQ(reply.too_large, c.too_large);
    EXPECT_EQ(reply.code_text.empty(), c.code == CURLE_OK);
    EXPECT_EQ(reply.detail.empty(), c.code == CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    // A failed transfer has no body or headers worth checking.
    if (c.code != CURLE_OK) continue;
    EXPECT_TRUE(reply.body.starts_with(c.reply_starts)) << reply.body;
    EXPECT_NE(reply.body.find(c.reply_holds), std::string::npos) << reply.body;
    if (!c.body.empty()) {
      // The sent body comes back last, after the echo's blank separator line.
      EXPECT_TRUE(reply.body.ends_with("\n\n" + c.body)) << reply.body;
    }
    // Cases with no expected start, HEAD and the discarded body, must yield an empty body.
    if (c.reply_starts.empty()) {
      EXPECT_EQ(reply.body, "");
    }
    // Header looks names up without regard to case: the echo set "Replay-Nonce" and "Location".
    EXPECT_EQ(reply.Header("replay-nonce"), c.with_headers ? "nonce-1" : "");
    EXPECT_EQ(reply.Header("location"), c.with_headers ? "http://127.0.0.1/acct/1" : "");
  }
  server.Stop();
  serving.join();
}

TEST(CAMessages, RetryAfter) {
  const std::time_t now = 1'000'000'000;  // 2001-09-09T01:46:40Z
  struct Case {
    std::string value;
    std::optional<long> seconds;
  };
  // Delta seconds may have surrounding spaces and are capped at 86400, even when too large for any
  // integer type. An HTTP date gives its distance from `now`: ten seconds ahead yields 10, a date
  // already past yields 0. Empty, negative and non-numeric values yield no value at all.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {" 7 ", 7},
      {"86400", 86400},
      {"86401", 86400},  // capped at a day
      {"99999999999999999999", 86400},
      {"Sun, 09 Sep 2001 01:46:50 GMT", 10},
      {"Sun, 09 Sep 2001 01:46:30 GMT", 0},  // already past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseRetryAfter(c.value, now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

TEST(CAMessages, ObjectsReadWhatIsThereAndToleratesTheRest) {
  // Four challenge entries: the number 7 is dropped as not an object, while the object whose type
  // is not a string is kept, leaving three.
  auto authz = ParseAuthorization(
      R"({"status":"pending","identifier":{"type":"dns","value":"a.test"},"challenges":[)"
      R"({"type":"dns-01","url":"https://ca/c/1","token":"t1"},)"
      R"({"type":"http-01","url":"https://ca/c/2","token":"t2","status":"invalid",)"
      R"("error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}},)"
      R"(7,{"type":["not a string"]}]})");
  ASSERT_TRUE(authz);
  EXPECT_EQ(authz->status, "pending");
  ASSERT_EQ(authz->challenges.size(), 3u);
  const Challenge* http01 = authz->Find("http-01");
  ASSERT_NE(http01, nullptr);
  EXPECT_EQ(http01->token, "t2");
  // Text joins the problem's type and detail with ": "; with no problem it is empty.
  EXPECT_EQ(http01->error.Text(), "urn:ietf:params:acme:error:connection: refused");
  EXPECT_EQ(authz->Find("tls-alpn-01"), nullptr);

  auto order = ParseOrder(R"({"status":"valid","authorizations":["https://ca/a/1",5],)"
                          R"("finalize":"https://ca/f","certificate":"https://ca/cert"})");
  ASSERT_TRUE(order);
  // Non-string entries of the authorization list are dropped; the string ones are kept in order.
  EXPECT_EQ(order->authorizations, std::vector<std::string>{"https://ca/a/1"});
  EXPECT_EQ(order->certificate, "https://ca/cert");
  EXPECT_EQ(order->error.Text(), "");

  // Every input that is not a JSON object, the empty text and null included, fails with the same
  // message.
  for (const char* bad : {"", "[]", "\"status\"", "{", "null"}) {
    SCOPED_TRACE(bad);
    auto o = ParseOrder(bad);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "malformed reply from the CA (not a JSON object)");
  }
  auto dir = ParseDirectory(R"({"newNonce":"https://ca/n","newAccount":"https://ca/a"})");
  ASSERT_FALSE(dir);
  // A directory without newOrder is refused, naming the missing member.
  EXPECT_EQ(dir.error().message(), "directory lacks newOrder");

  auto problem = ParseProblem(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->Text(), "urn:ietf:params:acme:error:badNonce: stale");
  // A problem needs a JSON object with its members; an HTML error page and an empty object both
  // fail.
  EXPECT_FALSE(ParseProblem("<html>bad gateway</html>"));
  EXPECT_FALSE(ParseProblem("{}"));
}

}  // namespace
}  // namespace brenlow::acme

// Whole-process tests of `brenlow serve --dev` against hostile input: bodies,
// headers and paths crafted byte by byte on raw sockets, registry and
// configuration files built to exhaust a parser. Every case must get its
// reply, and the server must go on answering with bounded memory.
//
// Each test also prints what it observed as "| input | reply |" rows, a
// record of the server's behaviour that can be read without the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/middleware.h"
#include "dev_server.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"
#include "util/digest.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using Reply = testing::HttpReply;
using testing::DevServer;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kAdminToken[] = "h0stile-admin-t0ken";
constexpr size_t kMiB = size_t{1} << 20;
// The server's own limits on a request's headers and body.
constexpr size_t kHeaderLimit = kMiB;
constexpr size_t kBodyLimit = kMiB;
// Far above what the server needs (about 20 MiB) yet far below what any
// hostile input here would cost if it were held whole or expanded.
constexpr long kMaxRSSKiB = 200 * 1024;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
// How long a server may take to start or to stop by itself: a minute is a
// hang, not a slow start.
constexpr std::chrono::seconds kProcessLimit{60};

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The sanitizers' options when the test runs under them, so that a
// sanitized server reports the same way.
testing::DevServerOptions ServerOptions() {
  testing::DevServerOptions options;
  std::vector<std::string>& env = options.extra_env;
  env = testing::InheritedEnv({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"});
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps up to 256 MiB of freed memory aside by default;
  // the memory bound would measure that rather than the server. A smaller
  // quarantine still catches use after free of recent blocks.
  auto asan = std::find_if(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
  if (asan == env.end()) {
    env.push_back("ASAN_OPTIONS=quarantine_size_mb=16");
  } else if (asan->find("quarantine_size_mb") == std::string::npos) {
    *asan += ":quarantine_size_mb=16";
  }
#endif
  return options;
}

// Sends `request` on a new connection and reads one reply. Twenty-second
// timeouts on both directions turn a hung server into a failed case.
Reply Exchange(unsigned short port, std::string_view request) {
  return testing::ExchangeOnce(port, request, std::chrono::seconds(20));
}

// A request that ends its connection; `body` gets a Content-Length.
std::string Request(std::string_view method, std::string_view target, std::string_view headers = "",
                    std::optional<std::string_view> body = std::nullopt) {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(headers);
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

std::string Bearer() { return std::string("Authorization: Bearer ") + kAdminToken + "\r\n"; }
std::string Session() { return "Cookie: admin_session=" + SHA256Hex(kAdminToken) + "\r\n"; }

std::string JSON(std::string_view compact) { return std::string(compact) + "\n"; }
const std::string kInvalidJSON = JSON(R"({"error":"invalid JSON"})");
const std::string kInternalJSON = JSON(R"({"error":"internal error"})");
const std::string kNotFoundText = "404 page not found\n";
const std::string kBadRequestText = "400 Bad Request";

// Printable, bounded text of some bytes for the observation table.
std::string Shown(std::string_view s, size_t max = 64) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string Summary(const Reply& r) {
  if (r.status == 0) return "no reply (connection ended)";
  std::string out = std::to_string(r.status) + " " + Shown(r.body, 56);
  if (const std::string loc = r.Header("Location"); !loc.empty()) out += " -> " + loc;
  return out;
}

// One row of the observation table, printed as soon as it is known so
// that a test stopped early still shows what led up to it.
void Observe(std::string_view input, std::string_view reply) {
  std::cout << "| " << input << " | " << reply << " |\n" << std::flush;
}

void TableHeading(std::string_view title) {
  std::cout << "\n" << title << "\n| input | reply |\n|---|---|\n" << std::flush;
}

// The server answers its health check: after a hostile case this is the
// proof that it neither crashed nor hung.
::testing::AssertionResult Serving(DevServer& d) {
  Reply r = Exchange(d.port(), Request("GET", "/api/v1/health"));
  if (r.status == 200 && r.body == JSON(R"({"status":"ok"})")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "health check: " << Summary(r) << (d.Running() ? "" : "; the server has exited")
         << "\n--- log tail ---\n"
         << Shown(d.Log().substr(d.Log().size() > 2000 ? d.Log().size() - 2000 : 0), 2000);
}

void ExpectBoundedMemory(DevServer& d) {
  const long rss = d.StatusKiB("VmRSS");
  ASSERT_GT(rss, 0) << "no VmRSS for the server";
  EXPECT_LT(rss, kMaxRSSKiB) << "resident set " << rss << " KiB";
  Observe("resident set after the cases above", std::to_string(rss / 1024) + " MiB");
}

// A data directory with a configuration naming one district, and a server
// on it.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("brenlow-hostile");
    nodes_ = dir_ + "/nodes.yaml";
    // Enrollments here carry members of up to a MiB to probe the HTTP
    // server's own limits, so the per-member size limit is off.
    WriteFile(dir_ + "/config.yaml", std::string("server:\n  admin_token: ") + kAdminToken +
                                         "\n  limits:\n    max_field_bytes: 0\n"
                                         "districts:\n  - name: north\n");
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }
  void Start() {
    daemon_.reset();
    daemon_ = std::make_unique<DevServer>(dir_ + "/config.yaml", dir_,
                                          dir_ + "/server-" + std::to_string(++starts_) + ".log",
                                          ServerOptions());
    ASSERT_TRUE(daemon_->WaitReady(kProcessLimit)) << daemon_->Log();
  }
  Reply Send(std::string_view request) { return Exchange(daemon_->port(), request); }

  // The stored record with this ID, or nullopt.
  std::optional<Node> Stored(const std::string& id) {
    Result<Store> s = Store::Load(nodes_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return std::nullopt;
    for (const Node& n : s->List()) {
      if (n.ID == id) return n;
    }
    return std::nullopt;
  }

  std::string dir_;
  std::string nodes_;
  std::unique_ptr<DevServer> daemon_;
  int starts_ = 0;
};

// The ID of a 201 enrollment reply, after checking the reply's form.
std::string EnrolledID(const Reply& r) {
  static const std::regex kForm(
      R"re(\{"token":"[0-9a-f]{64}","id":"(node-[0-9a-f]{8})","status":"pending",)re"
      R"re("code":"[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}"\}\n)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.body, m, kForm)) << Shown(r.body, 200);
  return m.size() > 1 ? m[1].str() : "";
}

// ---------------------------------------------------------------------------
// Enrollment bodies

TEST_F(HostileTest, EnrollmentBodies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string rest = R"(,"ip":"10.0.0.1","district":"north"})";
  const std::string big(900 * 1000, 'n');
  const std::string nul(1, '\0');
  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string reply;       // the whole body for a refusal; unused for 201
    std::string want_name;   // for 201: the name as stored
    std::string want_other;  // for 201: hostname, ip, venue, gpu, os joined by '|'
  } cases[] = {
      {"100000 '['", Repeat("[", 100000), 400, kInvalidJSON, "", ""},
      {"100000 '{\"a\":'", Repeat("{\"a\":", 100000), 400, kInvalidJSON, "", ""},
      {"name holding 100000 '['", "{\"name\":" + Repeat("[", 100000), 400, kInvalidJSON, "", ""},
      {"ignored member holding 100000 '['", "{\"x\":" + Repeat("[", 100000), 400, kInvalidJSON, "",
       ""},
      {"ignored member holding 100000 '{\"a\":'", "{\"x\":" + Repeat("{\"a\":", 100000), 400,
       kInvalidJSON, "", ""},
      {"ignored member nested 9000 deep, closed",
       "{\"x\":" + Repeat("[", 9000) + Repeat("]", 9000) + ",\"name\":\"deep\"" + rest, 201, "",
       "deep", "|10.0.0.1|||"},
      {"900 KB name", "{\"name\":\"" + big + "\"" + rest, 201, "", big, "|10.0.0.1|||"},
      {"900 KB unknown district", R"({"name":"x","ip":"1","district":")" + big + "\"}", 400,
       JSON(R"({"error":"unknown district: )" + big + "\"}"), "", ""},
      {"invalid UTF-8 in every field but the district",
       "{\"name\":\"\xff\xc0\xaf\xed\xa0\x80\",\"hostname\":\"\xfe\",\"ip\":\"\x80"
       "1\",\"district\":\"north\",\"venue\":\"\xc1\xbf\",\"gpu\":\"\xf5\x80\",\"os\":"
       "\"a\xe2\x82\"}",
       201, "", Repeat(kReplacement, 6),
       std::string(kReplacement) + "|" + kReplacement + "1|" + Repeat(kReplacement, 2) + "|" +
           Repeat(kReplacement, 2) + "|a" + Repeat(kReplacement, 2)},
      {"invalid UTF-8 in the district", "{\"name\":\"x\",\"ip\":\"1\",\"district\":\"nor\xffth\"}",
       400, JSON(R"({"error":"unknown district: nor)" + std::string(kReplacement) + "th\"}"), "",
       ""},
      {"invalid UTF-8 in a key", "{\"na\xffme\":\"ignored\",\"name\":\"keyed\"" + rest, 201, "",
       "keyed", "|10.0.0.1|||"},
      {"unpaired surrogate escapes", R"({"name":"\ud800-\udfff")" + rest, 201, "",
       std::string(kReplacement) + "-" + kReplacement, "|10.0.0.1|||"},
      {"raw NUL inside a string", std::string("{\"name\":\"a\0b\"", 13) + rest, 400, kInvalidJSON,
       "", ""},
      {"raw NUL between members", std::string("{\"name\":\"a\",\0", 13) + rest.substr(1), 400,
       kInvalidJSON, "", ""},
      {"escaped NUL in name, hostname, ip, venue, gpu, os",
       R"({"name":"a\u0000b","hostname":"\u0000","ip":"1\u0000","district":"north",)"
       R"("venue":"\u0000v","gpu":"g\u0000","os":"\u0000\u0000"})",
       201, "", "a" + nul + "b", nul + "|1" + nul + "|" + nul + "v|g" + nul + "|" + nul + nul},
      {"escaped NUL in the district", R"({"name":"x","ip":"1","district":"north\u0000"})", 400,
       JSON(R"({"error":"unknown district: north\u0000"})"), "", ""},
      {"NUL and garbage after the object",
       "{\"name\":\"trailing\"" + rest + std::string("\0\xff garbage", 10), 201, "", "trailing",
       "|10.0.0.1|||"},
      {"duplicate key, last wins", R"({"name":"first","name":"second")" + rest, 201, "", "second",
       "|10.0.0.1|||"},
      {"duplicate key by case, last wins", R"({"name":"lower","NAME":"upper")" + rest, 201, "",
       "upper", "|10.0.0.1|||"},
      {"number as name", R"({"name":1)" + rest, 400, kInvalidJSON, "", ""},
      {"number as ip", R"({"name":"x","ip":10.0,"district":"north"})", 400, kInvalidJSON, "", ""},
      {"huge number as district", R"({"name":"x","ip":"1","district":1e999999})", 400, kInvalidJSON,
       "", ""},
      {"boolean as gpu", R"({"name":"x","gpu":true)" + rest, 400, kInvalidJSON, "", ""},
      {"array as os", R"({"name":"x","os":["a"])" + rest, 400, kInvalidJSON, "", ""},
      {"object as venue", R"({"name":"x","venue":{"a":"b"})" + rest, 400, kInvalidJSON, "", ""},
      {"null as name", R"({"name":null)" + rest, 400, JSON(R"({"error":"name is required"})"), "",
       ""},
      {"numbers in an unknown member", R"({"n":[1,2.5e300,-0],"name":"numbers")" + rest, 201, "",
       "numbers", "|10.0.0.1|||"},
      {"top-level string", R"("name")", 400, kInvalidJSON, "", ""},
      {"empty body", "", 400, kInvalidJSON, "", ""},
  };
  TableHeading("POST /api/v1/enroll with hostile bodies");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Send(Request("POST", "/api/v1/enroll", "", c.body));
    Observe(c.label, Summary(r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 201) {
      const std::string id = EnrolledID(r);
      std::optional<Node> n = Stored(id);
      ASSERT_TRUE(n.has_value()) << id;
      EXPECT_EQ(n->Name, c.want_name);
      EXPECT_EQ(n->Hostname + "|" + n->IP + "|" + n->Venue + "|" + n->GPU + "|" + n->OS,
                c.want_other);
      EXPECT_EQ(n->Status, "pending");
    } else {
      EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    ASSERT_TRUE(Serving(*daemon_));
  }
  // What was stored, however odd, reads back over the API.
  Reply list = Send(Request("GET", "/api/v1/nodes", Bearer()));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("name":"a\u0000b")"), std::string::npos);
  EXPECT_NE(list.body.find("\"name\":\"" + big + "\""), std::string::npos);
  EXPECT_EQ(Send(Request("GET", "/admin", Session())).status, 200);
  ExpectBoundedMemory(*daemon_);
}

// ---------------------------------------------------------------------------
// Size limits

// A GET whose request line and headers, blank line included, are `total`
// bytes long, padded with fields of under 64 KiB each so that only the
// limit on the whole is tested.
std::string PaddedHeaders(std::string_view target, size_t total) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  size_t left = total - r.size() - 2;
  for (int i = 0; left > 0; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    const size_t overhead = name.size() + 2;
    // A last field too short to hold its own name borrows from this one.
    size_t value = std::min<size_t>(60000, left - overhead);
    if (left - overhead - value > 0 && left - overhead - value < 32) value -= 32;
    r += name + std::string(value, 'p') + "\r\n";
    left -= overhead + value;
  }
  return r + "\r\n";
}

TEST_F(HostileTest, SizeLimits) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string prefix = R"({"ip":"10.0.0.1","district":"north","name":")";
  auto body_of = [&](size_t size) {
    return prefix + std::string(size - prefix.size() - 2, 'm') + "\"}";
  };
  const std::string too_large = JSON(R"({"error":"request body too large"})");
  const std::string too_many_headers = "431 Request Header Fields Too Large";
  const std::string long_id(100 * 1000, 'i');
  struct Case {
    std::string label;
    std::string request;
    int status;
    std::string reply;  // the whole body; "" for an enrollment (201)
    bool closes;        // the reply ends the connection whatever was asked
  } cases[] = {
      {"body of exactly 1 MiB", Request("POST", "/api/v1/enroll", "", body_of(kBodyLimit)), 201, "",
       false},
      {"body of 1 MiB + 1 byte", Request("POST", "/api/v1/enroll", "", body_of(kBodyLimit + 1)),
       413, too_large, true},
      {"body of 8 MiB", Request("POST", "/api/v1/enroll", "", body_of(8 * kMiB)), 413, too_large,
       true},
      {"chunked body of 1 MiB + 1 byte",
       "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n80000\r\n" +
           std::string(0x80000, ' ') + "\r\n80001\r\n" + std::string(0x80001, ' ') +
           "\r\n0\r\n\r\n",
       413, too_large, true},
      {"body length of 2^64 - 1 declared, none sent",
       "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n",
       413, too_large, true},
      {"headers of exactly 1 MiB in 18 fields", PaddedHeaders("/api/v1/health", kHeaderLimit), 200,
       JSON(R"({"status":"ok"})"), false},
      {"headers of 1 MiB + 64 KiB in 19 fields",
       PaddedHeaders("/api/v1/health", kHeaderLimit + 64 * 1024), 431, too_many_headers, true},
      {"headers of 8 MiB", PaddedHeaders("/api/v1/health", 8 * kMiB), 431, too_many_headers, true},
      {"request line of 100 KB (query)",
       Request("GET", "/api/v1/health?q=" + std::string(100 * 1000, 'q')), 200,
       JSON(R"({"status":"ok"})"), false},
      {"request line of 100 KB (path)", Request("GET", "/" + std::string(100 * 1000, 'p')), 404,
       kNotFoundText, false},
      {"request line of 100 KB (node ID)", Request("GET", "/api/v1/nodes/" + long_id, Bearer()),
       404, JSON(R"({"error":"node not found"})"), false},
      {"request line of 100 KB (approve)",
       Request("POST", "/api/v1/nodes/" + long_id + "/approve", Bearer(), ""), 404,
       JSON(R"({"error":"node \")" + long_id + R"(\" not found"})"), false},
      {"request line of 100 KB (token)", Request("GET", "/api/v1/enroll/" + long_id + "/status"),
       404, JSON(R"({"error":"enrollment not found"})"), false},
      {"request line of 2 MiB", Request("GET", "/api/v1/health?q=" + std::string(2 * kMiB, 'q')),
       431, too_many_headers, true},
  };
  ASSERT_EQ(body_of(kBodyLimit).size(), kBodyLimit);
  ASSERT_EQ(PaddedHeaders("/api/v1/health", kHeaderLimit).size(), kHeaderLimit);
  TableHeading("request sizes at and over the limits");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Send(c.request);
    Observe(c.label, Summary(r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 201) {
      std::optional<Node> n = Stored(EnrolledID(r));
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->Name.size(), kBodyLimit - prefix.size() - 2);
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
    if (c.closes) {
      EXPECT_EQ(r.Header("Connection"), "close");
    }
    ASSERT_TRUE(Serving(*daemon_));
  }
  // The registry holds the one enrollment that fitted, and still loads.
  Result<Store> s = Store::Load(nodes_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->List().size(), 1u);
  ExpectBoundedMemory(*daemon_);
}

// A single header line longer than 64 KiB is within the 1 MiB limit of the
// whole; the server may serve it or refuse it with 431, but it must answer
// and go on serving. A server that did not survive a case is started again
// for the next, so that each case shows its own outcome.
TEST_F(HostileTest, OneHeaderLineOver64KiB) {
  struct Case {
    std::string label;
    std::string header;
  } cases[] = {
      {"header value of 65535 bytes", "X-Big: " + std::string(65535, 'v') + "\r\n"},
      {"header value of 512 KiB", "X-Big: " + std::string(512 * 1024, 'v') + "\r\n"},
      {"header name of 100 KB", "X" + std::string(100 * 1000, 'n') + ": v\r\n"},
      {"cookie of 100 KB", "Cookie: admin_session=" + std::string(100 * 1000, 'c') + "\r\n"},
  };
  TableHeading("single header lines over 64 KiB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (daemon_ == nullptr || !daemon_->Running()) {
      ASSERT_NO_FATAL_FAILURE(Start());
    }
    Reply r = Send(Request("GET", "/api/v1/health", c.header));
    const ::testing::AssertionResult serving = Serving(*daemon_);
    Observe(c.label, Summary(r) + (serving ? "" : "; the server has exited"));
    EXPECT_TRUE(r.status == 200 || r.status == 431) << Summary(r);
    EXPECT_TRUE(serving);
  }
}

// ---------------------------------------------------------------------------
// Cross-site requests

// A page on another site can make the admin's browser send the session
// cookie with a form it submits; the browser names that site in Origin and
// Sec-Fetch-Site. Requests carrying neither (scripts) and requests carrying
// the token (which no other site holds) are not affected.
TEST_F(HostileTest, CrossSiteRequests) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Request() sends "Host: x" over plain HTTP: the server's own origin is
  // http://x, port 80.
  const std::string evil = "Origin: http://evil.example\r\n";
  const std::string sibling = "Origin: http://x:8080\r\nSec-Fetch-Site: same-site\r\n";
  enum Target { kWebApprove, kWebDeny, kWebDelete, kAPIApprove, kLogin, kLogout, kDashboard };
  struct Case {
    std::string label;
    Target target;
    std::string headers;  // credential and origin
    int status;
    std::string after;  // a node action's stored status afterwards ("" removed)
  } cases[] = {
      {"approve, cookie, foreign Origin", kWebApprove, Session() + evil, 403, "pending"},
      {"approve, cookie, another port (same site)", kWebApprove, Session() + sibling, 403,
       "pending"},
      {"approve, cookie, https Origin", kWebApprove, Session() + "Origin: https://x\r\n", 403,
       "pending"},
      {"approve, cookie, Origin null", kWebApprove, Session() + "Origin: null\r\n", 403, "pending"},
      {"approve, cookie, own Origin but Sec-Fetch-Site cross-site", kWebApprove,
       Session() + "Origin: http://x\r\nSec-Fetch-Site: cross-site\r\n", 403, "pending"},
      {"deny, cookie, Sec-Fetch-Site same-site", kWebDeny,
       Session() + "Sec-Fetch-Site: same-site\r\n", 403, "pending"},
      {"delete, cookie, foreign Origin", kWebDelete, Session() + evil, 403, "pending"},
      {"API approve, cookie, foreign Origin", kAPIApprove, Session() + evil, 403, "pending"},
      {"API approve, token, foreign Origin", kAPIApprove,
       Bearer() + evil + "Sec-Fetch-Site: cross-site\r\n", 200, "approved"},
      {"API approve, token and cookie, foreign Origin", kAPIApprove, Bearer() + Session() + evil,
       200, "approved"},
      {"approve, cookie, own Origin in other case with port 80", kWebApprove,
       Session() + "Origin: HTTP://X:80\r\nSec-Fetch-Site: same-origin\r\n", 303, "approved"},
      {"approve, cookie, no Origin (a script)", kWebApprove, Session(), 303, "approved"},
      {"deny, cookie, Sec-Fetch-Site none (typed by the user)", kWebDeny,
       Session() + "Sec-Fetch-Site: none\r\n", 303, "denied"},
      {"delete, cookie, own Origin", kWebDelete, Session() + "Origin: http://x\r\n", 303, ""},
      {"sign-in, foreign Origin", kLogin, evil, 403, ""},
      {"sign-in, own Origin", kLogin, "Origin: http://x\r\n", 303, ""},
      {"sign-out, cookie, Sec-Fetch-Site cross-site", kLogout,
       Session() + "Sec-Fetch-Site: cross-site\r\n", 403, ""},
      {"sign-out, cookie, own Origin", kLogout, Session() + "Origin: http://x\r\n", 303, ""},
      {"dashboard, cookie, followed from another site", kDashboard,
       Session() + evil + "Sec-Fetch-Site: cross-site\r\n", 200, ""},
  };
  const std::string login_body = std::string("token=") + kAdminToken;
  TableHeading("cookie-authenticated and sign-in requests from other origins");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const bool node_action = c.target <= kAPIApprove;
    std::string id;
    if (node_action) {
      Reply enrolled = Send(Request(
          "POST", "/api/v1/enroll", "",
          R"({"name":"cross-)" + std::to_string(i) + R"(","ip":"10.0.0.1","district":"north"})"));
      ASSERT_EQ(enrolled.status, 201) << Summary(enrolled);
      id = EnrolledID(enrolled);
    }
    std::string request;
    switch (c.target) {
      case kWebApprove:
        request = Request("POST", "/admin/nodes/" + id + "/approve", c.headers, "");
        break;
      case kWebDeny:
        request = Request("POST", "/admin/nodes/" + id + "/deny", c.headers, "");
        break;
      case kWebDelete:
        request = Request("POST", "/admin/nodes/" + id + "/delete", c.headers, "");
        break;
      case kAPIApprove:
        request = Request("POST", "/api/v1/nodes/" + id + "/approve", c.headers, "");
        break;
      case kLogin:
        request =
            Request("POST", "/login",
                    c.headers + "Content-Type: application/x-www-form-urlencoded\r\n", login_body);
        break;
      case kLogout:
        request = Request("POST", "/logout", c.headers, "");
        break;
      case kDashboard:
        request = Request("GET", "/admin", c.headers);
        break;
    }
    Reply r = Send(request);
    Observe(c.label, Summary(r));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      const bool api = c.target == kAPIApprove;
      EXPECT_EQ(r.body, api ? JSON(R"({"error":"cross-site request refused"})")
                            : "cross-site request refused\n");
      EXPECT_EQ(r.Header("Set-Cookie"), "");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    }
    if (node_action) {
      std::optional<Node> n = Stored(id);
      EXPECT_EQ(n ? n->Status : "", c.after);
    }
    if (c.target == kLogin && c.status == 303) {
      EXPECT_TRUE(r.Header("Set-Cookie").starts_with("admin_session="));
    }
  }
}

// ---------------------------------------------------------------------------
// Path wildcards

TEST_F(HostileTest, PathWildcards) {
  Node seeded;
  seeded.ID = "node-5eed";
  seeded.Name = "seeded";
  seeded.Status = "pending";
  seeded.Token = std::string(64, 'a');
  {
    Store s(nodes_);
    s.Nodes = {seeded};
    ASSERT_TRUE(s.Save().has_value());
  }
  // A file beside the registry that a path escaping the registry would
  // reach: it must be neither served nor changed.
  WriteFile(dir_ + "/outside.yaml", "nodes: []\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string registry_before = ReadFile(nodes_);
  const auto files_before = [&] {
    std::map<std::string, fs::file_time_type> m;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".log")) m[name] = e.last_write_time();
    }
    return m;
  };
  const auto before = files_before();

  enum Kind {
    kFound,     // the seeded record: the wildcard reached the handler decoded
    kMissing,   // the handler ran and found nothing
    kRedirect,  // the router cleaned the path first
    kRefused,   // the server refused the target before routing
  };
  struct Case {
    std::string label;
    std::string segment;  // as sent, inside the request target
    Kind kind;
    // kMissing: the ID as the approve refusal quotes it, JSON-escaped.
    // kRedirect: the four Locations, '|'-separated.
    std::string detail;
  } cases[] = {
      {"ID escaped", "node%2D5eed", kFound, ""},
      {"..", "..", kRedirect, "/api/v1|/api/v1/approve|/admin|/api/v1/status"},
      {"../../../etc/passwd", "../../../etc/passwd", kRedirect,
       "/etc/passwd|/etc/passwd/approve|/etc/passwd|/etc/passwd/status"},
      {"./node-5eed", "./node-5eed", kRedirect,
       "/api/v1/nodes/node-5eed|/api/v1/nodes/node-5eed/approve|/admin/nodes/node-5eed|"
       "/api/v1/enroll/node-5eed/status"},
      {"%2e%2e", "%2e%2e", kMissing, R"(\"..\")"},
      {"%2E%2E%2Foutside.yaml", "%2E%2E%2Foutside.yaml", kMissing, R"(\"../outside.yaml\")"},
      {"..%2F..%2Fconfig.yaml", "..%2F..%2Fconfig.yaml", kMissing, R"(\"../../config.yaml\")"},
      {"%2F", "%2F", kMissing, R"(\"/\")"},
      {"%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd", kMissing, R"(\"/etc/passwd\")"},
      {"%00", "%00", kMissing, R"(\"\\x00\")"},
      {"node-5eed%00", "node-5eed%00", kMissing, R"(\"node-5eed\\x00\")"},
      {"overlong '.' escaped (%C0%AE%C0%AE)", "%C0%AE%C0%AE", kMissing,
       R"(\"\\xc0\\xae\\xc0\\xae\")"},
      {"overlong '/' escaped (%C0%AF)", "%C0%AF", kMissing, R"(\"\\xc0\\xaf\")"},
      {"overlong '.' raw", "\xC0\xAE\xC0\xAE", kMissing, R"(\"\\xc0\\xae\\xc0\\xae\")"},
      {"%0A (newline)", "a%0Ab", kMissing, R"(\"a\\nb\")"},
      {"%ZZ", "%ZZ", kRefused, ""},
      {"% at the end", "%", kRefused, ""},
      {"%2 (short escape)", "%2", kRefused, ""},
      {"raw NUL", std::string("a\0b", 3), kRefused, ""},
  };
  const std::string token_route = "/api/v1/enroll/";
  TableHeading("hostile {id} and {token} segments");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    struct Route {
      std::string method, target, headers;
    } routes[] = {
        {"GET", "/api/v1/nodes/" + c.segment, Bearer()},
        {"POST", "/api/v1/nodes/" + c.segment + "/approve", Bearer()},
        {"GET", "/admin/nodes/" + c.segment, Session()},
        {"GET", token_route + c.segment + "/status", ""},
    };
    std::vector<std::string> locations;
    for (size_t at = 0; c.kind == kRedirect;) {
      const size_t bar = c.detail.find('|', at);
      locations.push_back(c.detail.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    for (size_t i = 0; i < std::size(routes); ++i) {
      const Route& route = routes[i];
      SCOPED_TRACE(route.method + " " + route.target);
      Reply r = Send(
          Request(route.method, route.target, route.headers,
                  route.method == "POST" ? std::optional<std::string_view>("") : std::nullopt));
      Observe(route.method + " " + Shown(route.target, 80), Summary(r));
      switch (c.kind) {
        case kFound: {
          // Only the status poll misses: the ID is no token.
          const std::string want[] = {R"("id":"node-5eed")", R"("status":"approved")",
                                      "<h2 class=\"node-title\">seeded</h2>",
                                      R"("enrollment not found")"};
          EXPECT_EQ(r.status, i == 3 ? 404 : 200);
          EXPECT_NE(r.body.find(want[i]), std::string::npos) << Shown(r.body, 300);
          break;
        }
        case kMissing: {
          const std::string want[] = {JSON(R"({"error":"node not found"})"),
                                      JSON(R"({"error":"node )" + c.detail + R"( not found"})"),
                                      kNotFoundText, JSON(R"({"error":"enrollment not found"})")};
          EXPECT_EQ(r.status, 404);
          EXPECT_EQ(r.body, want[i]);
          EXPECT_EQ(r.Header("Content-Type"),
                    i == 2 ? "text/plain; charset=utf-8" : "application/json");
          break;
        }
        case kRedirect:
          EXPECT_EQ(r.status, 301);
          ASSERT_EQ(locations.size(), std::size(routes));
          EXPECT_EQ(r.Header("Location"), locations[i]);
          break;
        case kRefused:
          EXPECT_EQ(r.status, 400);
          EXPECT_EQ(r.body, kBadRequestText);
          EXPECT_EQ(r.Header("Connection"), "close");
          break;
      }
      EXPECT_EQ(r.body.find(kAdminToken), std::string::npos);
      EXPECT_EQ(r.body.find("nodes: []"), std::string::npos);
      ASSERT_TRUE(Serving(*daemon_));
    }
    if (c.kind == kFound) {
      // The one approval that found its node is the only change made.
      std::optional<Node> n = Stored("node-5eed");
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->Status, "approved");
      Store s(nodes_);
      s.Nodes = {seeded};
      ASSERT_TRUE(s.Save().has_value());
    }
  }
  // Following a redirect out of the API leads nowhere either.
  Reply passwd = Send(Request("GET", "/etc/passwd", Bearer()));
  Observe("GET /etc/passwd (where the redirect leads)", Summary(passwd));
  EXPECT_EQ(passwd.status, 404);
  EXPECT_EQ(passwd.body, kNotFoundText);

  EXPECT_EQ(ReadFile(nodes_), registry_before);
  const auto after = files_before();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, time] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.contains(name));
    if (name != "nodes.yaml") {
      EXPECT_EQ(after.at(name), time);
    }
  }
  EXPECT_EQ(ReadFile(dir_ + "/outside.yaml"), "nodes: []\n");
}

// ---------------------------------------------------------------------------
// A hostile registry file

// Nine levels of ten aliases each: 10^9 scalars once expanded.
std::string LaughAnchors() {
  std::string s = "x0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    s += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + Repeat(prev + ", ", 9) +
         prev + "]\n";
  }
  return s;
}

std::string NestedBlockLists(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(static_cast<size_t>(i) + 2, ' ') + "- \n";
  return s;
}

TEST_F(HostileTest, HostileRegistry) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string record = "{id: n1, name: " + std::string(10000, 'x') + "}";
  const std::string five_mb(5 * kMiB, 'y');
  struct Case {
    std::string label;
    std::string file;
    // "" when the file is valid; otherwise what the log says after
    // "error loading store: parsing nodes file: ".
    std::string error;
    std::string list;  // for a valid file: the whole list reply, or "" to skip
  } cases[] = {
      {"100000 '[' under an unknown key", "junk: " + Repeat("[", 100000) + "\nnodes: []\n",
       "line 1 column 262: collections nested deeper than 256 levels", ""},
      {"100000 '{a: ' under an unknown key", "junk: " + Repeat("{a: ", 100000) + "\n",
       "line 1 column 1027: collections nested deeper than 256 levels", ""},
      {"1000 nested block lists under an unknown key", "junk:\n" + NestedBlockLists(1000),
       "line 257 column 258: collections nested deeper than 256 levels", ""},
      {"100000 '[' as the list", "nodes: " + Repeat("[", 100000),
       "line 1: a node must be a mapping, not a list", ""},
      {"billion laughs as the list", LaughAnchors() + "nodes: *a9\n",
       "line 9: a node must be a mapping, not a list", ""},
      {"billion laughs as a name", LaughAnchors() + "nodes:\n- id: n1\n  name: *a9\n",
       "line 10: \"name\" must be a text, not a list", ""},
      {"billion laughs, never used", LaughAnchors() + "nodes: []\n", "", JSON("[]")},
      {"100000 aliases of a 10 KB record",
       "m: &m " + record + "\nnodes: [" + Repeat("*m, ", 99999) + "*m]\n",
       "line 2: document contains excessive aliasing", ""},
      {"100000 merges of a 10 KB record",
       "m: &m " + record + "\nnodes: [" + Repeat("{<<: *m}, ", 99999) + "{<<: *m}]\n",
       "line 2: document contains excessive aliasing", ""},
      {"5 MB name", "nodes:\n- id: n1\n  name: " + five_mb + "\n", "", ""},
      {"5 MB value of an unknown key", "junk: " + five_mb + "\nnodes: []\n", "", JSON("[]")},
      {"invalid UTF-8", "nodes:\n- id: n1\n  name: \xff\xfe\n",
       "line 3 column 9: invalid leading UTF-8 octet (0xff)", ""},
      {"NUL byte", std::string("nodes:\n- id: n1\n  name: a\0b\n", 27),
       "line 3 column 10: control characters are not allowed (0x00)", ""},
      {"escaped NUL", "nodes:\n- id: n1\n  name: \"a\\0b\"\n", "", ""},
  };
  TableHeading("hostile nodes.yaml: GET /api/v1/nodes and GET /admin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(nodes_, c.file);
    const size_t log_before = daemon_->Log().size();
    Reply list = Send(Request("GET", "/api/v1/nodes", Bearer()));
    Reply page = Send(Request("GET", "/admin", Session()));
    Observe(c.label + " (" + std::to_string(c.file.size()) + " bytes)",
            "API " + Summary(list) + "; page " + Summary(page));
    if (c.error.empty()) {
      EXPECT_EQ(list.status, 200);
      EXPECT_EQ(page.status, 200);
      if (!c.list.empty()) {
        EXPECT_EQ(list.body, c.list);
      }
    } else {
      EXPECT_EQ(list.status, 500);
      EXPECT_EQ(list.body, kInternalJSON);
      EXPECT_EQ(page.status, 500);
      EXPECT_EQ(page.body, "internal error\n");
      // The cause goes to the log only, once per request.
      const std::string log = daemon_->Log().substr(log_before);
      const std::string line = "error loading store: parsing nodes file: " + c.error + "\n";
      size_t count = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, 2u) << Shown(log, 2000);
    }
    ASSERT_TRUE(Serving(*daemon_));
  }
  // The 5 MB name and the escaped NUL come back whole.
  WriteFile(nodes_, "nodes:\n- id: n1\n  name: " + five_mb + "\n- id: n2\n  name: \"a\\0b\"\n");
  Reply list = Send(Request("GET", "/api/v1/nodes", Bearer()));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"name\":\"" + five_mb + "\""), std::string::npos);
  EXPECT_NE(list.body.find(R"("name":"a\u0000b")"), std::string::npos);

  // Repaired, the registry serves again; the process never needed a restart.
  WriteFile(nodes_, "nodes:\n- id: n1\n  name: fine\n");
  Reply fine = Send(Request("GET", "/api/v1/nodes/n1", Bearer()));
  Observe("repaired registry, GET /api/v1/nodes/n1", Summary(fine));
  EXPECT_EQ(fine.status, 200);
  ExpectBoundedMemory(*daemon_);
}

// ---------------------------------------------------------------------------
// A hostile configuration file

TEST_F(HostileTest, HostileConfig) {
  const std::string five_mb(5 * kMiB, 'y');
  const std::string server = "server: {admin_token: t}\n";
  struct Case {
    std::string label;
    std::string file;
    std::string error;  // after "Error: parsing config: "; "" when the file is valid
  } cases[] = {
      {"100000 '[' under an unknown key", server + "junk: " + Repeat("[", 100000) + "\n",
       "line 2 column 262: collections nested deeper than 256 levels"},
      {"100000 '{a: ' under an unknown key", server + "junk: " + Repeat("{a: ", 100000) + "\n",
       "line 2 column 1027: collections nested deeper than 256 levels"},
      {"1000 nested block lists under an unknown key", server + "junk:\n" + NestedBlockLists(1000),
       "line 258 column 258: collections nested deeper than 256 levels"},
      {"100000 '[' as the districts", server + "districts: " + Repeat("[", 100000) + "\n",
       "line 2: an item of \"districts\" must be a mapping, not a list"},
      {"billion laughs as the districts", server + LaughAnchors() + "districts: *a9\n",
       "line 10: an item of \"districts\" must be a mapping, not a list"},
      {"billion laughs as venues",
       server + LaughAnchors() + "districts:\n- name: n\n  venues: *a9\n",
       "line 10: an item of \"venues\" must be a mapping, not a list"},
      {"100000 aliases of a 10 KB district",
       server + "m: &m {name: " + std::string(10000, 'x') + "}\ndistricts: [" +
           Repeat("*m, ", 99999) + "*m]\n",
       "line 3: document contains excessive aliasing"},
      {"5 MB scalar as the server section", "server: " + five_mb + "\n",
       "line 1: \"server\" must be a mapping, not a text"},
      {"5 MB scalar as an unknown key's value", "junk: " + five_mb + "\nserver: x\n",
       "line 2: \"server\" must be a mapping, not a text"},
      {"invalid UTF-8", "server:\n  admin_token: \xff\xfe\n",
       "line 2 column 16: invalid leading UTF-8 octet (0xff)"},
      {"NUL byte", std::string("server:\n  admin_token: a\0b\n", 27),
       "line 2 column 17: control characters are not allowed (0x00)"},
      {"billion laughs, never used", server + LaughAnchors(), ""},
  };
  TableHeading("hostile config.yaml: brenlow serve --dev");
  const std::string cfg = dir_ + "/config.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(cfg, c.file);
    DevServer d(cfg, dir_, dir_ + "/serve.out", ServerOptions());
    if (c.error.empty()) {
      ASSERT_TRUE(d.WaitReady(kProcessLimit)) << Shown(d.Log(), 2000);
      Observe(c.label, "starts and serves");
      EXPECT_TRUE(Serving(d));
      continue;
    }
    std::optional<int> status = d.WaitExit(kProcessLimit);
    const std::string out = d.Log();
    Observe(c.label + " (" + std::to_string(c.file.size()) + " bytes)",
            (status ? "exit " + std::to_string(*status) : std::string("still running")) + ", " +
                Shown(out.substr(0, out.find('\n')), 90));
    ASSERT_TRUE(status.has_value()) << "serve neither failed nor stopped";
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(out.starts_with("Error: parsing config: " + c.error + "\nUsage:\n"))
        << Shown(out, 300);
  }
}

// ---------------------------------------------------------------------------
// One address against the per-address limits

// A flood of enrollments from this machine, each claiming another client in
// X-Forwarded-For: without trusted proxies the header changes nothing, so
// the address stores at most its limit. A burst of wrong tokens from the same
// address does not keep out the right one when it is too long to guess.
TEST_F(HostileTest, OneAddressAgainstThePerAddressLimits) {
  const std::string token(40, 'k');
  WriteFile(dir_ + "/config.yaml", "server:\n  admin_token: " + token +
                                       "\n  limits:\n    enrollments_per_minute: 20\n"
                                       "districts:\n  - name: north\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  TableHeading("one address against the per-address limits");
  constexpr int kFlood = 200;
  std::map<int, int> statuses;
  std::string retry_after;
  for (int i = 0; i < kFlood; ++i) {
    const std::string body =
        R"({"name":"flood-)" + std::to_string(i) + R"(","ip":"10.0.0.1","district":"north"})";
    const Reply r =
        Send(Request("POST", "/api/v1/enroll",
                     "X-Forwarded-For: 198.51.100." + std::to_string(i % 250) + "\r\n", body));
    ++statuses[r.status];
    if (r.status == 429) {
      EXPECT_EQ(r.body, JSON(R"({"error":"too many enrollments from this address"})"));
      retry_after = r.Header("Retry-After");
    }
  }
  Result<Store> stored = Store::Load(nodes_);
  ASSERT_TRUE(stored.has_value());
  Observe(std::to_string(kFlood) + " enrollments, spoofed X-Forwarded-For, limit 20",
          std::to_string(statuses[201]) + " x 201, " + std::to_string(statuses[429]) +
              " x 429 (Retry-After " + retry_after + "), " + std::to_string(stored->List().size()) +
              " stored");
  EXPECT_EQ(statuses[201], 20);
  EXPECT_EQ(statuses[429], kFlood - 20);
  EXPECT_EQ(stored->List().size(), 20u);
  EXPECT_FALSE(retry_after.empty());
  // With the admin token the same machine enrolls on: a provisioning script.
  const Reply scripted =
      Send(Request("POST", "/api/v1/enroll", "Authorization: Bearer " + token + "\r\n",
                   R"({"name":"rack-1","ip":"10.0.0.1","district":"north"})"));
  Observe("then one with the admin token", Summary(scripted));
  EXPECT_EQ(scripted.status, 201);

  constexpr int kGuesses = 100;
  int refused = 0;
  for (int i = 0; i < kGuesses; ++i) {
    const Reply r = Send(Request("GET", "/api/v1/nodes",
                                 "Authorization: Bearer guess-" + std::to_string(i) + "\r\n"));
    refused += r.status == 429 ? 1 : 0;
  }
  const Reply admin =
      Send(Request("GET", "/api/v1/nodes", "Authorization: Bearer " + token + "\r\n"));
  Observe(std::to_string(kGuesses) + " wrong tokens, then the right one",
          std::to_string(refused) + " x 429; right token: " + std::to_string(admin.status));
  EXPECT_EQ(refused, kGuesses - 30);
  EXPECT_EQ(admin.status, 200);
  EXPECT_TRUE(Serving(*daemon_));
}

// ---------------------------------------------------------------------------
// Connection floods

// One address opens more connections than it may hold (the default, 256):
// the ones past its limit are closed at once, while another address is
// served as usual, health, the admin API and /metrics alike.
TEST_F(HostileTest, ConnectionFloodFromOneAddress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr size_t kPerAddress = 256;  // config::kDefaultMaxConnectionsPerAddress
  constexpr size_t kOver = 20;
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  TableHeading("connection flood from 127.0.0.1");
  std::vector<std::unique_ptr<testing::HttpConnection>> flood;
  for (size_t i = 0; i < kPerAddress; ++i) {
    flood.push_back(
        std::make_unique<testing::HttpConnection>(daemon_->port(), std::chrono::seconds(20)));
    ASSERT_EQ(flood.back()->RoundTrip(health).status, 200) << i;
  }
  Observe(std::to_string(kPerAddress) + " idle keep-alive connections", "each served, kept open");
  size_t closed = 0;
  for (size_t i = 0; i < kOver; ++i) {
    testing::HttpConnection over(daemon_->port(), std::chrono::seconds(20));
    ASSERT_TRUE(over.Open());
    if (over.EndsWithin(std::chrono::seconds(5))) ++closed;
  }
  EXPECT_EQ(closed, kOver);
  Observe(std::to_string(kOver) + " more from 127.0.0.1",
          std::to_string(closed) + " closed at once");

  const struct {
    std::string what, request;
  } others[] = {
      {"health", health},
      {"admin API", "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\n" + Bearer() + "\r\n"},
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n" + Bearer() + "\r\n"},
  };
  testing::HttpConnection other(daemon_->port(), std::chrono::seconds(20), "127.0.0.2");
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    Reply r = other.RoundTrip(o.request);
    EXPECT_EQ(r.status, 200) << r.body;
    Observe(o.what + " from 127.0.0.2 during the flood", Summary(r));
  }
  // The flood's own connections are still served.
  EXPECT_EQ(flood.front()->RoundTrip(health).status, 200);
}

}  // namespace
}  // namespace brenlow

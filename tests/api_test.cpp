// The web service's routes, driven through the router it builds, without
// sockets: each request is matched, handled and logged as the HTTP server
// would, against a registry file in a temporary directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api/middleware.h"
#include "api/server.h"
#include "api/waiters.h"
#include "api/wire.h"
#include "harness.h"
#include "http/client_address.h"
#include "http/gzip.h"
#include "http/message.h"
#include "http/router.h"
#include "registry/audit.h"
#include "registry/store.h"
#include "registry/verification.h"
#include "test_files.h"
#include "util/digest.h"
#include "util/ip_network.h"
#include "util/log.h"
#include "web/form.h"
#include "web/pages.h"

namespace brenlow::api {
namespace {

using config::District;
using config::Districts;
using config::Venue;

using testing::ReadFile;
using testing::WriteFile;

// A fresh directory for each test; TearDown removes it with everything the server wrote.
std::string TempDir() { return testing::MakeTempDir("brenlow-api"); }

namespace fs = std::filesystem;
using Headers = std::vector<http::Header>;

// 21 characters, under the 32 that AdmissionTest shows a token needs to get past a throttled
// address.
constexpr char kAdminToken[] = "adm1n-t0ken-for-tests";

using testing::Answer;
using testing::LogCapture;

struct Exchange {
  http::Response resp;
  std::vector<std::string> log;  // what the request logged, date removed
};

// The capture lives for this one request, so the Exchange holds only the lines it logged.
// received_at is set to now, so the logged elapsed time is near zero. Answer dispatches through
// the router as the HTTP server would.
Exchange Serve(const http::Router& router, std::string method, std::string target,
               Headers headers = {}, std::string body = {}) {
  LogCapture capture;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.received_at = std::chrono::steady_clock::now();
  Exchange ex;
  ex.resp = Answer(router, req);
  ex.log = capture.Lines();
  return ex;
}

// The bearer form: "Bearer", one space, the admin token.
Headers Bearer() { return {{"Authorization", std::string("Bearer ") + kAdminToken}}; }

// The session cookie holds the lowercase SHA-256 hex of the admin token, never the token itself.
std::string SessionDigest() { return SHA256Hex(kAdminToken); }

// Every JSON reply body ends in a newline.
std::string JSONBody(std::string_view compact) { return std::string(compact) + "\n"; }

// A node as a registry file edited by hand would hold it: fixed ID, a
// token derived from the ID, a creation time in a zone one hour east.
using testing::LoadNodes;
using testing::MakeNode;
using testing::SaveNodes;

Districts ThreeDistricts() {
  // Three shapes a district takes: a list of venues, no list at all (encoded as null) and an empty
  // list (encoded as []).
  return std::vector<District>{
      {"north", "North Hall", "10.0.1.1", "https://north.example/dash",
       std::vector<Venue>{{"hall-a", "Hall A"}, {"hall-b", "Hall B"}}},
      {"south", "South", "", "", std::nullopt},
      {"east", "East", "10.0.3.1", "", std::vector<Venue>{}},
  };
}

::testing::AssertionResult MatchesPattern(const std::string& s, const std::string& pattern) {
  // regex_match needs the whole string to match, not a part of it.
  if (std::regex_match(s, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << '"' << s << "\" does not match " << pattern;
}

// The request line of the log, whatever the elapsed time.
std::string RequestLinePattern(std::string_view method, std::string_view path) {
  // `path` goes into the regex as it is, so a caller passing "{token}" escapes the braces. The
  // elapsed time is "0s", whole milliseconds, or decimal seconds.
  return "^" + std::string(method) + " " + std::string(path) + R"( (0s|\d+ms|[\d.]+s)$)";
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pages are loaded before any server is built, as the dashboard routes render them.
    ASSERT_TRUE(web::LoadPages().has_value());
    dir_ = TempDir();
    nodes_path_ = dir_ + "/nodes.yaml";
    // The registry file does not exist yet; tests show an absent file reads as an empty registry.
    registry_ = std::make_unique<brenlow::Registry>(nodes_path_);
    Start(ThreeDistricts());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call replaces the server and its router, so a test may call it again with other districts
  // or limits. The registry object and its file are kept across calls, as are admin_token_ and
  // proxies_, which a test sets before calling.
  void Start(Districts districts, config::Limits limits = {}, ClientThrottle::Clock clock = nullptr,
             size_t max_status_waiters = kMaxStatusWaiters,
             size_t max_dashboard_waiters = kMaxDashboardWaiters) {
    server_ = NewServer(*registry_, admin_token_, std::move(districts), limits, proxies_,
                        std::move(clock), max_status_waiters, max_dashboard_waiters);
    router_ = server_->Handler();
  }

  // Sends a status poll from a thread of its own, as a client that holds it
  // open; the reply comes through the future.
  std::future<http::Response> PollLater(const std::string& token, std::string_view query) {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/enroll/" + token + "/status?" + std::string(query);
    return std::async(std::launch::async,
                      [this, req]() mutable { return testing::Answer(router_, req); });
  }

  // True once `n` status polls are held open; false after five seconds.
  bool Held(size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->held_status_polls() != n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Exchange Enroll(std::string body) {
    return Serve(router_, "POST", "/api/v1/enroll", {}, std::move(body));
  }

  std::string dir_;
  std::string nodes_path_;
  std::unique_ptr<brenlow::Registry> registry_;
  // What Start builds the server with, besides its arguments.
  std::string admin_token_ = kAdminToken;
  http::TrustedProxies proxies_;
  std::unique_ptr<Server> server_;
  http::Router router_;
};

// ---------------------------------------------------------------------------
// JSON writing

TEST(JSONTest, EscapesStringsForHTMLAndScript) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a/b", R"("a/b")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    wire::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONTest, WriterIsCompactAndKeepsMemberOrder) {
  wire::Writer w;
  w.BeginObject();
  w.Key("b");
  w.BeginArray();
  w.String("x");
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("a");
  w.String("y");
  w.EndObject();
  // Commas are placed by the writer itself; members appear in the order their keys were written.
  EXPECT_EQ(w.text(), R"({"b":["x",null,{},[]],"a":"y"})");

  EXPECT_EQ(wire::Encode(std::vector<wire::NodeResponse>{}), "[]");
  // Districts with no list at all encodes as null, not as an empty array.
  EXPECT_EQ(wire::Encode(Districts{}), "null");
  EXPECT_EQ(wire::Encode(wire::ErrorResponse{"x"}), R"({"error":"x"})");
}

TEST(JSONTest, TimestampsAreUTCWithoutFraction) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {FromCivil(2026, 3, 1, 14, 30, 5, 750'000'000, 3600), "2026-03-01T13:30:05Z"},
      {FromCivil(2026, 3, 1, 14, 30, 5, 999'999'999, 0), "2026-03-01T14:30:05Z"},
      {FromCivil(2025, 12, 31, 21, 0, 0, 0, -5 * 3600), "2026-01-01T02:00:00Z"},
      {FromCivil(2026, 1, 1, 0, 15, 0, 0, 5 * 3600 + 30 * 60), "2025-12-31T18:45:00Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(wire::FormatUTC(c.t), c.want);
  }
}

// ---------------------------------------------------------------------------
// Decoding the enrollment body

TEST(DecodeEnrollTest, AcceptsWhatLenientClientsSend) {
  struct Case {
    std::string body;
    std::string name;
    // Keys match without regard to case, the last matching key wins, and null leaves a field
    // empty. Only the first JSON value is read; text after it is ignored. Unknown members are
    // skipped however deep, 2000 levels here. Lone or reversed surrogates become replacement
    // characters; a proper pair becomes one character.
    std::string ip = "";
  } cases[] = {
      {"null", ""},
      {"{}", ""},
      {" \n{\"name\":\"a\"}\n", "a"},
      {R"({"name":null})", ""},
      {R"({"name":"a","name":null})", "a"},
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"Name":"a"})", "a"},
      {R"({"NAME":"a","name":"b"})", "b"},
      {R"({"name":"b","NAME":"a"})", "a"},
      {R"({"nAmE":"a","IP":"1.2.3.4"})", "a", "1.2.3.4"},
      {"{\"\\u0131p\":\"dotless\",\"name\":\"a\"}", "a", ""},  // no simple folding to "ip"
      {R"({"extra":[1,{"name":2}],"count":3,"flag":true,"name":"a"})", "a"},
      {R"({"name":"a"} trailing text)", "a"},
      {R"({"name":"a"}{"name":"b"})", "a"},
      {"null x", ""},
      {R"({"n\u0061me":"esc \"q\" \\ \u00e9"})", "esc \"q\" \\ \u00e9"},
      {"{\"name\":\"a\xff"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"name":"\ud800x"})", "\xEF\xBF\xBDx"},
      {R"({"name":"\udc00\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"name":"\ud83d\ude00"})", "\U0001F600"},
      {R"({"name":"   "})", "   "},
      {"{\"deep\":" + std::string(2000, '[') + std::string(2000, ']') + ",\"name\":\"a\"}", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Result<wire::EnrollRequest> r = wire::DecodeEnrollRequest(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Name, c.name);
    EXPECT_EQ(r->IP, c.ip);
  }
}

TEST(DecodeEnrollTest, FoldsKeysByUnicodeSimpleCaseFolding) {
  // Long s (U+017F) folds to "s"; the Kelvin sign has no field to match.
  Result<wire::EnrollRequest> r =
      wire::DecodeEnrollRequest("{\"o\u017f\":\"linux\",\"\u212a\":\"x\",\"HostName\":\"h\"}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->OS, "linux");
  // "HostName" fills Hostname: case folding applies to every field name.
  EXPECT_EQ(r->Hostname, "h");
}

TEST(DecodeEnrollTest, FillsEveryField) {
  Result<wire::EnrollRequest> r = wire::DecodeEnrollRequest(
      R"({"name":"n","hostname":"h","ip":"i","district":"d","venue":"v","gpu":"g","os":"o"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->Hostname, "h");
  EXPECT_EQ(r->IP, "i");
  EXPECT_EQ(r->District, "d");
  EXPECT_EQ(r->Venue, "v");
  EXPECT_EQ(r->GPU, "g");
  EXPECT_EQ(r->OS, "o");
}

TEST(DecodeEnrollTest, RefusesWhatIsNotAnObjectOfStrings) {
  // Refused: an empty or blank body, a top level that is not an object or null, a member value
  // that is not a string or null, unterminated or trailing-comma objects, comments, unquoted keys,
  // a raw control character in a string, a leading byte-order mark, and bad escapes. "null" is
  // accepted while "nul" is not.
  const std::string cases[] = {
      "",
      "   \n",
      "[]",
      R"([{"name":"a"}])",
      R"("name")",
      "42",
      "true",
      "nul",
      R"({"name":5})",
      R"({"name":true})",
      R"({"NAME":1.5})",
      R"({"name":{}})",
      R"({"name":["a"]})",
      R"({"name":"a")",
      R"({"name":"a",})",
      R"({"name":"a"/*c*/})",
      R"({name:"a"})",
      "{\"name\":\"a\x01\"}",
      "\xEF\xBB\xBF{}",
      R"({"name":"\u12"})",
      R"({"name":"\x41"})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(wire::DecodeEnrollRequest(body).has_value());
  }
}

// ---------------------------------------------------------------------------
// Middleware pieces

TEST(MiddlewareTest, DurationText) {
  using std::chrono::nanoseconds;
  // Largest unit first, with trailing zeros of the fraction dropped: 123.5 s is "2m3.5s", 1.5 µs
  // is "1.5µs", and below a microsecond whole nanoseconds.
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {3'000'000, "3ms"},
      {250'000'000, "250ms"},
      {1'000'000'000, "1s"},
      {1'200'000'000, "1.2s"},
      {1'254'000'000, "1.254s"},
      {60'000'000'000, "1m0s"},
      {123'500'000'000, "2m3.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'004'000'000, "1h2m3.004s"},
      {1'500, "1.5\u00b5s"},
      {999, "999ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want);
  }
}

TEST(MiddlewareTest, ElapsedTimeRoundsHalfUpToTheMillisecond) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    int64_t want_ms;
  } cases[] = {
      {0, 0}, {499'999, 0}, {500'000, 1}, {1'499'999, 1}, {1'500'000, 2}, {1'253'500'000, 1254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(RoundToMillisecond(nanoseconds(c.ns)), nanoseconds(c.want_ms * 1'000'000));
  }
}

TEST(MiddlewareTest, LoggedPathIsDecodedAndHidesEnrollmentTokens) {
  // The query is dropped and the path percent-decoded. The segment after "enroll" is replaced by
  // {token} wherever the router would take it as a token, in unclean paths too; an escaped "/"
  // inside it stays part of that one segment. Decoded control characters are escaped again with
  // uppercase hex.
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/v1/health?verbose=1", "/api/v1/health"},
      {"GET", "/api/v1/nodes/node%2Dabc", "/api/v1/nodes/node-abc"},
      {"GET", "/a%20b/c", "/a b/c"},
      {"GET", "/admin//nodes", "/admin//nodes"},
      {"POST", "/api/v1/enroll", "/api/v1/enroll"},
      {"GET", "/api/v1/enroll/0f1e2d3c/status", "/api/v1/enroll/{token}/status"},
      {"HEAD", "/api/v1/enroll/0f1e2d3c/status?x=1", "/api/v1/enroll/{token}/status"},
      {"GET", "//api/v1/enroll/0f1e2d3c/status", "//api/v1/enroll/{token}/status"},
      {"GET", "/api/v1/enroll/0f1e2d3c/status/", "/api/v1/enroll/{token}/status/"},
      {"GET", "/api/v1/./enroll/0f1e2d3c/status", "/api/v1/./enroll/{token}/status"},
      {"GET", "/x/../api/v1/enroll/0f1e2d3c/status", "/x/../api/v1/enroll/{token}/status"},
      {"GET", "/api/v1/enroll/0f%2F1e/status", "/api/v1/enroll/{token}/status"},
      {"GET", "/api/v1/%65nroll/0f1e2d3c/status", "/api/v1/enroll/{token}/status"},
      {"GET", "/api/v1/enroll/0f1e2d3c", "/api/v1/enroll/{token}"},
      {"POST", "/api/v1/enroll/0f1e2d3c/status", "/api/v1/enroll/{token}/status"},
      // Decoded line breaks would forge log lines of their own.
      {"GET", "/a%0A2026/01/01 00:00:00 POST /admin/login 0s",
       "/a%0A2026/01/01 00:00:00 POST /admin/login 0s"},
      {"GET", "/a%0d%0Ab%09c%7Fd%00", "/a%0D%0Ab%09c%7Fd%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    EXPECT_EQ(LoggedPath(r), c.want);
  }
}

// The router cleans a path before it decodes it, so an escaped dot is an
// ordinary segment to it: "/api/v1/enroll/%2e/../T/status" is redirected to
// T's status, and "%2e%2e" is itself a token. The log must find the token
// where the router does.
TEST(MiddlewareTest, LoggedPathFindsTheTokenWhereTheRouterDoes) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/v1/enroll/%2e/../0f1e2d3c/status", "/api/v1/enroll/./../{token}/status"},
      {"/api/v1/enroll/%2E%2e/status", "/api/v1/enroll/{token}/status"},
      {"/api/v1/enroll/0f1e2d3c/%2e%2e/status", "/api/v1/enroll/{token}/../status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request r;
    r.method = "GET";
    r.target = c.target;
    EXPECT_EQ(LoggedPath(r), c.want);
  }
}

// A line per request must not carry whatever a client sends: a long path
// is cut, between characters and escapes, with a count of what is left out.
TEST(MiddlewareTest, LoggedPathCutsALongPath) {
  // "/" plus max-1 bytes is exactly max bytes and is kept whole; one byte more is cut, and the
  // count is of bytes left out.
  const size_t max = kMaxLoggedPathBytes;
  const std::string filler(max - 3, 'a');  // "/" + filler leaves two bytes before the limit
  struct Case {
    std::string name, target, want;
  } cases[] = {
      {"at the limit", "/" + std::string(max - 1, 'a'), "/" + std::string(max - 1, 'a')},
      {"one byte over", "/" + std::string(max, 'a'),
       "/" + std::string(max - 1, 'a') + "...(cut 1 bytes)"},
      {"a megabyte", "/" + std::string(1 << 20, 'a'),
       "/" + std::string(max - 1, 'a') + "...(cut " + std::to_string((1 << 20) - max + 1) +
           " bytes)"},
      // U+20AC is three bytes, from the limit's last byte on.
      {"a character across the limit", "/" + filler + "a\xE2\x82\xAC" + "tail",
       "/" + filler + "a...(cut 7 bytes)"},
      {"decoded text across the limit", "/" + filler + "a%E2%82%ACtail",
       "/" + filler + "a...(cut 7 bytes)"},
      // A decoded line feed stays escaped as %0A, which is not split either.
      {"an escape's sign at the limit", "/" + filler + "a%0Atail",
       "/" + filler + "a...(cut 7 bytes)"},
      {"an escape's digit at the limit", "/" + filler + "%0Atail",
       "/" + filler + "...(cut 7 bytes)"},
      {"an escape just within", "/" + filler.substr(1) + "%0Atail",
       "/" + filler.substr(1) + "%0A...(cut 4 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = "GET";
    r.target = c.target;
    EXPECT_EQ(LoggedPath(r), c.want);
  }
}

TEST(MiddlewareTest, FirstCookie) {
  // Cookie header names match without regard to case, pairs are trimmed, and headers are read in
  // order, so the first admin_session found wins. Cookie names are case-sensitive and matched
  // whole. Quotes are stripped; a value with a backslash is skipped so the next one counts. An
  // empty value is present, returning "" rather than nothing.
  struct Case {
    Headers headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "admin_session=abc"}}, "abc"},
      {{{"cookie", "  theme=dark ;  admin_session=abc ; x=y"}}, "abc"},
      {{{"Cookie", "admin_session=first; admin_session=second"}}, "first"},
      {{{"Cookie", "a=1"}, {"Cookie", "admin_session=second-header"}}, "second-header"},
      {{{"Cookie", "admin_session=\"quoted\""}}, "quoted"},
      {{{"Cookie", "admin_session=bad\\value; admin_session=good"}}, "good"},
      {{{"Cookie", "Admin_Session=abc"}}, std::nullopt},
      {{{"Cookie", "admin_session="}}, ""},
      {{{"Cookie", "admin_sessionx=abc"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "" : c.headers.back().value);
    http::Request r;
    r.headers = c.headers;
    EXPECT_EQ(web::FirstCookie(r, "admin_session"), c.want);
  }
}

TEST(MiddlewareTest, DigestAndComparison) {
  // The well-known SHA-256 of "abc" in lowercase hex. ConstantTimeEqual is false on any
  // difference, including length.
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret "));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(MiddlewareTest, TooLargeReply) {
  http::Response r = BodyTooLargeReply();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(r.body, JSONBody(R"({"error":"request body too large"})"));
}

// ---------------------------------------------------------------------------
// Authentication and guards

TEST_F(ApiTest, AdminCheckForms) {
  // Only the lowercase digest is a valid cookie; the uppercase copy checks that its comparison is
  // exact.
  const std::string digest = SessionDigest();
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  const std::string token = kAdminToken;
  // The header must be exactly "Bearer", one space and the token, or the token alone; only the
  // first Authorization header counts. A valid cookie admits whatever the header holds, and the
  // first admin_session cookie decides.
  struct Case {
    std::string name;
    Headers headers;
    bool ok;
  } cases[] = {
      {"bearer", {{"Authorization", "Bearer " + token}}, true},
      {"bare token", {{"Authorization", token}}, true},
      {"header name in other case", {{"authorization", "Bearer " + token}}, true},
      {"scheme in small letters", {{"Authorization", "bearer " + token}}, false},
      {"two spaces", {{"Authorization", "Bearer  " + token}}, false},
      {"trailing space", {{"Authorization", "Bearer " + token + " "}}, false},
      {"other scheme", {{"Authorization", "Basic " + token}}, false},
      {"wrong token", {{"Authorization", "Bearer nope"}}, false},
      {"second header does not count",
       {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + token}},
       false},
      {"cookie", {{"Cookie", "admin_session=" + digest}}, true},
      {"wrong header, good cookie",
       {{"Authorization", "Bearer nope"}, {"Cookie", "admin_session=" + digest}},
       true},
      {"empty header, good cookie",
       {{"Authorization", ""}, {"Cookie", "admin_session=" + digest}},
       true},
      {"cookie holding the token", {{"Cookie", "admin_session=" + token}}, false},
      {"cookie digest in capitals", {{"Cookie", "admin_session=" + upper}}, false},
      {"first cookie wins", {{"Cookie", "admin_session=x; admin_session=" + digest}}, false},
      {"first cookie wins (good first)",
       {{"Cookie", "admin_session=" + digest + "; admin_session=x"}},
       true},
      {"cookie of another name", {{"Cookie", "session=" + digest}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Serve(router_, "GET", "/api/v1/nodes", c.headers);
    EXPECT_EQ(ex.resp.status, c.ok ? 200 : 401);
    // The page guard takes the same decision.
    Exchange page = Serve(router_, "GET", "/admin", c.headers);
    // The dashboard answers a refusal with a 303 to the sign-in page where the API answers 401.
    EXPECT_EQ(page.resp.status, c.ok ? 200 : 303);
  }
}

// Every guarded route, every false credential, whatever state the registry
// is in: the guard refuses and the handler never runs. A handler that ran
// would show: on a damaged registry it answers 500 and logs the cause, on a
// registry holding the node an action changes the file, and nothing may
// appear where the registry is absent.
TEST_F(ApiTest, GuardsRefuseFalseCredentialsBeforeTheHandlerRuns) {
  // Hundreds of false credentials from one client: its throttle is off here.
  Start(ThreeDistricts(), {.AuthFailuresPerMinute = config::kNoLimit});
  const std::string token = kAdminToken;
  const std::string digest = SessionDigest();
  // Casts through unsigned char, as toupper needs for bytes outside ASCII.
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Route {
    std::string method, target;
    bool page;  // a dashboard route: refused with a redirect to /login
  } routes[] = {
      {"GET", "/api/v1/nodes", false},
      {"GET", "/api/v1/nodes/node-1", false},
      {"POST", "/api/v1/nodes/node-1/approve", false},
      {"GET", "/api/v1/districts", false},
      {"GET", "/admin", true},
      {"GET", "/admin/nodes/node-1", true},
      {"POST", "/admin/nodes/node-1/approve", true},
      {"POST", "/admin/nodes/node-1/deny", true},
      {"POST", "/admin/nodes/node-1/delete", true},
  };
  struct Credential {
    std::string name;
    Headers headers;
  } credentials[] = {
      {"none", {}},
      {"wrong token", {{"Authorization", "Bearer wrong-" + token}}},
      {"wrong bare token", {{"Authorization", "wrong-" + token}}},
      {"token in capitals", {{"Authorization", "Bearer " + upper(token)}}},
      {"token with a leading space", {{"Authorization", "Bearer  " + token}}},
      {"token with a trailing space", {{"Authorization", "Bearer " + token + " "}}},
      {"bare token with a leading space", {{"Authorization", " " + token}}},
      {"token cut short", {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}}},
      {"token with a character more", {{"Authorization", "Bearer " + token + "x"}}},
      {"scheme in small letters", {{"Authorization", "bearer " + token}}},
      {"scheme in capitals", {{"Authorization", "BEARER " + token}}},
      {"scheme then a tab", {{"Authorization", "Bearer\t" + token}}},
      {"scheme without its space", {{"Authorization", "Bearer" + token}}},
      {"scheme twice", {{"Authorization", "Bearer Bearer " + token}}},
      {"other scheme", {{"Authorization", "Basic " + token}}},
      {"the digest as bearer token", {{"Authorization", "Bearer " + digest}}},
      {"token in another header", {{"X-Admin-Token", token}}},
      {"cookie holding the raw token", {{"Cookie", "admin_session=" + token}}},
      {"cookie digest in capitals", {{"Cookie", "admin_session=" + upper(digest)}}},
      {"empty cookie", {{"Cookie", "admin_session="}}},
      {"cookie without a value", {{"Cookie", "admin_session"}}},
      {"cookie digest cut short", {{"Cookie", "admin_session=" + digest.substr(0, 63)}}},
      {"cookie digest of another token", {{"Cookie", "admin_session=" + SHA256Hex(token + "\n")}}},
      {"cookie digest under another name", {{"Cookie", "session=" + digest}}},
  };
  // Each state would give away a handler that ran: a damaged file makes it answer 500 and log, a
  // held node lets an action change the file, an absent file would be created.
  enum class Registry { kDamaged, kHoldsTheNode, kAbsent };
  // The file is removed first, so kAbsent leaves none and the other two write afresh.
  auto prepare = [&](Registry state) {
    fs::remove(nodes_path_);
    if (state == Registry::kDamaged) WriteFile(nodes_path_, "nodes: {broken\n");
    if (state == Registry::kHoldsTheNode) SaveNodes(nodes_path_, {MakeNode("node-1")});
  };
  // Every file of the data directory with its content.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      files[e.path().filename().string()] = ReadFile(e.path().string());
    }
    return files;
  };

  for (Registry state : {Registry::kDamaged, Registry::kHoldsTheNode, Registry::kAbsent}) {
    SCOPED_TRACE("registry state " + std::to_string(static_cast<int>(state)));
    prepare(state);
    const auto before = snapshot();
    for (const Route& route : routes) {
      SCOPED_TRACE(route.method + " " + route.target);
      for (const Credential& cred : credentials) {
        SCOPED_TRACE(cred.name);
        Exchange ex = Serve(router_, route.method, route.target, cred.headers);
        if (route.page) {
          EXPECT_EQ(ex.resp.status, 303);
          EXPECT_EQ(ex.resp.HeaderValue("Location"), "/login");
        } else {
          EXPECT_EQ(ex.resp.status, 401);
          EXPECT_EQ(ex.resp.body, JSONBody(R"({"error":"unauthorized"})"));
          EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "application/json");
          EXPECT_EQ(ex.resp.HeaderValue("WWW-Authenticate"), "");
        }
        EXPECT_EQ(ex.resp.HeaderValue("Set-Cookie"), "");
        // The request line only: no cause of a failed load was logged.
        ASSERT_EQ(ex.log.size(), 1u);
        EXPECT_TRUE(MatchesPattern(ex.log[0], RequestLinePattern(route.method, route.target)));
      }
    }
    // The whole data directory, not just the registry, is compared, so a new file written by a
    // handler would show.
    EXPECT_EQ(snapshot(), before);
  }

  // The same requests with the admin's credentials do reach the handlers,
  // so the states above would have shown one that ran.
  prepare(Registry::kDamaged);
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.target);
    // Both admin forms: the bearer token and the session cookie holding its digest.
    for (const Headers& good : {Bearer(), Headers{{"Cookie", "admin_session=" + digest}}}) {
      Exchange ex = Serve(router_, route.method, route.target, good);
      if (route.target == "/api/v1/districts") {
        EXPECT_EQ(ex.resp.status, 200);  // the one guarded route that reads no registry
        continue;
      }
      // The damaged registry makes every other guarded route fail to load it: 500, with the load
      // error logged before the request line.
      EXPECT_EQ(ex.resp.status, 500);
      ASSERT_EQ(ex.log.size(), 2u);
      EXPECT_TRUE(ex.log[0].starts_with("error loading store: ")) << ex.log[0];
    }
  }
}

// A whole session of both sides, the enrolling machine's and the admin's:
// the only reply that may show an enrollment token is the enrollment's own,
// and nothing ever shows the admin token, in a body, a header or the log.
TEST_F(ApiTest, NoReplyOrLogLineCarriesAToken) {
  struct Step {
    std::string label;
    Exchange ex;
    std::string own_token;  // the one token this reply may carry (an enrollment's)
  };
  std::deque<Step> steps;  // keeps references to earlier steps valid as it grows
  // Returns a reference to the stored Exchange; the deque keeps it valid while later steps are
  // added.
  auto step = [&](std::string label, std::string method, std::string target, Headers headers = {},
                  std::string body = {}) -> const Exchange& {
    steps.push_back(
        {std::move(label),
         Serve(router_, std::move(method), std::move(target), std::move(headers), std::move(body)),
         ""});
    return steps.back().ex;
  };
  // A 64-hex token, "node-" with 8 hex digits, and a code of two four-character groups from digits
  // and capitals without I, L, O and U.
  const std::regex kEnrolled(
      R"re(\{"token":"([0-9a-f]{64})","id":"(node-[0-9a-f]{8})","status":"pending","code":"([0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4})"\}\n)re");
  std::vector<std::string> tokens, ids;
  for (const char* name : {"first", "second"}) {
    const Exchange& ex =
        step(std::string("enroll ") + name, "POST", "/api/v1/enroll", {},
             std::string(R"({"name":")") + name + R"(","ip":"10.0.0.1","district":"north"})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ex.resp.body, m, kEnrolled)) << ex.resp.body;
    // The first enrollment reply is the one step allowed to show its own token.
    tokens.push_back(m[1]);
    ids.push_back(m[2]);
    steps.back().own_token = m[1];
  }
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string poll = "/api/v1/enroll/" + tokens[0] + "/status";
  step("status poll", "GET", poll);
  step("status poll, HEAD", "HEAD", poll);
  char escaped[4];
  // The token's first character as a percent escape; the router decodes it, so the poll still
  // reaches the record and answers 200.
  std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(tokens[0][0]));
  const Exchange& escaped_poll =
      step("status poll, first character escaped", "GET",
           "/api/v1/enroll/" + std::string(escaped) + tokens[0].substr(1) + "/status");
  EXPECT_EQ(escaped_poll.resp.status, 200);
  step("list", "GET", "/api/v1/nodes", Bearer());
  step("get", "GET", "/api/v1/nodes/" + ids[0], Bearer());
  step("approve", "POST", "/api/v1/nodes/" + ids[0] + "/approve", Bearer());
  step("approve again, refused", "POST", "/api/v1/nodes/" + ids[0] + "/approve", Bearer());
  step("status poll, approved", "GET", poll);
  step("districts", "GET", "/api/v1/districts", Bearer());
  // A token offered in the query of the sign-in page must not be echoed into the page.
  step("login page, token in the query", "GET", std::string("/login?token=") + kAdminToken);
  // The second node's enrollment token is not the admin token, so sign-in refuses it with 401 and
  // must not echo it.
  step("login, wrong token", "POST", "/login", form, "token=" + tokens[1]);
  EXPECT_EQ(steps.back().ex.resp.status, 401);
  step("login, token in the query", "POST", std::string("/login?token=") + kAdminToken);
  EXPECT_EQ(steps.back().ex.resp.status, 303);
  const Exchange& login =
      step("login", "POST", "/login", form, std::string("token=") + kAdminToken);
  const std::string set_cookie(login.resp.HeaderValue("Set-Cookie"));
  ASSERT_TRUE(set_cookie.starts_with("admin_session=")) << set_cookie;
  // The cookie to send back is the Set-Cookie value up to its first ';', without the attributes.
  const Headers session = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
  step("dashboard", "GET", "/admin", session);
  step("node detail", "GET", "/admin/nodes/" + ids[0], session);
  step("node detail, pending", "GET", "/admin/nodes/" + ids[1], session);
  step("deny from the page", "POST", "/admin/nodes/" + ids[1] + "/deny", session);
  step("deny again, refused", "POST", "/admin/nodes/" + ids[1] + "/deny", session);
  step("enroll page", "GET", "/enroll", session);
  step("logout", "POST", "/logout", session);

  // A token's tail too: a token shown with an escaped first character
  // would still give it away.
  std::vector<std::string> secrets = {kAdminToken};
  for (const std::string& t : tokens) {
    secrets.push_back(t);
    // Each token's tail too, per the comment above, since an escaped first character would hide a
    // full match.
    secrets.push_back(t.substr(1));
  }
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    EXPECT_LT(s.ex.resp.status, 500);
    for (const std::string& secret : secrets) {
      // A reply may carry a secret only in the body of its own enrollment; headers and log lines
      // never may.
      if (s.own_token.find(secret) == std::string::npos) {
        EXPECT_EQ(s.ex.resp.body.find(secret), std::string::npos) << secret;
      }
      for (const http::Header& h : s.ex.resp.headers) {
        EXPECT_EQ(h.value.find(secret), std::string::npos) << h.name << ": " << h.value;
      }
      for (const std::string& line : s.ex.log) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
  // The run did what it claims: the admin signed in, both decisions landed.
  EXPECT_EQ(login.resp.status, 303);
  std::vector<Node> nodes = LoadNodes(nodes_path_);
  ASSERT_EQ(nodes.size(), 2u);
  // Records keep enrollment order: the first node was approved, the second denied from the page.
  EXPECT_EQ(nodes[0].Status, "approved");
  EXPECT_EQ(nodes[1].Status, "denied");
}

TEST_F(ApiTest, PagesRedirectToLoginWithoutCredentials) {
  struct Case {
    std::string method, target;
  } cases[] = {
      {"GET", "/admin"},
      {"GET", "/admin/nodes/node-1"},
      {"POST", "/admin/nodes/node-1/approve"},
      {"POST", "/admin/nodes/node-1/deny"},
      {"POST", "/admin/nodes/node-1/delete"},
  };
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  const std::string before = ReadFile(nodes_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Exchange ex = Serve(router_, c.method, c.target);
    EXPECT_EQ(ex.resp.status, 303);
    EXPECT_EQ(ex.resp.HeaderValue("Location"), "/login");
    // A GET redirect gets a small HTML link; a POST redirect has an empty body.
    if (c.method == "GET") {
      EXPECT_EQ(ex.resp.body, "<a href=\"/login\">See Other</a>.\n\n");
      EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(ex.resp.body, "");
    }
  }
  // No guarded page action touched the registry file.
  EXPECT_EQ(ReadFile(nodes_path_), before);
}

TEST_F(ApiTest, RootRedirectsAndUnclaimedPathsAreNotFound) {
  Exchange root = Serve(router_, "GET", "/");
  EXPECT_EQ(root.resp.status, 302);
  EXPECT_EQ(root.resp.HeaderValue("Location"), "/admin");
  EXPECT_EQ(root.resp.body, "<a href=\"/admin\">Found</a>.\n\n");

  // Routes match whole paths: a trailing slash, an extra segment or an unregistered path is 404,
  // and so is GET on the enrollment path.
  for (const char* target : {"/favicon.ico", "/admin/", "/admin/nodes/", "/logout",
                             "/api/v1/nodes/", "/api/v1/enroll", "/api/v1/nodes/node-1/extra"}) {
    SCOPED_TRACE(target);
    Exchange ex = Serve(router_, "GET", target);
    EXPECT_EQ(ex.resp.status, 404);
    EXPECT_EQ(ex.resp.body, "404 page not found\n");
    EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ex.resp.HeaderValue("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ApiTest, RouterRepliesForThisTable) {
  Exchange post_health = Serve(router_, "POST", "/api/v1/health");
  EXPECT_EQ(post_health.resp.status, 405);
  // 405 lists the methods the path takes; GET brings HEAD with it.
  EXPECT_EQ(post_health.resp.HeaderValue("Allow"), "GET, HEAD");
  ASSERT_EQ(post_health.log.size(), 1u);
  EXPECT_TRUE(MatchesPattern(post_health.log[0], RequestLinePattern("POST", "/api/v1/health")));

  Exchange del = Serve(router_, "DELETE", "/api/v1/enroll");
  EXPECT_EQ(del.resp.status, 405);
  EXPECT_EQ(del.resp.HeaderValue("Allow"), "GET, HEAD, POST");

  // The path is cleaned of the double slash with the query kept, and a 301 sends the client there;
  // the log still shows the path as sent.
  Exchange unclean = Serve(router_, "GET", "/admin//nodes?x=1");
  EXPECT_EQ(unclean.resp.status, 301);
  EXPECT_EQ(unclean.resp.HeaderValue("Location"), "/admin/nodes?x=1");
  ASSERT_EQ(unclean.log.size(), 1u);
  EXPECT_TRUE(MatchesPattern(unclean.log[0], RequestLinePattern("GET", "/admin//nodes")));
}

// ---------------------------------------------------------------------------
// Health and the request log

TEST_F(ApiTest, HealthAnswersAndIsLogged) {
  Exchange get = Serve(router_, "GET", "/api/v1/health");
  EXPECT_EQ(get.resp.status, 200);
  EXPECT_EQ(get.resp.body, JSONBody(R"({"status":"ok"})"));
  EXPECT_EQ(get.resp.HeaderValue("Content-Type"), "application/json");
  ASSERT_EQ(get.log.size(), 1u);
  EXPECT_TRUE(MatchesPattern(get.log[0], RequestLinePattern("GET", "/api/v1/health")));

  Exchange head = Serve(router_, "HEAD", "/api/v1/health");
  EXPECT_EQ(head.resp.status, 200);
  EXPECT_EQ(head.resp.HeaderValue("Content-Type"), "application/json");
  ASSERT_EQ(head.log.size(), 1u);
  EXPECT_TRUE(MatchesPattern(head.log[0], RequestLinePattern("HEAD", "/api/v1/health")));
}

TEST_F(ApiTest, HealthNeedsNoRegistry) {
  // Health never loads the registry: a damaged file gives no 200 failure and no logged error.
  WriteFile(nodes_path_, "nodes: {broken\n");
  Exchange ex = Serve(router_, "GET", "/api/v1/health");
  EXPECT_EQ(ex.resp.status, 200);
  EXPECT_EQ(ex.log.size(), 1u);
}

TEST_F(ApiTest, ElapsedTimeCountsFromArrival) {
  http::Request req;
  req.method = "GET";
  req.target = "/api/v1/health";
  // The elapsed time counts from received_at, set 1250 ms back: the log shows 1.25 s, possibly
  // with one more digit for the handling itself.
  req.received_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(1250);
  LogCapture capture;
  Answer(router_, req);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(MatchesPattern(lines[0], R"(^GET /api/v1/health 1\.25\d?s$)"));
}

TEST_F(ApiTest, StatusPollIsLoggedWithoutItsToken) {
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  const std::string token = SHA256Hex("node-1");
  Exchange ex = Serve(router_, "GET", "/api/v1/enroll/" + token + "/status");
  EXPECT_EQ(ex.resp.status, 200);
  ASSERT_EQ(ex.log.size(), 1u);
  EXPECT_TRUE(
      MatchesPattern(ex.log[0], RequestLinePattern("GET", "/api/v1/enroll/\\{token\\}/status")));
  // Neither the pattern nor any other part of the line holds the token.
  EXPECT_EQ(ex.log[0].find(token), std::string::npos);

  // Variants the router redirects or refuses are logged without it too.
  for (const std::string& target :
       {"//api/v1/enroll/" + token + "/status", "/api/v1/enroll/" + token + "/status/"}) {
    SCOPED_TRACE(target);
    Exchange other = Serve(router_, "GET", target);
    ASSERT_EQ(other.log.size(), 1u);
    EXPECT_EQ(other.log[0].find(token), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Enrollment

TEST_F(ApiTest, EnrollRefusesBadBodiesInOrder) {
  // The checks run in this order: JSON, then name, ip and district present, then district known.
  // The district must match a configured name exactly, case included.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "invalid JSON"},
      {"[]", "invalid JSON"},
      {R"({"name":5})", "invalid JSON"},
      {"null", "name is required"},
      {"{}", "name is required"},
      {R"({"ip":"10.0.0.9","district":"north"})", "name is required"},
      {R"({"name":"a","district":"north"})", "ip is required"},
      {R"({"name":"a","ip":"10.0.0.9"})", "district is required"},
      {R"({"name":"a","ip":"10.0.0.9","district":""})", "district is required"},
      {R"({"name":"a","ip":"10.0.0.9","district":"North"})", "unknown district: North"},
      {R"({"name":"a","ip":"10.0.0.9","district":"west"})", "unknown district: west"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Exchange ex = Enroll(c.body);
    EXPECT_EQ(ex.resp.status, 400);
    EXPECT_EQ(ex.resp.body, JSONBody(wire::Encode(wire::ErrorResponse{c.error})));
    EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "application/json");
  }
  // No refused body created the registry file.
  EXPECT_FALSE(fs::exists(nodes_path_));

  // The unknown district is echoed in the error, escaped for HTML like every JSON string.
  Exchange html = Enroll(R"({"name":"a","ip":"1","district":"<b>&"})");
  EXPECT_EQ(html.resp.body, JSONBody(R"({"error":"unknown district: \u003cb\u003e\u0026"})"));
}

TEST_F(ApiTest, EnrollValidatesBeforeReadingTheRegistry) {
  // An invalid body is answered 400 without reading the damaged file; a valid one reaches the load
  // and gets 500, with the load error logged before the request line.
  WriteFile(nodes_path_, "nodes: {broken\n");
  Exchange bad = Enroll(R"({"name":"a"})");
  EXPECT_EQ(bad.resp.status, 400);
  EXPECT_EQ(bad.resp.body, JSONBody(R"({"error":"ip is required"})"));
  EXPECT_EQ(bad.log.size(), 1u);

  Exchange good = Enroll(R"({"name":"a","ip":"1","district":"north"})");
  EXPECT_EQ(good.resp.status, 500);
  EXPECT_EQ(good.resp.body, JSONBody(R"({"error":"internal error"})"));
  ASSERT_EQ(good.log.size(), 2u);
  EXPECT_TRUE(good.log[0].starts_with("error loading store: parsing nodes file: ")) << good.log[0];
  EXPECT_TRUE(MatchesPattern(good.log[1], RequestLinePattern("POST", "/api/v1/enroll")));
}

TEST_F(ApiTest, EnrollStoresThePendingNode) {
  // Keys match in any case, unknown members and text after the object are ignored, and an ip of
  // spaces counts as given. The venue is stored without being checked against the district's
  // venues.
  Exchange ex = Enroll(
      R"({"Name":"body-001","hostname":"h1","ip":"   ","district":"north","venue":"not-a-venue",)"
      R"("gpu":"RTX","os":"Linux","extra":{"x":[1]}} and then some text)");
  ASSERT_EQ(ex.resp.status, 201) << ex.resp.body;
  EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      ex.resp.body, m,
      std::regex(
          R"re(\{"token":"([0-9a-f]{64})","id":"(node-[0-9a-f]{8})","status":"pending","code":"([0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4})"\}\n)re")))
      << ex.resp.body;

  const std::vector<Node> nodes = LoadNodes(nodes_path_);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Token, m[1].str());
  EXPECT_EQ(nodes[0].ID, m[2].str());
  // The code shown is derived from the stored token by VerificationCode.
  EXPECT_EQ(VerificationCode(nodes[0].Token), m[3].str());
  EXPECT_EQ(nodes[0].Name, "body-001");
  EXPECT_EQ(nodes[0].Hostname, "h1");
  EXPECT_EQ(nodes[0].IP, "   ");
  EXPECT_EQ(nodes[0].District, "north");
  EXPECT_EQ(nodes[0].Venue, "not-a-venue");
  EXPECT_EQ(nodes[0].GPU, "RTX");
  EXPECT_EQ(nodes[0].OS, "Linux");
  EXPECT_EQ(nodes[0].Status, "pending");
  EXPECT_FALSE(nodes[0].ApprovedAt.has_value());
}

TEST_F(ApiTest, EnrollAcceptsAnyDistrictWhenNoneAreConfigured) {
  // Neither no list nor an empty list restricts districts, but the district must still be given.
  for (const Districts& districts : {Districts{}, Districts{std::vector<District>{}}}) {
    SCOPED_TRACE(districts.has_value() ? "empty list" : "no list");
    fs::remove(nodes_path_);
    Start(districts);
    EXPECT_EQ(Enroll(R"({"name":"a","ip":"1","district":"Anywhere"})").resp.status, 201);
    EXPECT_EQ(Enroll(R"({"name":"b","ip":"1","district":""})").resp.body,
              JSONBody(R"({"error":"district is required"})"));
  }
}

TEST_F(ApiTest, SecondPendingEnrollmentOfANameConflicts) {
  const std::string body = R"({"name":"body-1","ip":"10.0.0.1","district":"south"})";
  Exchange first = Enroll(body);
  ASSERT_EQ(first.resp.status, 201);
  const std::string file = ReadFile(nodes_path_);

  // The same name while the first is pending gets 409 and leaves the file byte for byte as it was.
  Exchange second = Enroll(body);
  EXPECT_EQ(second.resp.status, 409);
  EXPECT_EQ(second.resp.body,
            JSONBody(R"({"error":"pending enrollment already exists for \"body-1\""})"));
  EXPECT_EQ(second.log.size(), 1u);
  EXPECT_EQ(ReadFile(nodes_path_), file);

  // Once decided, the name may enroll again with a new identity.
  Result<Store> s = Store::Load(nodes_path_);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Deny(s->Nodes[0].ID).has_value());
  ASSERT_TRUE(s->Save().has_value());
  Exchange again = Enroll(body);
  ASSERT_EQ(again.resp.status, 201);
  const std::vector<Node> nodes = LoadNodes(nodes_path_);
  ASSERT_EQ(nodes.size(), 2u);
  // The new record is appended, with an ID and token of its own.
  EXPECT_NE(nodes[0].ID, nodes[1].ID);
  EXPECT_NE(nodes[0].Token, nodes[1].Token);
  EXPECT_EQ(nodes[1].Status, "pending");
}

TEST_F(ApiTest, StatusPollFollowsTheNode) {
  Exchange enrolled = Enroll(R"({"name":"n","ip":"1","district":"north"})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(enrolled.resp.body, m,
                                std::regex(R"re("token":"([0-9a-f]+)","id":"([^"]+)")re")));
  const std::string status_path = "/api/v1/enroll/" + m[1].str() + "/status";
  const std::string id = m[2].str();

  // The status reply is the record's status alone.
  EXPECT_EQ(Serve(router_, "GET", status_path).resp.body, JSONBody(R"({"status":"pending"})"));
  ASSERT_EQ(Serve(router_, "POST", "/api/v1/nodes/" + id + "/approve", Bearer()).resp.status, 200);
  Exchange approved = Serve(router_, "GET", status_path);
  EXPECT_EQ(approved.resp.status, 200);
  EXPECT_EQ(approved.resp.body, JSONBody(R"({"status":"approved"})"));

  Result<Store> s = Store::Load(nodes_path_);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Remove(id).has_value());
  ASSERT_TRUE(s->Save().has_value());
  // Once the record is removed the token finds nothing: 404.
  Exchange gone = Serve(router_, "GET", status_path);
  EXPECT_EQ(gone.resp.status, 404);
  EXPECT_EQ(gone.resp.body, JSONBody(R"({"error":"enrollment not found"})"));
}

// The reply gives the stored status word as it is, "maintenance" included; a token must match in
// full, so one character short finds nothing.
TEST_F(ApiTest, StatusPollAnswersWhatTheFileHolds) {
  SaveNodes(nodes_path_, {MakeNode("node-1", "maintenance")});
  struct Case {
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {SHA256Hex("node-1"), 200, R"({"status":"maintenance"})"},
      {SHA256Hex("node-2"), 404, R"({"error":"enrollment not found"})"},
      {SHA256Hex("node-1").substr(0, 63), 404, R"({"error":"enrollment not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Exchange ex = Serve(router_, "GET", "/api/v1/enroll/" + c.token + "/status");
    EXPECT_EQ(ex.resp.status, c.status);
    EXPECT_EQ(ex.resp.body, JSONBody(c.body));
  }
}

// ---------------------------------------------------------------------------
// Status polls held open (?wait=)

// A reply held open comes within this, or not at all: far beyond any wake,
// far below any wait the tests ask for.
constexpr auto kAnswered = std::chrono::seconds(10);

// The reply, once it has come.
::testing::AssertionResult Arrives(std::future<http::Response>& reply) {
  // A future not ready by then fails the test rather than waiting longer.
  if (reply.wait_for(kAnswered) != std::future_status::ready) {
    return ::testing::AssertionFailure() << "no reply within " << kAnswered.count() << " s";
  }
  return ::testing::AssertionSuccess();
}

// wait takes only digits, from 1 to 60, leading zeros allowed. It is percent-decoded first, so
// "%36%30" is 60 and "%2B5" is "+5", refused. A second wait, even with an escaped key, is refused.
// Other keys and keys merely starting with "wait" are ignored.
TEST_F(ApiTest, StatusWaitRefusesWhatIsNotAWholeNumberOfSeconds) {
  SaveNodes(nodes_path_, {MakeNode("node-1", "approved")});
  const std::string token = SHA256Hex("node-1");
  const std::string bad = R"({"error":"wait must be a whole number of seconds from 1 to 60"})";
  const std::string twice = R"({"error":"wait must be given only once"})";
  const std::string approved = R"({"status":"approved"})";
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"wait=", 400, bad},
      {"wait", 400, bad},
      {"wait=0", 400, bad},
      {"wait=61", 400, bad},
      {"wait=1.5", 400, bad},
      {"wait=abc", 400, bad},
      {"wait=+5", 400, bad},
      {"wait=%2B5", 400, bad},
      {"wait=-1", 400, bad},
      {"wait=+", 400, bad},
      {"wait=%", 400, bad},
      {"wait=1e1", 400, bad},
      {"wait=9999999999", 400, bad},
      {"wait=5&wait=5", 400, twice},
      {"wait=5&w%61it=6", 400, twice},
      // Values that are whole seconds from 1 to 60, and queries whose other
      // fields are not the poll's business: a decided record is told at once.
      {"wait=1", 200, approved},
      {"wait=60", 200, approved},
      {"wait=05", 200, approved},
      {"wait=%36%30", 200, approved},
      {"ticket=1&wait=30&wait_=x", 200, approved},
      {"waiting=0", 200, approved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Exchange ex = Serve(router_, "GET", "/api/v1/enroll/" + token + "/status?" + c.query);
    EXPECT_EQ(ex.resp.status, c.status);
    EXPECT_EQ(ex.resp.body, JSONBody(c.body));
    EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "application/json");
    // Status replies, refusals included, are marked not to be stored.
    EXPECT_EQ(ex.resp.HeaderValue("Cache-Control"), "no-store");
    EXPECT_EQ(ex.log.size(), 1u);
  }
  // The value is checked before the token is looked up.
  EXPECT_EQ(Serve(router_, "GET", "/api/v1/enroll/unknown/status?wait=0").resp.status, 400);
}

TEST_F(ApiTest, StatusWaitHoldsOnlyAPendingRecord) {
  // Only a pending record is held; decided records and unknown tokens are answered at once.
  SaveNodes(nodes_path_, {MakeNode("node-1", "approved"), MakeNode("node-2", "denied"),
                          MakeNode("node-3", "maintenance")});
  struct Case {
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {SHA256Hex("node-1"), 200, R"({"status":"approved"})"},
      {SHA256Hex("node-2"), 200, R"({"status":"denied"})"},
      {SHA256Hex("node-3"), 200, R"({"status":"maintenance"})"},
      {SHA256Hex("node-4"), 404, R"({"error":"enrollment not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A wait of 60 s far beyond kAnswered: a reply within it shows the poll was not held.
    std::future<http::Response> reply = PollLater(c.token, "wait=60");
    ASSERT_TRUE(Arrives(reply));
    http::Response resp = reply.get();
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, JSONBody(c.body));
    EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
  }
  // No poll is left held after the answers.
  EXPECT_EQ(server_->held_status_polls(), 0u);
}

TEST_F(ApiTest, HeldStatusPollAnswersOnceThisProcessDecides) {
  SaveNodes(nodes_path_,
            {MakeNode("node-1"), MakeNode("node-2"), MakeNode("node-3"), MakeNode("bystander")});
  // Decisions come from both sides: the API with the bearer token and the dashboard with the
  // session cookie.
  const Headers session = {{"Cookie", "admin_session=" + SessionDigest()}};
  struct Case {
    std::string id;
    std::string method, target;
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"node-1", "POST", "/api/v1/nodes/node-1/approve", Bearer(), 200, R"({"status":"approved"})"},
      {"node-2", "POST", "/admin/nodes/node-2/deny", session, 200, R"({"status":"denied"})"},
      {"node-3", "POST", "/admin/nodes/node-3/delete", session, 404,
       R"({"error":"enrollment not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::future<http::Response> reply = PollLater(SHA256Hex(c.id), "wait=60");
    // The poll must be held before anything changes, or its answer would be the record as first
    // read.
    ASSERT_TRUE(Held(1));
    // A change to another record leaves the poll held.
    ASSERT_TRUE(registry_
                    ->Update([](Store& s) -> Status {
                      Result<Node*> n = s.GetByID("bystander");
                      if (!n) return Fail(n.error());
                      (*n)->Hostname += "+";
                      return {};
                    })
                    .has_value());
    // 200 ms without an answer after the bystander's change.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    Exchange decided = Serve(router_, c.method, c.target, c.headers);
    // Under 400 admits both the API's 200 and the page's redirect.
    ASSERT_LT(decided.resp.status, 400) << decided.resp.body;
    ASSERT_TRUE(Arrives(reply));
    http::Response resp = reply.get();
    // A deleted record is answered as a token that finds nothing: 404.
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, JSONBody(c.body));
    EXPECT_EQ(resp.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
    EXPECT_EQ(server_->held_status_polls(), 0u);
  }
}

TEST_F(ApiTest, HeldStatusPollEndsPendingWhenItsWaitIsOver) {
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  LogCapture capture;
  // A wait of one second on a pending record.
  std::future<http::Response> reply = PollLater(SHA256Hex("node-1"), "wait=1");
  ASSERT_TRUE(Held(1));
  ASSERT_TRUE(Arrives(reply));
  http::Response resp = reply.get();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, JSONBody(R"({"status":"pending"})"));
  EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
  EXPECT_EQ(server_->held_status_polls(), 0u);
  // Logged once, when answered, without the token.
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      MatchesPattern(lines[0], RequestLinePattern("GET", "/api/v1/enroll/\\{token\\}/status")));
}

TEST_F(ApiTest, StatusPollsHeldAtOnceAreCapped) {
  // A cap of two held status polls.
  Start(ThreeDistricts(), {}, nullptr, 2);
  SaveNodes(nodes_path_, {MakeNode("node-1"), MakeNode("node-2")});
  std::future<http::Response> first = PollLater(SHA256Hex("node-1"), "wait=60");
  std::future<http::Response> second = PollLater(SHA256Hex("node-1"), "wait=60");
  ASSERT_TRUE(Held(2));
  // One over the cap is told the status now.
  std::future<http::Response> third = PollLater(SHA256Hex("node-2"), "wait=60");
  ASSERT_TRUE(Arrives(third));
  // A poll over the cap is answered with the current status, not refused; the two held stay held.
  EXPECT_EQ(third.get().body, JSONBody(R"({"status":"pending"})"));
  EXPECT_EQ(server_->held_status_polls(), 2u);

  // One approval answers both polls held on node-1.
  ASSERT_EQ(Serve(router_, "POST", "/api/v1/nodes/node-1/approve", Bearer()).resp.status, 200);
  for (std::future<http::Response>* held : {&first, &second}) {
    ASSERT_TRUE(Arrives(*held));
    EXPECT_EQ(held->get().body, JSONBody(R"({"status":"approved"})"));
  }
  // Room again.
  std::future<http::Response> again = PollLater(SHA256Hex("node-2"), "wait=60");
  EXPECT_TRUE(Held(1));
  // Releases the last held poll so the test does not wait out its 60 s in the future's destructor.
  server_->AnswerWaiters();
  ASSERT_TRUE(Arrives(again));
}

// A stopping server tells each held poll what the registry holds now, and
// every later poll at once.
TEST_F(ApiTest, AnswerWaitersTellsHeldPollsTheirStatusNow) {
  SaveNodes(nodes_path_, {MakeNode("node-1"), MakeNode("node-2")});
  std::future<http::Response> held = PollLater(SHA256Hex("node-1"), "wait=60");
  ASSERT_TRUE(Held(1));
  // Written behind the server's back: no notice, and no watch to see it.
  std::vector<Node> nodes = LoadNodes(nodes_path_);
  nodes[0].Status = "denied";
  SaveNodes(nodes_path_, nodes);
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // Held polls are answered with the registry as it is now, so the status written outside shows.
  server_->AnswerWaiters();
  ASSERT_TRUE(Arrives(held));
  EXPECT_EQ(held.get().body, JSONBody(R"({"status":"denied"})"));
  std::future<http::Response> later = PollLater(SHA256Hex("node-2"), "wait=60");
  ASSERT_TRUE(Arrives(later));
  EXPECT_EQ(later.get().body, JSONBody(R"({"status":"pending"})"));
  // After AnswerWaiters, later polls are answered at once and nothing is held.
  EXPECT_EQ(server_->held_status_polls(), 0u);
}

// Changes made by other processes reach held polls through the directory
// watch, or, where none could start, by looking at the registry now and
// then.
TEST_F(ApiTest, HeldStatusPollsLearnOfChangesOthersMake) {
  SaveNodes(nodes_path_, {MakeNode("node-1"), MakeNode("node-2")});
  // The watch must start here, or the change below would reach the poll only after its full wait.
  ASSERT_TRUE(server_->WatchRegistry().has_value());
  std::future<http::Response> watched = PollLater(SHA256Hex("node-1"), "wait=60");
  ASSERT_TRUE(Held(1));
  std::vector<Node> nodes = LoadNodes(nodes_path_);
  nodes[0].Status = "approved";
  SaveNodes(nodes_path_, nodes);
  ASSERT_TRUE(Arrives(watched));
  EXPECT_EQ(watched.get().body, JSONBody(R"({"status":"approved"})"));

  std::promise<http::Response> polled;
  // A cap of ten held polls. The renderer receives the lookup: an error, nothing when no record
  // holds the token, or its status.
  StatusWaiters waiters(*registry_, 10, [](const Result<const std::string*>& status) {
    http::Response r;
    r.body = !status ? "error" : *status == nullptr ? "none" : **status;
    return r;
  });
  // Looking at the registry every 50 ms stands in for the directory watch.
  waiters.PollEvery(std::chrono::milliseconds(50));
  ASSERT_TRUE(waiters.Park(SHA256Hex("node-2"),
                           std::chrono::steady_clock::now() + std::chrono::seconds(60),
                           http::Responder([&](http::Response r) { polled.set_value(r); })));
  // With the file gone the token finds no record, which the renderer shows as "none" rather than
  // an error.
  fs::remove(nodes_path_);
  std::future<http::Response> answer = polled.get_future();
  ASSERT_TRUE(Arrives(answer));
  EXPECT_EQ(answer.get().body, "none");
}

// ---------------------------------------------------------------------------
// The dashboard's long-poll (/admin/events)

Headers Session() { return {{"Cookie", "admin_session=" + SessionDigest()}}; }

// The version a dashboard rendered now shows, from its marker.
std::string DashboardVersion(const http::Router& router) {
  Exchange page = Serve(router, "GET", "/admin", Session());
  std::smatch m;
  // The dashboard marks the version it was rendered from in a data-version attribute.
  if (!std::regex_search(page.resp.body, m, std::regex(R"re(data-version="([^"]*)")re"))) {
    ADD_FAILURE() << "no version in the dashboard";
    return "";
  }
  return m[1].str();
}

// The version of an events reply, checking its shape on the way.
std::string VersionOf(const http::Response& resp) {
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
  std::smatch m;
  // A version is hex digits, a dash and decimal digits.
  if (!std::regex_match(resp.body, m, std::regex(R"re(\{"version":"([0-9a-f]+-[0-9]+)"\}\n)re"))) {
    ADD_FAILURE() << "not a version reply: " << resp.body;
    return "";
  }
  return m[1].str();
}

class DashboardEventsTest : public ApiTest {
 protected:
  // Asks for events from a thread of its own, as a page holding the poll
  // open; the reply comes through the future.
  std::future<http::Response> EventsLater(const std::string& since, Headers headers = Session()) {
    http::Request req;
    req.method = "GET";
    req.target = "/admin/events?since=" + since;
    req.headers = std::move(headers);
    req.received_at = std::chrono::steady_clock::now();
    return std::async(std::launch::async,
                      [this, req]() mutable { return testing::Answer(router_, req); });
  }

  // As Held, for dashboard polls.
  bool HeldDashboards(size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->held_dashboard_polls() != n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(DashboardEventsTest, AnswersAtOnceWhenThePageIsBehind) {
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  const std::string current = DashboardVersion(router_);
  ASSERT_FALSE(current.empty());
  const struct {
    std::string query;
  } cases[] = {{""}, {"?since="}, {"?since=old"}, {"?since=" + current + "x"}, {"?other=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Exchange ex = Serve(router_, "GET", "/admin/events" + c.query, Session());
    EXPECT_EQ(VersionOf(ex.resp), current);
  }
  EXPECT_EQ(server_->held_dashboard_polls(), 0u);
}

// The version holds still while nothing changes, also while there is no
// registry file at all, so a page is not sent round in circles; it moves
// with each save this process makes, and the poll held on it learns of it.
TEST_F(DashboardEventsTest, HeldPollAnswersOnceThisProcessSaves) {
  ASSERT_FALSE(fs::exists(nodes_path_));
  const std::string empty = DashboardVersion(router_);
  // Two renders without a registry file show the same version.
  EXPECT_EQ(DashboardVersion(router_), empty);
  std::future<http::Response> held = EventsLater(empty);
  ASSERT_TRUE(HeldDashboards(1));
  // A page already current is held: 200 ms pass with no answer.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // An enrollment is a save by this process, so the held poll is answered.
  ASSERT_EQ(Enroll(R"({"name":"n","ip":"1","district":"north"})").resp.status, 201);
  ASSERT_TRUE(Arrives(held));
  const std::string enrolled = VersionOf(held.get());
  EXPECT_NE(enrolled, empty);
  // The version told is the one the page fetched next shows.
  EXPECT_EQ(DashboardVersion(router_), enrolled);
  EXPECT_EQ(server_->held_dashboard_polls(), 0u);

  // A page already current waits again; the approval moves it on.
  std::future<http::Response> again = EventsLater(enrolled);
  ASSERT_TRUE(HeldDashboards(1));
  const std::string id = LoadNodes(nodes_path_).at(0).ID;
  ASSERT_EQ(Serve(router_, "POST", "/api/v1/nodes/" + id + "/approve", Bearer()).resp.status, 200);
  ASSERT_TRUE(Arrives(again));
  const std::string approved = VersionOf(again.get());
  EXPECT_NE(approved, enrolled);
  EXPECT_NE(approved, empty);
}

TEST_F(DashboardEventsTest, NeedsTheSession) {
  const std::string current = DashboardVersion(router_);
  const struct {
    // A session digest of another token and the raw token as a cookie are refused like no
    // credential.
    std::string name;
    Headers headers;
  } cases[] = {
      {"no credential", {}},
      {"stale session", {{"Cookie", "admin_session=" + SHA256Hex("an older token")}}},
      {"raw token as cookie", {{"Cookie", std::string("admin_session=") + kAdminToken}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Even a page that is current is refused at once, never held.
    std::future<http::Response> reply = EventsLater(current, c.headers);
    ASSERT_TRUE(Arrives(reply));
    const http::Response resp = reply.get();
    // Refused with a redirect to the sign-in page, with no version given away.
    EXPECT_EQ(resp.status, 303);
    EXPECT_EQ(resp.HeaderValue("Location"), "/login");
    EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
    EXPECT_EQ(resp.body.find("version"), std::string::npos);
  }
  EXPECT_EQ(server_->held_dashboard_polls(), 0u);
}

TEST_F(DashboardEventsTest, PollsHeldAtOnceAreCapped) {
  // A cap of two held dashboard polls.
  Start(ThreeDistricts(), {}, nullptr, kMaxStatusWaiters, 2);
  const std::string current = DashboardVersion(router_);
  std::future<http::Response> first = EventsLater(current);
  std::future<http::Response> second = EventsLater(current);
  ASSERT_TRUE(HeldDashboards(2));
  // One over the cap is told to come back later, at once.
  std::future<http::Response> third = EventsLater(current);
  ASSERT_TRUE(Arrives(third));
  const http::Response busy = third.get();
  EXPECT_EQ(busy.status, 503);
  // Over the cap a dashboard poll gets 503 with Retry-After 5, where a status poll over its cap is
  // answered with the status.
  EXPECT_EQ(busy.HeaderValue("Retry-After"), "5");
  EXPECT_EQ(busy.HeaderValue("Cache-Control"), "no-store");
  // A page that is behind needs no place: it is answered whatever the count.
  EXPECT_EQ(VersionOf(Serve(router_, "GET", "/admin/events?since=old", Session()).resp), current);
  EXPECT_EQ(server_->held_dashboard_polls(), 2u);

  // A stopping server answers the held ones with the version as it is.
  server_->AnswerWaiters();
  for (std::future<http::Response>* held : {&first, &second}) {
    ASSERT_TRUE(Arrives(*held));
    EXPECT_EQ(VersionOf(held->get()), current);
  }
}

// Changes made by other processes (a nodes command) reach held dashboard
// polls through the directory watch.
TEST_F(DashboardEventsTest, HeldPollLearnsOfChangesOthersMake) {
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  // The watch must start, or the change below would not reach the held poll.
  ASSERT_TRUE(server_->WatchRegistry().has_value());
  const std::string before = DashboardVersion(router_);
  std::future<http::Response> held = EventsLater(before);
  ASSERT_TRUE(HeldDashboards(1));
  std::vector<Node> nodes = LoadNodes(nodes_path_);
  nodes[0].Status = "approved";
  SaveNodes(nodes_path_, nodes);
  ASSERT_TRUE(Arrives(held));
  const std::string after = VersionOf(held.get());
  EXPECT_NE(after, before);
  // The version the held poll got is the one a fresh render shows.
  EXPECT_EQ(DashboardVersion(router_), after);
}

// ---------------------------------------------------------------------------
// Admin API

TEST_F(ApiTest, ListIsAnArrayEvenWhenEmpty) {
  Exchange missing = Serve(router_, "GET", "/api/v1/nodes", Bearer());
  EXPECT_EQ(missing.resp.status, 200);
  // No file means an empty array, and listing does not create the file.
  EXPECT_EQ(missing.resp.body, "[]\n");
  EXPECT_FALSE(fs::exists(nodes_path_));

  WriteFile(nodes_path_, "nodes: []\n");
  EXPECT_EQ(Serve(router_, "GET", "/api/v1/nodes", Bearer()).resp.body, "[]\n");
}

TEST_F(ApiTest, ListShowsEveryNodeInFileOrder) {
  Node approved = MakeNode("node-b", "approved");
  approved.ApprovedAt = FromCivil(2026, 3, 2, 0, 30, 0, 5, 3600);
  approved.LastSeen = FromCivil(2026, 3, 3, 0, 0, 0, 0, 0);
  // Records are listed in file order, not sorted by ID.
  SaveNodes(nodes_path_, {MakeNode("node-c", "denied"), MakeNode("node-a"), approved});

  Exchange ex = Serve(router_, "GET", "/api/v1/nodes", Bearer());
  ASSERT_EQ(ex.resp.status, 200);
  // The common members of every node MakeNode builds, with "%" standing for the node's ID.
  const std::string common =
      R"("hostname":"host-%","ip":"10.0.0.1","district":"north","venue":"hall-a",)"
      R"("gpu":"RTX 5090","os":"Ubuntu 24.04",)";
  auto node = [&](std::string id, std::string status, std::string tail) {
    std::string fields = std::regex_replace(common, std::regex("%"), id);
    return R"({"id":")" + id + R"(","name":"name-)" + id + R"(",)" + fields + R"("status":")" +
           status + R"(","created_at":"2026-03-01T13:30:05Z")" + tail + "}";
  };
  // approved_at appears only when set; the 5 ns are dropped and the +1h offset is subtracted.
  // created_at is the fixed creation time of MakeNode.
  EXPECT_EQ(ex.resp.body,
            "[" + node("node-c", "denied", "") + "," + node("node-a", "pending", "") + "," +
                node("node-b", "approved", R"(,"approved_at":"2026-03-01T23:30:00Z")") + "]\n");
  // Neither the node token nor last_seen is ever listed.
  EXPECT_EQ(ex.resp.body.find("token"), std::string::npos);
  EXPECT_EQ(ex.resp.body.find("last_seen"), std::string::npos);
}

TEST_F(ApiTest, GetNode) {
  SaveNodes(nodes_path_, {MakeNode("node-1"), MakeNode("node-2")});
  Exchange found = Serve(router_, "GET", "/api/v1/nodes/node-2", Bearer());
  EXPECT_EQ(found.resp.status, 200);
  EXPECT_TRUE(found.resp.body.starts_with(R"({"id":"node-2","name":"name-node-2",)"))
      << found.resp.body;

  // Percent escapes in the path reach the handler decoded.
  Exchange escaped = Serve(router_, "GET", "/api/v1/nodes/node%2D1", Bearer());
  EXPECT_EQ(escaped.resp.status, 200);
  EXPECT_TRUE(escaped.resp.body.starts_with(R"({"id":"node-1",)")) << escaped.resp.body;

  Exchange missing = Serve(router_, "GET", "/api/v1/nodes/node-9", Bearer());
  EXPECT_EQ(missing.resp.status, 404);
  EXPECT_EQ(missing.resp.body, JSONBody(R"({"error":"node not found"})"));
  // A missing node is logged with the request line only, no error.
  EXPECT_EQ(missing.log.size(), 1u);
}

TEST_F(ApiTest, MissingCreationTimeIsTheZeroTime) {
  // A record with only ID, name and status: every missing string member is empty and the missing
  // creation time is the zero time.
  WriteFile(nodes_path_,
            "nodes:\n"
            "    - id: node-1\n"
            "      name: n\n"
            "      status: pending\n");
  Exchange ex = Serve(router_, "GET", "/api/v1/nodes/node-1", Bearer());
  ASSERT_EQ(ex.resp.status, 200) << ex.resp.body;
  EXPECT_EQ(ex.resp.body,
            JSONBody(R"({"id":"node-1","name":"n","hostname":"","ip":"","district":"",)"
                     R"("venue":"","gpu":"","os":"","status":"pending",)"
                     R"("created_at":"0001-01-01T00:00:00Z"})"));
}

TEST_F(ApiTest, ApproveThroughTheAPI) {
  SaveNodes(nodes_path_,
            {MakeNode("node-1"), MakeNode("node-2", "approved"), MakeNode("node-3", "denied")});

  Exchange ok = Serve(router_, "POST", "/api/v1/nodes/node-1/approve", Bearer());
  ASSERT_EQ(ok.resp.status, 200) << ok.resp.body;
  std::smatch m;
  // The approval reply is the node as stored, with approved_at set to the time of approval.
  ASSERT_TRUE(std::regex_search(
      ok.resp.body, m,
      std::regex(R"("status":"approved","created_at":"2026-03-01T13:30:05Z","approved_at":")"
                 R"re((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}\n$)re")))
      << ok.resp.body;
  const std::string approved_at = m[1].str();

  const std::vector<Node> nodes = LoadNodes(nodes_path_);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].Status, "approved");
  ASSERT_TRUE(nodes[0].ApprovedAt.has_value());
  // The stored approval time formats to the same second as the reply shows.
  EXPECT_EQ(wire::FormatUTC(*nodes[0].ApprovedAt), approved_at);

  Exchange read = Serve(router_, "GET", "/api/v1/nodes/node-1", Bearer());
  EXPECT_NE(read.resp.body.find(R"("approved_at":")" + approved_at + "\""), std::string::npos);

  struct Case {
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {"node-1", 400, R"(node \"node-1\" is approved, not pending)"},
      {"node-2", 400, R"(node \"node-2\" is approved, not pending)"},
      {"node-3", 400, R"(node \"node-3\" is denied, not pending)"},
      {"node-9", 404, R"(node \"node-9\" not found)"},
  };
  const std::string file = ReadFile(nodes_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Exchange ex = Serve(router_, "POST", "/api/v1/nodes/" + c.id + "/approve", Bearer());
    EXPECT_EQ(ex.resp.status, c.status);
    EXPECT_EQ(ex.resp.body, JSONBody(R"({"error":")" + c.error + "\"}"));
    EXPECT_EQ(ex.log.size(), 1u);
  }
  // None of the refused approvals rewrote the file.
  EXPECT_EQ(ReadFile(nodes_path_), file);  // the first approval time stays
}

TEST_F(ApiTest, DistrictsAsConfigured) {
  struct Case {
    std::string name;
    Districts districts;
    std::string body;
  } cases[] = {
      {"three", ThreeDistricts(),
       R"([{"name":"north","label":"North Hall","center_ip":"10.0.1.1",)"
       R"("dashboard":"https://north.example/dash","venues":[{"name":"hall-a","label":"Hall A"},)"
       R"({"name":"hall-b","label":"Hall B"}]},)"
       R"({"name":"south","label":"South","center_ip":"","dashboard":"","venues":null},)"
       R"({"name":"east","label":"East","center_ip":"10.0.3.1","dashboard":"","venues":[]}])"},
      {"none", std::nullopt, "null"},
      {"empty", std::vector<District>{}, "[]"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.districts);
    Exchange ex = Serve(router_, "GET", "/api/v1/districts", Bearer());
    EXPECT_EQ(ex.resp.status, 200);
    EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(ex.resp.body, JSONBody(c.body));
  }
}

TEST_F(ApiTest, UnreadableRegistryIsAnInternalError) {
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  // The poll's path is built while the file still holds the node, then the file is damaged.
  const std::string poll = "/api/v1/enroll/" + SHA256Hex("node-1") + "/status";
  WriteFile(nodes_path_, "nodes: {broken\n");
  struct Case {
    std::string method, target, logged;
  } cases[] = {
      {"GET", "/api/v1/nodes", "/api/v1/nodes"},
      {"GET", "/api/v1/nodes/node-1", "/api/v1/nodes/node-1"},
      {"POST", "/api/v1/nodes/node-1/approve", "/api/v1/nodes/node-1/approve"},
      {"GET", poll, "/api/v1/enroll/\\{token\\}/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Exchange ex = Serve(router_, c.method, c.target, Bearer());
    EXPECT_EQ(ex.resp.status, 500);
    EXPECT_EQ(ex.resp.body, JSONBody(R"({"error":"internal error"})"));
    ASSERT_EQ(ex.log.size(), 2u);
    // The load error is logged before the request line, and the poll's line shows {token} in place
    // of the token.
    EXPECT_TRUE(ex.log[0].starts_with("error loading store: parsing nodes file: ")) << ex.log[0];
    EXPECT_TRUE(MatchesPattern(ex.log[1], RequestLinePattern(c.method, c.logged)));
  }
  // A failed load never rewrites the file.
  EXPECT_EQ(ReadFile(nodes_path_), "nodes: {broken\n");
}

// Makes writes beyond `bytes` into any file fail with EFBIG while it lives.
// Unlike permissions, this also holds for root.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of the signal ending
  // the process.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is restored before the old handler, so the signal is not enabled while the lowered
  // limit still holds.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(ApiTest, UnwritableRegistryIsAnInternalError) {
  // A registry larger than the limit can be read but not written again.
  Node big = MakeNode("node-1");
  // 8000 bytes of GPU text puts the file above the 4096-byte limit set below.
  big.GPU = std::string(8000, 'g');
  SaveNodes(nodes_path_, {big});
  const std::string file = ReadFile(nodes_path_);
  ASSERT_GT(file.size(), 8000u);

  Exchange approve, enroll;
  {
    FileSizeLimit limit(4096);
    // Both write paths fail under the limit: an approval and an enrollment.
    approve = Serve(router_, "POST", "/api/v1/nodes/node-1/approve", Bearer());
    enroll = Enroll(R"({"name":"new","ip":"1","district":"north"})");
  }
  for (const Exchange* ex : {&approve, &enroll}) {
    EXPECT_EQ(ex->resp.status, 500);
    EXPECT_EQ(ex->resp.body, JSONBody(R"({"error":"internal error"})"));
    ASSERT_EQ(ex->log.size(), 2u);
    // The save error is logged first, then the request line.
    EXPECT_TRUE(ex->log[0].starts_with("error saving store: writing nodes file: ")) << ex->log[0];
  }
  // A failed save leaves the file as it was, and the node is still pending when read again.
  EXPECT_EQ(ReadFile(nodes_path_), file);
  Exchange read = Serve(router_, "GET", "/api/v1/nodes/node-1", Bearer());
  EXPECT_NE(read.resp.body.find(R"("status":"pending")"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Concurrency

// Runs the route for `req` on `threads` threads released together.
std::vector<http::Response> ServeConcurrently(const http::Router& router,
                                              std::vector<http::Request> reqs) {
  std::vector<http::Response> replies(reqs.size());
  // Every thread spins until `go` is set, so all requests start together and overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reqs.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      replies[i] = Answer(router, reqs[i]);
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  return replies;
}

http::Request MakeRequest(std::string method, std::string target, Headers headers = {},
                          std::string body = {}) {
  // Builds a request without a received time.
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST_F(ApiTest, SimultaneousEnrollmentsAreAllKept) {
  LogCapture quiet;
  std::vector<http::Request> reqs;
  // 50 enrollments of distinct names at once.
  for (int i = 0; i < 50; ++i) {
    reqs.push_back(
        MakeRequest("POST", "/api/v1/enroll", {},
                    R"({"name":"n)" + std::to_string(i) + R"(","ip":"1","district":"north"})"));
  }
  for (const http::Response& r : ServeConcurrently(router_, std::move(reqs))) {
    EXPECT_EQ(r.status, 201) << r.body;
  }
  std::set<std::string> names;
  for (const Node& n : LoadNodes(nodes_path_)) names.insert(n.Name);
  // None was lost to another's save.
  EXPECT_EQ(names.size(), 50u);
  // One log line per request: none of them logged an error.
  EXPECT_EQ(quiet.Lines().size(), 50u);
}

TEST_F(ApiTest, SimultaneousEnrollmentsOfOneNameConflict) {
  LogCapture quiet;
  std::vector<http::Request> reqs;
  for (int i = 0; i < 10; ++i) {
    reqs.push_back(MakeRequest("POST", "/api/v1/enroll", {},
                               R"({"name":"same","ip":"1","district":"north"})"));
  }
  int created = 0, conflicts = 0;
  for (const http::Response& r : ServeConcurrently(router_, std::move(reqs))) {
    created += r.status == 201;
    conflicts += r.status == 409;
  }
  // Exactly one of ten simultaneous enrollments of one name is created; the other nine get 409.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflicts, 9);
  EXPECT_EQ(LoadNodes(nodes_path_).size(), 1u);
}

TEST_F(ApiTest, SimultaneousApprovalsAreAllApplied) {
  LogCapture quiet;
  std::vector<Node> nodes;
  std::vector<http::Request> reqs;
  // Twenty different nodes approved at once.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "node-" + std::to_string(i);
    nodes.push_back(MakeNode(id));
    reqs.push_back(MakeRequest("POST", "/api/v1/nodes/" + id + "/approve", Bearer()));
  }
  SaveNodes(nodes_path_, nodes);
  for (const http::Response& r : ServeConcurrently(router_, std::move(reqs))) {
    EXPECT_EQ(r.status, 200) << r.body;
  }
  const std::vector<Node> after = LoadNodes(nodes_path_);
  ASSERT_EQ(after.size(), 20u);
  for (const Node& n : after) {
    SCOPED_TRACE(n.ID);
    // Every approval was applied: no save overwrote another's change.
    EXPECT_EQ(n.Status, "approved");
    EXPECT_TRUE(n.ApprovedAt.has_value());
  }
}

// Serves `reqs` each on a thread of its own, arriving in the given order
// while the registry's directory is locked as a nodes command would lock it,
// so that their changes meet in one save; then lets them go.
std::vector<http::Response> ServeInOneSave(const http::Router& router,
                                           const brenlow::Registry& registry,
                                           const std::string& dir,
                                           std::vector<http::Request> reqs) {
  std::vector<http::Response> replies(reqs.size());
  // The waiting count before this call, so each new request is counted from it.
  const uint64_t waiting = registry.CommitStats().waiting;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // An exclusive flock on the registry directory holds every commit back until the descriptor is
  // closed.
  EXPECT_EQ(flock(fd, LOCK_EX), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reqs.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Dispatch(router, reqs[i]); });
    // The bound only turns a request that never reaches Update into a
    // failure instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each request must be waiting in the registry before the next starts, which fixes their
    // arrival order.
    while (registry.CommitStats().waiting < waiting + i + 1 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(registry.CommitStats().waiting, waiting + i + 1)
        << "request " << i << " never arrived";
  }
  // Closing the descriptor drops the lock, and the waiting changes are saved together.
  close(fd);
  for (std::thread& t : threads) t.join();
  return replies;
}

// Changes saved together answer as they would one after another: in arrival
// order, each sees the ones before it, so a second pending name conflicts
// and the pending cap counts the enrollments ahead in the same save.
TEST_F(ApiTest, EnrollmentsSavedTogetherAnswerAsOneAfterAnother) {
  LogCapture quiet;
  // A cap of three pending: node-1 is pending at the start. "a" makes two, the approval of node-1
  // frees a place, "b" and "c" make three, and "d" is over the cap.
  Start(ThreeDistricts(), {.MaxPending = 3});
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  auto enroll = [](const std::string& name) {
    return MakeRequest("POST", "/api/v1/enroll", {},
                       R"({"name":")" + name + R"(","ip":"1","district":"north"})");
  };
  struct Want {
    int status;
    std::string error;  // the JSON error, or "" for success
  };
  const std::vector<std::pair<http::Request, Want>> cases = {
      {enroll("a"), {201, ""}},
      {enroll("a"), {409, R"(pending enrollment already exists for \"a\")"}},
      {MakeRequest("POST", "/api/v1/nodes/node-1/approve", Bearer()), {200, ""}},
      {enroll("b"), {201, ""}},
      {enroll("c"), {201, ""}},
      {enroll("d"), {429, "too many pending enrollments"}},
  };
  std::vector<http::Request> reqs;
  for (const auto& c : cases) reqs.push_back(c.first);
  const CommitCounts before = registry_->CommitStats();
  const std::vector<http::Response> replies =
      ServeInOneSave(router_, *registry_, dir_, std::move(reqs));
  const CommitCounts after = registry_->CommitStats();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first.method + " " + cases[i].first.target + " " + cases[i].first.body);
    const Want& want = cases[i].second;
    EXPECT_EQ(replies[i].status, want.status) << replies[i].body;
    if (!want.error.empty()) {
      EXPECT_EQ(replies[i].body, JSONBody(R"({"error":")" + want.error + R"("})"));
    }
  }
  // One save for all of them, with four changes: a, the approval, b and c; the refused two changed
  // nothing.
  EXPECT_EQ(after.saves - before.saves, 1u);
  EXPECT_EQ(after.changes - before.changes, 4u);
  std::vector<std::string> stored;
  for (const Node& n : LoadNodes(nodes_path_)) stored.push_back(n.Name + " " + n.Status);
  // Records keep the order in which their changes arrived.
  EXPECT_EQ(stored, (std::vector<std::string>{"name-node-1 approved", "a pending", "b pending",
                                              "c pending"}));
}

// ---------------------------------------------------------------------------
// Limits on clients

// One request from the client at `peer`, as the HTTP server hands it over.
http::Response ServeFrom(const http::Router& router, std::string peer, std::string method,
                         std::string target, Headers headers = {}, std::string body = {}) {
  // The request's log lines are discarded.
  LogCapture quiet;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.peer = std::move(peer);
  return Answer(router, req);
}

// An enrollment whose member `member` holds `value` and whose others are short.
std::string EnrollBody(const std::string& member, const std::string& value) {
  // The map writes members in key order; the value goes in without escaping, so it must hold no
  // quote or backslash.
  std::map<std::string, std::string> fields = {
      {"name", "n"},  {"hostname", "h"}, {"ip", "10.0.0.1"}, {"district", "north"},
      {"venue", "v"}, {"gpu", "g"},      {"os", "o"},
  };
  fields[member] = value;
  std::string body = "{";
  for (const auto& [k, v] : fields) {
    if (body.size() > 1) body += ',';
    body += '"' + k + "\":\"" + v + '"';
  }
  return body + "}";
}

TEST_F(ApiTest, EnrollmentMembersAreBoundedInBytes) {
  constexpr uint64_t kMax = 16;
  // No district list, so any district passes and only the sizes matter.
  Start(std::nullopt, {.MaxFieldBytes = kMax});
  const std::string members[] = {"name", "hostname", "ip", "district", "venue", "gpu", "os"};
  for (const std::string& member : members) {
    SCOPED_TRACE(member);
    for (uint64_t size : {kMax, kMax + 1}) {
      SCOPED_TRACE(size);
      fs::remove(nodes_path_);
      Exchange ex = Enroll(EnrollBody(member, std::string(size, 'a')));
      // Exactly the limit is taken; one byte more is refused, naming the member, before the file
      // is created.
      if (size <= kMax) {
        EXPECT_EQ(ex.resp.status, 201) << ex.resp.body;
      } else {
        EXPECT_EQ(ex.resp.status, 400);
        EXPECT_EQ(ex.resp.body,
                  JSONBody(R"({"error":")" + member + R"( is longer than 16 bytes"})"));
        EXPECT_FALSE(fs::exists(nodes_path_));
      }
    }
  }
  // Bytes, not characters: nine two-byte letters are eighteen bytes.
  EXPECT_EQ(
      Enroll(EnrollBody("gpu", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")).resp.body,
      JSONBody(R"({"error":"gpu is longer than 16 bytes"})"));
}

TEST_F(ApiTest, EarlierEnrollmentChecksComeBeforeSizes) {
  // A limit of 8 bytes and members of 9.
  Start(ThreeDistricts(), {.MaxFieldBytes = 8});
  const std::string longText(9, 'x');
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"hostname":")" + longText + R"(","ip":"1.2.3.4","district":"north"})",
       "name is required"},
      {R"({"name":")" + longText + R"(","district":"north"})", "ip is required"},
      {R"({"name":")" + longText + R"(","ip":"1.2.3.4","district":"far-away"})",
       "unknown district: far-away"},
      {R"({"name":"a","ip":"1.2.3.4","district":"north","os":")" + longText + R"(","hostname":")" +
           longText + R"("})",
       "hostname is longer than 8 bytes"},
      {R"({"name":"a","ip":"1.2.3.4","district":"north","os":")" + longText + R"("})",
       "os is longer than 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Exchange ex = Enroll(c.body);
    EXPECT_EQ(ex.resp.status, 400);
    EXPECT_EQ(ex.resp.body, JSONBody(R"({"error":")" + c.error + R"("})"));
  }
  // Off: a member of any size is taken.
  Start(ThreeDistricts(), {.MaxFieldBytes = config::kNoLimit});
  EXPECT_EQ(Enroll(EnrollBody("gpu", std::string(100000, 'g'))).resp.status, 201);
}

TEST_F(ApiTest, PendingEnrollmentsAreCapped) {
  // A cap of two pending enrollments.
  Start(ThreeDistricts(), {.MaxPending = 2});
  auto body = [](int i) {
    return R"({"name":"body-)" + std::to_string(i) + R"(","ip":"10.0.0.1","district":"north"})";
  };
  ASSERT_EQ(Enroll(body(1)).resp.status, 201);
  ASSERT_EQ(Enroll(body(2)).resp.status, 201);
  const std::string before = ReadFile(nodes_path_);
  Exchange refused = Enroll(body(3));
  EXPECT_EQ(refused.resp.status, 429);
  EXPECT_EQ(refused.resp.body, JSONBody(R"({"error":"too many pending enrollments"})"));
  // The refusal carries Retry-After 60 and no-store, and leaves the file unchanged.
  EXPECT_EQ(refused.resp.HeaderValue("Retry-After"), "60");
  EXPECT_EQ(refused.resp.HeaderValue("Cache-Control"), "no-store");
  EXPECT_EQ(ReadFile(nodes_path_), before);

  // Decided nodes no longer wait: their places are free again.
  const std::string id = LoadNodes(nodes_path_).front().ID;
  // An approved node no longer counts as pending, so one place is free again.
  ASSERT_EQ(Serve(router_, "POST", "/api/v1/nodes/" + id + "/approve", Bearer()).resp.status, 200);
  EXPECT_EQ(Enroll(body(3)).resp.status, 201);
  EXPECT_EQ(Enroll(body(4)).resp.status, 429);

  // With the cap off, the fourth enrollment is taken too.
  Start(ThreeDistricts(), {.MaxPending = config::kNoLimit});
  EXPECT_EQ(Enroll(body(4)).resp.status, 201);
  EXPECT_EQ(LoadNodes(nodes_path_).size(), 4u);
}

TEST(ThrottleTest, ClientsAreIPv4AddressesAndIPv6Networks) {
  // An IPv4 peer is its own client; an IPv6 peer becomes its /64 network, its zone dropped. Text
  // that is no address is kept as it is.
  struct Case {
    std::string peer, client;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(http::ClientOf(c.peer), c.client);
  }
}

TEST(ThrottleTest, RemembersABoundedNumberOfClientsNeverForgettingABlockedOne) {
  std::chrono::steady_clock::time_point now{};
  // Two failures within the window block a client.
  ClientThrottle throttle(2, config::kAuthFailureWindow, [&now] { return now; });
  auto address = [](size_t i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
  };
  const std::string blocked = "198.51.100.1";
  // Two records: blocked, and the oldest entry of the table.
  throttle.Record(blocked);
  throttle.Record(blocked);
  // The blocked client is the oldest of all; the table fills behind it.
  for (size_t i = 0; i + 1 < config::kMaxTrackedAddresses; ++i) throttle.Record(address(i));
  ASSERT_EQ(throttle.Tracked(), config::kMaxTrackedAddresses);
  // 100 new clients force 100 evictions; the blocked client is passed over and the oldest open
  // ones go.
  for (size_t i = 0; i < 100; ++i) throttle.Record("192.0.2." + std::to_string(i));
  EXPECT_EQ(throttle.Tracked(), config::kMaxTrackedAddresses);
  EXPECT_EQ(throttle.RetryAfter(blocked).count(), 60);
  // The open clients went, least recent first: the first hundred.
  throttle.Record(address(100));
  throttle.Record(address(0));
  EXPECT_EQ(throttle.RetryAfter(address(100)).count(), 60) << "remembered: now two";
  EXPECT_EQ(throttle.RetryAfter(address(0)).count(), 0) << "forgotten: one failure only";
}

TEST(ThrottleTest, ATableFullOfBlockedClientsMakesNewOnesWaitForTheFirstPlace) {
  std::chrono::steady_clock::time_point now{};
  // One record blocks a client for the window, as the 60 below shows right after a record.
  ClientThrottle throttle(1, config::kEnrollmentWindow, [&now] { return now; });
  for (size_t i = 0; i < config::kMaxTrackedAddresses; ++i) {
    ASSERT_EQ(throttle.TryRecord("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256))
                  .count(),
              0);
    // The first client is recorded at 0 s, every other one at 20 s.
    if (i == 0) now += std::chrono::seconds(20);
  }
  // The first block ends at 60 s: 40 s from now.
  EXPECT_EQ(throttle.RetryAfter("10.0.0.0").count(), 40);
  // Every place holds a blocked client: a new one is not counted, and waits
  // until the first block ends rather than freeing a blocked client.
  EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 40);
  EXPECT_EQ(throttle.RetryAfter("192.0.2.1").count(), 40);
  throttle.Record("192.0.2.1");
  EXPECT_EQ(throttle.Tracked(), config::kMaxTrackedAddresses);
  EXPECT_EQ(throttle.RetryAfter("10.0.0.0").count(), 40);
  // The last client added, blocked from 20 s, has a full 60 s still to go.
  EXPECT_EQ(throttle.RetryAfter("10.0.39.15").count(), 60);
  // The first block ends: that place is the new client's.
  now += std::chrono::seconds(40);
  // At 60 s the first block has ended: its place goes to the new client, which is then blocked for
  // 60 s itself.
  EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 0);
  EXPECT_EQ(throttle.RetryAfter("192.0.2.1").count(), 60);
  // The next free place comes when the clients recorded at 20 s leave, at 80 s: 20 s from now.
  EXPECT_EQ(throttle.TryRecord("192.0.2.2").count(), 20);
  EXPECT_EQ(throttle.Tracked(), config::kMaxTrackedAddresses);
}

TEST(ThrottleTest, TryRecordCountsOnlyWhatItLetsThrough) {
  std::chrono::steady_clock::time_point now{};
  // A limit of two within the window.
  ClientThrottle throttle(2, config::kEnrollmentWindow, [&now] { return now; });
  EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 0);
  now += std::chrono::seconds(15);
  EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 0);
  // Two records, at 0 s and 15 s; the first leaves at 60 s, 45 s from now.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 45);
  // Refusals were not counted: once the first leaves the window there is room for one.
  now += std::chrono::seconds(45);
  // At 60 s only the first has left; the next refusal waits until the one from 15 s leaves, at 75
  // s.
  EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 0);
  EXPECT_EQ(throttle.TryRecord("192.0.2.1").count(), 15);
  // Off: anything goes, nothing is remembered.
  ClientThrottle off(config::kNoLimit, config::kEnrollmentWindow);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(off.TryRecord("192.0.2.1").count(), 0);
  EXPECT_EQ(off.Tracked(), 0u);
}

class ThrottleApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Failures are counted on this fixture's clock, which the test moves by hand.
    Start(ThreeDistricts(), {.AuthFailuresPerMinute = kLimit}, [this] { return now_; });
  }
  static constexpr uint64_t kLimit = 3;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ThrottleApiTest, FailedAttemptsTurnAwayTheirClientUntilTheMinutePasses) {
  const Headers wrong = {{"Authorization", "Bearer wrong"}};
  const Headers cookie = {{"Cookie", "admin_session=" + SessionDigest()}};
  const std::string a = "192.0.2.1";
  // Three failures, at 0 s, 10 s and 20 s, leaving the clock at 30 s.
  for (uint64_t i = 0; i < kLimit; ++i) {
    EXPECT_EQ(ServeFrom(router_, a, "GET", "/api/v1/nodes", wrong).status, 401);
    now_ += std::chrono::seconds(10);
  }
  // Every attempt of the client is refused now, right or wrong, on each kind of route.
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
  } attempts[] = {
      {"right token", "GET", "/api/v1/nodes", Bearer(), ""},
      {"wrong token", "GET", "/api/v1/districts", wrong, ""},
      {"right session on a page", "GET", "/admin", cookie, ""},
      {"right token at sign-in",
       "POST",
       "/login",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       std::string("token=") + kAdminToken},
  };
  for (const Case& c : attempts) {
    SCOPED_TRACE(c.name);
    http::Response resp = ServeFrom(router_, a, c.method, c.target, c.headers, c.body);
    // While blocked, every attempt from the client is refused, even the right credential, before
    // it is checked.
    EXPECT_EQ(resp.status, 429);
    // The oldest failure, 30 seconds ago, leaves the window in 30 more.
    EXPECT_EQ(resp.HeaderValue("Retry-After"), "30");
    EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
    // The API answers with JSON; pages answer with HTML that gives the seconds to wait and set no
    // cookie.
    if (c.target.starts_with("/api/")) {
      EXPECT_EQ(resp.body, JSONBody(R"({"error":"too many failed attempts"})"));
    } else {
      EXPECT_NE(resp.body.find("Too many failed attempts; try again in 30 seconds"),
                std::string::npos)
          << resp.body;
      EXPECT_EQ(resp.HeaderValue("Set-Cookie"), "");
    }
  }
  // A request offering no credential is no attempt: answered as ever.
  EXPECT_EQ(ServeFrom(router_, a, "GET", "/api/v1/nodes").status, 401);
  EXPECT_EQ(ServeFrom(router_, a, "GET", "/admin").status, 303);
  // Other clients go on.
  EXPECT_EQ(ServeFrom(router_, "192.0.2.2", "GET", "/api/v1/nodes", Bearer()).status, 200);

  now_ += std::chrono::seconds(29);
  // At 59 s the first failure leaves in one second.
  EXPECT_EQ(ServeFrom(router_, a, "GET", "/api/v1/nodes", Bearer()).HeaderValue("Retry-After"),
            "1");
  // The first failure has left the window: one more attempt, which fails
  // again, refills it until the second failure leaves.
  now_ += std::chrono::seconds(1);
  // At 60 s the first failure has left, so this wrong token is checked and counted: failures now
  // at 10 s, 20 s and 60 s, blocked until 70 s.
  EXPECT_EQ(ServeFrom(router_, a, "GET", "/api/v1/nodes", wrong).status, 401);
  EXPECT_EQ(ServeFrom(router_, a, "GET", "/api/v1/nodes", Bearer()).HeaderValue("Retry-After"),
            "10");
  now_ += std::chrono::seconds(10);
  // At 70 s the failure from 10 s has left the window and the right token is let through.
  EXPECT_EQ(ServeFrom(router_, a, "GET", "/api/v1/nodes", Bearer()).status, 200);
}

TEST_F(ThrottleApiTest, EachWayOfFailingCountsAndIPv6NetworksShareACount) {
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
  } failures[] = {
      {"wrong bearer token", "GET", "/api/v1/nodes", {{"Authorization", "Bearer x"}}, ""},
      {"wrong session on a page", "GET", "/admin", {{"Cookie", "admin_session=x"}}, ""},
      {"wrong token at sign-in",
       "POST",
       "/login",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "token=x"},
  };
  // Three hosts of one /64 fail once each with every way; a neighbouring
  // /64 is untouched.
  const std::string hosts[] = {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:2::3"};
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    for (uint64_t i = 0; i < kLimit; ++i) {
      // Each attempt starts from no registry file.
      fs::remove(nodes_path_);
      http::Response resp = ServeFrom(router_, hosts[i], c.method, c.target, c.headers, c.body);
      // The API refuses with 401, the pages with a redirect; either way the failure counts.
      EXPECT_TRUE(resp.status == 401 || resp.status == 303) << resp.status;
    }
    EXPECT_EQ(ServeFrom(router_, "2001:db8:1:2::42", "GET", "/api/v1/nodes", Bearer()).status, 429);
    EXPECT_EQ(ServeFrom(router_, "2001:db8:1:3::1", "GET", "/api/v1/nodes", Bearer()).status, 200);
    // A whole window later the network's failures have all left.
    now_ += config::kAuthFailureWindow;
    EXPECT_EQ(ServeFrom(router_, "2001:db8:1:2::42", "GET", "/api/v1/nodes", Bearer()).status, 200);
  }
  // A browser that is not signed in fails nothing, however often it asks.
  for (int i = 0; i < 10; ++i) {
    // A dashboard request without a cookie is no failure, however often it comes.
    EXPECT_EQ(ServeFrom(router_, "192.0.2.9", "GET", "/admin").status, 303);
  }
  EXPECT_EQ(ServeFrom(router_, "192.0.2.9", "GET", "/api/v1/nodes", Bearer()).status, 200);
}

TEST_F(ApiTest, CredentialRepliesAreNotStored) {
  // The throttle is off, so the refusals below do not block later cases.
  Start(ThreeDistricts(), {.AuthFailuresPerMinute = config::kNoLimit});
  SaveNodes(nodes_path_, {MakeNode("node-1")});
  const std::string token = LoadNodes(nodes_path_).front().Token;
  const Headers cookie = {{"Cookie", "admin_session=" + SessionDigest()}};
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
    bool noStore;
  } cases[] = {
      {"GET", "/api/v1/nodes", Bearer(), "", 200, true},
      {"GET", "/api/v1/nodes/node-1", Bearer(), "", 200, true},
      {"GET", "/api/v1/nodes/node-9", Bearer(), "", 404, true},
      {"GET", "/api/v1/districts", Bearer(), "", 200, true},
      {"GET", "/api/v1/nodes", {}, "", 401, true},
      {"GET", "/admin", cookie, "", 200, true},
      {"GET", "/admin/nodes/node-1", cookie, "", 200, true},
      {"GET", "/admin", {}, "", 303, true},
      {"GET", "/api/v1/enroll/" + token + "/status", {}, "", 200, true},
      {"GET", "/api/v1/enroll/nothing/status", {}, "", 404, true},
      {"POST",
       "/api/v1/enroll",
       {},
       R"({"name":"b","ip":"1.2.3.4","district":"north"})",
       201,
       true},
      {"POST", "/api/v1/enroll", {}, R"({"name":"b"})", 400, true},
      {"POST", "/admin/nodes/node-1/approve", cookie, "", 303, true},
      {"GET", "/api/v1/health", {}, "", 200, false},
      {"GET", "/enroll", {}, "", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Exchange ex = Serve(router_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(ex.resp.status, c.status) << ex.resp.body;
    EXPECT_EQ(ex.resp.HeaderValue("Cache-Control"), c.noStore ? "no-store" : "");
  }
}

// ---------------------------------------------------------------------------
// A valid admin among failed attempts, enrollments per address, proxies

// 32 characters: the shortest token that gets past a throttled address.
constexpr char kLongToken[] = "0123456789abcdef0123456789abcdef";

// An enrollment body for `name` in the district "north".
std::string EnrollAs(const std::string& name) {
  return R"({"name":")" + name + R"(","ip":"10.0.0.1","district":"north"})";
}

class AdmissionTest : public ApiTest {
 protected:
  // Starts the server with `token`, a failure limit of kLimit and
  // `enrollments` per minute, on the test's clock.
  void StartWith(std::string token, uint64_t enrollments = config::kNoLimit) {
    // Sets the admin token before Start builds the server with it.
    admin_token_ = std::move(token);
    Start(ThreeDistricts(), {.AuthFailuresPerMinute = kLimit, .EnrollmentsPerMinute = enrollments},
          [this] { return now_; });
  }
  Headers BearerOf(const std::string& token) const {
    return {{"Authorization", "Bearer " + token}};
  }
  // Fails kLimit times from `peer`, which is then turned away.
  void FailFrom(const std::string& peer) {
    for (uint64_t i = 0; i < kLimit; ++i) {
      ASSERT_EQ(ServeFrom(router_, peer, "GET", "/api/v1/nodes", BearerOf("wrong")).status, 401);
    }
  }
  static constexpr uint64_t kLimit = 3;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(AdmissionTest, TheRightTokenPassesAThrottledAddressOnlyWhenTooLongToGuess) {
  const std::string a = "192.0.2.1";
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  struct Token {
    std::string token;
    bool passes;
  } tokens[] = {
      {kAdminToken, false},
      {std::string(kLongToken).substr(1), false},  // 31 characters
      {kLongToken, true},
      {std::string(kLongToken) + kLongToken, true},
  };
  for (const Token& t : tokens) {
    SCOPED_TRACE(std::to_string(t.token.size()) + " characters");
    StartWith(t.token);
    // Three failures at one instant: the address is blocked for a whole minute.
    ASSERT_NO_FATAL_FAILURE(FailFrom(a));
    const Headers session = {{"Cookie", "admin_session=" + SHA256Hex(t.token)}};
    struct Case {
      std::string name, method, target;
      Headers headers;
      std::string body;
      int admitted;  // the status when let through
    } cases[] = {
        {"bearer token", "GET", "/api/v1/nodes", BearerOf(t.token), "", 200},
        {"bare token", "GET", "/api/v1/districts", {{"Authorization", t.token}}, "", 200},
        {"session on a page", "GET", "/admin", session, "", 200},
        {"session on an action", "POST", "/admin/nodes/none/approve", session, "", 400},
        {"token at sign-in", "POST", "/login", form, "token=" + t.token, 303},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const http::Response resp = ServeFrom(router_, a, c.method, c.target, c.headers, c.body);
      // Tokens of 32 characters or more pass the block; shorter ones are refused like any guess,
      // with the full 60 s to wait.
      if (t.passes) {
        EXPECT_EQ(resp.status, c.admitted) << resp.body;
      } else {
        EXPECT_EQ(resp.status, 429);
        EXPECT_EQ(resp.HeaderValue("Retry-After"), "60");
      }
    }
    // Wrong guesses stay refused, whatever the token's length, and are not
    // told apart from one another.
    struct Wrong {
      std::string name, method, target;
      Headers headers;
      std::string body;
    } wrong[] = {
        {"wrong bearer", "GET", "/api/v1/nodes", BearerOf(t.token + "x"), ""},
        {"wrong session", "GET", "/admin", {{"Cookie", "admin_session=" + SHA256Hex("x")}}, ""},
        {"wrong token at sign-in", "POST", "/login", form, "token=" + t.token.substr(1)},
    };
    for (const Wrong& w : wrong) {
      SCOPED_TRACE(w.name);
      const http::Response resp = ServeFrom(router_, a, w.method, w.target, w.headers, w.body);
      // A wrong guess stays blocked even with a long token, and is answered like the refused right
      // one.
      EXPECT_EQ(resp.status, 429);
      EXPECT_EQ(resp.HeaderValue("Retry-After"), "60");
    }
  }
}

TEST_F(AdmissionTest, EnrollmentsPerAddressAreLimited) {
  // Two enrollments per minute per address.
  StartWith(kAdminToken, 2);
  const std::string a = "192.0.2.1";
  ASSERT_EQ(ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("a1")).status, 201);
  now_ += std::chrono::seconds(20);
  ASSERT_EQ(ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("a2")).status, 201);
  const std::string before = ReadFile(nodes_path_);
  for (int i = 0; i < 3; ++i) {
    const http::Response refused =
        ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("a3"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, JSONBody(R"({"error":"too many enrollments from this address"})"));
    // Enrollments at 0 s and 20 s: the first leaves the window at 60 s, 40 s from now. Refusals
    // are not counted, so all three wait 40 s.
    EXPECT_EQ(refused.HeaderValue("Retry-After"), "40");
    EXPECT_EQ(refused.HeaderValue("Cache-Control"), "no-store");
  }
  EXPECT_EQ(ReadFile(nodes_path_), before);
  // A body with a mistake is still told what it is, and is not counted.
  EXPECT_EQ(ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, R"({"name":"x"})").status, 400);
  // Other addresses go on; a /64 is one address, its neighbour another.
  EXPECT_EQ(ServeFrom(router_, "192.0.2.2", "POST", "/api/v1/enroll", {}, EnrollAs("b")).status,
            201);
  // Two hosts of one /64 use its two places, so a third host of it is refused; the next /64 is
  // another client.
  for (const std::string host : {"2001:db8:1:2::1", "2001:db8:1:2::2"}) {
    EXPECT_EQ(ServeFrom(router_, host, "POST", "/api/v1/enroll", {}, EnrollAs(host)).status, 201);
  }
  EXPECT_EQ(
      ServeFrom(router_, "2001:db8:1:2::3", "POST", "/api/v1/enroll", {}, EnrollAs("c")).status,
      429);
  EXPECT_EQ(
      ServeFrom(router_, "2001:db8:1:3::3", "POST", "/api/v1/enroll", {}, EnrollAs("c")).status,
      201);
  // The first enrollment leaves the window: room for one more.
  now_ += std::chrono::seconds(40);
  // At 60 s the first enrollment has left, so one more fits and the next is refused.
  EXPECT_EQ(ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("a3")).status, 201);
  EXPECT_EQ(ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("a4")).status, 429);
  // a1, a2, b, the two IPv6 hosts, c from the neighbouring /64, and a3.
  EXPECT_EQ(LoadNodes(nodes_path_).size(), 7u);

  // Off: one address enrolls as often as it likes.
  StartWith(kAdminToken, config::kNoLimit);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(
        ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("off" + std::to_string(i)))
            .status,
        201);
  }
}

TEST_F(AdmissionTest, EnrollmentsCarryingATokenTooLongToGuessAreNotCounted) {
  const std::string a = "192.0.2.1";
  struct Case {
    std::string token;
    bool counted;
  } cases[] = {{kLongToken, false}, {kAdminToken, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.token.size()) + " characters");
    fs::remove(nodes_path_);
    // One enrollment per minute per address.
    StartWith(c.token, 1);
    // A provisioning script enrolls a rack from one machine.
    for (int i = 0; i < 5; ++i) {
      const http::Response resp = ServeFrom(router_, a, "POST", "/api/v1/enroll", BearerOf(c.token),
                                            EnrollAs("r" + std::to_string(i)));
      // The first enrollment fits either way; with a 32-character token the rest are not counted,
      // with the shorter one they are refused.
      EXPECT_EQ(resp.status, i == 0 || !c.counted ? 201 : 429) << i;
    }
    // A wrong token counts like none; so does the right one as a cookie.
    const Headers others[] = {BearerOf(c.token + "x"),
                              {{"Cookie", "admin_session=" + SHA256Hex(c.token)}}};
    for (const Headers& h : others) {
      // From a fresh address, the wrong token is counted and takes the one place, so the cookie
      // that follows is refused.
      EXPECT_EQ(ServeFrom(router_, "192.0.2.9", "POST", "/api/v1/enroll", h, EnrollAs("x")).status,
                &h == &others[0] ? 201 : 429);
    }
    // Bearer enrollments with the long token counted nothing, so a plain enrollment from the same
    // address still fits.
    EXPECT_EQ(ServeFrom(router_, a, "POST", "/api/v1/enroll", {}, EnrollAs("plain")).status,
              c.counted ? 429 : 201);
  }
}

TEST_F(AdmissionTest, AProxyOnTheListNamesTheClient) {
  Result<IPNetwork> proxy = ParseIPNetwork("10.0.0.0/8");
  ASSERT_TRUE(proxy.has_value());
  proxies_ = http::TrustedProxies({*proxy});
  StartWith(kAdminToken, 1);
  auto xff = [](std::string value) { return Headers{{"X-Forwarded-For", std::move(value)}}; };
  struct Case {
    std::string name, peer;
    Headers headers;
    std::string remote;  // as the audit trail records the enrollment
  } cases[] = {
      {"client through the proxy", "10.0.0.1", xff("198.51.100.7"), "198.51.100.7"},
      {"spoofed hop ignored", "10.0.0.1", xff("192.0.2.66, 198.51.100.8"), "198.51.100.8"},
      {"inner proxy skipped", "10.0.0.1", xff("198.51.100.9, 10.0.0.2"), "198.51.100.9"},
      {"malformed: the proxy", "10.0.0.3", xff("198.51.100.10:80"), "10.0.0.3"},
      {"untrusted peer's header ignored", "203.0.113.5", xff("198.51.100.11"), "203.0.113.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response resp =
        ServeFrom(router_, c.peer, "POST", "/api/v1/enroll", c.headers, EnrollAs(c.name));
    ASSERT_EQ(resp.status, 201) << resp.body;
    // The audit trail's last entry records who the enrollment came from.
    Result<std::vector<AuditEntry>> trail = ReadAudit(AuditPath(nodes_path_));
    ASSERT_TRUE(trail.has_value() && !trail->empty());
    EXPECT_EQ(trail->back().actor.remote, c.remote);
  }
  // The limits count the client, not the proxy: each client above enrolled
  // once and is now turned away, whichever proxy it comes through.
  EXPECT_EQ(ServeFrom(router_, "10.0.0.9", "POST", "/api/v1/enroll", xff("198.51.100.7"),
                      EnrollAs("again"))
                .status,
            429);
  // A client not seen before enrolls through a proxy that already forwarded others.
  EXPECT_EQ(ServeFrom(router_, "10.0.0.9", "POST", "/api/v1/enroll", xff("198.51.100.99"),
                      EnrollAs("new"))
                .status,
            201);
  // A client that spoofs the header straight to the service is still itself.
  EXPECT_EQ(ServeFrom(router_, "203.0.113.5", "POST", "/api/v1/enroll", xff("198.51.100.98"),
                      EnrollAs("spoof"))
                .status,
            429);
  // Failed sign-ins too: the proxy's other clients are not turned away.
  for (uint64_t i = 0; i < kLimit; ++i) {
    // Three failures by one client behind the proxy; only that client is blocked.
    ServeFrom(router_, "10.0.0.1", "GET", "/api/v1/nodes",
              Headers{{"X-Forwarded-For", "192.0.2.5"}, {"Authorization", "Bearer x"}});
  }
  EXPECT_EQ(ServeFrom(router_, "10.0.0.1", "GET", "/api/v1/nodes",
                      Headers{{"X-Forwarded-For", "192.0.2.5"}, {"Authorization", "Bearer x"}})
                .status,
            429);
  EXPECT_EQ(ServeFrom(router_, "10.0.0.1", "GET", "/api/v1/nodes",
                      Headers{{"X-Forwarded-For", "192.0.2.6"}, {"Authorization", "Bearer x"}})
                .status,
            401);
}

// ---------------------------------------------------------------------------
// gzip

TEST(GzipTest, AcceptEncodingChoosesGzipOnlyWhereItIsWanted) {
  struct Case {
    const char* value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br ,  gzip ;q=0.5", true},
      {"gzip;Q=0.001", true},
      {"gzip;q=1.000", true},
      {"*", true},
      {"*;q=0.1", true},
      {"deflate, *", true},
      {",, gzip,", true},
      {"gzip;level=9;q=0.7", true},
      {"gzip;q=0.5, identity;q=0.5", true},
      {"", false},
      {" ", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"gzip;q=0.5, identity", false},
      {"gzip;q=0.4, identity;q=0.5", false},
      {"gzip;q=2", false},
      {"gzip;q=1.5", false},
      {"gzip;q=0.5555", false},
      {"gzip;q=", false},
      {"gzip;q=abc", false},
      {"gzip;q=-1", false},
      {"gzipx", false},
      {"g zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Accept-Encoding: ") + c.value);
    EXPECT_EQ(http::AcceptsGzip(std::string_view(c.value)), c.gzip);
  }

  // Field lines of one name are one list; no field at all asks for nothing.
  http::Request req;
  // With no field nothing is accepted; field lines of one name are read as one list, and where
  // gzip is named twice the first entry decides.
  EXPECT_FALSE(http::AcceptsGzip(req));
  req.headers = {{"accept-encoding", "br"}, {"Accept-Encoding", "gzip"}};
  EXPECT_TRUE(http::AcceptsGzip(req));
  req.headers = {{"Accept-Encoding", "gzip"}, {"Accept-Encoding", "gzip;q=0"}};
  EXPECT_TRUE(http::AcceptsGzip(req));
  req.headers = {{"Accept-Encoding", "*"}, {"Accept-Encoding", "gzip;q=0"}};
  EXPECT_FALSE(http::AcceptsGzip(req));
}

TEST(GzipTest, CompressesToWhatZlibReadsBack) {
  std::string big;
  // Repetitive JSON of about 300 KB.
  for (int i = 0; big.size() < 300'000; ++i) big += "{\"id\":\"node-" + std::to_string(i) + "\"},";
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    SCOPED_TRACE(data.size());
    Result<std::string> z = http::Gzip(data);
    ASSERT_TRUE(z.has_value()) << z.error().message();
    EXPECT_EQ(testing::Gunzip(*z), data);
  }
  // The repetitive text shrinks below a quarter of its size.
  EXPECT_LT(http::Gzip(big)->size(), big.size() / 4);
}

// Enough nodes for the list to pass the size below which replies stay plain.
std::vector<Node> ManyNodes(int n) {
  std::vector<Node> nodes;
  // Eight-digit suffixes keep every ID the same length.
  for (int i = 0; i < n; ++i) nodes.push_back(MakeNode("node-" + std::to_string(10000000 + i)));
  return nodes;
}

TEST_F(ApiTest, NodeListIsGzippedForClientsThatAcceptIt) {
  // Twenty nodes make the list at least kGzipMinBytes, as the next check asserts.
  SaveNodes(nodes_path_, ManyNodes(20));
  const Exchange plain = Serve(router_, "GET", "/api/v1/nodes", Bearer());
  ASSERT_EQ(plain.resp.status, 200);
  ASSERT_GE(plain.resp.body.size(), http::kGzipMinBytes);
  EXPECT_EQ(plain.resp.HeaderValue("Content-Encoding"), "");
  // Vary is set even on the plain reply, since the choice depends on Accept-Encoding.
  EXPECT_EQ(plain.resp.HeaderValue("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.resp.HeaderValue("Content-Type"), "application/json");

  struct Case {
    const char* method;
    Headers extra;
    bool gzip;
  };
  const Case cases[] = {
      {"GET", {{"Accept-Encoding", "gzip, deflate"}}, true},
      {"HEAD", {{"Accept-Encoding", "gzip"}}, true},
      {"GET", {{"Accept-Encoding", "gzip;q=0"}}, false},
      {"GET", {{"Accept-Encoding", "br"}}, false},
      {"GET", {{"Accept-Encoding", "identity"}}, false},
      {"GET", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 (c.extra.empty() ? "without Accept-Encoding" : c.extra[0].value));
    Headers headers = Bearer();
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    const Exchange ex = Serve(router_, c.method, "/api/v1/nodes", headers);
    EXPECT_EQ(ex.resp.status, 200);
    EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(ex.resp.HeaderValue("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(ex.resp.HeaderValue("Content-Encoding"), "gzip");
      // Decompressed, the gzipped body equals the plain one; HEAD is compressed too.
      EXPECT_EQ(testing::Gunzip(ex.resp.body), plain.resp.body);
    } else {
      EXPECT_EQ(ex.resp.HeaderValue("Content-Encoding"), "");
      EXPECT_EQ(ex.resp.body, plain.resp.body);
    }
  }
}

TEST_F(ApiTest, SmallNodeListStaysPlain) {
  SaveNodes(nodes_path_, ManyNodes(1));
  Headers headers = Bearer();
  headers.push_back({"Accept-Encoding", "gzip"});
  // One node keeps the list under kGzipMinBytes: the reply is plain even though gzip is accepted.
  const Exchange ex = Serve(router_, "GET", "/api/v1/nodes", headers);
  ASSERT_EQ(ex.resp.status, 200);
  ASSERT_LT(ex.resp.body.size(), http::kGzipMinBytes);
  EXPECT_TRUE(ex.resp.body.starts_with(R"([{"id":"node-10000000")")) << ex.resp.body;
  EXPECT_EQ(ex.resp.HeaderValue("Content-Encoding"), "");
  EXPECT_EQ(ex.resp.HeaderValue("Vary"), "Accept-Encoding");
}

TEST_F(ApiTest, NodeListIsCompressedOncePerRegistryVersion) {
  SaveNodes(nodes_path_, ManyNodes(20));
  auto get = [&] {
    http::Request req;
    req.method = "GET";
    req.target = "/api/v1/nodes";
    req.headers = Bearer();
    req.headers.push_back({"Accept-Encoding", "gzip"});
    // Dispatch returns the response as built, before any sending, so its shared_body pointer can
    // be compared.
    http::Response resp = http::Dispatch(router_, req);
    EXPECT_EQ(resp.HeaderValue("Content-Encoding"), "gzip");
    return resp.shared_body;
  };
  const auto first = get();
  ASSERT_NE(first, nullptr);
  // The same pointer for the same registry version: the compressed list was cached, not built
  // again.
  EXPECT_EQ(get(), first);  // the same bytes, not a copy

  std::vector<Node> changed = ManyNodes(21);
  // Saving a 21-node registry makes a new version, so a new compressed body is built.
  SaveNodes(nodes_path_, changed);
  const auto after = get();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, first);
  EXPECT_EQ(testing::Gunzip(*after), Serve(router_, "GET", "/api/v1/nodes", Bearer()).resp.body);
  // The new body holds the added node.
  EXPECT_NE(testing::Gunzip(*after).find("node-10000020"), std::string::npos);
}

}  // namespace
}  // namespace brenlow::api

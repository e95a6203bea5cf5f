// /metrics: the exposition writer on its own, the route through the real
// router and registry, and a real scrape checked by promtool and by a real
// Prometheus server started on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "dev_server.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "process.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"

namespace brenlow {
namespace {

using testing::DevServer;
using testing::MakeTempDir;
using testing::WriteFile;

// The one bearer token every test here presents: sent as an Authorization header to the in-process
// router, written into the dev server's config.yaml and into the credentials file the spawned
// Prometheus reads.
constexpr char kAdminToken[] = "adm1n-t0ken-for-metrics";

// ---------------------------------------------------------------------------
// The writer.

TEST(ExpositionTest, FormatsValues) {
  // Each case pairs a value with its exact text. Integral values print with no decimal point, tiny
  // values take exponent form with a two-digit exponent ("1.5e-07"), a timestamp-sized value keeps
  // its fraction, and the three non-finite values use the exposition spellings +Inf, -Inf and NaN.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {0.25, "0.25"},
      {1.5e-7, "1.5e-07"},
      {1765700000.5, "1765700000.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE above tags any failure with the expected text, so a mismatch names its case.
    EXPECT_EQ(metrics::FormatValue(c.value), c.text);
  }
}

TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  const struct {
    const char* raw;
    const char* label;
    const char* help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    metrics::Exposition out;
    out.Family("m", "gauge", c.raw);
    // Labels print in the order given, a before b, and the value 1 prints as "1" by the same rules
    // FormatValue follows.
    out.Sample("m", {{"a", c.raw}, {"b", "x"}}, 1);
    EXPECT_EQ(out.Text(), std::string("# HELP m ") + c.help + "\n# TYPE m gauge\nm{a=\"" + c.label +
                              "\",b=\"x\"} 1\n");
  }
}

// With bounds 0.1 and 1 each bucket counts every value up to its bound, not just those above the
// previous one. For "spread": 0.05 falls under 0.1 (1); the two 0.5s bring le="1" to 3; 7 only
// reaches +Inf (4, equal to h_count); h_sum is 0.05+0.5+0.5+7 = 8.05.
TEST(ExpositionTest, HistogramBucketsAreCumulativeAndInfEqualsCount) {
  const struct {
    const char* name;
    std::vector<double> observed;
    const char* text;
  } cases[] = {
      {"empty",
       {},
       "h_bucket{le=\"0.1\"} 0\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\n"
       "h_sum 0\nh_count 0\n"},
      // A value equal to a bound falls in that bound's bucket.
      {"on the bounds",
       {0.1, 1},
       "h_bucket{le=\"0.1\"} 1\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 2\n"
       "h_sum 1.1\nh_count 2\n"},
      {"spread",
       {0.05, 0.5, 0.5, 7},
       "h_bucket{le=\"0.1\"} 1\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 4\n"
       "h_sum 8.05\nh_count 4\n"},
      {"all past the last bound",
       {2, 3},
       "h_bucket{le=\"0.1\"} 0\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 2\n"
       "h_sum 5\nh_count 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh histogram per case, so no counts carry over between cases.
    metrics::Histogram h({0.1, 1});
    for (double v : c.observed) h.Observe(v);
    metrics::Exposition out;
    // An empty label set, so bucket lines carry only le and sum and count lines have no braces at
    // all.
    out.HistogramSamples("h", {}, h.Read());
    EXPECT_EQ(out.Text(), c.text);
  }
  // Labels come before le.
  metrics::Histogram h({1});
  h.Observe(0.5);
  metrics::Exposition out;
  out.HistogramSamples("h", {{"route", "GET /x"}}, h.Read());
  EXPECT_EQ(out.Text(),
            "h_bucket{route=\"GET /x\",le=\"1\"} 1\nh_bucket{route=\"GET /x\",le=\"+Inf\"} 1\n"
            "h_sum{route=\"GET /x\"} 0.5\nh_count{route=\"GET /x\"} 1\n");
}

// ---------------------------------------------------------------------------
// The route, through the real router and registry.

// The value of the sample line that starts with `series` ("name{labels}"),
// or nullopt when the text has none.
std::optional<double> SampleValue(const std::string& text, const std::string& series) {
  // The trailing space in the prefix makes "h" match neither "h_sum" nor "h{...}", and the leading
  // newline anchors the match at a line start.
  const std::string prefix = "\n" + series + " ";
  // Searching "\n" + text lets a series on the very first line match too; the found index is then
  // one past the matching position in text itself.
  const size_t at = ("\n" + text).find(prefix);
  if (at == std::string::npos) return std::nullopt;
  // Subtracting 1 undoes that shift. For text "a 5\n" and series "a": the prefix "\na " is found
  // at 0, start = 0 + 3 - 1 = 2, and text from index 2 up to the newline is "5".
  const size_t start = at + prefix.size() - 1;
  // When the last line has no newline, find returns npos and substr takes the rest of the text;
  // std::stod throws if the value is not a number.
  return std::stod(text.substr(start, text.find('\n', start) - start));
}

class MetricsRouteTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary nodes.yaml, registry, server and router, so counters start
  // from what a new server reports.
  void SetUp() override {
    dir_ = MakeTempDir("brenlow-metrics");
    nodes_ = dir_ + "/nodes.yaml";
    config::Limits limits;
    // Two pending nodes is the limit; the enrollment table below relies on a third pending
    // enrollment being refused with 429.
    limits.MaxPending = 2;
    registry_ = std::make_unique<Registry>(nodes_);
    server_ = api::NewServer(*registry_, kAdminToken, std::nullopt, limits);
    router_ = std::make_unique<http::Router>(server_->Handler());
  }

  // Requests go through http::Dispatch on the real router, so they are matched and counted exactly
  // as network requests would be.
  http::Response Send(std::string method, std::string target, bool admin = false,
                      std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (admin) req.headers.push_back({"Authorization", std::string("Bearer ") + kAdminToken});
    req.body = std::move(body);
    // A fixed peer from the documentation address range and a receive time of now fill the fields
    // a request carries from the socket.
    req.peer = "192.0.2.9";
    req.received_at = std::chrono::steady_clock::now();
    return http::Dispatch(*router_, req);
  }

  // Always scrapes with the admin token; EXPECT rather than ASSERT lets a failed status still
  // return its body for the caller's own checks.
  std::string Scrape() {
    http::Response resp = Send("GET", "/metrics", true);
    EXPECT_EQ(resp.status, 200);
    return std::string(resp.Body());
  }

  std::string Enroll(const std::string& name) {
    return "{\"name\":\"" + name + "\",\"ip\":\"10.0.0.1\",\"district\":\"north\"}";
  }

  std::string dir_;
  std::string nodes_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<http::Router> router_;
};

// Both refusals and the success must carry Cache-Control: no-store; only the success carries the
// exposition content type and a node gauge, and a refusal carries the JSON error body.
TEST_F(MetricsRouteTest, NeedsTheAdminToken) {
  const struct {
    const char* name;
    std::vector<http::Header> headers;
    int status;
  } cases[] = {
      {"no credential", {}, 401},
      {"wrong token", {{"Authorization", "Bearer not-the-token"}}, 401},
      {"the token", {{"Authorization", std::string("Bearer ") + kAdminToken}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = "GET";
    req.target = "/metrics";
    req.headers = c.headers;
    // Each case comes from a different peer address, built from its expected status.
    req.peer = std::string("192.0.2.") + std::to_string(c.status);
    http::Response resp = http::Dispatch(*router_, req);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.HeaderValue("Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(resp.HeaderValue("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(resp.body.find("# TYPE brenlow_nodes gauge\n"), std::string::npos);
    } else {
      EXPECT_EQ(resp.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
}

// Each case reads its counter, sends one request, and expects exactly one more. Label values must
// be route patterns or "unmatched", so raw paths such as node-feedbeef or no/such never appear in
// the text.
TEST_F(MetricsRouteTest, CountsRequestsByRoutePatternNeverByPath) {
  const struct {
    const char* method;
    const char* target;
    const char* series;
  } cases[] = {
      {"GET", "/api/v1/nodes/node-feedbeef",
       "brenlow_http_requests_total{route=\"GET /api/v1/nodes/{id}\",code=\"404\"}"},
      {"GET", "/api/v1/health",
       "brenlow_http_requests_total{route=\"GET /api/v1/health\",code=\"200\"}"},
      // An unknown page reaches the pages' catch-all, which answers 404.
      {"GET", "/no/such/place", "brenlow_http_requests_total{route=\"GET /\",code=\"404\"}"},
      // The router's own answers: a method no route of the path has (the
      // catch-all makes every path a GET one), an unclean path.
      {"POST", "/no/such/place", "brenlow_http_requests_total{route=\"unmatched\",code=\"405\"}"},
      {"DELETE", "/api/v1/health", "brenlow_http_requests_total{route=\"unmatched\",code=\"405\"}"},
      {"GET", "/api//v1/health", "brenlow_http_requests_total{route=\"unmatched\",code=\"301\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // value_or(0) because a series is absent until its first request.
    const double before = SampleValue(Scrape(), c.series).value_or(0);
    (void)Send(c.method, c.target, true);
    const std::string text = Scrape();
    EXPECT_EQ(SampleValue(text, c.series), before + 1) << text;
    EXPECT_EQ(text.find("node-feedbeef"), std::string::npos);
    EXPECT_EQ(text.find("no/such"), std::string::npos);
    // At least one duration histogram count, under some route, starts with a nonzero digit.
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("brenlow_http_request_duration_seconds_count\\{route=\"[^\"]+\"\\} [1-9]")));
  }
  // The scrapes themselves are counted under their own route.
  EXPECT_TRUE(
      SampleValue(Scrape(), "brenlow_http_requests_total{route=\"GET /metrics\",code=\"200\"}"));
}

TEST_F(MetricsRouteTest, NodeGaugesAndEnrollmentOutcomes) {
  std::string text = Scrape();
  // -1 stands for an absent series, so the later count check fails if the series never appears.
  const double savedBefore = SampleValue(text, "brenlow_registry_save_seconds_count").value_or(-1);
  // On an empty registry every status gauge is present at zero rather than missing.
  for (const char* status : {"pending", "approved", "denied"}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(SampleValue(text, std::string("brenlow_nodes{status=\"") + status + "\"}"), 0);
  }
  // With no pending node the oldest-pending gauge is left out entirely, not reported as zero.
  EXPECT_EQ(text.find("brenlow_oldest_pending_created_timestamp_seconds"), std::string::npos);
  for (const char* result : {"ok", "failed"}) {
    EXPECT_TRUE(SampleValue(
        text, std::string("brenlow_webhook_deliveries_total{result=\"") + result + "\"}"));
  }
  // Every event is there before any is dropped.
  for (const char* event : {"node.enrolled", "node.approved", "node.denied", "node.removed"}) {
    EXPECT_EQ(
        SampleValue(text, std::string("brenlow_webhook_dropped_total{event=\"") + event + "\"}"),
        0);
  }

  // Scrapes afresh on each call and reads one enrollment outcome, -1 when absent.
  auto outcome = [&](const char* result) {
    return SampleValue(Scrape(),
                       std::string("brenlow_enrollments_total{result=\"") + result + "\"}")
        .value_or(-1);
  };
  // Order matters: "a" is created, a second "a" conflicts, the two invalid bodies create nothing,
  // "b" makes two pending, which is the limit, so "c" is refused with 429.
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* result;
  } cases[] = {
      {"first", Enroll("a"), 201, "created"},
      {"same pending name", Enroll("a"), 409, "conflict"},
      {"not JSON", "{", 400, "invalid"},
      {"no ip", "{\"name\":\"c\",\"district\":\"north\"}", 400, "invalid"},
      {"second", Enroll("b"), 201, "created"},
      {"past the pending limit", Enroll("c"), 429, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = outcome(c.result);
    EXPECT_EQ(Send("POST", "/api/v1/enroll", false, c.body).status, c.status);
    EXPECT_EQ(outcome(c.result), before + 1);
  }

  // One approved through the API, one denied by another writer of the file.
  Result<Store> store = Store::Load(nodes_);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->List().size(), 2u);
  const Node first = store->List()[0];
  const Node second = store->List()[1];
  EXPECT_EQ(Send("POST", "/api/v1/nodes/" + first.ID + "/approve", true).status, 200);
  text = Scrape();
  EXPECT_EQ(SampleValue(text, "brenlow_nodes{status=\"pending\"}"), 1);
  EXPECT_EQ(SampleValue(text, "brenlow_nodes{status=\"approved\"}"), 1);
  // Seconds plus nanos over 1e9, e.g. 1765700000 s and 500000000 ns give 1765700000.5, compared
  // within 1e-6.
  const double created = static_cast<double>(second.CreatedAt.unix_seconds) +
                         static_cast<double>(second.CreatedAt.nanos) / 1e9;
  std::optional<double> oldest =
      SampleValue(text, "brenlow_oldest_pending_created_timestamp_seconds");
  ASSERT_TRUE(oldest);
  EXPECT_NEAR(*oldest, created, 1e-6);

  // The denial goes through Registry::Update rather than the HTTP API; a failed Deny is returned
  // as a failed Status, and an empty Status means success.
  auto denied = registry_->Update([&](Store& s) -> Status {
    Result<Node*> n = s.Deny(second.ID);
    if (!n) return Fail(n.error());
    return {};
  });
  ASSERT_TRUE(denied);
  text = Scrape();
  EXPECT_EQ(SampleValue(text, "brenlow_nodes{status=\"pending\"}"), 0);
  EXPECT_EQ(SampleValue(text, "brenlow_nodes{status=\"denied\"}"), 1);
  EXPECT_EQ(text.find("brenlow_oldest_pending_created_timestamp_seconds"), std::string::npos);
  // Each save was timed: two enrollments, the approval and the denial (a
  // refused change saves nothing). This process's own saves need no parse;
  // a change by another writer does, and that parse is timed.
  EXPECT_EQ(SampleValue(text, "brenlow_registry_save_seconds_count"), savedBefore + 4);
  const double parsed = SampleValue(text, "brenlow_registry_load_seconds_count").value_or(-1);
  // Appending a comment line changes the file without changing any node, so the next scrape must
  // reparse it: the load count rises by one and the denied gauge stays at 1.
  WriteFile(nodes_, testing::ReadFile(nodes_) + "# edited by hand\n");
  text = Scrape();
  EXPECT_EQ(SampleValue(text, "brenlow_registry_load_seconds_count"), parsed + 1);
  EXPECT_EQ(SampleValue(text, "brenlow_nodes{status=\"denied\"}"), 1);
}

// ---------------------------------------------------------------------------
// A real server, scraped by promtool and by Prometheus.

constexpr char kPromtool[] = "/usr/bin/promtool";
// promtool and prometheus are checked with access() and their tests skip when absent; curl is only
// used once Prometheus runs.
constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kCurl[] = "/usr/bin/curl";

// Child processes get only a fixed PATH and a HOME that points nowhere, not the test's own
// environment.
std::vector<std::string> BaseEnv() { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; }

testing::HttpReply Get(unsigned short port, const std::string& target, bool admin) {
  // Connection: close lets ExchangeOnce read until the server closes; the final "\r\n" added below
  // ends the header block.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (admin) req += std::string("Authorization: Bearer ") + kAdminToken + "\r\n";
  return testing::ExchangeOnce(port, req + "\r\n", std::chrono::seconds(10));
}

testing::HttpReply PostEnroll(unsigned short port, const std::string& name) {
  // Content-Length is computed from the body, so any name length gives a well-formed request.
  const std::string body = "{\"name\":\"" + name + "\",\"ip\":\"10.0.0.1\",\"district\":\"north\"}";
  return testing::ExchangeOnce(port,
                               "POST /api/v1/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nConnection: close\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               std::chrono::seconds(10));
}

// A `brenlow serve --dev` with the test's admin token, ready to serve.
struct Served {
  // The config sets only the admin token; the directory doubles as the data directory and holds
  // the server log. Callers must wait for WaitReady before using the port.
  Served() : dir(MakeTempDir("brenlow-metrics-serve")) {
    WriteFile(dir + "/config.yaml", std::string("server:\n  admin_token: ") + kAdminToken + "\n");
    server = std::make_unique<DevServer>(dir + "/config.yaml", dir, dir + "/log");
  }
  std::string dir;
  std::unique_ptr<DevServer> server;
};

TEST(MetricsProcessTest, PromtoolAcceptsAScrape) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed (prometheus)";
  Served s;
  ASSERT_TRUE(s.server->WaitReady(std::chrono::seconds(20))) << s.server->Log();
  // Something in every family: an enrollment, a conflict, a router 404.
  ASSERT_EQ(PostEnroll(s.server->port(), "render-1").status, 201);
  ASSERT_EQ(PostEnroll(s.server->port(), "render-1").status, 409);
  ASSERT_EQ(Get(s.server->port(), "/api/v1/nodes/node-00000000", true).status, 404);
  EXPECT_EQ(Get(s.server->port(), "/metrics", false).status, 401);
  testing::HttpReply scrape = Get(s.server->port(), "/metrics", true);
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Every family must have a TYPE line; the trailing space keeps "brenlow_nodes" from matching a
  // longer name.
  for (const char* family :
       {"brenlow_nodes", "brenlow_http_requests_total", "brenlow_http_request_duration_seconds",
        "brenlow_registry_load_seconds", "brenlow_registry_save_seconds",
        "brenlow_oldest_pending_created_timestamp_seconds", "brenlow_enrollments_total",
        "brenlow_webhook_deliveries_total", "brenlow_webhook_dropped_total", "brenlow_build_info",
        "process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
        "process_start_time_seconds"}) {
    SCOPED_TRACE(family);
    EXPECT_NE(scrape.body.find(std::string("# TYPE ") + family + " "), std::string::npos);
  }
  EXPECT_TRUE(SampleValue(
      scrape.body, "brenlow_http_requests_total{route=\"GET /api/v1/nodes/{id}\",code=\"404\"}"));
  // Resident memory must be reported and positive, which shows the process collectors read real
  // values.
  EXPECT_GT(SampleValue(scrape.body, "process_resident_memory_bytes").value_or(0), 0);

  WriteFile(s.dir + "/scrape.txt", scrape.body);
  testing::ProcessOptions opts;
  // The shell feeds the saved scrape to promtool on stdin; the file path is passed as $0 and
  // quoted, so a space in the path does no harm.
  opts.args = {"-c", std::string(kPromtool) + " check metrics < \"$0\"", s.dir + "/scrape.txt"};
  opts.env = BaseEnv();
  Result<testing::ProcessResult> checked = testing::RunProcess("/bin/sh", opts);
  ASSERT_TRUE(checked);
  // promtool also prints advice (lint) on stdout; any of it fails the check.
  EXPECT_EQ(checked->exit_status, 0) << checked->out << checked->err;
  // Lint advice exits 0 yet prints text, so empty output is required as well as a zero status.
  EXPECT_EQ(checked->out + checked->err, "") << scrape.body;
}

// The README's alert rule and scrape configuration are what an operator
// copies: promtool must accept both.
TEST(MetricsProcessTest, TheReadmesAlertRuleAndScrapeConfigurationAreValid) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed (prometheus)";
  // README.md is found relative to the test data directory.
  const std::string readme = testing::ReadFile(std::string(BRENLOW_TEST_DATA) + "/../../README.md");
  const size_t monitoring = readme.find("\n## Monitoring\n");
  ASSERT_NE(monitoring, std::string::npos);
  // The YAML blocks of the section, in order: the scrape configuration, then the rule.
  std::vector<std::string> blocks;
  // Each ```yaml fence after the Monitoring heading and before the next "## " heading; searching
  // from monitoring + 1 skips the Monitoring heading's own leading newline.
  for (size_t at = readme.find("```yaml\n", monitoring);
       at != std::string::npos && at < readme.find("\n## ", monitoring + 1);
       at = readme.find("```yaml\n", at + 1)) {
    // 8 is the length of "```yaml\n", so a block starts on the line after its fence and ends at
    // the next closing fence.
    const size_t start = at + 8;
    blocks.push_back(readme.substr(start, readme.find("```", start) - start));
  }
  ASSERT_EQ(blocks.size(), 2u);
  const std::string dir = testing::MakeTempDir("brenlow-readme-rules");
  // A token file so the rewritten credentials path names a file that exists.
  WriteFile(dir + "/brenlow-admin-token", "t");
  std::string scrape = blocks[0];
  const std::string tokenPath = "/etc/prometheus/brenlow-admin-token";
  ASSERT_NE(scrape.find(tokenPath), std::string::npos);
  // Only the first occurrence of the token path is replaced; the assertion above guarantees there
  // is one.
  scrape.replace(scrape.find(tokenPath), tokenPath.size(), dir + "/brenlow-admin-token");
  WriteFile(dir + "/prometheus.yml", scrape);
  WriteFile(dir + "/rules.yml", blocks[1]);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "config", dir + "/prometheus.yml"},
        std::vector<std::string>{"check", "rules", dir + "/rules.yml"}}) {
    SCOPED_TRACE(args[1]);
    testing::ProcessOptions opts;
    opts.args = args;
    opts.env = BaseEnv();
    Result<testing::ProcessResult> checked = testing::RunProcess(kPromtool, opts);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exit_status, 0) << checked->out << checked->err;
  }
}

// A Prometheus server on loopback, killed when the object goes.
class PrometheusProcess {
 public:
  // The config scrapes the given target every second with a one-second timeout, presenting the
  // admin token from a file. The server listens on the given loopback port and stores its data
  // under dir.
  PrometheusProcess(const std::string& dir, unsigned short port, unsigned short target) {
    WriteFile(dir + "/token", kAdminToken);
    WriteFile(dir + "/prometheus.yml",
              "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: brenlow\n    authorization:\n"
              "      credentials_file: " +
                  dir + "/token\n    static_configs:\n      - targets: ['127.0.0.1:" +
                  std::to_string(target) + "']\n");
    log_ = dir + "/prometheus.log";
    std::vector<std::string> args = {kPrometheus, "--config.file=" + dir + "/prometheus.yml",
                                     "--storage.tsdb.path=" + dir + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = BaseEnv();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout goes to a truncated log, then stderr is duplicated onto it, so both land in one file;
    // this order is needed because the dup copies descriptor 1 as already opened. Stdin reads
    // /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A spawn failure leaves pid_ at -1, so started() reports false and the destructor kills
    // nothing.
    if (posix_spawn(&pid_, kPrometheus, &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PrometheusProcess() {
    if (pid_ > 0) {
      // SIGKILL, then waitpid reaps the child so no zombie outlives the test.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Copies are deleted, so only one object kills and reaps the child.
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;

  bool started() const { return pid_ > 0; }
  std::string Log() const { return testing::ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The value of the first series of an instant query at Prometheus' HTTP API,
// or nullopt when it cannot be asked or the query has no result yet.
std::optional<double> Query(unsigned short port, const std::string& query) {
  testing::ProcessOptions opts;
  // -G with --data-urlencode puts the encoded query in the URL of a GET; -sS hides progress but
  // still reports errors, and --max-time bounds each attempt at 5 seconds.
  opts.args = {"-sS",
               "--max-time",
               "5",
               "-G",
               "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query",
               "--data-urlencode",
               "query=" + query};
  opts.env = BaseEnv();
  Result<testing::ProcessResult> r = testing::RunProcess(kCurl, opts);
  if (!r || r->exit_status != 0) return std::nullopt;
  std::smatch m;
  // The first "value":[time,"v"] pair in the JSON; an empty result has none, giving nullopt. The
  // value is quoted in the response, hence the capture of the string inside.
  if (!std::regex_search(r->out, m, std::regex("\"value\":\\[[^,]+,\"([^\"]+)\"\\]"))) {
    return std::nullopt;
  }
  return std::stod(m[1].str());
}

TEST(MetricsProcessTest, PrometheusScrapesTheServer) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is not installed (the prometheus package)";
  }
  Served s;
  ASSERT_TRUE(s.server->WaitReady(std::chrono::seconds(20))) << s.server->Log();
  const unsigned short port = s.server->port();
  std::vector<std::string> ids;
  // Three enrollments and one approval leave 2 pending, 1 approved and 0 denied; the expected
  // values below follow from that.
  for (const char* name : {"render-1", "render-2", "render-3"}) {
    testing::HttpReply r = PostEnroll(port, name);
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(testing::JsonField(r.body, "id"));
  }
  // The approval carries Content-Length: 0 because a POST with no body still states its length
  // here.
  testing::HttpReply approved = testing::ExchangeOnce(
      port,
      "POST /api/v1/nodes/" + ids[0] + "/approve HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
          "Authorization: Bearer " + kAdminToken + "\r\nContent-Length: 0\r\n" +
          "Connection: close\r\n\r\n",
      std::chrono::seconds(10));
  ASSERT_EQ(approved.status, 200) << approved.body;

  const std::string dir = MakeTempDir("brenlow-prometheus");
  // A free port for Prometheus' own listener, separate from the server's port.
  const unsigned short promPort = testing::FreePort();
  PrometheusProcess prometheus(dir, promPort, port);
  ASSERT_TRUE(prometheus.started());

  const struct {
    const char* query;
    double want;
  } cases[] = {
      {"up{job=\"brenlow\"}", 1},
      {"brenlow_nodes{status=\"pending\"}", 2},
      {"brenlow_nodes{status=\"approved\"}", 1},
      {"brenlow_nodes{status=\"denied\"}", 0},
      {"brenlow_enrollments_total{result=\"created\"}", 3},
      {"brenlow_http_requests_total{route=\"POST /api/v1/enroll\",code=\"201\"}", 3},
      {"brenlow_http_requests_total{route=\"POST /api/v1/nodes/{id}/approve\",code=\"200\"}", 1},
  };
  // One 60-second deadline for all cases together, so later cases get only the time the earlier
  // ones left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::optional<double> got;
    // Queries every 250 ms until the value equals the expected one; nullopt never equals a double,
    // so an absent result keeps the loop going until the deadline.
    while ((got = Query(promPort, c.query)) != c.want &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // On failure both logs are printed, Prometheus' first, then the server's.
    EXPECT_EQ(got, c.want) << prometheus.Log() << s.server->Log();
  }
}

}  // namespace
}  // namespace brenlow

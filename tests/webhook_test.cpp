// The webhook end to end: a real `brenlow serve --dev` posting to a
// receiver this test runs on loopback (the program's own HTTP server), with
// changes made through the API, the dashboard and a `brenlow nodes` command
// in another process; and the trail reader the webhook is built on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "harness.h"
#include "http/router.h"
#include "http/server.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "notify/event.h"
#include "notify/queue.h"
#include "notify/webhook.h"
#include "process.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"
#include "util/digest.h"
#include "util/timeval.h"
#include "util/url.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::DevServer;
using testing::HttpReply;
using testing::WriteFile;

constexpr char kAdminToken[] = "w3bhook-admin-token-long";
constexpr char kSecret[] = "a shared secret";
constexpr std::chrono::seconds kStartLimit{10};
constexpr std::chrono::seconds kClientTimeout{20};
// Delivery is asynchronous; an event arrives well within this.
constexpr std::chrono::seconds kArrivalLimit{20};

// One request the receiver got.
struct Received {
  std::string target;
  std::string body;
  std::string content_type;
  std::string signature;
  std::string event;
  std::string delivery;
};

// A webhook receiver on 127.0.0.1: answers each POST with the next status
// of `statuses`, then 200 for every later one, and keeps what it got. While
// held, it keeps what comes and answers nothing until released.
class Receiver {
 public:
  explicit Receiver(std::vector<int> statuses = {})
      : statuses_(std::move(statuses)), server_(MakeRouter(), {}, 1) {
    Status listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~Receiver() {
    Release();
    server_.Stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/hook"; }

  void Hold() { held_ = true; }
  void Release() { held_ = false; }

  std::vector<Received> Got() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // True once `n` requests have arrived, false after kArrivalLimit.
  bool WaitFor(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kArrivalLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (Got().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What arrived, each delivery once (a try that timed out is sent again).
  std::vector<Received> Deliveries() const {
    std::vector<Received> once;
    std::set<std::string> seen;
    for (Received& r : Got()) {
      if (seen.insert(r.delivery).second) once.push_back(std::move(r));
    }
    return once;
  }
  // True once `n` distinct deliveries have arrived, false after kArrivalLimit.
  bool WaitForDeliveries(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kArrivalLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (Deliveries().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  http::Router MakeRouter() {
    http::Router router;
    router.Handle("POST /hook", [this](http::Request& r) {
      http::Response resp;
      {
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back({r.target, r.body, std::string(r.HeaderValue("Content-Type")),
                        std::string(r.HeaderValue("X-Brenlow-Signature")),
                        std::string(r.HeaderValue("X-Brenlow-Event")),
                        std::string(r.HeaderValue("X-Brenlow-Delivery"))});
        resp.status = got_.size() <= statuses_.size() ? statuses_[got_.size() - 1] : 200;
      }
      while (held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      resp.body = "ok\n";
      return resp;
    });
    return router;
  }

  const std::vector<int> statuses_;
  std::atomic<bool> held_{false};
  mutable std::mutex mu_;
  std::vector<Received> got_;
  http::Listener server_;
  std::thread thread_;
};

// A data directory whose configuration posts to `url`, signed with kSecret.
std::string DataDir(const std::string& url) {
  const std::string dir = testing::MakeTempDir("brenlow-webhook");
  WriteFile(dir + "/config.yaml", std::string("server:\n  admin_token: ") + kAdminToken +
                                      "\nnotify:\n  webhook_url: " + url + "\n  secret: \"" +
                                      kSecret + "\"\n");
  return dir;
}

HttpReply Request(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& headers = "", const std::string& body = "") {
  return testing::ExchangeOnce(port,
                               method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body,
                               kClientTimeout);
}

std::string Bearer() { return std::string("Authorization: Bearer ") + kAdminToken + "\r\n"; }

// Enrolls `name` through the API; returns the new node's ID, or "".
std::string Enroll(unsigned short port, const std::string& name) {
  const HttpReply r =
      Request(port, "POST", "/api/v1/enroll", "",
              R"({"name":")" + name + R"(","hostname":")" + name +
                  R"(.local","ip":"10.0.0.7","district":"north","gpu":"RTX 4090","os":"Linux"})");
  if (r.status != 201) return "";
  return testing::JsonField(r.body, "id");
}

// The node as GET /api/v1/nodes/{id} shows it now.
json::value NodeFromAPI(unsigned short port, const std::string& id) {
  const HttpReply r = Request(port, "GET", "/api/v1/nodes/" + id, Bearer());
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body);
}

json::object ParseBody(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

TEST(WebhookTest, EveryChangeArrivesOnceInOrderSignedWithTheAdminAPIsNode) {
  Receiver receiver;
  const std::string dir = DataDir(receiver.url());
  // A line from before the server started is not posted.
  WriteFile(dir + "/audit.log",
            R"({"time":"2026-01-01T00:00:00.000Z","action":"enroll","node":"node-00000000",)"
            R"("name":"old","actor":"node"})"
            "\n");
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();

  const std::string a = Enroll(d.port(), "body-a");
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(receiver.WaitFor(1)) << d.Log();
  const json::value a_pending = NodeFromAPI(d.port(), a);

  const std::string b = Enroll(d.port(), "body-b");
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(receiver.WaitFor(2)) << d.Log();
  const json::value b_pending = NodeFromAPI(d.port(), b);

  ASSERT_EQ(Request(d.port(), "POST", "/api/v1/nodes/" + a + "/approve", Bearer()).status, 200);
  ASSERT_TRUE(receiver.WaitFor(3)) << d.Log();
  const json::value a_approved = NodeFromAPI(d.port(), a);

  const std::string session = "Cookie: admin_session=" + SHA256Hex(kAdminToken) + "\r\n";
  ASSERT_EQ(Request(d.port(), "POST", "/admin/nodes/" + b + "/deny", session).status, 303);
  ASSERT_TRUE(receiver.WaitFor(4)) << d.Log();
  const json::value b_denied = NodeFromAPI(d.port(), b);

  testing::ProcessOptions opts;
  opts.args = {"nodes", "remove", a, "--config", dir + "/config.yaml"};
  opts.env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "TZ=UTC"};
  Result<testing::ProcessResult> removed = testing::RunProcess(BRENLOW_BINARY, opts);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  ASSERT_EQ(removed->exit_status, 0) << removed->err;
  ASSERT_TRUE(receiver.WaitFor(5)) << d.Log();

  struct Want {
    std::string event;
    std::string actor;
    json::value node;
  } wants[] = {
      {"node.enrolled", "node", a_pending},
      {"node.enrolled", "node", b_pending},
      {"node.approved", "api", a_approved},
      {"node.denied", "web", b_denied},
      {"node.removed", "cli:", json::object{{"id", a}, {"name", "body-a"}}},
  };
  // Nothing more comes: each change is posted once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::vector<Received> got = receiver.Got();
  ASSERT_EQ(got.size(), std::size(wants));
  std::set<std::string> deliveries;
  for (size_t i = 0; i < got.size(); ++i) {
    const Want& want = wants[i];
    const Received& r = got[i];
    SCOPED_TRACE(std::to_string(i) + ": " + r.body);
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.event, want.event);
    EXPECT_EQ(r.signature, "sha256=" + HMACSHA256Hex(kSecret, r.body));
    const json::object body = ParseBody(r.body);
    ASSERT_EQ(body.size(), 5u);
    EXPECT_EQ(std::string(body.at("event").as_string()), want.event);
    // The last member, so that the members before it keep their places.
    EXPECT_EQ(std::prev(body.end())->key(), "delivery");
    EXPECT_TRUE(std::regex_match(r.delivery, std::regex("[0-9a-f]{32}"))) << r.delivery;
    EXPECT_EQ(std::string(body.at("delivery").as_string()), r.delivery);
    EXPECT_TRUE(deliveries.insert(r.delivery).second) << "delivery " << r.delivery << " again";
    const std::string time(body.at("time").as_string());
    EXPECT_TRUE(ParseRFC3339(time).has_value()) << time;
    EXPECT_TRUE(time.ends_with("Z")) << time;
    const std::string actor(body.at("actor").as_string());
    if (want.actor == "cli:") {
      EXPECT_TRUE(actor.starts_with("cli:")) << actor;
    } else {
      EXPECT_EQ(actor, want.actor);
    }
    EXPECT_EQ(body.at("node"), want.node);
  }
  EXPECT_EQ(d.Log().find(kSecret), std::string::npos) << d.Log();
  // The server's metrics count what was delivered.
  const std::string scrape = Request(d.port(), "GET", "/metrics", Bearer()).body;
  EXPECT_NE(scrape.find("brenlow_webhook_deliveries_total{result=\"ok\"} 5\n"), std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("brenlow_webhook_deliveries_total{result=\"failed\"} 0\n"),
            std::string::npos)
      << scrape;
  fs::remove_all(dir);
}

TEST(WebhookTest, ServerErrorsAreRetriedAndRefusalsAreNot) {
  struct Case {
    std::string name;
    std::vector<int> statuses;
    size_t requests;  // how many the receiver gets for one event
    std::string logged;
  } cases[] = {
      {"503 twice, then taken", {503, 503}, 3, "try 2 of 6 failed: HTTP status 503"},
      {"404: refused", {404}, 1, "not delivered: HTTP status 404, not retried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(c.statuses);
    const std::string dir = DataDir(receiver.url());
    DevServer d(dir + "/config.yaml", dir, dir + "/log");
    ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
    ASSERT_FALSE(Enroll(d.port(), "body-retry").empty());
    ASSERT_TRUE(receiver.WaitFor(c.requests)) << d.Log();
    ASSERT_TRUE(d.WaitForLog(c.logged, kArrivalLimit)) << d.Log();
    // The pause before a next try is a second or more: time enough to see
    // that none follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<Received> got = receiver.Got();
    ASSERT_EQ(got.size(), c.requests);
    for (const Received& r : got) {
      EXPECT_EQ(r.body, got.front().body);
      EXPECT_EQ(r.signature, "sha256=" + HMACSHA256Hex(kSecret, r.body));
      // Every try of one event is the same delivery.
      EXPECT_EQ(r.delivery, got.front().delivery);
      EXPECT_EQ(std::string(ParseBody(r.body).at("delivery").as_string()), r.delivery);
    }
    EXPECT_EQ(d.Log().find(kSecret), std::string::npos) << d.Log();
    fs::remove_all(dir);
  }
}

TEST(WebhookTest, AReceiverThatIsDownSlowsNoEnrollment) {
  // Nothing listens on this port.
  const std::string dir =
      DataDir("http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/hook");
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(Enroll(d.port(), "body-" + std::to_string(i)).empty());
  }
  // Generous: a retry pause alone is a second, the six tries of one event
  // half a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(d.WaitForLog("webhook: node.enrolled of node-", kArrivalLimit)) << d.Log();
  ASSERT_TRUE(d.WaitForLog("try 1 of 6 failed: ", kArrivalLimit)) << d.Log();

  // A stop does not wait out the retry pauses: each event waiting gets one
  // more try, and its failure is logged.
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  const std::optional<int> ended = d.WaitExit(std::chrono::seconds(15));
  ASSERT_TRUE(ended.has_value()) << d.Log();
  EXPECT_NE(d.Log().find("; the server is stopping"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find(kSecret), std::string::npos) << d.Log();
  fs::remove_all(dir);
}

TEST(WebhookTest, AStopTriesOnceMoreWhatWaitsForARetry) {
  // The first try fails; the stop comes during the pause before the next.
  Receiver receiver({503});
  const std::string dir = DataDir(receiver.url());
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  const std::string id = Enroll(d.port(), "body-last");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(receiver.WaitFor(1)) << d.Log();
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  ASSERT_TRUE(d.WaitExit(std::chrono::seconds(15)).has_value()) << d.Log();
  const std::vector<Received> got = receiver.Got();
  ASSERT_EQ(got.size(), 2u) << d.Log();
  EXPECT_EQ(got[1].body, got[0].body);
  EXPECT_EQ(got[1].delivery, got[0].delivery);
  const json::object body = ParseBody(got[1].body);
  EXPECT_EQ(std::string(body.at("event").as_string()), "node.enrolled");
  EXPECT_EQ(std::string(body.at("node").at("id").as_string()), id);
  fs::remove_all(dir);
}

// In this process: the counts a metrics reader sees, with a change saved
// by Update reaching the receiver through the notice it gives.
TEST(WebhookCountsTest, CountWhatWasDeliveredAndWhatWasRefused) {
  Receiver receiver({404});
  const std::string dir = testing::MakeTempDir("brenlow-counts");
  notify::WebhookOptions options;
  options.url = receiver.url();
  Registry registry(dir + "/nodes.yaml");
  options.registry = &registry;
  options.encode_node = [](const Node& n) {
    return R"({"id":")" + n.ID + R"(","name":")" + n.Name + R"(","encoded":true})";
  };
  Result<std::unique_ptr<notify::Webhook>> hook = notify::Webhook::Start(options);
  ASSERT_TRUE(hook.has_value()) << hook.error().message();
  const notify::Deliveries before = notify::DeliveryCounts();
  for (const char* name : {"refused", "taken"}) {
    auto enrolled = registry.Update(
        [&](Store& s) -> Status {
          Node n;
          n.Name = name;
          n.District = "north";
          if (Result<Node*> added = s.Add(n); !added) return Fail(added.error());
          return {};
        },
        Actor{"node", ""});
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error().error.message();
    // One at a time, so that the refusal goes to the first.
    ASSERT_TRUE(receiver.WaitFor(name == std::string("refused") ? 1 : 2));
  }
  const auto until = std::chrono::steady_clock::now() + kArrivalLimit;
  notify::Deliveries now = notify::DeliveryCounts();
  while (now.ok + now.failed < before.ok + before.failed + 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = notify::DeliveryCounts();
  }
  EXPECT_EQ(now.ok - before.ok, 1u);
  EXPECT_EQ(now.failed - before.failed, 1u);
  EXPECT_EQ(now.dropped, before.dropped);
  const std::vector<Received> got = receiver.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].signature, "");  // no secret, no signature
  // The node comes from the encoder given, with the registry's record.
  const json::object taken = ParseBody(got[1].body);
  EXPECT_EQ(std::string(taken.at("node").at("name").as_string()), "taken");
  EXPECT_EQ(taken.at("node").at("encoded"), json::value(true));
  (*hook)->Stop();
  fs::remove_all(dir);
}

// A receiver that is down, and more changes at once than the queue holds:
// the ones past it are dropped, counted and logged, and the server goes on.
TEST(WebhookCountsTest, EventsPastTheQueueAreDroppedCountedAndLogged) {
  testing::LogCapture log;
  const std::string dir = testing::MakeTempDir("brenlow-drop");
  notify::WebhookOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/hook";
  options.secret = kSecret;
  Registry registry(dir + "/nodes.yaml");
  options.registry = &registry;
  Result<std::unique_ptr<notify::Webhook>> hook = notify::Webhook::Start(options);
  ASSERT_TRUE(hook.has_value()) << hook.error().message();
  const notify::Deliveries before = notify::DeliveryCounts();
  constexpr size_t kChanges = notify::kMaxQueuedEvents + 5;
  auto enrolled = registry.Update(
      [&](Store& s) -> Status {
        for (size_t i = 0; i < kChanges; ++i) {
          Node n;
          n.Name = "body-" + std::to_string(i);
          if (Result<Node*> added = s.Add(n); !added) return Fail(added.error());
        }
        return {};
      },
      Actor{"node", ""});
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().error.message();
  const auto until = std::chrono::steady_clock::now() + kArrivalLimit;
  while (notify::DeliveryCounts().dropped == before.dropped &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // All of one save's lines are queued at once; the first may already be
  // out of the queue, in its first try.
  const uint64_t dropped = notify::DeliveryCounts().dropped - before.dropped;
  EXPECT_GE(dropped, 4u);
  EXPECT_LE(dropped, 5u);
  (*hook)->Stop();
  bool told = false;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    if (line.starts_with("webhook: 1000 events wait already; node.enrolled of node-")) told = true;
  }
  EXPECT_TRUE(told);
  fs::remove_all(dir);
}

// The counts of dropped events as /metrics writes them, by event.
std::map<std::string, uint64_t> DroppedInMetrics() {
  metrics::Exposition out;
  metrics::AppendInstruments(out);
  std::map<std::string, uint64_t> by_event;
  static const std::regex kLine(R"re(brenlow_webhook_dropped_total\{event="([a-z.]+)"\} (\d+))re");
  std::istringstream in(out.Text());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) by_event[m[1]] = std::stoull(m[2]);
  }
  return by_event;
}

// A burst of enrollments while the receiver is stuck on an earlier event
// fills the queue; the decisions that follow push out the oldest
// enrollments, are posted in their place in the trail, and /metrics counts
// the drops by event.
TEST(WebhookCountsTest, DecisionsOutlastAQueueFullOfEnrollments) {
  testing::LogCapture log;
  Receiver receiver;
  receiver.Hold();
  const std::string dir = testing::MakeTempDir("brenlow-priority");
  Registry registry(dir + "/nodes.yaml");
  notify::WebhookOptions options;
  options.url = receiver.url();
  options.registry = &registry;
  Result<std::unique_ptr<notify::Webhook>> hook = notify::Webhook::Start(options);
  ASSERT_TRUE(hook.has_value()) << hook.error().message();
  const std::map<std::string, uint64_t> before = DroppedInMetrics();
  ASSERT_EQ(before.size(), 4u);

  std::vector<std::string> ids;
  auto enroll = [&](size_t n, const std::string& prefix) {
    auto enrolled = registry.Update(
        [&](Store& s) -> Status {
          for (size_t i = 0; i < n; ++i) {
            Node node;
            node.Name = prefix + std::to_string(i);
            Result<Node*> added = s.Add(node);
            if (!added) return Fail(added.error());
            ids.push_back((*added)->ID);
          }
          return {};
        },
        Actor{"node", ""});
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error().error.message();
  };
  // The first is taken off the queue and held by the receiver; the queue
  // then fills with enrollments, none dropped yet.
  enroll(1, "first-");
  ASSERT_TRUE(receiver.WaitFor(1));
  enroll(notify::kMaxQueuedEvents, "body-");
  struct Decision {
    std::string name;
    std::string id;
    std::function<Result<Node*>(Store&, std::string_view)> make;
  } decisions[] = {
      {"node.approved", ids[0], [](Store& s, std::string_view id) { return s.Approve(id); }},
      {"node.denied", ids[2], [](Store& s, std::string_view id) { return s.Deny(id); }},
  };
  for (const Decision& d : decisions) {
    auto decided = registry.Update(
        [&](Store& s) -> Status {
          if (Result<Node*> r = d.make(s, d.id); !r) return Fail(r.error());
          return {};
        },
        Actor{"api", ""});
    ASSERT_TRUE(decided.has_value()) << decided.error().error.message();
  }
  std::map<std::string, uint64_t> dropped;
  const auto until = std::chrono::steady_clock::now() + kArrivalLimit;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dropped = DroppedInMetrics();
  } while (dropped["node.enrolled"] < before.at("node.enrolled") + 2 &&
           std::chrono::steady_clock::now() < until);
  for (const auto& [event, n] : before) {
    SCOPED_TRACE(event);
    EXPECT_EQ(dropped[event] - n, event == "node.enrolled" ? 2u : 0u);
  }

  // Once the receiver answers, everything kept arrives in the trail's order:
  // the first enrollment, those of body-2 (ids[2]) onwards, the decisions.
  receiver.Release();
  const size_t kept = 1 + (notify::kMaxQueuedEvents - 2) + std::size(decisions);
  ASSERT_TRUE(receiver.WaitForDeliveries(kept));
  // One more change after the queue drained tells how many were dropped.
  enroll(1, "last-");
  ASSERT_TRUE(receiver.WaitForDeliveries(kept + 1));
  const std::vector<Received> got = receiver.Deliveries();
  ASSERT_EQ(got.size(), kept + 1);
  std::vector<std::pair<std::string, std::string>> arrived;  // event, node ID
  for (const Received& r : got) {
    const json::object body = ParseBody(r.body);
    arrived.emplace_back(r.event, std::string(body.at("node").at("id").as_string()));
  }
  std::vector<std::pair<std::string, std::string>> want = {{"node.enrolled", ids[0]}};
  for (size_t i = 3; i <= notify::kMaxQueuedEvents; ++i) want.emplace_back("node.enrolled", ids[i]);
  for (const Decision& d : decisions) want.emplace_back(d.name, d.id);
  want.emplace_back("node.enrolled", ids.back());
  EXPECT_EQ(arrived, want);
  (*hook)->Stop();

  const std::vector<std::string> lines = log.Lines();
  const std::string first_dropped = "webhook: 1000 events wait already; node.enrolled of " +
                                    ids[1] +
                                    " is dropped, enrollments making room first, the oldest first,"
                                    " as are more until the queue drains";
  const std::string summary =
      "webhook: 2 events were dropped while the queue was full: 2 node.enrolled";
  for (const std::string& want_line : {first_dropped, summary}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want_line), 1) << want_line;
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("node.approved of"), std::string::npos) << line;
    EXPECT_EQ(line.find("node.denied of"), std::string::npos) << line;
  }
  fs::remove_all(dir);
}

notify::Event Enrolled(const std::string& node) {
  return {"node.enrolled", node, "d-" + node, "{}", false};
}
notify::Event Approved(const std::string& node) {
  return {"node.approved", node, "d-" + node, "{}", true};
}

// Which event a full queue drops, and the order what stays comes out in.
TEST(EventQueueTest, AFullQueueDropsEnrollmentsBeforeDecisionsOldestFirst) {
  struct Case {
    std::string name;
    size_t capacity;
    std::vector<notify::Event> waiting;
    notify::Event next;
    std::optional<std::string> dropped;  // the node of the event dropped
    std::vector<std::string> left;       // the nodes of what comes out, in order
  } cases[] = {
      {"room left",
       3,
       {Enrolled("e1"), Approved("a1")},
       Enrolled("e2"),
       std::nullopt,
       {"e1", "a1", "e2"}},
      {"full of enrollments, a decision comes",
       3,
       {Enrolled("e1"), Enrolled("e2"), Enrolled("e3")},
       Approved("a1"),
       "e1",
       {"e2", "e3", "a1"}},
      {"full of enrollments, an enrollment comes",
       2,
       {Enrolled("e1"), Enrolled("e2")},
       Enrolled("e3"),
       "e1",
       {"e2", "e3"}},
      {"mixed, the oldest enrollment goes though a decision is older",
       3,
       {Approved("a1"), Enrolled("e1"), Enrolled("e2")},
       Approved("a2"),
       "e1",
       {"a1", "e2", "a2"}},
      {"full of decisions, a decision comes: the oldest decision goes",
       2,
       {Approved("a1"), Approved("a2")},
       Approved("a3"),
       "a1",
       {"a2", "a3"}},
      {"full of decisions, an enrollment comes: it goes itself",
       2,
       {Approved("a1"), Approved("a2")},
       Enrolled("e1"),
       "e1",
       {"a1", "a2"}},
      {"no room at all", 0, {}, Approved("a1"), "a1", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    notify::EventQueue queue(c.capacity);
    for (notify::Event& e : c.waiting) ASSERT_FALSE(queue.Push(std::move(e)).has_value());
    const std::optional<notify::Event> dropped = queue.Push(c.next);
    EXPECT_EQ(dropped ? std::optional<std::string>(dropped->node) : std::nullopt, c.dropped);
    EXPECT_EQ(queue.size(), c.left.size());
    std::vector<std::string> left;
    while (std::optional<notify::Event> e = queue.Pop()) left.push_back(e->node);
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(queue.empty());
  }
  // TakeAll keeps the trail's order across both kinds.
  notify::EventQueue queue(4);
  for (const notify::Event& e : {Approved("a1"), Enrolled("e1"), Approved("a2"), Enrolled("e2")}) {
    ASSERT_FALSE(queue.Push(e).has_value());
  }
  std::vector<std::string> all;
  for (const notify::Event& e : queue.TakeAll()) all.push_back(e.node);
  EXPECT_EQ(all, (std::vector<std::string>{"a1", "e1", "a2", "e2"}));
  EXPECT_TRUE(queue.empty());
}

// A URL's user information never reaches the log or an error.
TEST(WebhookURLTest, UserInformationIsHidden) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://user:pass@hooks.example/x", "https://***@hooks.example/x"},
      {"https://user@hooks.example/x", "https://***@hooks.example/x"},
      {"https://hooks.example/x", "https://hooks.example/x"},
      {"http://u:p@[::1]:8443/x?y=1", "http://***@[::1]:8443/x?y=1"},
      {"HTTPS://U:P@H", "HTTPS://***@H"},
      {"https://:secret@h/", "https://***@h/"},
      {"https://@h/", "https://***@h/"},
      // The last '@' of the authority ends it: an unescaped '@' in a password.
      {"https://u:p@ss@h/x", "https://***@h/x"},
      // An unescaped '/' in a password: "p" is no port, so the '@' after
      // the '/' ends the user information.
      {"https://user:pa/ss@h/x", "https://***@h/x"},
      // '@' past the authority of a URL without user information.
      {"https://h/team/@ops", "https://h/team/@ops"},
      {"https://h:8080/a@b", "https://h:8080/a@b"},
      {"https://h/x?to=ops@example.com", "https://h/x?to=ops@example.com"},
      {"https://[::1]/a@b", "https://[::1]/a@b"},
      {"https://h#a@b", "https://h#a@b"},
      {"user:pw@h/x", "***@h/x"},
      {"", ""},
      {"https://", "https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactUserInfo(c.url), c.want);
  }

  // The start-up line of a webhook given such a URL.
  testing::LogCapture log;
  const std::string dir = testing::MakeTempDir("brenlow-redact");
  Registry registry(dir + "/nodes.yaml");
  notify::WebhookOptions options;
  options.url = "http://user:hunter2@127.0.0.1:9/hook";
  options.registry = &registry;
  Result<std::unique_ptr<notify::Webhook>> hook = notify::Webhook::Start(options);
  ASSERT_TRUE(hook.has_value()) << hook.error().message();
  (*hook)->Stop();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Webhook: http://***@127.0.0.1:9, unsigned"),
            lines.end());
  for (const std::string& line : lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  fs::remove_all(dir);
}

// The README's receiver check, run by Python on a delivery the webhook made.
TEST(WebhookReadmeTest, TheReceiverCheckTakesADeliveryOnceAndOnlyWhileFresh) {
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
  const std::string readme = testing::ReadFile(std::string(BRENLOW_TEST_DATA) + "/../../README.md");
  const size_t section = readme.find("\n### Webhooks\n");
  ASSERT_NE(section, std::string::npos);
  const size_t open = readme.find("```python\n", section);
  ASSERT_NE(open, std::string::npos);
  ASSERT_LT(open, readme.find("\n### ", section + 1));
  const size_t start = open + std::string("```python\n").size();
  const std::string example = readme.substr(start, readme.find("```", start) - start);

  Receiver receiver;
  const std::string dir = testing::MakeTempDir("brenlow-readme-receiver");
  Registry registry(dir + "/nodes.yaml");
  notify::WebhookOptions options;
  options.url = receiver.url();
  options.secret = kSecret;
  options.registry = &registry;
  Result<std::unique_ptr<notify::Webhook>> hook = notify::Webhook::Start(options);
  ASSERT_TRUE(hook.has_value()) << hook.error().message();
  auto enrolled = registry.Update(
      [](Store& s) -> Status {
        Node n;
        n.Name = "body-readme";
        if (Result<Node*> added = s.Add(n); !added) return Fail(added.error());
        return {};
      },
      Actor{"node", ""});
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().error.message();
  ASSERT_TRUE(receiver.WaitFor(1));
  (*hook)->Stop();
  const Received delivery = receiver.Got().front();

  WriteFile(dir + "/receiver.py", example);
  WriteFile(dir + "/body.json", delivery.body);
  WriteFile(dir + "/signature", delivery.signature);
  // Each check against what the example answers; the altered bodies are
  // signed anew, so that only their time or delivery is at fault.
  WriteFile(dir + "/drive.py", R"py(import hashlib, hmac, json, sys, time
from datetime import datetime, timezone
sys.path.insert(0, sys.argv[1])
import receiver
secret = sys.argv[2].encode()
body = open(sys.argv[1] + "/body.json", "rb").read()
signature = open(sys.argv[1] + "/signature").read()

def sign(b):
    return "sha256=" + hmac.new(secret, b, hashlib.sha256).hexdigest()

def shifted(seconds, delivery):
    event = json.loads(body)
    t = datetime.fromtimestamp(time.time() + seconds, timezone.utc)
    event["time"] = t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)
    event["delivery"] = delivery
    return json.dumps(event).encode()

old, late, ahead, fresh = shifted(-301, "old"), shifted(-290, "late"), shifted(301, "ahead"), shifted(-10, "fresh")
tampered = body.replace(b"body-readme", b"body-other")
checks = [
    ("the delivery", body, signature),
    ("the same again", body, signature),
    ("its body altered", tampered, signature),
    ("signed with another secret", body, "sha256=" + hmac.new(b"x", body, hashlib.sha256).hexdigest()),
    ("unsigned", body, ""),
    ("five minutes old and more", old, sign(old)),
    ("five minutes ahead and more", ahead, sign(ahead)),
    ("old, but within the window", late, sign(late)),
    ("another delivery", fresh, sign(fresh)),
    ("that one again", fresh, sign(fresh)),
]
for name, b, s in checks:
    print(name + ": " + receiver.check(secret, b, s))
)py");
  testing::ProcessOptions run;
  run.args = {dir + "/drive.py", dir, kSecret};
  run.env = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
  Result<testing::ProcessResult> ran = testing::RunProcess(python, run);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_EQ(ran->exit_status, 0) << ran->err;
  EXPECT_EQ(ran->out,
            "the delivery: new\n"
            "the same again: seen\n"
            "its body altered: refused\n"
            "signed with another secret: refused\n"
            "unsigned: refused\n"
            "five minutes old and more: refused\n"
            "five minutes ahead and more: refused\n"
            "old, but within the window: new\n"
            "another delivery: new\n"
            "that one again: seen\n");
  fs::remove_all(dir);
}

// The trail as a reader sees it while it is appended, rotated by copy and
// truncation, or replaced.
TEST(AuditFollowerTest, ReadsEachAppendedLineOnceThroughRotation) {
  const std::string dir = testing::MakeTempDir("brenlow-follow");
  const std::string path = dir + "/audit.log";
  auto append = [&](const std::string& text) { WriteFile(path, testing::ReadFile(path) + text); };
  WriteFile(path, "old-1\nold-2\n");
  notify::AuditFollower follower(path);
  follower.SkipToEnd();
  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"nothing new", [] {}, {}},
      {"two lines", [&] { append("a\nb\n"); }, {"a", "b"}},
      {"a line not finished", [&] { append("c-start"); }, {}},
      {"its end", [&] { append("-end\n"); }, {"c-start-end"}},
      {"copied and truncated", [&] { WriteFile(path, ""); }, {}},
      {"written again after truncation", [&] { append("d\n"); }, {"d"}},
      {"truncated, then a longer line than before",
       [&] { WriteFile(path, "a much longer first line than before\n"); },
       {"a much longer first line than before"}},
      {"replaced by another file",
       [&] {
         WriteFile(dir + "/next", "e\n");
         fs::rename(dir + "/next", path);
       },
       {"e"}},
      {"removed", [&] { fs::remove(path); }, {}},
      {"made again", [&] { WriteFile(path, "f\n"); }, {"f"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    Result<std::vector<std::string>> lines = follower.ReadNew();
    ASSERT_TRUE(lines.has_value()) << lines.error().message();
    EXPECT_EQ(*lines, s.want);
  }
  fs::remove_all(dir);
}

TEST(WebhookEventTest, ARemovedNodeKeepsTheShapeWithWhatTheTrailHas) {
  const std::string line =
      R"({"time":"2026-12-14T19:00:00.123Z","action":"remove","node":"node-1a2b3c4d",)"
      R"("name":"body-<1>","actor":"cli:op","remote":"10.0.0.9"})";
  const Store empty("nodes.yaml");
  auto encode = [](const Node&) -> std::string { return "{}"; };
  for (const Store* registry : {static_cast<const Store*>(nullptr), &empty}) {
    SCOPED_TRACE(registry == nullptr ? "registry unreadable" : "node not in the registry");
    std::optional<notify::Event> e = notify::EventFromAuditLine(line, registry, encode, "d-1");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "node.removed");
    EXPECT_EQ(e->node, "node-1a2b3c4d");
    EXPECT_EQ(e->delivery, "d-1");
    EXPECT_TRUE(e->decision);
    EXPECT_EQ(e->body, R"({"event":"node.removed","time":"2026-12-14T19:00:00.123Z",)"
                       R"("node":{"id":"node-1a2b3c4d","name":"body-<1>"},"actor":"cli:op",)"
                       R"("delivery":"d-1"})");
  }
  // Lines that are no event.
  for (const char* other : {"", "{", R"({"action":"remove"})",
                            R"({"time":"x","action":"remove","node":"n","name":"","actor":"a"})",
                            R"({"time":"2026-12-14T19:00:00Z","action":"rename","node":"n",)"
                            R"("name":"","actor":"a"})"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(notify::EventFromAuditLine(other, &empty, encode, "d-1").has_value());
  }
}

}  // namespace
}  // namespace brenlow

// The webhook end to end: a real `brenlow serve --dev` posting to a
// receiver this test runs on loopback (the program's own HTTP server), with
// changes made through the API, the dashboard and a `brenlow nodes` command
// in another process; and the trail reader the webhook is built on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "harness.h"
#include "http/router.h"
#include "http/server.h"
#include "json/json.h"
#include "notify/event.h"
#include "notify/webhook.h"
#include "process.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"
#include "util/digest.h"
#include "util/timeval.h"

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
};

// A webhook receiver on 127.0.0.1: answers each POST with the next status
// of `statuses`, then 200 for every later one, and keeps what it got.
class Receiver {
 public:
  explicit Receiver(std::vector<int> statuses = {})
      : statuses_(std::move(statuses)), server_(MakeRouter(), {}, 1) {
    Status listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~Receiver() {
    server_.Stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/hook"; }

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

 private:
  http::Router MakeRouter() {
    http::Router router;
    router.Handle("POST /hook", [this](http::Request& r) {
      http::Response resp;
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({r.target, r.body, std::string(r.HeaderValue("Content-Type")),
                      std::string(r.HeaderValue("X-Brenlow-Signature")),
                      std::string(r.HeaderValue("X-Brenlow-Event"))});
      resp.status = got_.size() <= statuses_.size() ? statuses_[got_.size() - 1] : 200;
      resp.body = "ok\n";
      return resp;
    });
    return router;
  }

  const std::vector<int> statuses_;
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
  for (size_t i = 0; i < got.size(); ++i) {
    const Want& want = wants[i];
    const Received& r = got[i];
    SCOPED_TRACE(std::to_string(i) + ": " + r.body);
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.event, want.event);
    EXPECT_EQ(r.signature, "sha256=" + HMACSHA256Hex(kSecret, r.body));
    const json::object body = ParseBody(r.body);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(std::string(body.at("event").as_string()), want.event);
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
    std::optional<notify::Event> e = notify::EventFromAuditLine(line, registry, encode);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "node.removed");
    EXPECT_EQ(e->node, "node-1a2b3c4d");
    EXPECT_EQ(json::parse(e->body),
              json::parse(R"({"event":"node.removed","time":"2026-12-14T19:00:00.123Z",)"
                          R"("node":{"id":"node-1a2b3c4d","name":"body-<1>"},"actor":"cli:op"})"));
  }
  // Lines that are no event.
  for (const char* other : {"", "{", R"({"action":"remove"})",
                            R"({"time":"x","action":"remove","node":"n","name":"","actor":"a"})",
                            R"({"time":"2026-12-14T19:00:00Z","action":"rename","node":"n",)"
                            R"("name":"","actor":"a"})"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(notify::EventFromAuditLine(other, &empty, encode).has_value());
  }
}

}  // namespace
}  // namespace brenlow

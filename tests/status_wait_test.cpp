// Whole-process tests of the status poll held open (?wait=): a running
// `brenlow serve --dev` answers it once the record is decided, whether by a
// request to the server itself or by a `brenlow nodes` command beside it,
// once its wait is over, and when the server is told to stop. Then the
// service run in this process, where the test sees its held polls and its
// descriptors: polls whose clients leave are let go, and a full server
// answers its oldest polls to admit new connections.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "dev_server.h"
#include "http/server.h"
#include "process.h"
#include "registry/registry.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"
#include "util/digest.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using testing::DevServer;
using testing::HttpReply;
using testing::WriteFile;

constexpr char kAdminToken[] = "st4tus-wait-admin-token";
constexpr std::chrono::seconds kStartLimit{10};
// A held poll asks to wait a minute; a reply within this came from the
// decision, not from the end of the wait.
constexpr std::chrono::seconds kClientTimeout{20};

std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

std::string PostAs(const std::string& target, const std::string& credential) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + credential +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string PollTarget(const std::string& id, int wait) {
  return "/api/v1/enroll/" + SHA256Hex(id) + "/status?wait=" + std::to_string(wait);
}

// A data directory with a configuration and the pending records `ids`,
// their tokens the SHA-256 of their IDs.
std::string DataDir(const std::vector<std::string>& ids) {
  const std::string dir = testing::MakeTempDir("brenlow-wait");
  WriteFile(dir + "/config.yaml", std::string("server:\n  admin_token: ") + kAdminToken + "\n");
  Store seed(dir + "/nodes.yaml");
  for (const std::string& id : ids) {
    Node n;
    n.ID = id;
    n.Name = "name-" + id;
    n.IP = "10.0.0.1";
    n.District = "north";
    n.Status = "pending";
    n.Token = SHA256Hex(id);
    seed.Nodes.push_back(n);
  }
  EXPECT_TRUE(seed.Save().has_value());
  return dir;
}

// Sends the poll on a connection of its own and reads its reply there.
std::future<HttpReply> HoldPoll(unsigned short port, const std::string& target) {
  return std::async(std::launch::async, [port, target] {
    return testing::ExchangeOnce(port, Get(target), kClientTimeout);
  });
}

TEST(StatusWaitTest, HeldPollAnswersOnceTheServerOrANodesCommandDecides) {
  struct Case {
    std::string id;
    std::string verb;  // of the nodes command, or of the request below
    bool by_command;
    std::string body;
  } cases[] = {
      {"node-a1", "approve", false, R"({"status":"approved"})"},
      {"node-d1", "deny", false, R"({"status":"denied"})"},
      {"node-r1", "remove", false, R"({"error":"enrollment not found"})"},
      {"node-a2", "approve", true, R"({"status":"approved"})"},
      {"node-d2", "deny", true, R"({"status":"denied"})"},
      {"node-r2", "remove", true, R"({"error":"enrollment not found"})"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(c.id);
  const std::string dir = DataDir(ids);
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();

  const std::string bearer = std::string("Authorization: Bearer ") + kAdminToken + "\r\n";
  const std::string session = "Cookie: admin_session=" + SHA256Hex(kAdminToken) + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.by_command ? " by command" : " by request"));
    std::future<HttpReply> held = HoldPoll(d.port(), PollTarget(c.id, 60));
    ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    if (c.by_command) {
      testing::ProcessOptions opts;
      opts.args = {"nodes", c.verb, c.id, "--config", dir + "/config.yaml"};
      opts.env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "TZ=UTC"};
      Result<testing::ProcessResult> r = testing::RunProcess(BRENLOW_BINARY, opts);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->exit_status, 0) << r->err;
    } else {
      const std::string request =
          c.verb == "approve" ? PostAs("/api/v1/nodes/" + c.id + "/approve", bearer)
          : c.verb == "deny"  ? PostAs("/admin/nodes/" + c.id + "/deny", session)
                              : PostAs("/admin/nodes/" + c.id + "/delete", session);
      HttpReply decided = testing::ExchangeOnce(d.port(), request, kClientTimeout);
      ASSERT_GT(decided.status, 0);
      ASSERT_LT(decided.status, 400) << decided.body;
    }
    HttpReply reply = held.get();
    EXPECT_EQ(reply.status, c.body.starts_with(R"({"error")") ? 404 : 200) << reply.head;
    EXPECT_EQ(reply.body, c.body + "\n");
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  }
  fs::remove_all(dir);
}

TEST(StatusWaitTest, HeldPollEndsPendingWhenItsWaitIsOverAndKeepsTheConnection) {
  const std::string dir = DataDir({"node-1"});
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  testing::HttpConnection conn(d.port(), kClientTimeout);
  HttpReply held = conn.RoundTrip(Get(PollTarget("node-1", 1)));
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "{\"status\":\"pending\"}\n");
  EXPECT_EQ(held.Header("Cache-Control"), "no-store");
  EXPECT_EQ(held.Header("Connection"), "");
  ASSERT_TRUE(conn.IsOpen());
  HttpReply next = conn.RoundTrip(Get("/api/v1/health"));
  EXPECT_EQ(next.status, 200);
  fs::remove_all(dir);
}

// SIGTERM: the held poll is told the status now, and the process then ends
// by the signal, as it always has.
TEST(StatusWaitTest, StoppingServerAnswersHeldPollsFirst) {
  const std::string dir = DataDir({"node-1"});
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  std::future<HttpReply> held = HoldPoll(d.port(), PollTarget("node-1", 60));
  ASSERT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  HttpReply reply = held.get();
  EXPECT_EQ(reply.status, 200) << d.Log();
  EXPECT_EQ(reply.body, "{\"status\":\"pending\"}\n");
  EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_EQ(d.WaitExit(std::chrono::seconds(10)), std::optional<int>(-1));
  EXPECT_NE(d.Log().find(" GET /api/v1/enroll/{token}/status "), std::string::npos) << d.Log();
  fs::remove_all(dir);
}

// A stop with much held open at once (status polls, a dashboard poll, idle
// keep-alive connections) still answers every poll and ends the process
// within six seconds: the threads that hold them are all stopped and joined
// rather than waited out.
TEST(StatusWaitTest, StoppingServerEndsPromptlyWithEverythingHeld) {
  const std::string dir = DataDir({"node-1", "node-2", "node-3"});
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  std::vector<std::future<HttpReply>> held;
  for (const char* id : {"node-1", "node-2", "node-3"}) {
    held.push_back(HoldPoll(d.port(), PollTarget(id, 60)));
  }
  const std::string session =
      std::string("Cookie: admin_session=") + SHA256Hex(kAdminToken) + "\r\n";
  held.push_back(std::async(std::launch::async, [&] {
    return testing::ExchangeOnce(d.port(), Get("/admin/events?since=none-such", session),
                                 kClientTimeout);
  }));
  std::vector<std::unique_ptr<testing::HttpConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<testing::HttpConnection>(d.port(), kClientTimeout));
    ASSERT_EQ(idle.back()->RoundTrip(Get("/api/v1/health")).status, 200);
  }
  // The dashboard poll, whose version is not the registry's, is answered at
  // once; the status polls stay held.
  ASSERT_EQ(held.back().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(held.back().get().status, 200);
  held.pop_back();
  held.push_back(std::async(std::launch::async, [&] {
    testing::HttpConnection conn(d.port(), kClientTimeout);
    HttpReply first = conn.RoundTrip(Get("/admin/events", session));
    const std::string version = first.body.substr(first.body.find(':') + 2);
    return conn.RoundTrip(
        Get("/admin/events?since=" + version.substr(0, version.find('"')), session));
  }));
  ASSERT_EQ(held.front().wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.WaitExit(std::chrono::seconds(6)), std::optional<int>(-1)) << d.Log();
  for (std::future<HttpReply>& h : held) {
    const HttpReply reply = h.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  fs::remove_all(dir);
}

// ---- The service in this process ----

// The service on 127.0.0.1 with one I/O thread (so that a connection has
// reached its next step before the next accept is looked at), holding at
// most `max_connections`, made room for as `serve` does.
class InProcess {
 public:
  InProcess(const std::string& dir, size_t max_connections)
      : registry_(dir + "/nodes.yaml"),
        srv_(api::NewServer(registry_, kAdminToken, std::nullopt)),
        router_(srv_->Handler()),
        listener_(Quiet(router_), http::ServerLimits{}, 1) {
    listener_.SetConnectionLimits(max_connections, 0);
    listener_.SetMakeRoom([this](size_t n) { return srv_->AnswerOldestWaiters(n); });
    Status listening = listener_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { ran_ = listener_.Run(); });
  }
  ~InProcess() {
    listener_.Stop();
    thread_.join();
    EXPECT_TRUE(ran_) << ran_.error().message();
  }
  unsigned short port() const { return listener_.Port(); }
  const api::Server& service() const { return *srv_; }

 private:
  // A request log line per request only clutters the output.
  static http::Router& Quiet(http::Router& router) {
    router.SetObserver(nullptr);
    return router;
  }

  Registry registry_;
  std::unique_ptr<api::Server> srv_;
  http::Router router_;
  http::Listener listener_;
  Status ran_;
  std::thread thread_;
};

// True once `done` holds, looking every 10 ms for five seconds at most.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

const std::string kSession = "Cookie: admin_session=" + SHA256Hex(kAdminToken) + "\r\n";

// The registry's version as the dashboard's poll names it.
std::string DashboardVersion(unsigned short port) {
  HttpReply r = testing::ExchangeOnce(port, Get("/admin/events", kSession), kClientTimeout);
  EXPECT_EQ(r.status, 200) << r.body;
  return testing::JsonField(r.body, "version");
}

// Polls whose clients close their connections leave the server within a
// second or so: their entries, and their descriptors.
TEST(StatusWaitTest, PollsWhoseClientsLeaveAreLetGo) {
  constexpr size_t kPolls = 50;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kPolls; ++i) ids.push_back("node-" + std::to_string(i));
  const std::string dir = DataDir(ids);
  InProcess server(dir, 0);
  const std::string version = DashboardVersion(server.port());
  struct Case {
    std::string what;
    std::function<std::string(size_t)> request;
    std::function<size_t()> held;
  } cases[] = {
      {"status polls", [&](size_t i) { return Get(PollTarget(ids[i], 60)); },
       [&] { return server.service().held_status_polls(); }},
      {"dashboard polls", [&](size_t) { return Get("/admin/events?since=" + version, kSession); },
       [&] { return server.service().held_dashboard_polls(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = OpenDescriptors();
    {
      std::vector<std::unique_ptr<testing::HttpConnection>> clients;
      for (size_t i = 0; i < kPolls; ++i) {
        clients.push_back(std::make_unique<testing::HttpConnection>(server.port(), kClientTimeout));
        ASSERT_TRUE(clients.back()->Open());
        ASSERT_TRUE(clients.back()->Send(c.request(i)));
      }
      ASSERT_TRUE(Eventually([&] { return c.held() == kPolls; })) << c.held();
    }
    EXPECT_TRUE(Eventually([&] { return c.held() == 0; })) << c.held();
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() << " descriptors open, " << before << " before";
  }
  fs::remove_all(dir);
}

// A full server admits a new connection in place of its oldest idle one,
// else of its oldest held poll, status or dashboard, which is told what a
// wait that is over would tell it; with neither, the new one is closed.
TEST(StatusWaitTest, FullServerAnswersItsOldestPollsToAdmitNewConnections) {
  const std::string dir = DataDir({"node-1"});
  InProcess server(dir, 3);
  const std::string version = DashboardVersion(server.port());
  testing::HttpConnection idle(server.port(), kClientTimeout);
  ASSERT_EQ(idle.RoundTrip(Get("/api/v1/health")).status, 200);
  testing::HttpConnection status_poll(server.port(), kClientTimeout);
  ASSERT_TRUE(status_poll.Open());
  ASSERT_TRUE(status_poll.Send(Get(PollTarget("node-1", 60))));
  ASSERT_TRUE(Eventually([&] { return server.service().held_status_polls() == 1; }));
  testing::HttpConnection dashboard_poll(server.port(), kClientTimeout);
  ASSERT_TRUE(dashboard_poll.Open());
  ASSERT_TRUE(dashboard_poll.Send(Get("/admin/events?since=" + version, kSession)));
  ASSERT_TRUE(Eventually([&] { return server.service().held_dashboard_polls() == 1; }));

  std::vector<std::unique_ptr<testing::HttpConnection>> admitted;
  auto connect = [&] {
    admitted.push_back(std::make_unique<testing::HttpConnection>(server.port(), kClientTimeout));
    return admitted.back()->Open();
  };
  ASSERT_TRUE(connect());
  EXPECT_TRUE(idle.EndsWithin(std::chrono::seconds(5)));

  ASSERT_TRUE(connect());
  HttpReply status = status_poll.ReadReply();
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"status\":\"pending\"}\n");
  EXPECT_EQ(status.Header("Connection"), "close");
  EXPECT_EQ(server.service().held_status_polls(), 0u);
  EXPECT_EQ(server.service().held_dashboard_polls(), 1u);

  ASSERT_TRUE(connect());
  HttpReply dashboard = dashboard_poll.ReadReply();
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_EQ(dashboard.body, "{\"version\":\"" + version + "\"}\n");
  EXPECT_EQ(dashboard.Header("Connection"), "close");

  testing::HttpConnection refused(server.port(), kClientTimeout);
  ASSERT_TRUE(refused.Open());
  EXPECT_TRUE(refused.EndsWithin(std::chrono::seconds(5)));
  for (auto& c : admitted) {
    HttpReply health = c->RoundTrip(Get("/api/v1/health"));
    EXPECT_EQ(health.status, 200);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brenlow

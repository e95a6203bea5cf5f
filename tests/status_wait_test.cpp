// Whole-process tests of the status poll held open (?wait=): a running
// `brenlow serve --dev` answers it once the record is decided, whether by a
// request to the server itself or by a `brenlow nodes` command beside it,
// once its wait is over, and when the server is told to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dev_server.h"
#include "process.h"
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

}  // namespace
}  // namespace brenlow

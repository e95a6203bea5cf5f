// Whole-process tests of `brenlow serve --dev`: configuration errors, the
// start-up lines, and requests to the running executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "dev_server.h"
#include "process.h"
#include "registry/audit.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"
#include "util/digest.h"

namespace brenlow {
namespace {

using testing::DevServer;
using testing::ReadFile;
using testing::WriteFile;

// How long a running server may take to log a line.
constexpr std::chrono::seconds kLogLimit{5};

std::string TempDir() { return testing::MakeTempDir("brenlow-serve"); }

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::RunProcess;

// The whole environment given to each child: HOME is the test's own directory, TZ is fixed, and
// BRENLOW_CONFIG, which the usage text names as a config source, is not set.
std::vector<std::string> Env(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "TZ=UTC"};
}

// The exact usage text the command prints after every "Error:" line. Comparisons below match it
// byte for byte, so any change to the serve flags or their help text must be repeated here.
const char kUsage[] =
    "Usage:\n"
    "  brenlow serve [flags]\n"
    "\n"
    "Flags:\n"
    "      --dev             run in development mode (plain HTTP)\n"
    "  -h, --help            help for serve\n"
    "      --listen string   listen address for dev mode (default :8080)\n"
    "\n"
    "Global Flags:\n"
    "      --config string   path to config.yaml (default: $BRENLOW_CONFIG or "
    "~/.brenlow/config.yaml)\n"
    "\n";

// Each case runs the command once and expects exit status 1, nothing on stdout, and "Error:
// <message>" followed by the usage text on stderr. The order of the cases shows which check wins:
// a missing or unreadable file comes before parsing, parsing before the admin-token check, and the
// token check before the domain check. The domain check applies only without --dev, even when
// --listen is given.
TEST(ServeTest, ConfigurationErrorsInTheirOrder) {
  const std::string dir = TempDir();
  const std::string cfg = dir + "/config.yaml";
  struct Case {
    std::string config;  // file content; "<none>" for no file, "<dir>" for a directory
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {"<none>",
       {"--dev"},
       "reading config: open " + cfg + ": no such file or directory (create " + cfg +
           " or use --config)"},
      {"<dir>",
       {"--dev"},
       "reading config: read " + cfg + ": is a directory (create " + cfg + " or use --config)"},
      {"server: [\n", {"--dev"}, ""},
      {"", {"--dev"}, "server.admin_token is required in config"},
      {"", {}, "server.admin_token is required in config"},
      {"server:\n  admintoken: x\n", {"--dev"}, "server.admin_token is required in config"},
      {"server:\n  admin_token: x\n", {}, "server.domain is required for production mode"},
      {"server:\n  admin_token: x\n",
       {"--listen", ":1"},
       "server.domain is required for production mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove_all(cfg);
    if (c.config == "<dir>") {
      fs::create_directory(cfg);
    } else if (c.config != "<none>") {
      WriteFile(cfg, c.config);
    }
    ProcessOptions opts;
    // The case's flags follow "--config cfg", so an empty flags list runs production mode.
    opts.args = {"serve", "--config", cfg};
    opts.args.insert(opts.args.end(), c.flags.begin(), c.flags.end());
    opts.env = Env(dir);
    Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
    // A value here only means the process could be run; the command's own failure shows in
    // exit_status.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_EQ(r->out, "");
    if (c.message.empty()) {
      EXPECT_TRUE(r->err.starts_with("Error: parsing config: line 1")) << r->err;
      EXPECT_TRUE(r->err.ends_with(kUsage)) << r->err;
    } else {
      EXPECT_EQ(r->err, "Error: " + c.message + "\n" + kUsage);
    }
  }
}

// Sends one request with "Connection: close" and returns the whole reply.
// The start-up lines are logged before the listener is open, so the
// connection is tried for up to two seconds.
std::string Exchange(unsigned short port, const std::string& request) {
  // The first attempt plus up to 99 retries 20 ms apart make about two seconds. If all of them
  // fail, fd stays -1, the send and receive fail at once, and the reply is "", so the checks fail
  // instead of hanging.
  int fd = testing::ConnectLocal(port);
  for (int i = 1; i < 100 && fd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = testing::ConnectLocal(port);
  }
  testing::SendAll(fd, request);
  // The reply ends only when the server closes the connection, which the "Connection: close"
  // header in each request asks for.
  std::string reply = testing::ReadUntilClosed(fd);
  if (fd >= 0) close(fd);
  return reply;
}

// Returns everything after the first blank line. Content-Length and chunking are not looked at.
std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(ServeTest, DevModeServesTheApiAndLogsItsStart) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml",
            "server:\n  admin_token: t0ken\ndistricts:\n  - name: north\n    venues: []\n");
  // Starts the server with a broken nodes file to show it still starts.
  WriteFile(dir + "/nodes.yaml", "nodes: [\n");  // damaged: must not stop the start
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  const unsigned short port = d.port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // "Enroll:" is the last start-up line, so once it is logged all five lines below are in the log.
  ASSERT_TRUE(d.WaitForLog("Enroll:", kLogLimit)) << d.Log();

  std::string health =
      Exchange(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_EQ(Body(health), "{\"status\":\"ok\"}\n");

  std::string list = Exchange(port,
                              "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                              "t0ken\r\nConnection: close\r\n\r\n");
  // While the nodes file is broken, a registry read gives a generic 500 body. The parse error
  // itself goes only to the log, which is checked at the end of the test.
  EXPECT_TRUE(list.starts_with("HTTP/1.1 500")) << list;
  EXPECT_EQ(Body(list), "{\"error\":\"internal error\"}\n");

  // Repairs the file while the server runs. The enroll below then returns 201 and is written to
  // this file, which shows the file is read again on a later request.
  WriteFile(dir + "/nodes.yaml", "nodes: []\n");
  const std::string body = R"({"name":"body-001","ip":"10.0.0.1","district":"north"})";
  std::string enroll = Exchange(port,
                                "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(enroll.starts_with("HTTP/1.1 201")) << enroll;
  EXPECT_NE(ReadFile(dir + "/nodes.yaml").find("name: body-001"), std::string::npos);

  // Waiting for the enroll request's own log line makes sure every earlier line has been written
  // before the log is read.
  ASSERT_TRUE(d.WaitForLog("POST /api/v1/enroll", kLogLimit));
  const std::string log = d.Log();
  // Each line starts with the local date and time.
  const std::string lines[] = {
      "Brenlow starting in DEV mode on " + listen,
      "Config: " + dir + "/config.yaml",
      "Nodes: " + dir + "/nodes.yaml",
      "Admin: http://" + listen + "/admin",
      "Enroll: http://" + listen + "/enroll",
  };
  std::istringstream in(log);
  std::string line;
  for (const std::string& want : lines) {
    ASSERT_TRUE(std::getline(in, line));
    // The first 19 characters are the local date and time in the form "YYYY/MM/DD hh:mm:ss": the
    // '/' at index 4 and the ':' at index 13 are checked below. At least 20 characters keeps
    // substr(19) in range.
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(19), " " + want);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[13], ':');
  }
  // After the start-up lines: the five-character token is named as short.
  ASSERT_TRUE(std::getline(in, line));
  // The min stops substr from throwing on a short line, so a missing warning shows as a failed
  // comparison. "t0ken" is the five characters named in the warning.
  EXPECT_EQ(line.substr(std::min<size_t>(line.size(), 19)),
            " warning: server.admin_token is short (5 characters); use at least 16 random "
            "characters");
  EXPECT_NE(log.find(" GET /api/v1/health "), std::string::npos) << log;
  // The parse error from the broken nodes file appears in the log, not in the 500 reply.
  EXPECT_NE(log.find("error loading store: parsing nodes file: "), std::string::npos) << log;
}

TEST(ServeTest, PortOnlyAddressListensEverywhereAndNamesLocalhost) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml", "server:\n  admin_token: t\n");
  testing::DevServerOptions everywhere;
  everywhere.listen_host = "";
  // With no host, the --listen address is port-only, as the start-up line checked below shows (":"
  // and then the port).
  DevServer d(dir + "/config.yaml", dir, dir + "/log", everywhere);
  const std::string port = std::to_string(d.port());
  ASSERT_TRUE(d.WaitForLog("Enroll:", kLogLimit)) << d.Log();
  EXPECT_NE(d.Log().find(" Brenlow starting in DEV mode on :" + port + "\n"), std::string::npos);
  // The server listens on every address, but the URLs it logs name localhost so that they can be
  // opened.
  EXPECT_NE(d.Log().find(" Admin: http://localhost:" + port + "/admin\n"), std::string::npos);
  EXPECT_NE(d.Log().find(" Enroll: http://localhost:" + port + "/enroll\n"), std::string::npos);
  std::string health =
      Exchange(d.port(), "HEAD /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  // 16 is the length of the GET body "{\"status\":\"ok\"}\n". HEAD reports that length but sends
  // no body, so the reply ends at the blank line.
  EXPECT_NE(health.find("Content-Length: 16\r\n"), std::string::npos) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\n")) << health;
}

// Only production mode talks to a certificate authority. The CA client's
// library, and the many libraries it brings, stay out of a development
// server, which starts faster and holds less memory without them.
TEST(ServeTest, DevModeLeavesTheCAClientsLibraryUnloaded) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml", "server:\n  admin_token: t\n");
  DevServer d(dir + "/config.yaml", dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kLogLimit)) << d.Log();
  std::string health =
      Exchange(d.port(), "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  // /proc/<pid>/maps lists every file mapped into the live server process, shared libraries
  // included (Linux only).
  const std::string maps = ReadFile("/proc/" + std::to_string(d.pid()) + "/maps");
  // libssl being present shows the map was read from a process that does load shared libraries, so
  // the absence of libcurl below means something.
  ASSERT_NE(maps.find("libssl"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
}

// The nodes commands and the server share the registry's lock: a decision
// made on the command line while enrollments arrive over HTTP loses neither.
TEST(ServeTest, CommandsAndRequestsNeverLoseEachOthersChanges) {
  const std::string dir = TempDir();
  const std::string cfg = dir + "/config.yaml";
  WriteFile(cfg, "server:\n  admin_token: t\n");
  constexpr int kDecisions = 24;
  constexpr int kEnrollments = 48;
  {
    // The 24 pending nodes are saved before the server starts, with IDs node-seed0 to node-seed23.
    Store seed(dir + "/nodes.yaml");
    for (int i = 0; i < kDecisions; ++i) {
      Node n;
      n.ID = "node-seed" + std::to_string(i);
      n.Name = "seed-" + std::to_string(i);
      n.Status = "pending";
      seed.Nodes.push_back(n);
    }
    ASSERT_TRUE(seed.Save().has_value());
  }
  DevServer d(cfg, dir, dir + "/log");
  const unsigned short port = d.port();
  ASSERT_TRUE(d.WaitForLog("Enroll:", kLogLimit)) << d.Log();

  std::vector<std::string> decided(kDecisions);
  // One thread runs the 24 commands one after another, approving even indices and denying odd
  // ones, while the main thread sends 48 enrollments over HTTP. Only this thread writes decided,
  // and it is read only after join.
  std::thread commands([&] {
    for (int i = 0; i < kDecisions; ++i) {
      const std::string verb = i % 2 == 0 ? "approve" : "deny";
      ProcessOptions opts;
      opts.args = {"nodes", verb, "node-seed" + std::to_string(i), "--config", cfg};
      opts.env = Env(dir);
      Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
      // Records the status node i must end with; an entry left empty means that command failed.
      if (r && r->exit_status == 0) decided[i] = i % 2 == 0 ? "approved" : "denied";
    }
  });
  std::vector<std::string> enrolled;
  for (int i = 0; i < kEnrollments; ++i) {
    const std::string body =
        "{\"name\":\"new-" + std::to_string(i) + "\",\"ip\":\"10.0.0.1\",\"district\":\"d\"}";
    std::string reply = Exchange(port,
                                 "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    // Only enrollments the server acknowledged with 201 are checked for in the saved registry.
    if (reply.starts_with("HTTP/1.1 201")) enrolled.push_back("new-" + std::to_string(i));
  }
  commands.join();

  Result<Store> after = Store::Load(dir + "/nodes.yaml");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(enrolled.size(), static_cast<size_t>(kEnrollments));
  for (const std::string& name : enrolled) {
    EXPECT_TRUE(std::any_of(after->List().begin(), after->List().end(),
                            [&](const Node& n) { return n.Name == name; }))
        << name << " was acknowledged but is missing";
  }
  for (int i = 0; i < kDecisions; ++i) {
    ASSERT_EQ(decided[i].empty(), false) << "command " << i << " failed";
    // Indexing by i relies on the seeded nodes keeping the first 24 places in List(), with
    // enrollments after them.
    EXPECT_EQ(after->List()[i].Status, decided[i]) << after->List()[i].ID;
  }
}

// Every change, through every channel, leaves one line in the audit trail
// beside the registry, in the order of the saves, naming who made it; a
// refused change leaves none.
TEST(ServeTest, EveryChangeLeavesOneAuditLineNamingItsActor) {
  const std::string dir = TempDir();
  const std::string cfg = dir + "/config.yaml";
  WriteFile(cfg, "server:\n  admin_token: t\n");
  DevServer d(cfg, dir, dir + "/log");
  const unsigned short port = d.port();
  ASSERT_TRUE(d.WaitForLog("Enroll:", kLogLimit)) << d.Log();
  // Every request gets a Content-Length, "0" when the body is empty, as well as "Connection:
  // close" so that Exchange sees the reply end.
  auto request = [&](const std::string& method, const std::string& path, const std::string& headers,
                     const std::string& body) {
    return Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                              headers + "Content-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string reply = request(
        "POST", "/api/v1/enroll", "",
        "{\"name\":\"audit-" + std::to_string(i) + "\",\"ip\":\"10.0.0.1\",\"district\":\"d\"}");
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 201")) << reply;
    // The node's ID comes from the "id" member of the 201 reply's JSON body.
    ids.push_back(testing::JsonField(reply.substr(reply.find("\r\n\r\n")), "id"));
  }
  const std::string bearer = "Authorization: Bearer t\r\n";
  // The admin session cookie's value is the SHA-256 hex of the admin token, "t" here.
  const std::string cookie = "Cookie: admin_session=" + SHA256Hex("t") + "\r\n";
  // An approve through the API with the bearer token is expected to be recorded with actor "api".
  EXPECT_TRUE(request("POST", "/api/v1/nodes/" + ids[0] + "/approve", bearer, "")
                  .starts_with("HTTP/1.1 200"));
  // Refused: already approved. No line.
  EXPECT_TRUE(request("POST", "/api/v1/nodes/" + ids[0] + "/approve", bearer, "")
                  .starts_with("HTTP/1.1 4"));
  // The admin web form answers with a 303 redirect, and its change is recorded with actor "web".
  EXPECT_TRUE(
      request("POST", "/admin/nodes/" + ids[1] + "/deny", cookie, "").starts_with("HTTP/1.1 303"));
  EXPECT_TRUE(request("POST", "/admin/nodes/" + ids[2] + "/delete", cookie, "")
                  .starts_with("HTTP/1.1 303"));
  // Runs a nodes subcommand against the same config and registry and expects exit status 0.
  auto cli = [&](std::vector<std::string> args) {
    ProcessOptions opts;
    opts.args = std::move(args);
    opts.args.insert(opts.args.end(), {"--config", cfg});
    opts.env = Env(dir);
    Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_status, 0) << r->err;
  };
  cli({"nodes", "approve", ids[3]});
  cli({"nodes", "remove", ids[0]});
  ProcessOptions missing;
  // An ID that is not in the registry makes the command exit 1, and no line is expected for it.
  missing.args = {"nodes", "deny", "node-00000000", "--config", cfg};
  missing.env = Env(dir);
  ASSERT_EQ(RunProcess(BRENLOW_BINARY, missing).value().exit_status, 1);

  struct Line {
    std::string action, node, name, actor, remote;
  };
  // Changes made on the command line name "cli:" plus the local user name and have an empty remote
  // address.
  const std::string user = "cli:" + UnixUserName();
  // Nine lines: the four enrollments, then the API approve, the web deny, the web delete (recorded
  // as "remove") and the two command-line changes. The second approve, refused, and the deny of a
  // missing node add nothing.
  const std::vector<Line> want = {
      {"enroll", ids[0], "audit-0", "node", "127.0.0.1"},
      {"enroll", ids[1], "audit-1", "node", "127.0.0.1"},
      {"enroll", ids[2], "audit-2", "node", "127.0.0.1"},
      {"enroll", ids[3], "audit-3", "node", "127.0.0.1"},
      {"approve", ids[0], "audit-0", "api", "127.0.0.1"},
      {"deny", ids[1], "audit-1", "web", "127.0.0.1"},
      {"remove", ids[2], "audit-2", "web", "127.0.0.1"},
      {"approve", ids[3], "audit-3", user, ""},
      {"remove", ids[0], "audit-0", user, ""},
  };
  const std::string path = dir + "/audit.log";
  Result<std::vector<AuditEntry>> trail = ReadAudit(path);
  ASSERT_TRUE(trail.has_value()) << trail.error().message();
  ASSERT_EQ(trail->size(), want.size()) << ReadFile(path);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const AuditEntry& got = (*trail)[i];
    EXPECT_EQ(got.action, want[i].action);
    EXPECT_EQ(got.node, want[i].node);
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.actor.who, want[i].actor);
    EXPECT_EQ(got.actor.remote, want[i].remote);
  }
  // The written form: UTC with milliseconds, members in a fixed order.
  const std::string first = ReadFile(path).substr(0, ReadFile(path).find('\n'));
  // The first raw line must hold exactly these members in this order, with the time in UTC to the
  // millisecond.
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(
          R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","action":"enroll",)re"
          R"re("node":"node-[0-9a-f]{8}","name":"audit-0","actor":"node","remote":"127\.0\.0\.1"\})re")))
      << first;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  // The file is created with mode 0640, less the umask: 022 leaves 0640 and 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

TEST(ServeTest, ListenerErrorsEndTheCommand) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml", "server:\n  admin_token: t\n");
  // A listener of the test's own takes a loopback port, so the server's bind to the same address
  // must fail.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it chose.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ProcessOptions opts;
  opts.args = {"serve", "--dev", "--listen", address, "--config", dir + "/config.yaml"};
  opts.env = Env(dir);
  Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
  // The socket is closed only after the child has exited, so the port stays taken for the child's
  // whole run.
  close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_status, 1);
  // The start-up line comes before the bind error, so it is logged before the listener is opened.
  // In this run it appears on stderr.
  EXPECT_NE(r->err.find("Brenlow starting in DEV mode on " + address), std::string::npos);
  EXPECT_NE(
      r->err.find("Error: listen tcp " + address + ": bind: address already in use\n" + kUsage),
      std::string::npos)
      << r->err;
}

}  // namespace
}  // namespace brenlow

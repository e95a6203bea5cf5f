// Whole-process tests of `brenlow serve --dev`: configuration errors, the
// start-up lines, and requests to the running executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "registry/store.h"
#include "test_files.h"

namespace brenlow {
namespace {

using testing::ReadFile;
using testing::WriteFile;

std::string TempDir() { return testing::MakeTempDir("brenlow-serve"); }

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::RunProcess;

std::vector<std::string> Env(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "TZ=UTC"};
}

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
    opts.args = {"serve", "--config", cfg};
    opts.args.insert(opts.args.end(), c.flags.begin(), c.flags.end());
    opts.env = Env(dir);
    Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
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

unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A `brenlow serve` running in the background, its log going to a file.
class Daemon {
 public:
  Daemon(std::vector<std::string> args, const std::string& home, const std::string& log)
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      dup2(fd, 1);
      std::vector<std::string> env = Env(home);
      std::vector<char*> argv{const_cast<char*>(BRENLOW_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(BRENLOW_BINARY, argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the log holds `text` or the process ended.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (ReadFile(log_).find(text) != std::string::npos) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ReadFile(log_).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  int exit_status() const { return exit_status_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Sends one request with "Connection: close" and returns the whole reply.
std::string Exchange(unsigned short port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(ServeTest, DevModeServesTheApiAndLogsItsStart) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml",
            "server:\n  admin_token: t0ken\ndistricts:\n  - name: north\n    venues: []\n");
  WriteFile(dir + "/nodes.yaml", "nodes: [\n");  // damaged: must not stop the start
  const unsigned short port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Daemon d({"serve", "--dev", "--listen", listen, "--config", dir + "/config.yaml"}, dir,
           dir + "/log");
  ASSERT_TRUE(d.WaitForLog("Enroll:")) << d.Log();

  std::string health =
      Exchange(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_EQ(Body(health), "{\"status\":\"ok\"}\n");

  std::string list = Exchange(port,
                              "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                              "t0ken\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(list.starts_with("HTTP/1.1 500")) << list;
  EXPECT_EQ(Body(list), "{\"error\":\"internal error\"}\n");

  WriteFile(dir + "/nodes.yaml", "nodes: []\n");
  const std::string body = R"({"name":"body-001","ip":"10.0.0.1","district":"north"})";
  std::string enroll = Exchange(port,
                                "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(enroll.starts_with("HTTP/1.1 201")) << enroll;
  EXPECT_NE(ReadFile(dir + "/nodes.yaml").find("name: body-001"), std::string::npos);

  ASSERT_TRUE(d.WaitForLog("POST /api/v1/enroll"));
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
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(19), " " + want);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[13], ':');
  }
  EXPECT_NE(log.find(" GET /api/v1/health "), std::string::npos) << log;
  EXPECT_NE(log.find("error loading store: parsing nodes file: "), std::string::npos) << log;
}

TEST(ServeTest, PortOnlyAddressListensEverywhereAndNamesLocalhost) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml", "server:\n  admin_token: t\n");
  const std::string port = std::to_string(FreePort());
  Daemon d({"serve", "--dev", "--listen", ":" + port, "--config", dir + "/config.yaml"}, dir,
           dir + "/log");
  ASSERT_TRUE(d.WaitForLog("Enroll:")) << d.Log();
  EXPECT_NE(d.Log().find(" Brenlow starting in DEV mode on :" + port + "\n"), std::string::npos);
  EXPECT_NE(d.Log().find(" Admin: http://localhost:" + port + "/admin\n"), std::string::npos);
  EXPECT_NE(d.Log().find(" Enroll: http://localhost:" + port + "/enroll\n"), std::string::npos);
  std::string health =
      Exchange(static_cast<unsigned short>(std::stoi(port)),
               "HEAD /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_NE(health.find("Content-Length: 16\r\n"), std::string::npos) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\n")) << health;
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
  const unsigned short port = FreePort();
  Daemon d({"serve", "--dev", "--listen", "127.0.0.1:" + std::to_string(port), "--config", cfg},
           dir, dir + "/log");
  ASSERT_TRUE(d.WaitForLog("Enroll:")) << d.Log();

  std::vector<std::string> decided(kDecisions);
  std::thread commands([&] {
    for (int i = 0; i < kDecisions; ++i) {
      const std::string verb = i % 2 == 0 ? "approve" : "deny";
      ProcessOptions opts;
      opts.args = {"nodes", verb, "node-seed" + std::to_string(i), "--config", cfg};
      opts.env = Env(dir);
      Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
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
    EXPECT_EQ(after->List()[i].Status, decided[i]) << after->List()[i].ID;
  }
}

TEST(ServeTest, ListenerErrorsEndTheCommand) {
  const std::string dir = TempDir();
  WriteFile(dir + "/config.yaml", "server:\n  admin_token: t\n");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  ProcessOptions opts;
  opts.args = {"serve", "--dev", "--listen", address, "--config", dir + "/config.yaml"};
  opts.env = Env(dir);
  Result<testing::ProcessResult> r = RunProcess(BRENLOW_BINARY, opts);
  close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_status, 1);
  EXPECT_NE(r->err.find("Brenlow starting in DEV mode on " + address), std::string::npos);
  EXPECT_NE(
      r->err.find("Error: listen tcp " + address + ": bind: address already in use\n" + kUsage),
      std::string::npos)
      << r->err;
}

}  // namespace
}  // namespace brenlow

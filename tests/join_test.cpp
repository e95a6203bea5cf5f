// Tests of `brenlow join`: what a node detects about itself, read from
// fixture trees, and the command run as a process against real
// `brenlow serve --dev` servers, decided on with the real `brenlow nodes`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "dev_server.h"
#include "http/router.h"
#include "http/server.h"
#include "join/detect.h"
#include "join/state.h"
#include "json/json.h"
#include "process.h"
#include "registry/store.h"
#include "registry/verification.h"
#include "test_files.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using testing::DevServer;
using testing::DevServerOptions;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;

// How long a step that should happen may take before the test gives up.
constexpr std::chrono::seconds kLimit{20};

// ---- Detection -------------------------------------------------------------

// A few lines of the real database's layout: vendors, their devices (one
// tab), subsystems (two tabs), and the device classes after the last vendor.
const char kPciIds[] =
    "# pci.ids fixture\n"
    "10de  NVIDIA Corporation\n"
    "\t1e84  TU104 [GeForce RTX 2070 SUPER]\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "\t\t1043 889d  ROG Strix RTX 4090\n"
    "10df  Emulex Corporation\n"
    "\t2684  Not a display device\n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// Files of a PCI device under sys/bus/pci/devices/<address>.
std::map<std::string, std::string> PciDevice(const std::string& address, const std::string& cls,
                                             const std::string& vendor, const std::string& device) {
  const std::string dir = "sys/bus/pci/devices/" + address + "/";
  return {{dir + "class", cls + "\n"},
          {dir + "vendor", vendor + "\n"},
          {dir + "device", device + "\n"}};
}

std::map<std::string, std::string> Merge(
    std::initializer_list<std::map<std::string, std::string>> parts) {
  std::map<std::string, std::string> all;
  for (const auto& part : parts) all.insert(part.begin(), part.end());
  return all;
}

TEST(DetectTest, ReadsOSAndGPUFromTheTreeItIsGiven) {
  const auto host_bridge = PciDevice("0000:00:00.0", "0x060000", "0x8086", "0x4621");
  const auto intel = PciDevice("0000:00:02.0", "0x030000", "0x8086", "0x46a6");
  const auto nvidia = PciDevice("0000:01:00.0", "0x030200", "0x10de", "0x2684");
  const std::map<std::string, std::string> ids = {{"usr/share/misc/pci.ids", kPciIds}};
  const std::map<std::string, std::string> nvidia_driver = {
      {"proc/driver/nvidia/gpus/0000:01:00.0/information",
       "Model: \t\t NVIDIA GeForce RTX 4090\nIRQ:   \t\t 186\nGPU UUID: \t GPU-5e1f\n"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string os;
    std::string gpu;
  };
  const std::vector<Case> cases = {
      {"nothing to read", {}, "", ""},
      {"double quotes with escapes",
       {{"etc/os-release",
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 \\\"bookworm\\\" \\$5\"\n"
         "ID=debian\n"}},
       "Debian GNU/Linux 12 \"bookworm\" $5",
       ""},
      {"single quotes keep backslashes",
       {{"etc/os-release", "# comment\nPRETTY_NAME='Ubuntu 24.04 LTS \\n'\n"}},
       "Ubuntu 24.04 LTS \\n",
       ""},
      {"unquoted, the later assignment winning",
       {{"etc/os-release", "PRETTY_NAME=Early\n\n  PRETTY_NAME=Arch\\ Linux  \n"}},
       "Arch Linux",
       ""},
      {"no PRETTY_NAME", {{"etc/os-release", "NAME=Gentoo\n"}}, "Linux", ""},
      {"os-release under usr/lib only",
       {{"usr/lib/os-release", "PRETTY_NAME=\"Fedora Linux 41\"\n"}},
       "Fedora Linux 41",
       ""},
      {"NVIDIA's driver before the PCI devices", Merge({nvidia_driver, intel, nvidia, ids}), "",
       "NVIDIA GeForce RTX 4090"},
      {"first PCI display device by address", Merge({host_bridge, nvidia, intel, ids}), "",
       "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]"},
      {"a device of the vendor named, not the same number elsewhere",
       Merge({host_bridge, nvidia, ids}), "", "NVIDIA Corporation AD102 [GeForce RTX 4090]"},
      {"device missing from pci.ids",
       Merge({PciDevice("0000:01:00.0", "0x030000", "0x10de", "0x2d04"), ids}), "",
       "NVIDIA Corporation Device 2d04"},
      {"vendor missing from pci.ids",
       Merge({PciDevice("0000:01:00.0", "0x030000", "0x1234", "0x1111"), ids}), "",
       "Device 1234:1111"},
      {"no pci.ids at all", nvidia, "", "Device 10de:2684"},
      {"no display device", Merge({host_bridge, ids}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = testing::MakeTempDir("brenlow-detect");
    for (const auto& [path, text] : c.files) {
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      testing::WriteFile(root + "/" + path, text);
    }
    EXPECT_EQ(join::OSName(root), c.os);
    EXPECT_EQ(join::GPUName(root), c.gpu);
    fs::remove_all(root);
  }
}

TEST(DetectTest, LocalAddressIsTheOneThatReachesTheServer) {
  Result<std::string> v4 = join::LocalAddressFor("127.0.0.1", "8080");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, "127.0.0.1");
  Result<std::string> unknown = join::LocalAddressFor("no-such-host.invalid", "443");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("resolving no-such-host.invalid: "))
      << unknown.error().message();
}

// ---- The command against a server ------------------------------------------

const char kConfig[] =
    "server:\n"
    "  admin_token: \"join-test-admin-token-0123\"\n"
    "districts:\n"
    "  - name: north\n"
    "    label: North\n"
    "    venues:\n"
    "      - {name: hall-a, label: Hall A}\n";

// A dev server with its own configuration, registry and home directory,
// and the node's home beside it.
struct Fleet {
  explicit Fleet(unsigned short port = 0, std::string host = "127.0.0.1")
      : dir(testing::MakeTempDir("brenlow-join")),
        host(std::move(host)),
        server(Start(dir, port, this->host)) {}
  ~Fleet() {
    server.reset();
    fs::remove_all(dir);
  }

  static std::unique_ptr<DevServer> Start(const std::string& dir, unsigned short port,
                                          const std::string& host = "127.0.0.1") {
    fs::create_directories(dir + "/server");
    fs::create_directories(dir + "/node");
    if (!fs::exists(dir + "/server/config.yaml")) {
      testing::WriteFile(dir + "/server/config.yaml", kConfig);
    }
    DevServerOptions options;
    options.port = port;
    options.listen_host = host;
    auto server = std::make_unique<DevServer>(dir + "/server/config.yaml", dir + "/server",
                                              dir + "/server.log", options);
    EXPECT_TRUE(server->WaitReady(kLimit)) << server->Log();
    return server;
  }

  std::string url() const { return "http://" + host + ":" + std::to_string(server->port()); }
  std::string config() const { return dir + "/server/config.yaml"; }
  std::string state() const { return dir + "/node/.brenlow/join.json"; }

  std::string dir;
  std::string host;
  std::unique_ptr<DevServer> server;
};

ProcessResult Brenlow(const std::string& home, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TZ=UTC"};
  Result<ProcessResult> r = RunProcess(BRENLOW_BINARY, options);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return *r;
}

// `brenlow join <args>` on the node, in the node's home.
ProcessResult Join(const Fleet& fleet, std::vector<std::string> args) {
  return Brenlow(fleet.dir + "/node", std::move(args));
}

// The same, running while the test goes on.
std::future<ProcessResult> StartJoin(const Fleet& fleet, std::vector<std::string> args) {
  return std::async(std::launch::async,
                    [&fleet, args = std::move(args)] { return Join(fleet, args); });
}

// `brenlow nodes <verb> <id>` on the server's registry.
void Decide(const Fleet& fleet, const std::string& verb, const std::string& id) {
  const ProcessResult r =
      Brenlow(fleet.dir + "/server", {"--config", fleet.config(), "nodes", verb, id});
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

std::vector<Node> Registry(const Fleet& fleet) {
  Result<Store> store = Store::Load(fleet.dir + "/server/nodes.yaml");
  EXPECT_TRUE(store) << store.error().message();
  return store ? store->List() : std::vector<Node>{};
}

// The one node enrolled once there is one; nullopt after kLimit.
std::optional<Node> WaitForNode(const Fleet& fleet) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::vector<Node> nodes = Registry(fleet); !nodes.empty()) {
      EXPECT_EQ(nodes.size(), 1u);
      return nodes.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no node enrolled within " << kLimit.count() << "s";
  return std::nullopt;
}

// The run's result once it has ended; fails the test when it has not
// within kLimit.
ProcessResult Finished(std::future<ProcessResult>& run) {
  if (run.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "join still running after " << kLimit.count() << "s";
  }
  return run.get();
}

// `brenlow <args>` with a terminal as its standard output and error, for
// what only a terminal shows, and a process ID to send signals to. Killed,
// if it still runs, when the object goes.
class TerminalRun {
 public:
  TerminalRun(const std::string& home, const std::vector<std::string>& args) {
    // Built before fork: only async-signal-safe calls may follow it.
    std::vector<std::string> words = {BRENLOW_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TZ=UTC"};
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(slave, 1);
      dup2(slave, 2);
      close(slave);
      execve(BRENLOW_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(slave);
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // True once the output holds `text`; false when the output ended or
  // kLimit passed first.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome()) return false;
    }
    return true;
  }

  // Reads to the end of the output and returns the exit status (-1 when a
  // signal ended the process).
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline && ReadSome()) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -2;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) { kill(pid_, sig); }
  const std::string& output() const { return output_; }

 private:
  // Reads what is there within a tenth of a second; false at the end.
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the terminal's other side is closed
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

std::string EnrolledLine(const Node& n) {
  return "Enrolled as " + n.ID + ", verification code " + VerificationCode(n.Token) + "\n";
}

std::string ShortHostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  const std::string host = buf;
  return host.substr(0, host.find('.'));
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(JoinTest, EnrollsWithDetectedValuesAndEndsApproved) {
  Fleet fleet;
  std::future<ProcessResult> run = StartJoin(fleet, {"join", fleet.url(), "--district", "north"});
  const std::optional<Node> node = WaitForNode(fleet);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name, ShortHostName());
  EXPECT_FALSE(node->Hostname.empty());
  EXPECT_EQ(node->IP, "127.0.0.1");
  EXPECT_EQ(node->District, "north");
  EXPECT_EQ(node->Venue, "");
  EXPECT_EQ(node->OS, join::OSName("/"));
  EXPECT_EQ(node->GPU, join::GPUName("/"));
  EXPECT_EQ(node->Status, "pending");

  Decide(fleet, "approve", node->ID);
  const ProcessResult r = Finished(run);
  EXPECT_EQ(r.out, EnrolledLine(*node) + "Waiting for approval...\nApproved.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);

  // The enrollment is kept where only the node's owner can read it.
  EXPECT_EQ(ReadFile(fleet.state()),
            "{\"server\":\"" + fleet.url() + "\",\"token\":\"" + node->Token + "\",\"id\":\"" +
                node->ID + "\",\"code\":\"" + VerificationCode(node->Token) + "\"}\n");
  EXPECT_EQ(Mode(fleet.state()), 0600u);
  EXPECT_EQ(Mode(fs::path(fleet.state()).parent_path()), 0700u);
}

TEST(JoinTest, EndsWithTheDecisionOrTheTimeAllowed) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string verb;  // the administrator's decision; "" for none
    std::string last_line;
    int status;
  };
  const std::vector<Case> cases = {
      {"denied", {}, "deny", "Denied.\n", 2},
      {"still pending when the wait runs out",
       {"--wait", "1s"},
       "",
       "Still pending after 1s.\n",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet;
    std::vector<std::string> args = {"join", fleet.url(), "--district", "north", "--name", "n1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::future<ProcessResult> run = StartJoin(fleet, args);
    const std::optional<Node> node = WaitForNode(fleet);
    ASSERT_TRUE(node);
    if (!c.verb.empty()) Decide(fleet, c.verb, node->ID);
    const ProcessResult r = Finished(run);
    EXPECT_EQ(r.out, EnrolledLine(*node) + "Waiting for approval...\n" + c.last_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, c.status);
  }
}

// A server from before the status long-poll: it ignores ?wait, answers a
// pending status at once and sends no verification code. Built from this
// program's own HTTP server with the two routes such a server had.
class ServerWithoutWait {
 public:
  ServerWithoutWait() : server_(MakeRouter(polls_), {}, 1) {
    Status listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~ServerWithoutWait() {
    server_.Stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  int polls() const { return polls_; }

  static constexpr char kToken[] =
      "ca326842c3cba63721703d964ef63ac252b265fcff18d23d0ed81f6fed7f054e";

 private:
  static http::Router MakeRouter(std::atomic<int>& polls) {
    auto json = [](int status, std::string body) {
      http::Response resp;
      resp.status = status;
      resp.Set("Content-Type", "application/json");
      resp.body = std::move(body) + "\n";
      return resp;
    };
    http::Router router;
    router.Handle("POST /api/v1/enroll", [json](http::Request&) {
      return json(201, std::string("{\"token\":\"") + kToken +
                           "\",\"id\":\"node-0000abcd\",\"status\":\"pending\"}");
    });
    router.Handle("GET /api/v1/enroll/{token}/status", [json, &polls](http::Request&) {
      ++polls;
      return json(200, "{\"status\":\"pending\"}");
    });
    return router;
  }

  std::atomic<int> polls_{0};
  http::Listener server_;
  std::thread thread_;
};

TEST(JoinTest, AServerThatAnswersAtOnceIsAskedOnceASecond) {
  ServerWithoutWait old;
  const std::string home = testing::MakeTempDir("brenlow-join-old");
  const ProcessResult r = Brenlow(home, {"join", old.url(), "--district", "north", "--wait", "3s"});
  EXPECT_EQ(r.exit_status, 3) << r.err;
  // The code the server did not send is made from the token.
  EXPECT_TRUE(r.out.starts_with("Enrolled as node-0000abcd, verification code " +
                                VerificationCode(ServerWithoutWait::kToken) + "\n"))
      << r.out;
  EXPECT_GE(old.polls(), 2);
  EXPECT_LE(old.polls(), 4);
  fs::remove_all(home);
}

// Lets a reader blocked on the FIFO at `path` go: a writer that comes and
// goes gives it the end of the file.
void ReleaseFifoReader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The state file may be a link, but only to a small regular file: a FIFO
// would block the command for good and /dev/zero fill its memory.
TEST(JoinStateTest, ReadsOnlyASmallRegularFile) {
  const std::string dir = testing::MakeTempDir("brenlow-join-state");
  const std::string kept =
      "{\"server\":\"http://a\",\"token\":\"t\",\"id\":\"node-1\",\"code\":\"AAAA-BBBB\"}\n";
  testing::WriteFile(dir + "/valid.json", kept);
  testing::WriteFile(dir + "/padded.json",
                     kept + std::string(join::kMaxStateFileBytes - kept.size(), ' '));
  testing::WriteFile(dir + "/large.json",
                     kept + std::string(join::kMaxStateFileBytes + 1 - kept.size(), ' '));
  ASSERT_EQ(::symlink((dir + "/valid.json").c_str(), (dir + "/link.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/dir.json").c_str(), 0700), 0);
  struct Case {
    std::string name;
    std::string error;  // after "reading state file: <path>"; "" when it reads
  };
  const std::vector<Case> cases = {
      {"valid.json", ""},
      {"padded.json", ""},
      {"link.json", ""},
      {"large.json", ": larger than 65536 bytes"},
      {"zero.json", ": not a regular file"},
      {"fifo.json", ": not a regular file"},
      {"dir.json", ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    auto loading = std::async(std::launch::async, [&] { return join::LoadJoinState(path); });
    if (loading.wait_for(kLimit) != std::future_status::ready) {
      ReleaseFifoReader(path);
      ADD_FAILURE() << "reading the state file blocked";
    }
    const Result<std::optional<join::JoinState>> loaded = loading.get();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->id, "node-1");
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), "reading state file: " + path + c.error);
    }
  }
  const Result<std::optional<join::JoinState>> missing = join::LoadJoinState(dir + "/missing.json");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  // The command says so and stops, without usage text, before asking any
  // server.
  auto run = std::async(std::launch::async, [&] {
    return Brenlow(
        dir, {"join", "http://127.0.0.1:1", "--district", "north", "--state", dir + "/fifo.json"});
  });
  if (run.wait_for(kLimit) != std::future_status::ready) {
    ReleaseFifoReader(dir + "/fifo.json");
    ADD_FAILURE() << "join blocked on the FIFO";
  }
  const ProcessResult r = run.get();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: reading state file: " + dir + "/fifo.json: not a regular file\n");
  EXPECT_EQ(r.exit_status, 1);
  fs::remove_all(dir);
}

// A server that answers an enrollment with an ID and a code holding
// terminal controls (C1 CSI, a right-to-left override, a line separator),
// and runs `on_enroll` before it does.
class HostileServer {
 public:
  explicit HostileServer(std::function<void()> on_enroll = [] {})
      : server_(MakeRouter(std::move(on_enroll)), {}, 1) {
    Status listening = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~HostileServer() {
    server_.Stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // As join holds them once the reply is decoded.
  static constexpr char kId[] = "node-\xE2\x80\xAE\xE2\x80\xA8\xC2\x9B[2J";
  static constexpr char kCode[] =
      "\xC2\x9B"
      "31mAAAA-BBBB";
  // As a terminal must be shown them.
  static constexpr char kShownId[] = "node-\\u202e\\u2028\\u009b[2J";
  static constexpr char kShownCode[] = "\\u009b31mAAAA-BBBB";

 private:
  static http::Router MakeRouter(std::function<void()> on_enroll) {
    http::Router router;
    router.Handle("POST /api/v1/enroll", [on_enroll = std::move(on_enroll)](http::Request&) {
      on_enroll();
      http::Response resp;
      resp.status = 201;
      resp.Set("Content-Type", "application/json");
      resp.body =
          "{\"token\":\"0f1e\",\"id\":\"node-\\u202e\\u2028\\u009b[2J\",\"status\":\"pending\","
          "\"code\":\"\\u009b31mAAAA-BBBB\"}\n";
      return resp;
    });
    return router;
  }

  http::Listener server_;
  std::thread thread_;
};

// What the server chose reaches the terminal escaped in every form: the
// lines, the JSON object (which still reads back as the server's texts),
// and the error when the enrollment cannot be kept.
TEST(JoinTest, TheServersTextsReachTheTerminalEscaped) {
  const std::string home = testing::MakeTempDir("brenlow-join-hostile");
  const std::string state = home + "/state.json";
  {
    HostileServer server;
    const ProcessResult text =
        Brenlow(home, {"join", server.url(), "--district", "north", "--no-wait", "--state", state});
    EXPECT_EQ(text.out, std::string("Enrolled as ") + HostileServer::kShownId +
                            ", verification code " + HostileServer::kShownCode + "\n");
    EXPECT_EQ(text.exit_status, 0) << text.err;
    fs::remove(state);

    const ProcessResult json = Brenlow(home, {"join", server.url(), "--district", "north",
                                              "--no-wait", "-o", "json", "--state", state});
    EXPECT_EQ(json.exit_status, 0) << json.err;
    EXPECT_NE(json.out.find(std::string("\"id\":\"") + HostileServer::kShownId + "\""),
              std::string::npos)
        << json.out;
    EXPECT_TRUE(std::all_of(json.out.begin(), json.out.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    })) << json.out;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(json.out, ec);
    ASSERT_FALSE(ec) << json.out;
    EXPECT_EQ(v.at("id").as_string(), HostileServer::kId);
    EXPECT_EQ(v.at("code").as_string(), HostileServer::kCode);
    fs::remove(state);
  }
  // A directory takes the state file's place while the enrollment is on its
  // way: the file cannot be replaced.
  HostileServer server([&] { fs::create_directories(state + "/in-the-way"); });
  const ProcessResult r =
      Brenlow(home, {"join", server.url(), "--district", "north", "--no-wait", "--state", state});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(std::string("Error: enrolled as ") + HostileServer::kShownId +
                                " (verification code " + HostileServer::kShownCode +
                                "), but cannot keep the enrollment: "))
      << r.err;
  EXPECT_EQ(r.exit_status, 1);
  fs::remove_all(home);
}

TEST(JoinTest, ATerminalShowsTheTimeWaitedOnOneLine) {
  Fleet fleet;
  TerminalRun run(fleet.dir + "/node",
                  {"join", fleet.url(), "--district", "north", "--wait", "2s"});
  EXPECT_EQ(run.Wait(), 3);
  const std::optional<Node> node = WaitForNode(fleet);
  ASSERT_TRUE(node);
  // The terminal turns each "\n" into "\r\n". Between the lines, the one
  // line rewritten: a busy machine may skip a second, never show a line.
  const std::string enrolled = EnrolledLine(*node);
  const std::string head = enrolled.substr(0, enrolled.size() - 1) + "\r\n";
  const std::string tail = "\r\nStill pending after 2s.\r\n";
  const std::string& out = run.output();
  ASSERT_TRUE(out.starts_with(head + "\rWaiting for approval... 0:00")) << out;
  ASSERT_TRUE(out.ends_with(tail)) << out;
  std::string_view shown(out);
  shown = shown.substr(head.size(), shown.size() - head.size() - tail.size());
  size_t lines = 0;
  while (!shown.empty()) {
    ASSERT_EQ(shown.substr(0, 27), "\rWaiting for approval... 0:") << out;
    ASSERT_GE(shown.size(), 29u) << out;
    shown.remove_prefix(29);
    ++lines;
  }
  EXPECT_GE(lines, 2u) << out;
}

TEST(JoinTest, AnInterruptEndsTheWaitAndKeepsTheEnrollment) {
  Fleet fleet;
  TerminalRun run(fleet.dir + "/node", {"join", fleet.url(), "--district", "north"});
  ASSERT_TRUE(run.WaitFor("Waiting for approval... 0:01")) << run.output();
  const std::optional<Node> node = WaitForNode(fleet);
  ASSERT_TRUE(node);
  const std::string kept = ReadFile(fleet.state());
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 130);
  EXPECT_TRUE(run.output().ends_with("\r\nInterrupted; enrollment " + node->ID + " is kept in " +
                                     fleet.state() + "\r\n"))
      << run.output();
  EXPECT_EQ(ReadFile(fleet.state()), kept);

  // The kept enrollment is found again, and asked about once.
  const ProcessResult again = Join(fleet, {"join", fleet.url(), "--no-wait"});
  EXPECT_EQ(again.out, "Already enrolled as " + node->ID + ", verification code " +
                           VerificationCode(node->Token) + " (kept in " + fleet.state() +
                           ")\nStill pending.\n");
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(Registry(fleet).size(), 1u);
}

TEST(JoinTest, ASecondRunWaitsOnTheKeptEnrollment) {
  Fleet fleet;
  const ProcessResult first =
      Join(fleet, {"join", fleet.url(), "--district", "north", "--no-wait"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::optional<Node> node = WaitForNode(fleet);
  ASSERT_TRUE(node);
  EXPECT_EQ(first.out, EnrolledLine(*node));

  // The district is no longer needed: nothing is enrolled again.
  std::future<ProcessResult> run = StartJoin(fleet, {"join", fleet.url() + "/"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Decide(fleet, "approve", node->ID);
  const std::string again = "Already enrolled as " + node->ID + ", verification code " +
                            VerificationCode(node->Token) + " (kept in " + fleet.state() + ")\n";
  const ProcessResult second = Finished(run);
  EXPECT_EQ(second.out, again + "Waiting for approval...\nApproved.\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.exit_status, 0);

  // Once decided, a run reports the decision at once.
  const ProcessResult third = Join(fleet, {"join", fleet.url(), "-o", "json"});
  EXPECT_EQ(third.out, "{\"id\":\"" + node->ID + "\",\"code\":\"" + VerificationCode(node->Token) +
                           "\",\"status\":\"approved\",\"server\":\"" + fleet.url() + "\"}\n");
  EXPECT_EQ(third.exit_status, 0);
  EXPECT_EQ(Registry(fleet).size(), 1u);
}

TEST(JoinTest, JsonOutputIsOneObjectAtTheEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string status;
    int exit_status;
  };
  const std::vector<Case> cases = {
      {"without waiting", {"--no-wait"}, "pending", 0},
      {"still pending", {"--wait", "1s"}, "pending", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet;
    std::vector<std::string> args = {"join", fleet.url(), "--district", "north", "-o", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ProcessResult r = Join(fleet, args);
    const std::vector<Node> nodes = Registry(fleet);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(r.out, "{\"id\":\"" + nodes[0].ID + "\",\"code\":\"" +
                         VerificationCode(nodes[0].Token) + "\",\"status\":\"" + c.status +
                         "\",\"server\":\"" + fleet.url() + "\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, c.exit_status);
  }
}

TEST(JoinTest, AnEnrollmentTheServerForgotIsAnErrorWithAHint) {
  Fleet fleet;
  ASSERT_EQ(Join(fleet, {"join", fleet.url(), "--district", "north", "--no-wait"}).exit_status, 0);
  const std::optional<Node> node = WaitForNode(fleet);
  ASSERT_TRUE(node);
  Decide(fleet, "remove", node->ID);
  const std::string kept = ReadFile(fleet.state());
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--no-wait"}}) {
    std::vector<std::string> args = {"join", fleet.url()};
    args.insert(args.end(), flags.begin(), flags.end());
    SCOPED_TRACE(flags.empty() ? "waiting" : "--no-wait");
    const ProcessResult r = Join(fleet, args);
    EXPECT_EQ(r.err, "Error: the server no longer knows enrollment " + node->ID +
                         " (was it removed?); delete " + fleet.state() + " to enroll again\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(ReadFile(fleet.state()), kept);
  }
}

TEST(JoinTest, RefusalsAndMistakesSendNothingFurther) {
  Fleet fleet;
  // A pending node of the name the duplicate below asks for.
  ASSERT_EQ(Join(fleet, {"join", fleet.url(), "--district", "north", "--name", "taken", "--no-wait",
                         "--state", fleet.dir + "/taken.json"})
                .exit_status,
            0);
  const std::string other_state = fleet.dir + "/other.json";
  testing::WriteFile(other_state,
                     "{\"server\":\"https://elsewhere.example\",\"token\":\"t\",\"id\":\"node-1\","
                     "\"code\":\"AAAA-BBBB\"}\n");
  const std::string usage_start = "Usage:\n  brenlow join URL [flags]\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "join"
    std::string err;                // the first line
    bool usage;                     // the usage text follows
  };
  const std::vector<Case> cases = {
      {"no district", {fleet.url()}, "Error: --district is required", true},
      {"unknown district (400)",
       {fleet.url(), "--district", "narnia"},
       "Error: the server refused the enrollment: unknown district: narnia",
       false},
      {"pending name taken (409)",
       {fleet.url(), "--district", "north", "--name", "taken"},
       "Error: the server refused the enrollment: pending enrollment already exists for "
       "\"taken\"",
       false},
      {"a state file for another server",
       {fleet.url(), "--district", "north", "--state", other_state},
       "Error: " + other_state +
           " holds enrollment node-1 with https://elsewhere.example; to enroll with " +
           fleet.url() + ", delete it or name another file with --state",
       false},
      {"no server there",
       {"http://127.0.0.1:" + std::to_string(testing::FreePort()), "--district", "north"},
       "Error: enrolling with http://127.0.0.1:",
       false},
      {"not a URL",
       {"fleet.example.com", "--district", "north"},
       "Error: server URL \"fleet.example.com\": not an http:// or https:// URL",
       true},
      {"a wait without a unit",
       {fleet.url(), "--district", "north", "--wait", "10"},
       "Error: invalid --wait \"10\": want a duration such as 90s, 10m or 1h",
       true},
      {"an unknown output format",
       {fleet.url(), "--district", "north", "-o", "yaml"},
       "Error: unknown output format \"yaml\" (only json is known)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"join"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Join(fleet, args);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    const std::string after = r.err.substr(r.err.find('\n') + 1);
    EXPECT_EQ(after.starts_with(usage_start), c.usage) << r.err;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(fs::exists(fleet.state()));
  }
  EXPECT_EQ(Registry(fleet).size(), 1u);
  // One enrollment reached the server for each case that had it sent.
  const std::string log = fleet.server->Log();
  size_t posts = 0;
  for (size_t at = log.find("POST /api/v1/enroll "); at != std::string::npos;
       at = log.find("POST /api/v1/enroll ", at + 1)) {
    ++posts;
  }
  EXPECT_EQ(posts, 3u);
}

TEST(JoinTest, KeepsWaitingWhileTheServerIsDown) {
  // The server's port stays free while it is down. On an address of its own
  // in 127/8, no other test's server can take it meanwhile and answer.
  Fleet fleet(0, "127.0.0.2");
  std::future<ProcessResult> run = StartJoin(fleet, {"join", fleet.url(), "--district", "north"});
  const std::optional<Node> node = WaitForNode(fleet);
  ASSERT_TRUE(node);
  // The record is on disk before its reply is sent; join writes its state
  // file once the reply is in. Killed in between, the server would refuse
  // the enrollment itself rather than a poll.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!fs::exists(fleet.state()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(fleet.state()));
  const unsigned short port = fleet.server->port();
  ASSERT_TRUE(fleet.server->Kill());
  Decide(fleet, "approve", node->ID);
  // Long enough for a poll to find nobody there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (run.wait_for(std::chrono::seconds(0)) != std::future_status::timeout) {
    const ProcessResult early = run.get();
    FAIL() << "join ended while the server was down: exit " << early.exit_status << "\n"
           << early.out << early.err;
  }
  fleet.server = Fleet::Start(fleet.dir, port, fleet.host);

  const ProcessResult r = Finished(run);
  EXPECT_EQ(r.out, EnrolledLine(*node) + "Waiting for approval...\nApproved.\n");
  EXPECT_NE(r.err.find("; retrying until the server answers\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace brenlow

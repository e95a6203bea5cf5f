// Whole-process durability tests of `brenlow serve --dev`: acknowledged
// enrollments survive the server being killed at random moments, a save that
// fails leaves the previous registry and a working service behind, and many
// clients enrolling at once all land in the registry exactly once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry/store.h"
#include "test_files.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kConfig[] = "server:\n  admin_token: t\n";
constexpr char kTempPrefix[] = ".nodes.yaml.tmp-";

unsigned short FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A `brenlow serve --dev` on 127.0.0.1 running in the background, its
// standard output and error going to a log file. Killed when destroyed.
class Daemon {
 public:
  Daemon(const std::string& config, const std::string& home, const std::string& log)
      : log_(log), port_(FreePort()) {
    // Everything the child needs is built before fork: other test threads
    // may be running.
    std::vector<std::string> args = {
        BRENLOW_BINARY, "serve", "--dev", "--listen", "127.0.0.1:" + std::to_string(port_),
        "--config",     config};
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TZ=UTC"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      dup2(fd, 1);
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
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until the log holds `text`; false when the process ended first or
  // it took over five seconds.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      int status;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Waits until the start-up lines are logged and the port takes
  // connections (the lines come before the listener is open).
  bool WaitReady() {
    if (!WaitForLog("Enroll:")) return false;
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (up) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // SIGKILLs the server and reaps it. False when it had already ended by
  // itself (or ended other than by the signal).
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  unsigned short port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  unsigned short port_;
  pid_t pid_ = -1;
};

struct Reply {
  int status = 0;  // 0 when no complete reply arrived
  std::string body;
};

// One HTTP/1.1 client connection to 127.0.0.1, with 10 s timeouts.
class Conn {
 public:
  ~Conn() { Close(); }
  bool Open(unsigned short port) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }
  bool IsOpen() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  // Sends the request and reads one whole reply (sized by Content-Length).
  // On any failure the connection is closed and the status is 0.
  Reply RoundTrip(const std::string& request) {
    Reply r;
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        Close();
        return r;
      }
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return r;
    }
    const std::string head = pending_.substr(0, head_end + 2);
    size_t length = 0;
    const std::string cl = "\r\nContent-Length: ";
    if (size_t at = head.find(cl); at != std::string::npos) {
      length = std::stoul(head.substr(at + cl.size()));
    }
    while (pending_.size() < head_end + 4 + length) {
      if (!ReadMore()) return r;
    }
    if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) {
      Close();
      return r;
    }
    r.status = std::stoi(head.substr(9, 3));
    r.body = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    if (head.find("\r\nConnection: close\r\n") != std::string::npos) Close();
    return r;
  }

 private:
  bool ReadMore() {
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      Close();
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string pending_;
};

std::string EnrollRequest(const std::string& name, bool keep_alive) {
  const std::string body = "{\"name\":\"" + name + "\",\"ip\":\"10.0.0.1\",\"district\":\"d\"}";
  return "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         std::string(keep_alive ? "" : "Connection: close\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request over a fresh connection.
Reply Once(unsigned short port, const std::string& request) {
  Conn c;
  if (!c.Open(port)) return {};
  return c.RoundTrip(request);
}

Reply Health(unsigned short port) {
  return Once(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// The string value of `"key":"..."` in a flat JSON object, or "".
std::string JsonField(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  size_t at = json.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  size_t end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

// An enrollment the server answered 201.
struct Ack {
  std::string name;
  std::string id;
};

// Loads the registry and checks that every acknowledged enrollment is in it
// exactly once, with the ID the client was given.
void ExpectAllAcknowledgedPresent(const std::string& path, const std::vector<Ack>& acked,
                                  const std::string& when) {
  SCOPED_TRACE(when);
  Result<Store> store = Store::Load(path);
  ASSERT_TRUE(store.has_value()) << "registry does not load: " << store.error().message()
                                 << "\n--- " << path << " ---\n"
                                 << ReadFile(path);
  std::map<std::string, std::vector<std::string>> ids_by_name;
  for (const Node& n : store->List()) ids_by_name[n.Name].push_back(n.ID);
  int missing = 0;
  for (const Ack& a : acked) {
    auto it = ids_by_name.find(a.name);
    if (it == ids_by_name.end()) {
      if (++missing <= 5) {
        ADD_FAILURE() << "acknowledged enrollment " << a.name << " (id " << a.id
                      << ") is missing from " << path;
      }
      continue;
    }
    EXPECT_EQ(it->second.size(), 1u)
        << a.name << " is in the registry " << it->second.size() << " times";
    EXPECT_EQ(it->second.front(), a.id) << "ID of " << a.name << " differs from the one given";
  }
  EXPECT_EQ(missing, 0) << missing << " of " << acked.size()
                        << " acknowledged enrollments are missing";
}

// The names in `dir` that start with the registry's temporary-file prefix.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kTempPrefix)) out.push_back(name);
  }
  return out;
}

// The names in `dir` that are neither the config, the registry nor one of
// its temporary files.
std::vector<std::string> StrayFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "config.yaml" && name != "nodes.yaml" && !name.starts_with(kTempPrefix)) {
      out.push_back(name);
    }
  }
  return out;
}

// The server is SIGKILLed at random moments while a client streams
// enrollments; after every kill the registry loads and holds every
// enrollment that was answered 201.
TEST(DurabilityTest, NoAcknowledgedEnrollmentIsLostAcrossKills) {
  const std::string root = testing::MakeTempDir("brenlow-durable");
  const std::string data = root + "/data";
  fs::create_directory(data);
  const std::string cfg = data + "/config.yaml";
  const std::string registry = data + "/nodes.yaml";
  WriteFile(cfg, kConfig);

  constexpr unsigned kSeed = 20261214;
  constexpr int kKills = 10;
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> pause_ms(50, 300);
  SCOPED_TRACE("seed " + std::to_string(kSeed));

  std::atomic<unsigned short> port{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Ack> acked;             // guarded by mu
  std::vector<std::string> oddities;  // replies other than 201 or none; guarded by mu
  int attempts = 0;                   // guarded by mu

  auto start = [&](int run) {
    auto d = std::make_unique<Daemon>(cfg, root, root + "/log-" + std::to_string(run));
    if (d->WaitReady()) port = d->port();
    return d;
  };
  std::unique_ptr<Daemon> daemon = start(0);
  ASSERT_NE(port.load(), 0) << daemon->Log();

  std::thread client([&] {
    for (int i = 0; !stop; ++i) {
      const std::string name = "kill-" + std::to_string(i);
      Reply r = Once(port, EnrollRequest(name, false));
      std::lock_guard<std::mutex> lock(mu);
      ++attempts;
      if (r.status == 201) {
        acked.push_back({name, JsonField(r.body, "id")});
      } else if (r.status != 0) {
        oddities.push_back(name + ": " + std::to_string(r.status) + " " + r.body);
      }
      if (r.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Stops the client on every way out, a failed assertion included.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, client};

  size_t temp_before = 0;
  for (int k = 1; k <= kKills && !::testing::Test::HasFatalFailure(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const std::string last_log = daemon->Log();
    if (!daemon->Kill()) {
      ADD_FAILURE() << "server ended by itself before kill " << k << ":\n" << last_log;
      break;
    }
    port = 0;
    std::vector<Ack> snapshot;
    {
      std::lock_guard<std::mutex> lock(mu);
      snapshot = acked;
    }
    ExpectAllAcknowledgedPresent(registry, snapshot, "after kill " + std::to_string(k));
    const std::vector<std::string> temps = TempFiles(data);
    // Saves are one at a time, so a kill interrupts at most one of them.
    EXPECT_LE(temps.size(), temp_before + 1)
        << "kill " << k << " left more than one new temporary file";
    temp_before = temps.size();
    EXPECT_EQ(StrayFiles(data), std::vector<std::string>{}) << "after kill " << k;
    daemon = start(k);
    ASSERT_NE(port.load(), 0) << "restart " << k << " failed:\n" << daemon->Log();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  client.join();
  ASSERT_TRUE(daemon->Kill());

  ExpectAllAcknowledgedPresent(registry, acked, "at the end");
  EXPECT_EQ(oddities, std::vector<std::string>{}) << "unexpected replies";
  // Without progress between kills the test proves nothing.
  EXPECT_GE(acked.size(), static_cast<size_t>(2 * kKills))
      << "too few enrollments acknowledged (" << acked.size() << " of " << attempts << ")";
  // A kill during a save leaves its temporary file behind; nothing removes
  // it later, but it is never taken for the registry (checked above).
  const std::vector<std::string> temps = TempFiles(data);
  EXPECT_LE(temps.size(), static_cast<size_t>(kKills));
  std::printf(
      "[ stats    ] %zu of %d enrollments acknowledged; %zu stale temporary files after "
      "%d kills\n",
      acked.size(), attempts, temps.size(), kKills);
}

// Unmounts a mount point (lazily) when the scope ends.
struct Unmount {
  std::string dir;
  ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
};

// On a nearly full file system the registry grows until a save runs out of
// space: the client gets 500, the old file stays as it was, the service goes
// on, and once space is freed enrollment works again.
TEST(DurabilityTest, FailedSaveOnFullFileSystemKeepsOldFileAndService) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string root = testing::MakeTempDir("brenlow-full");
  const std::string mnt = root + "/mnt";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  Unmount unmount{mnt};  // declared before the daemon, so runs after it is killed

  const std::string cfg = mnt + "/config.yaml";
  const std::string registry = mnt + "/nodes.yaml";
  WriteFile(cfg, kConfig);
  Daemon d(cfg, root, root + "/log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  ASSERT_EQ(Once(d.port(), EnrollRequest("full-0", false)).status, 201);

  // Fill the file system completely, then free exactly one page.
  const std::string filler = mnt + "/filler";
  {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'x');
    off_t size = 0;
    for (;;) {
      ssize_t n = write(fd, page.data(), page.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(size % 4096, 0);
    ASSERT_GE(size, 4096);
    ASSERT_EQ(ftruncate(fd, size - 4096), 0);
    close(fd);
  }

  // Enroll until a save fails: the registry outgrows its page.
  std::string before = ReadFile(registry);
  Reply failed;
  int enrolled = 1;
  for (int i = 1; i < 100; ++i) {
    Reply r = Once(d.port(), EnrollRequest("full-" + std::to_string(i), false));
    if (r.status != 201) {
      failed = r;
      break;
    }
    ++enrolled;
    before = ReadFile(registry);
  }
  ASSERT_EQ(failed.status, 500) << "expected a save to fail once the disk is full; body "
                                << failed.body;
  EXPECT_EQ(failed.body, "{\"error\":\"internal error\"}\n");
  EXPECT_GT(enrolled, 1) << "no save succeeded on the nearly full file system";
  EXPECT_EQ(ReadFile(registry), before) << "the failed save changed the registry";
  EXPECT_EQ(TempFiles(mnt), std::vector<std::string>{}) << "the failed save left a temp file";
  ASSERT_TRUE(d.WaitForLog("error saving store: ")) << d.Log();
  EXPECT_NE(
      d.Log().find("error saving store: writing nodes file: write " + mnt + "/" + kTempPrefix),
      std::string::npos)
      << d.Log();
  EXPECT_NE(d.Log().find("no space left on device"), std::string::npos) << d.Log();

  Reply health = Health(d.port());
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  Result<Store> kept = Store::Load(registry);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->List().size(), static_cast<size_t>(enrolled));

  // Space freed: the same name enrolls now (the failed one was not stored).
  ASSERT_EQ(unlink(filler.c_str()), 0);
  const std::string retry = "full-" + std::to_string(enrolled);
  Reply again = Once(d.port(), EnrollRequest(retry, false));
  EXPECT_EQ(again.status, 201) << again.body;
  Result<Store> after = Store::Load(registry);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_EQ(after->List().size(), static_cast<size_t>(enrolled + 1));
  EXPECT_EQ(after->List().back().Name, retry);
  EXPECT_EQ(after->List().back().ID, JsonField(again.body, "id"));
}

// A registry path that turns into a directory while the server runs: enroll
// gives 500 without touching anything, health stays 200, and once the file
// is back enrollment works again.
TEST(DurabilityTest, UnreadableRegistryGivesInternalErrorAndServiceGoesOn) {
  const std::string dir = testing::MakeTempDir("brenlow-dirreg");
  const std::string cfg = dir + "/config.yaml";
  const std::string registry = dir + "/nodes.yaml";
  WriteFile(cfg, kConfig);
  Daemon d(cfg, dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  Reply first = Once(d.port(), EnrollRequest("dir-0", false));
  ASSERT_EQ(first.status, 201) << first.body;

  fs::rename(registry, dir + "/saved.yaml");
  fs::create_directory(registry);
  Reply r = Once(d.port(), EnrollRequest("dir-1", false));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal error\"}\n");
  ASSERT_TRUE(d.WaitForLog("error loading store: reading nodes file: ")) << d.Log();
  EXPECT_TRUE(fs::is_directory(registry));
  EXPECT_TRUE(fs::is_empty(registry)) << "something was written into the directory";
  EXPECT_EQ(TempFiles(dir), std::vector<std::string>{});
  EXPECT_EQ(Health(d.port()).status, 200);

  fs::remove(registry);
  fs::rename(dir + "/saved.yaml", registry);
  Reply again = Once(d.port(), EnrollRequest("dir-1", false));
  EXPECT_EQ(again.status, 201) << again.body;
  ExpectAllAcknowledgedPresent(
      registry, {{"dir-0", JsonField(first.body, "id")}, {"dir-1", JsonField(again.body, "id")}},
      "after the file came back");
}

// Many clients enrolling at once, half over keep-alive connections and half
// over a fresh connection per request: every enrollment is answered 201 and
// is in the registry exactly once.
TEST(DurabilityTest, ConcurrentEnrollmentsAllLand) {
  const std::string dir = testing::MakeTempDir("brenlow-concurrent");
  const std::string cfg = dir + "/config.yaml";
  const std::string registry = dir + "/nodes.yaml";
  WriteFile(cfg, kConfig);
  Daemon d(cfg, dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady()) << d.Log();

  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::vector<Ack>> acked(kThreads);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool keep_alive = t % 2 == 0;
      Conn conn;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
        Reply r;
        if (keep_alive) {
          if (!conn.IsOpen()) conn.Open(d.port());
          if (conn.IsOpen()) r = conn.RoundTrip(EnrollRequest(name, true));
        } else {
          r = Once(d.port(), EnrollRequest(name, false));
        }
        if (r.status == 201) {
          acked[t].push_back({name, JsonField(r.body, "id")});
        } else {
          failures[t].push_back(name + ": " + std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Ack> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
    all.insert(all.end(), acked[t].begin(), acked[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  ExpectAllAcknowledgedPresent(registry, all, "after all clients finished");
  Result<Store> store = Store::Load(registry);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->List().size(), all.size()) << "the registry holds records nobody was given";
  std::set<std::string> ids;
  for (const Node& n : store->List()) ids.insert(n.ID);
  EXPECT_EQ(ids.size(), store->List().size()) << "IDs are not unique";
  EXPECT_EQ(TempFiles(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace brenlow

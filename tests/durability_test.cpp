// Whole-process durability tests of `brenlow serve --dev`: acknowledged
// enrollments survive the server being killed at random moments, a save that
// fails leaves the previous registry and a working service behind, and many
// clients enrolling at once all land in the registry exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

#include "dev_server.h"
#include "registry/audit.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using Reply = testing::HttpReply;
using testing::DevServer;
using testing::JsonField;
using testing::ReadFile;
using testing::WriteFile;

// No cap on pending records nor on enrollments from one address: the kill
// test enrolls from this machine for as long as it runs, and a fast server
// passes the default cap of 1,000 within it.
constexpr char kConfig[] =
    "server:\n  admin_token: t\n  limits:\n    max_pending: 0\n    enrollments_per_minute: 0\n";
constexpr char kTempPrefix[] = ".nodes.yaml.tmp-";
// A server gets 5 s to log its start and as long again to open its port;
// a line it logs while running, 5 s; every read and write of a client, 10 s.
constexpr std::chrono::seconds kStartLimit{10};
constexpr std::chrono::seconds kLogLimit{5};
constexpr std::chrono::seconds kClientTimeout{10};

std::string EnrollRequest(const std::string& name, bool keep_alive) {
  const std::string body = "{\"name\":\"" + name + "\",\"ip\":\"10.0.0.1\",\"district\":\"d\"}";
  return "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         std::string(keep_alive ? "" : "Connection: close\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request over a fresh connection.
Reply Once(unsigned short port, const std::string& request) {
  return testing::ExchangeOnce(port, request, kClientTimeout);
}

Reply Health(unsigned short port) {
  return Once(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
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
    if (name != "config.yaml" && name != "nodes.yaml" && name != "audit.log" &&
        !name.starts_with(kTempPrefix)) {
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
    auto d = std::make_unique<DevServer>(cfg, root, root + "/log-" + std::to_string(run));
    if (d->WaitReady(kStartLimit)) port = d->port();
    return d;
  };
  std::unique_ptr<DevServer> daemon = start(0);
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
  // The trail is written before the reply too: every answered enrollment
  // has its line, whatever the kills cut.
  Result<std::vector<AuditEntry>> trail = ReadAudit(AuditPath(registry));
  ASSERT_TRUE(trail.has_value()) << trail.error().message();
  std::set<std::string> enrolled;
  for (const AuditEntry& e : *trail) {
    if (e.action == "enroll" && e.actor.who == "node") enrolled.insert(e.node);
  }
  for (const Ack& a : acked) EXPECT_TRUE(enrolled.count(a.id)) << a.name << " has no audit line";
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
  DevServer d(cfg, root, root + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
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
  const std::string failedName = "full-" + std::to_string(enrolled);
  Result<std::vector<AuditEntry>> trail = ReadAudit(AuditPath(registry));
  ASSERT_TRUE(trail.has_value()) << trail.error().message();
  for (const AuditEntry& e : *trail) {
    EXPECT_NE(e.name, failedName) << "the failed save left an audit line";
  }
  EXPECT_EQ(TempFiles(mnt), std::vector<std::string>{}) << "the failed save left a temp file";
  ASSERT_TRUE(d.WaitForLog("error saving store: ", kLogLimit)) << d.Log();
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
  DevServer d(cfg, dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  Reply first = Once(d.port(), EnrollRequest("dir-0", false));
  ASSERT_EQ(first.status, 201) << first.body;

  fs::rename(registry, dir + "/saved.yaml");
  fs::create_directory(registry);
  Reply r = Once(d.port(), EnrollRequest("dir-1", false));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal error\"}\n");
  ASSERT_TRUE(d.WaitForLog("error loading store: reading nodes file: ", kLogLimit)) << d.Log();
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
  DevServer d(cfg, dir, dir + "/log");
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();

  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::vector<Ack>> acked(kThreads);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool keep_alive = t % 2 == 0;
      testing::HttpConnection conn(d.port(), kClientTimeout);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
        Reply r;
        if (keep_alive) {
          r = conn.RoundTrip(EnrollRequest(name, true));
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

// Load tests of the service. A soak drives a real `brenlow serve --dev` with
// many keep-alive clients using every kind of request at once, then holds the
// registry against what each client was told, and the server's memory and
// descriptors against where they started. Hundreds of slow clients must
// neither starve a normal one nor outlive the time limits. A 100,000-node
// registry is served whole.
//
// Speed is reported, never asserted: the machine running the tests is shared.
// SOAK_SECONDS sets the length of the soak (`make soak` runs it for longer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "dev_server.h"
#include "http/server.h"
#include "registry/store.h"
#include "socket_client.h"
#include "test_files.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Conn = testing::HttpConnection;
using Reply = testing::HttpReply;
using testing::DevServer;
using testing::JsonField;
using testing::ReadFile;
using testing::WriteFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr char kToken[] = "load-test-admin-token";
constexpr char kBearer[] = "Authorization: Bearer load-test-admin-token\r\n";

// The server section of every load test's configuration. These tests enroll
// far more nodes than anyone reviews, all from this machine, so pending ones
// are not capped, and neither its enrollments nor its connections are limited.
std::string ServerYaml() {
  return std::string("server:\n  admin_token: ") + kToken +
         "\n  limits:\n    max_pending: 0\n    enrollments_per_minute: 0\n"
         "    max_connections_per_address: 0\n";
}
// A stuck server fails the test instead of hanging it; a slow one is given
// plenty of time, to start and to answer.
constexpr std::chrono::seconds kStartLimit = 30s;
constexpr std::chrono::seconds kClientTimeout = 60s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "p50 1.2 ms, p99 8.0 ms, max 12.5 ms (n=300)"
std::string Percentiles(std::vector<double> ms) {
  if (ms.empty()) return "no samples";
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  char buf[128];
  std::snprintf(buf, sizeof buf, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (n=%zu)", at(0.5), at(0.99),
                ms.back(), ms.size());
  return buf;
}

// The soft descriptor limit raised to the hard one, which is returned: the
// slow-client tests hold hundreds of sockets, on both ends when the server
// is in-process.
rlim_t RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_max;
}

// Removes a directory tree when the test ends, unless the test failed: then
// its logs and registry are kept for a look.
struct TempTree {
  std::string dir;
  ~TempTree() {
    if (!::testing::Test::HasFailure()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    } else {
      std::printf("[ kept     ] %s\n", dir.c_str());
    }
  }
};

// ---- The server process ----

// The server's environment carries the sanitizers' options, so that a
// sanitizer build reports the way the test was told to. A non-zero
// `fd_soft_limit` starts it with that soft descriptor limit (the hard one
// stays), as a service manager might.
testing::DevServerOptions ServerOptions(rlim_t fd_soft_limit = 0) {
  testing::DevServerOptions options;
  options.extra_env = testing::InheritedEnv({"ASAN_OPTIONS", "UBSAN_OPTIONS"});
  options.fd_soft_limit = fd_soft_limit;
  return options;
}

// Open descriptors of a process; -1 when unknown.
int OpenFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// "3 -> socket:[1234]" for each open descriptor, to show what was left open.
std::string FdList(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    out += "\n  " + it->path().filename().string() + " -> " +
           fs::read_symlink(it->path(), ignored).string();
  }
  return out;
}

// The descriptor count once it has held still for a moment, so that a
// connection just closed by a client is not counted in a baseline.
int SettledFds(pid_t pid) {
  int last = OpenFds(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(250ms);
    const int now = OpenFds(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Waits up to `within` for the descriptor count to come down to `target`;
// returns the last count seen.
int FdsBackTo(pid_t pid, int target, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  int n = OpenFds(pid);
  while (n != target && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    n = OpenFds(pid);
  }
  return n;
}

// ---- Requests ----

std::string Get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

std::string Post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string EnrollRequest(const std::string& name, const std::string& district) {
  return Post("/api/v1/enroll", "Content-Type: application/json\r\n",
              "{\"name\":\"" + name + "\",\"ip\":\"10.1.2.3\",\"district\":\"" + district +
                  "\",\"gpu\":\"RTX 5090\",\"os\":\"Debian 12\"}");
}

// Signs in through the login form, as a browser does, and returns the
// Cookie header that carries the session; "" when sign-in failed.
std::string LogIn(unsigned short port) {
  Conn c(port, kClientTimeout);
  Reply r = c.RoundTrip(Post("/login", "Content-Type: application/x-www-form-urlencoded\r\n",
                             std::string("token=") + kToken));
  const std::string cookie = r.Header("Set-Cookie");
  if (r.status != 303 || !cookie.starts_with("admin_session=")) return "";
  return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
}

// A few requests on fresh connections, so that every I/O loop of the server
// has served one: a loop sets up its event machinery (epoll, eventfd,
// timerfd) on first use, which a descriptor baseline must already include.
void WarmUp(unsigned short port) {
  for (int i = 0; i < 8; ++i) {
    Conn c(port, kClientTimeout);
    c.RoundTrip(Get("/api/v1/health", "Connection: close\r\n"));
  }
}

// A registry of `count` generated nodes, a quarter of them pending, written
// with the registry's own writer.
void WriteRegistry(const std::string& path, int count) {
  std::mt19937_64 rng(7);
  auto hex = [&](int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s += kHex[rng() & 15];
    return s;
  };
  Store s(path);
  s.Nodes.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Node n;
    n.ID = "node-" + hex(8);
    n.Name = "fixture-" + std::to_string(i);
    n.Hostname = n.Name + ".render.local";
    n.IP = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
    n.District = "north";
    n.Venue = "hall-" + std::string(1, static_cast<char>('a' + i % 5));
    n.GPU = i % 2 == 0 ? "RTX 5090" : "AMD Radeon PRO W7900";
    n.OS = i % 3 == 0 ? "Windows 10/11" : "Ubuntu 24.04";
    n.Status = i % 4 == 0 ? "pending" : "approved";
    n.Token = hex(64);
    n.CreatedAt = FromCivil(2026, 2, 1 + i % 28, i % 24, i % 60, i % 60, 0, 0);
    if (n.Status == "approved") n.ApprovedAt = FromCivil(2026, 3, 1 + i % 28, 9, 0, 0, 0, 0);
    s.Nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(s.Save()) << "cannot write " << path;
}

// ---- Soak ----

enum Kind { kEnroll, kStatus, kNode, kList, kApprove, kDeny, kDelete, kAdmin, kDetail, kHealth };
constexpr int kKinds = kHealth + 1;
constexpr const char* kKindNames[kKinds] = {"enroll", "status", "node",  "list",   "approve",
                                            "deny",   "delete", "admin", "detail", "health"};

// A node one client enrolled, as that client last heard of it. Only the
// client that enrolled a node changes or reads it, so what it was told last
// is what the registry must hold.
struct Tracked {
  std::string name, id, token;
  std::string status = "pending";
  bool removed = false;
  // A change was sent but no reply came: the outcome is unknown.
  bool uncertain = false;
};

struct ClientResult {
  std::array<uint64_t, kKinds> count{};
  uint64_t server_errors = 0;      // 5xx replies
  uint64_t connection_errors = 0;  // no connection, or no complete reply
  uint64_t unexpected = 0;         // any other reply than the one the request must get
  std::vector<Tracked> nodes;
  std::vector<std::string> lost_names;  // enrollments whose reply never came
  std::vector<std::string> problems;    // the first few, for the failure message
  std::vector<float> latency_ms;
};

// Each client keeps at most `live_bound` of its nodes in the registry and
// removes its oldest before enrolling another. Every request loads the whole
// registry and every change rewrites it, so an unbounded registry would make
// a long soak measure a growing file instead of a steady service; a few
// hundred nodes keep each request realistic, and the enroll/remove churn
// runs through every write path for as long as the soak lasts.
void RunClient(unsigned short port, const std::string& cookie, int index, size_t live_bound,
               Clock::time_point end, ClientResult& out) {
  Conn conn(port, kClientTimeout);
  std::mt19937 rng(20261214u + static_cast<unsigned>(index));
  std::vector<size_t> live;  // indices into out.nodes of nodes not removed
  int serial = 0;

  auto note = [&](Kind kind, const std::string& what) {
    if (out.problems.size() < 5) {
      out.problems.push_back(std::string(kKindNames[kind]) + ": " + what);
    }
  };
  // One request; the reply when it has the status `want`.
  auto exchange = [&](Kind kind, const std::string& request, int want) -> std::optional<Reply> {
    ++out.count[kind];
    const auto start = Clock::now();
    Reply r = conn.RoundTrip(request);
    out.latency_ms.push_back(static_cast<float>(Ms(Clock::now() - start)));
    if (r.status == 0) {
      ++out.connection_errors;
      note(kind, "no reply");
      return std::nullopt;
    }
    if (r.status >= 500) ++out.server_errors;
    if (r.status != want) {
      ++out.unexpected;
      note(kind, std::to_string(r.status) + " " + r.body.substr(0, 200));
      return std::nullopt;
    }
    return r;
  };
  auto expect = [&](Kind kind, bool ok, const std::string& what) {
    if (ok) return;
    ++out.unexpected;
    note(kind, what);
  };
  // Forgets a node whose state is no longer known for sure.
  auto lose = [&](size_t at) {
    out.nodes[live[at]].uncertain = true;
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
  };
  auto pick = [&]() -> std::optional<size_t> {
    if (live.empty()) return std::nullopt;
    return static_cast<size_t>(rng() % live.size());
  };
  auto pick_pending = [&]() -> std::optional<size_t> {
    std::vector<size_t> pending;
    for (size_t i = 0; i < live.size(); ++i) {
      if (out.nodes[live[i]].status == "pending") pending.push_back(i);
    }
    if (pending.empty()) return std::nullopt;
    return pending[rng() % pending.size()];
  };

  while (Clock::now() < end) {
    const int roll = static_cast<int>(rng() % 100);
    if (roll < 12 && live.size() >= live_bound) {
      Tracked& n = out.nodes[live.front()];
      auto r = exchange(kDelete, Post("/admin/nodes/" + n.id + "/delete", cookie, ""), 303);
      if (!r) {
        lose(0);
        continue;
      }
      expect(kDelete, r->Header("Location") == "/admin", "redirect to " + r->Header("Location"));
      n.removed = true;
      live.erase(live.begin());
    } else if (roll < 12) {
      const std::string name = "soak-" + std::to_string(index) + "-" + std::to_string(serial++);
      auto r = exchange(kEnroll, EnrollRequest(name, "north"), 201);
      if (!r) {
        out.lost_names.push_back(name);
        continue;
      }
      Tracked n{name, JsonField(r->body, "id"), JsonField(r->body, "token")};
      expect(kEnroll,
             !n.id.empty() && !n.token.empty() && JsonField(r->body, "status") == "pending",
             "reply " + r->body);
      live.push_back(out.nodes.size());
      out.nodes.push_back(std::move(n));
    } else if (roll < 37) {
      auto at = pick();
      if (!at) continue;
      const Tracked& n = out.nodes[live[*at]];
      auto r = exchange(kStatus, Get("/api/v1/enroll/" + n.token + "/status"), 200);
      if (r) {
        expect(kStatus, JsonField(r->body, "status") == n.status,
               n.name + " is " + n.status + ", poll says " + r->body);
      }
    } else if (roll < 52) {
      auto at = pick();
      if (!at) continue;
      const Tracked& n = out.nodes[live[*at]];
      auto r = exchange(kNode, Get("/api/v1/nodes/" + n.id, kBearer), 200);
      if (r) {
        expect(kNode,
               JsonField(r->body, "status") == n.status && JsonField(r->body, "name") == n.name,
               n.name + " is " + n.status + ", API says " + r->body);
      }
    } else if (roll < 56) {
      auto r = exchange(kList, Get("/api/v1/nodes", kBearer), 200);
      if (r) {
        for (size_t i : live) {
          expect(kList, r->body.find("\"id\":\"" + out.nodes[i].id + "\"") != std::string::npos,
                 out.nodes[i].name + " missing from the list");
        }
      }
    } else if (roll < 64) {
      auto at = pick_pending();
      if (!at) continue;
      Tracked& n = out.nodes[live[*at]];
      auto r = exchange(kApprove, Post("/api/v1/nodes/" + n.id + "/approve", kBearer, ""), 200);
      if (!r) {
        lose(*at);
        continue;
      }
      expect(kApprove, JsonField(r->body, "status") == "approved", "reply " + r->body);
      n.status = "approved";
    } else if (roll < 68) {
      auto at = pick_pending();
      if (!at) continue;
      Tracked& n = out.nodes[live[*at]];
      auto r = exchange(kDeny, Post("/admin/nodes/" + n.id + "/deny", cookie, ""), 303);
      if (!r) {
        lose(*at);
        continue;
      }
      n.status = "denied";
    } else if (roll < 72) {
      auto r = exchange(kAdmin, Get("/admin", cookie), 200);
      if (r) expect(kAdmin, r->body.find("Total Nodes") != std::string::npos, "no counts shown");
    } else if (roll < 75) {
      auto at = pick();
      if (!at) continue;
      const Tracked& n = out.nodes[live[*at]];
      auto r = exchange(kDetail, Get("/admin/nodes/" + n.id, cookie), 200);
      if (r) expect(kDetail, r->body.find(n.name) != std::string::npos, n.name + " not shown");
    } else {
      auto r = exchange(kHealth, Get("/api/v1/health"), 200);
      if (r) expect(kHealth, r->body == "{\"status\":\"ok\"}\n", "body " + r->body);
    }
  }
}

int SoakSeconds() {
  if (const char* s = std::getenv("SOAK_SECONDS"); s != nullptr && std::atoi(s) > 0) {
    return std::atoi(s);
  }
  // The sanitizers slow the server several times over; half the time still
  // runs every path thousands of times.
  return kSanitized ? 30 : 60;
}

// Many keep-alive clients use every route at once for SOAK_SECONDS. No
// request fails, every acknowledged change is in nodes.yaml at the end, the
// server's memory stays flat after warm-up and its descriptors return to
// where they started once the clients are gone.
TEST(LoadTest, SoakKeepsStateMemoryAndDescriptors) {
  const int seconds = SoakSeconds();
  // The sanitizers slow every request several times over: fewer clients
  // and a smaller registry still reach the bound and churn through it.
  const int kClients = kSanitized ? 16 : 48;
  const size_t live_bound = kSanitized ? 4 : 8;
  const std::string dir = testing::MakeTempDir("brenlow-soak");
  TempTree cleanup{dir};
  const std::string registry = dir + "/nodes.yaml";
  WriteFile(dir + "/config.yaml", ServerYaml());
  DevServer d(dir + "/config.yaml", dir, dir + "/log", ServerOptions());
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  const std::string cookie = LogIn(d.port());
  ASSERT_NE(cookie, "") << "sign-in failed";
  WarmUp(d.port());
  const int fds_before = SettledFds(d.pid());
  const std::string fds_listed = FdList(d.pid());
  const long rss_start = d.StatusKiB("VmRSS");
  ASSERT_GT(fds_before, 0);
  ASSERT_GT(rss_start, 0);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<ClientResult> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RunClient(d.port(), cookie, i, live_bound, end, results[static_cast<size_t>(i)]);
    });
  }
  // Memory and descriptors, sampled while the clients run.
  std::vector<std::pair<double, long>> rss;  // seconds since start, KiB
  int fds_peak = fds_before;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    const long kib = d.StatusKiB("VmRSS");
    if (kib > 0) rss.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), kib);
    fds_peak = std::max(fds_peak, OpenFds(d.pid()));
  }
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(d.Running()) << "the server died:\n" << d.Log();

  // All connections are closed now; the server must let go of every one.
  const int fds_after = FdsBackTo(d.pid(), fds_before, 15s);
  const long rss_end = d.StatusKiB("VmRSS");

  ClientResult total;
  std::vector<double> latencies;
  for (const ClientResult& r : results) {
    for (int k = 0; k < kKinds; ++k) total.count[k] += r.count[k];
    total.server_errors += r.server_errors;
    total.connection_errors += r.connection_errors;
    total.unexpected += r.unexpected;
    total.problems.insert(total.problems.end(), r.problems.begin(), r.problems.end());
    latencies.insert(latencies.end(), r.latency_ms.begin(), r.latency_ms.end());
  }
  uint64_t requests = 0;
  std::string by_kind;
  for (int k = 0; k < kKinds; ++k) {
    requests += total.count[k];
    by_kind +=
        std::string(k == 0 ? "" : " ") + kKindNames[k] + "=" + std::to_string(total.count[k]);
  }

  // The flatness check. The first quarter warms up: allocator arenas of the
  // I/O threads and the blocking lane fill, the registry grows to its bound
  // and the log's buffers settle. After it the working set is steady (the
  // registry holds at most kClients * live_bound nodes, replies stay
  // about the same size), so the peak of the last half may exceed the value
  // at the end of warm-up only by allocator noise: 20 MiB or a quarter,
  // whichever is more, is several times what fragmentation of a few hundred
  // KiB of registry and replies per thread can explain, and well below what
  // a leak of the registry, a reply or a connection's buffers per request
  // adds up to over thousands of requests. AddressSanitizer holds freed
  // memory back in its quarantine (256 MiB by default), so its build is
  // allowed that much more.
  long rss_warm = rss_start, rss_peak = rss_start, rss_late_peak = 0;
  for (const auto& [t, kib] : rss) {
    if (t <= seconds / 4.0) rss_warm = kib;
    if (t >= seconds / 2.0) rss_late_peak = std::max(rss_late_peak, kib);
    rss_peak = std::max(rss_peak, kib);
  }
  const long allowance = std::max(20L << 10, rss_warm / 4) + (kSanitized ? 256L << 10 : 0);

  std::printf(
      "[ soak     ] %d clients, %.0f s: %s; total %llu, %.0f req/s, latency %s; 5xx %llu, "
      "connection errors %llu, unexpected %llu; RSS start/warm/peak/end %ld/%ld/%ld/%ld KiB; "
      "fds before/peak/after %d/%d/%d\n",
      kClients, elapsed, by_kind.c_str(), static_cast<unsigned long long>(requests),
      static_cast<double>(requests) / elapsed, Percentiles(latencies).c_str(),
      static_cast<unsigned long long>(total.server_errors),
      static_cast<unsigned long long>(total.connection_errors),
      static_cast<unsigned long long>(total.unexpected), rss_start, rss_warm, rss_peak, rss_end,
      fds_before, fds_peak, fds_after);
  std::string problems;
  for (const std::string& p : total.problems) problems += "\n  " + p;
  EXPECT_EQ(total.server_errors, 0u) << problems;
  EXPECT_EQ(total.connection_errors, 0u) << problems;
  EXPECT_EQ(total.unexpected, 0u) << problems;
  EXPECT_GT(total.count[kEnroll], 0u);
  EXPECT_GT(total.count[kDelete], 0u) << "the registry never reached its bound";
  EXPECT_LE(rss_late_peak, rss_warm + allowance)
      << "RSS grew after warm-up: " << rss_warm << " KiB at the end of it, " << rss_late_peak
      << " KiB at most in the last half";
  EXPECT_EQ(fds_after, fds_before) << "descriptors left open after every client disconnected; "
                                   << "before:" << fds_listed << "\nafter:" << FdList(d.pid());

  // Every client's last word on each of its nodes is what the file says.
  Result<Store> store = Store::Load(registry);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  std::map<std::string, const Node*> by_id;
  for (const Node& n : store->List()) {
    EXPECT_TRUE(by_id.emplace(n.ID, &n).second) << "ID " << n.ID << " is in the registry twice";
  }
  std::set<std::string> lost_names;
  for (const ClientResult& r : results) lost_names.insert(r.lost_names.begin(), r.lost_names.end());
  size_t checked = 0, removed = 0, wrong = 0;
  for (const ClientResult& r : results) {
    for (const Tracked& t : r.nodes) {
      auto it = by_id.find(t.id);
      const Node* found = it == by_id.end() ? nullptr : it->second;
      if (it != by_id.end()) by_id.erase(it);
      if (t.uncertain) continue;
      if (t.removed) {
        ++removed;
        if (found != nullptr && ++wrong <= 5) ADD_FAILURE() << t.name << " was removed but is back";
        continue;
      }
      ++checked;
      if (found == nullptr) {
        if (++wrong <= 5) ADD_FAILURE() << "acknowledged enrollment " << t.name << " is missing";
      } else if (found->Name != t.name || found->Status != t.status || found->Token != t.token) {
        if (++wrong <= 5) {
          ADD_FAILURE() << t.name << " was last acknowledged " << t.status << ", the file has "
                        << found->Name << " " << found->Status;
        }
      }
    }
  }
  for (const auto& [id, n] : by_id) {
    if (lost_names.count(n->Name) == 0 && ++wrong <= 10) {
      ADD_FAILURE() << "the registry holds " << n->Name << " (" << id << "), enrolled by nobody";
    }
  }
  EXPECT_EQ(wrong, 0u);
  std::printf("[ soak     ] registry: %zu nodes checked, %zu removals confirmed\n", checked,
              removed);
}

// ---- Slow clients ----

// Connections that misbehave slowly, driven from one thread:
//  - tricklers send a request's header one byte every 200 ms and never end it;
//  - idlers send one request, read its reply and then say nothing;
//  - stallers offer a tiny receive window, ask for large replies and never
//    read them, sending one more request every 200 ms so that unread input
//    stays queued on the server's side.
// For each it notes when the server ended the connection.
class SlowCrowd {
 public:
  enum class Type { kTrickle, kIdle, kStall };
  struct Slow {
    Type type;
    int fd = -1;
    // Connected; for idlers, their request sent. The server's clock for the
    // limit cannot start earlier, so a close is never seen early by mistake.
    Clock::time_point opened;
    std::optional<Clock::time_point> closed;
    size_t sent = 0;
  };

  // `stall_request` asks for a large reply; `stall_count` of them are sent
  // at once by each staller.
  SlowCrowd(unsigned short port, std::string stall_request, int stall_count)
      : port_(port), stall_request_(std::move(stall_request)), stall_count_(stall_count) {}
  ~SlowCrowd() {
    for (Slow& s : slow_) {
      if (s.fd >= 0) close(s.fd);
    }
  }

  // Opens the connections; false (with the reason) when one cannot be made.
  bool Open(Type type, int n, std::string& why) {
    for (int i = 0; i < n; ++i) {
      Slow s{type, -1, {}, std::nullopt, 0};
      s.fd = testing::ConnectLocal(port_, {}, {}, type == Type::kStall ? 4096 : 0);
      if (s.fd < 0) {
        why = "connect: " + std::string(std::strerror(errno));
        return false;
      }
      s.opened = Clock::now();
      slow_.push_back(s);  // from here on closed with the crowd, whatever happens
      if (type == Type::kIdle) {
        timeval tv{30, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string req = Get("/api/v1/health");
        slow_.back().opened = Clock::now();
        if (send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          why = "idle request not sent";
          return false;
        }
        std::string reply;
        char buf[4096];
        while (reply.find("{\"status\":\"ok\"}\n") == std::string::npos) {
          ssize_t got = recv(s.fd, buf, sizeof buf, 0);
          if (got <= 0) {
            why = "idle request not answered";
            return false;
          }
          reply.append(buf, static_cast<size_t>(got));
        }
      }
      if (type == Type::kStall) {
        std::string burst;
        for (int k = 0; k < stall_count_; ++k) burst += stall_request_;
        ssize_t got = send(s.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (got <= 0) {
          why = "stall requests not sent";
          return false;
        }
      }
      fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
  }

  // Drives the connections until `until`, or until every one has been
  // closed when `until_all_closed`.
  void Run(Clock::time_point until, bool until_all_closed) {
    // Never completes: the header line grows by one byte every tick.
    static const std::string kTrickle =
        "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100000, 'a');
    auto next_tick = Clock::now();
    while (Clock::now() < until) {
      if (until_all_closed && Open() == 0) return;
      if (Clock::now() >= next_tick) {
        next_tick += 200ms;
        for (Slow& s : slow_) {
          if (s.closed) continue;
          if (s.type == Type::kTrickle) {
            Send(s, std::string_view(kTrickle).substr(s.sent % kTrickle.size(), 1));
          } else if (s.type == Type::kStall) {
            Send(s, stall_request_);
          }
        }
      }
      std::vector<pollfd> fds;
      std::vector<Slow*> of;
      for (Slow& s : slow_) {
        if (s.closed) continue;
        // A staller reads nothing: only a reset or hang-up counts.
        fds.push_back({s.fd, static_cast<short>(s.type == Type::kStall ? 0 : POLLIN), 0});
        of.push_back(&s);
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long>(wait.count(), 0, 200)));
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Slow& s = *of[i];
        if (s.type == Type::kStall) {
          MarkClosed(s);
          continue;
        }
        char buf[4096];
        ssize_t got = recv(s.fd, buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) MarkClosed(s);
      }
    }
  }

  int Open() const {
    return static_cast<int>(
        std::count_if(slow_.begin(), slow_.end(), [](const Slow& s) { return !s.closed; }));
  }
  const std::vector<Slow>& connections() const { return slow_; }

  void CloseAll() {
    for (Slow& s : slow_) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    }
  }

 private:
  void Send(Slow& s, std::string_view data) {
    ssize_t got = send(s.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (got > 0) s.sent += static_cast<size_t>(got);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) MarkClosed(s);
  }
  void MarkClosed(Slow& s) {
    if (!s.closed) s.closed = Clock::now();
  }

  unsigned short port_;
  std::string stall_request_;
  int stall_count_;
  std::vector<Slow> slow_;
};

// A client that behaves: each round a fresh connection for a health check,
// a node lookup, an enrollment and its status poll. Runs until told to
// stop; every request must succeed.
class NormalClient {
 public:
  NormalClient(unsigned short port, std::string node_id, std::string district)
      : port_(port), node_id_(std::move(node_id)), district_(std::move(district)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~NormalClient() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::map<std::string, std::vector<double>> latencies;  // after Stop
  std::vector<std::string> failures;                     // after Stop
  int rounds = 0;                                        // after Stop

 private:
  void Loop() {
    for (int i = 0; !stop_; ++i) {
      // Shorter than usual, so that a server which stopped answering fails
      // the test before its own timeout does.
      Conn c(port_, 20s);
      const std::string name = "normal-" + std::to_string(i);
      Check(c, "health", Get("/api/v1/health"), 200);
      Check(c, "node", Get("/api/v1/nodes/" + node_id_, kBearer), 200);
      Reply enrolled = Check(c, "enroll", EnrollRequest(name, district_), 201);
      if (enrolled.status == 201) {
        Check(c, "status", Get("/api/v1/enroll/" + JsonField(enrolled.body, "token") + "/status"),
              200);
      }
      ++rounds;
      std::this_thread::sleep_for(50ms);
    }
  }
  Reply Check(Conn& c, const std::string& what, const std::string& request, int want) {
    const auto start = Clock::now();
    Reply r = c.RoundTrip(request);
    latencies[what].push_back(Ms(Clock::now() - start));
    if (r.status != want && failures.size() < 10) {
      failures.push_back(what + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
    }
    return r;
  }

  unsigned short port_;
  std::string node_id_, district_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Many districts with venues: a configuration whose districts make replies of
// about a mebibyte (GET /api/v1/districts), served without the registry.
constexpr int kDistricts = 4000;

config::Districts ManyDistricts() {
  std::vector<config::District> out;
  for (int i = 0; i < kDistricts; ++i) {
    config::District d;
    d.Name = i == 0 ? "north" : "district-" + std::to_string(i);
    d.Label = "District number " + std::to_string(i);
    d.CenterIP = "10.20." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    d.Dashboard = "https://" + d.Name + ".example.com/";
    d.Venues = std::vector<config::Venue>{{"hall-a", "Hall A"}, {"hall-b", "Hall B"}};
    out.push_back(std::move(d));
  }
  return out;
}

std::string DistrictsYaml(const config::Districts& districts) {
  std::string out = "districts:\n";
  for (const config::District& d : *districts) {
    out += "  - name: " + d.Name + "\n    label: " + d.Label + "\n    center_ip: " + d.CenterIP +
           "\n    dashboard: " + d.Dashboard + "\n    venues:\n";
    for (const config::Venue& v : *d.Venues)
      out += "      - {name: " + v.Name + ", label: " + v.Label + "}\n";
  }
  return out;
}

constexpr int kTricklers = 300;
// Past the 1024 descriptors a service gets by default (systemd's soft
// limit), which the server must lift for itself: at its limit it cannot
// accept anyone else, and the slow ones hold their places for 30 s.
constexpr int kCrowdTricklers = 1100;
constexpr rlim_t kServiceFdLimit = 1024;
// Each stalled reader makes the server build a few MiB of replies before its
// writes stall (the kernel buffers that much), on the I/O threads; built
// with the sanitizers that takes long enough to delay every other
// connection's timers by seconds, so fewer of them there.
constexpr int kStallers = kSanitized ? 5 : 20;

void ReportNormal(const char* test, NormalClient& normal) {
  for (const auto& [what, ms] : normal.latencies) {
    std::printf("[ %-8s ] normal client %-6s %s\n", test, what.c_str(), Percentiles(ms).c_str());
  }
}

// Against the real service with its shipped time limits, started with a
// service's default descriptor limit: over a thousand clients trickling
// headers and others that never read their large replies hold connections
// open while a normal client keeps being served. None of the slow ones is
// cut off early, and once they leave, the server's descriptors return to
// where they were.
TEST(LoadTest, SlowClientsDoNotStarveOthers) {
  if (RaiseFdLimit() < 2 * kCrowdTricklers) {
    GTEST_SKIP() << "the hard descriptor limit is too low for the crowd";
  }
  const std::string dir = testing::MakeTempDir("brenlow-slow");
  TempTree cleanup{dir};
  const config::Districts districts = ManyDistricts();
  WriteFile(dir + "/config.yaml", ServerYaml() + DistrictsYaml(districts));
  WriteRegistry(dir + "/nodes.yaml", 200);
  Result<Store> fixture = Store::Load(dir + "/nodes.yaml");
  ASSERT_TRUE(fixture.has_value());
  DevServer d(dir + "/config.yaml", dir, dir + "/log", ServerOptions(kServiceFdLimit));
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  Conn probe(d.port(), kClientTimeout);
  Reply big = probe.RoundTrip(Get("/api/v1/districts", kBearer));
  ASSERT_EQ(big.status, 200);
  probe.Close();
  WarmUp(d.port());
  const int fds_before = SettledFds(d.pid());
  const std::string fds_listed = FdList(d.pid());

  // Replies past what the kernel buffers on both sides (a few MiB), so
  // that the server's writes really stall.
  const int stall_count = static_cast<int>((16u << 20) / big.body.size()) + 1;
  SlowCrowd crowd(d.port(), Get("/api/v1/districts", kBearer), stall_count);
  std::string why;
  ASSERT_TRUE(crowd.Open(SlowCrowd::Type::kTrickle, kCrowdTricklers, why)) << why;
  ASSERT_TRUE(crowd.Open(SlowCrowd::Type::kStall, kStallers, why)) << why;

  NormalClient normal(d.port(), fixture->List()[0].ID, "north");
  crowd.Run(Clock::now() + 10s, false);
  normal.Stop();
  const int fds_crowded = OpenFds(d.pid());
  const int still_open = crowd.Open();
  crowd.CloseAll();
  const int fds_after = FdsBackTo(d.pid(), fds_before, 15s);

  std::printf(
      "[ slow     ] %d tricklers + %d stalled readers (%d x %zu-byte replies each) for 10 s; "
      "%d normal rounds; %d slow connections open at the end; server fds before/crowded/after "
      "%d/%d/%d; peak RSS %ld KiB\n",
      kCrowdTricklers, kStallers, stall_count, big.body.size(), normal.rounds, still_open,
      fds_before, fds_crowded, fds_after, d.StatusKiB("VmHWM"));
  ReportNormal("slow", normal);
  EXPECT_TRUE(d.Running()) << d.Log();
  EXPECT_EQ(normal.failures, std::vector<std::string>{});
  EXPECT_GE(normal.rounds, 1);
  // 10 s is well within the shipped limits (30 s for headers, 60 s for a
  // reply): no slow client may have been dropped yet.
  EXPECT_EQ(still_open, kCrowdTricklers + kStallers);
  EXPECT_GE(fds_crowded, fds_before + kCrowdTricklers + kStallers);
  EXPECT_EQ(fds_after, fds_before) << "before:" << fds_listed << "\nafter:" << FdList(d.pid());
}

// The service's real routes on an http::Listener with short time limits (the
// executable has no way to shorten its own): tricklers are cut off by the
// header limit, idlers by the idle limit and stalled readers by the write
// limit, each within a margin of its limit and not before it, while a
// normal client keeps being served.
TEST(LoadTest, SlowClientsAreCutOffByTheTimeLimits) {
  RaiseFdLimit();
  const std::string dir = testing::MakeTempDir("brenlow-limits");
  TempTree cleanup{dir};
  WriteRegistry(dir + "/nodes.yaml", 200);
  Result<Store> fixture = Store::Load(dir + "/nodes.yaml");
  ASSERT_TRUE(fixture.has_value());

  Registry registry(dir + "/nodes.yaml");
  std::unique_ptr<api::Server> service = api::NewServer(registry, kToken, ManyDistricts());
  http::Router router = service->Handler();
  router.SetObserver(nullptr);  // a request log line per request only clutters the output
  http::ServerLimits limits;
  limits.header_timeout = 1s;
  limits.idle_timeout = 2s;
  limits.write_timeout = 3s;
  // Generous: the machine is shared, and with the sanitizers the stalled
  // readers' replies keep the I/O threads (and so every timer) busy for
  // seconds. What matters is that every slow connection does end, and
  // never early.
  constexpr std::chrono::seconds kMargin = kSanitized ? 10s : 4s;
  http::Listener server(router, limits, 2);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  Status ran;
  std::thread serving([&] { ran = server.Run(); });
  struct Stopper {
    http::Listener& server;
    std::thread& thread;
    Status& ran;
    ~Stopper() {
      server.Stop();
      thread.join();
      EXPECT_TRUE(ran) << ran.error().message();
    }
  } stopper{server, serving, ran};
  const unsigned short port = server.Port();
  Conn probe(port, kClientTimeout);
  Reply big = probe.RoundTrip(Get("/api/v1/districts", kBearer));
  ASSERT_EQ(big.status, 200);
  probe.Close();
  WarmUp(port);
  const int fds_before = SettledFds(getpid());
  const std::string fds_listed = FdList(getpid());
  const int stall_count = static_cast<int>((16u << 20) / big.body.size()) + 1;

  SlowCrowd crowd(port, Get("/api/v1/districts", kBearer), stall_count);
  std::string why;
  ASSERT_TRUE(crowd.Open(SlowCrowd::Type::kTrickle, kTricklers, why)) << why;
  ASSERT_TRUE(crowd.Open(SlowCrowd::Type::kStall, kStallers, why)) << why;
  ASSERT_TRUE(crowd.Open(SlowCrowd::Type::kIdle, 50, why)) << why;

  NormalClient normal(port, fixture->List()[0].ID, "north");
  const auto deadline = Clock::now() + limits.write_timeout + kMargin + 5s;
  crowd.Run(deadline, true);
  normal.Stop();
  crowd.CloseAll();
  const int fds_after = FdsBackTo(getpid(), fds_before, 15s);

  struct Limit {
    const char* name;
    Clock::duration limit;
    std::vector<double> ms;
    int open = 0, early = 0, late = 0;
  };
  std::map<SlowCrowd::Type, Limit> by_type = {
      {SlowCrowd::Type::kTrickle, {"header", limits.header_timeout, {}, 0, 0, 0}},
      {SlowCrowd::Type::kIdle, {"idle", limits.idle_timeout, {}, 0, 0, 0}},
      {SlowCrowd::Type::kStall, {"write", limits.write_timeout, {}, 0, 0, 0}},
  };
  for (const SlowCrowd::Slow& s : crowd.connections()) {
    Limit& l = by_type.at(s.type);
    if (!s.closed) {
      ++l.open;
      continue;
    }
    const auto lasted = *s.closed - s.opened;
    l.ms.push_back(Ms(lasted));
    // The server's clock starts at or after the client's: never earlier
    // than the limit (less a tick of timer slack).
    if (lasted < l.limit - 50ms) ++l.early;
    if (lasted > l.limit + kMargin) ++l.late;
  }
  for (const auto& [type, l] : by_type) {
    std::printf("[ limits   ] %-6s limit %.0f ms: closed after %s; open %d\n", l.name, Ms(l.limit),
                Percentiles(l.ms).c_str(), l.open);
    EXPECT_EQ(l.open, 0) << l.name << " limit: connections never closed";
    EXPECT_EQ(l.early, 0) << l.name << " limit: connections closed before it";
    EXPECT_EQ(l.late, 0) << l.name << " limit: connections closed later than the margin";
  }
  ReportNormal("limits", normal);
  EXPECT_EQ(normal.failures, std::vector<std::string>{});
  EXPECT_GE(normal.rounds, 1);
  EXPECT_EQ(fds_after, fds_before) << "descriptors left open in the server; before:" << fds_listed
                                   << "\nafter:" << FdList(getpid());
}

// ---- Scale ----

// A 100,000-node registry: the API lists every node, the dashboard counts
// them, and one more enrollment lands in the file.
TEST(LoadTest, LargeRegistryIsServedWhole) {
  // Under the sanitizers a quarter of the nodes takes as long as all of
  // them otherwise, and runs the same code.
  const int kNodes = kSanitized ? 25000 : 100000;
  const std::string dir = testing::MakeTempDir("brenlow-scale");
  TempTree cleanup{dir};
  const std::string registry = dir + "/nodes.yaml";
  WriteFile(dir + "/config.yaml", ServerYaml());
  WriteRegistry(registry, kNodes);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  DevServer d(dir + "/config.yaml", dir, dir + "/log", ServerOptions());
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Log();
  const std::string cookie = LogIn(d.port());
  ASSERT_NE(cookie, "");
  Conn c(d.port(), kClientTimeout);

  auto timed = [&](const std::string& request, double& ms) {
    const auto start = Clock::now();
    Reply r = c.RoundTrip(request);
    ms = Ms(Clock::now() - start);
    return r;
  };
  double list_ms, admin_ms, enroll_ms;
  Reply list = timed(Get("/api/v1/nodes", kBearer), list_ms);
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 200);
  size_t entries = 0;
  for (size_t at = 0; (at = list.body.find("{\"id\":\"", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, static_cast<size_t>(kNodes));

  Reply admin = timed(Get("/admin", cookie), admin_ms);
  ASSERT_EQ(admin.status, 200);
  EXPECT_NE(admin.body.find("<div class=\"stat-value\">" + std::to_string(kNodes) + "</div>"),
            std::string::npos)
      << "the dashboard does not show the node count";

  Reply enrolled = timed(EnrollRequest("one-more", "north"), enroll_ms);
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const long peak = d.StatusKiB("VmHWM");

  Result<Store> after = Store::Load(registry);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  ASSERT_EQ(after->List().size(), static_cast<size_t>(kNodes + 1));
  EXPECT_EQ(after->List().back().Name, "one-more");
  EXPECT_EQ(after->List().back().ID, JsonField(enrolled.body, "id"));

  std::printf(
      "[ scale    ] %d nodes (%.1f MiB file): GET /api/v1/nodes %.0f ms (%.1f MiB), GET /admin "
      "%.0f ms (%.1f MiB), POST /api/v1/enroll %.0f ms; server peak RSS %.1f MiB\n",
      kNodes, static_cast<double>(fs::file_size(registry)) / 1048576.0, list_ms,
      static_cast<double>(list.body.size()) / 1048576.0, admin_ms,
      static_cast<double>(admin.body.size()) / 1048576.0, enroll_ms,
      static_cast<double>(peak) / 1024.0);
}

}  // namespace
}  // namespace brenlow

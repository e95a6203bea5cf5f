#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include <functional>
#include <thread>
#include <vector>

#include "acme/manager.h"
#include "api/wire.h"
#include "api/middleware.h"
#include "api/server.h"
#include "cli/root.h"
#include "config/config.h"
#include "http/forwarded.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "notify/webhook.h"
#include "util/file.h"
#include "util/log.h"
#include "util/paths.h"

namespace brenlow::cli {
namespace {

constexpr const char* kDefaultListen = ":8080";
// How long browsers keep to HTTPS for the domain after an HTTPS reply.
constexpr std::chrono::seconds kHSTSMaxAge{31536000};  // a year

// Below this many characters an admin token is within reach of guessing,
// even at the pace the failed sign-in limit allows.
constexpr size_t kShortAdminToken = 16;

// Values of the serve flags; never freed.
bool& serveDev() {
  static auto* value = new bool(false);
  return *value;
}

std::string& serveListen() {
  static auto* value = new std::string();
  return *value;
}

// The address a browser on this machine uses for `listen`: localhost for
// ":port" and the wildcard hosts, the named host otherwise.
std::string LocalURL(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  const std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") {
    return "http://localhost" + (colon == std::string::npos ? "" : listen.substr(colon));
  }
  return "http://" + listen;
}

// Logs a warning for an admin token short enough to guess; the service
// starts anyway, as it always has with such a token.
void WarnIfShortToken(const std::string& token) {
  if (token.size() >= kShortAdminToken) return;
  log::Printf("warning: server.admin_token is short (" + std::to_string(token.size()) +
              " characters); use at least " + std::to_string(kShortAdminToken) +
              " random characters");
}

// Starts the watch through which status polls held open learn of the
// nodes commands' changes; without it they still learn of them, a little
// later, which is worth a warning rather than a refusal to start.
void WatchRegistry(api::Server& srv) {
  if (Status watching = srv.WatchRegistry(); !watching) {
    log::Printf("warning: " + watching.error().message() +
                "; held status polls look at the registry every second instead");
  }
}

// Starts posting registry changes to the configured webhook; null when
// none is configured.
Result<std::unique_ptr<notify::Webhook>> StartWebhook(const config::NotifySection& cfg,
                                                      Registry& registry) {
  if (cfg.WebhookURL.empty()) return std::unique_ptr<notify::Webhook>();
  notify::WebhookOptions options;
  options.url = cfg.WebhookURL;
  options.secret = cfg.Secret;
  options.registry = &registry;
  options.encode_node = [](const Node& n) {
    return api::wire::Encode(api::wire::nodeToResponse(n));
  };
  return notify::Webhook::Start(std::move(options));
}

// How many connections the server holds at once: server.limits as
// configured, with the default total taken from the process's limit on
// open files (as main raised it), and the polls held open capped at half
// the total, so that held polls alone never fill the server.
struct ConnectionBudget {
  size_t total = 0;  // 0: no limit
  size_t per_address = 0;
  size_t status_waiters = api::kMaxStatusWaiters;
  size_t dashboard_waiters = api::kMaxDashboardWaiters;
};

ConnectionBudget BudgetFor(const config::Limits& limits) {
  ConnectionBudget b;
  uint64_t total = limits.MaxConnections;
  if (total == config::kMaxConnectionsFromFileLimit) {
    total = 0;
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      total = std::max<uint64_t>(1, rl.rlim_cur / 4 * 3);
    }
  }
  b.total = static_cast<size_t>(std::min<uint64_t>(total, SIZE_MAX));
  b.per_address =
      static_cast<size_t>(std::min<uint64_t>(limits.MaxConnectionsPerAddress, SIZE_MAX));
  if (b.total != 0) {
    b.status_waiters = std::min(b.status_waiters, b.total / 2);
    b.dashboard_waiters = std::min(b.dashboard_waiters, b.total / 2);
  }
  return b;
}

// Holds `server` to `budget`; a full server makes room by answering the
// polls `srv` holds open longest.
void LimitConnections(http::Listener& server, const api::Server& srv,
                      const ConnectionBudget& budget) {
  server.SetConnectionLimits(budget.total, budget.per_address);
  // A trusted proxy carries many clients on its own address; they are
  // counted by the address it forwards for once their requests arrive.
  if (!srv.trusted_proxies().empty()) {
    server.SetPerAddressExempt([&srv](const boost::asio::ip::address& peer) {
      return srv.trusted_proxies().IsTrustedProxy(peer.to_string());
    });
  }
  server.SetMakeRoom([&srv](size_t n) { return srv.AnswerOldestWaiters(n); });
}

// What serving ended with: the listener's failure, if any, and the signal
// that stopped it (0 when none did).
struct Served {
  Status status;
  int signal = 0;
};

// Runs `server`, the listener of `srv`, until it fails or SIGINT or SIGTERM
// stops it. Stopped by a signal, it first answers the polls held open (and
// runs `also_stop`, which starts stopping the servers beside it) and lets the
// requests in progress finish. The webhook, when there is one, is stopped
// before it returns, so that the changes of the last requests are still
// posted if they can be at once.
Served RunUntilSignal(http::Listener& server, const api::Server& srv, notify::Webhook* webhook,
                      std::function<void()> also_stop = nullptr) {
  server.SetBeforeShutdown([&srv, also_stop = std::move(also_stop)] {
    if (also_stop) also_stop();
    srv.AnswerWaiters();
  });
  server.ShutdownOnSignals();
  Served served{server.Run(), 0};
  if (webhook != nullptr) webhook->Stop();
  served.signal = server.StopSignal();
  return served;
}

// Serves `srv` over plain HTTP on `address` until the listener fails or a
// signal stops it.
Served ServeHTTP(api::Server& srv, const std::string& address, const ConnectionBudget& budget,
                 notify::Webhook* webhook) {
  WatchRegistry(srv);
  http::Router router = srv.Handler();
  http::Listener server(router);
  server.SetTooLargeReply(api::BodyTooLargeReply);
  LimitConnections(server, srv, budget);
  if (Status s = server.Listen(address); !s) return {s, 0};
  return RunUntilSignal(server, srv, webhook);
}

// The port-80 listener beside HTTPS: challenges and redirects, on a thread
// of its own. Its failure is logged and ends only this listener; HTTPS goes
// on. Stop and the destructor end it and join its thread.
class Port80 {
 public:
  // Every handler of the port-80 router answers at once: one I/O thread
  // is plenty.
  explicit Port80(const acme::Manager& manager, size_t max_per_address)
      : server_(manager.HTTPHandler(), http::ServerLimits{}, /*threads=*/1) {
    server_.SetConnectionLimits(0, max_per_address);
    log::Printf("HTTP redirect server on :80");
    if (Status s = server_.Listen(":80"); !s) {
      log::Printf("HTTP server error: " + s.error().message());
      return;
    }
    thread_ = std::thread([this] {
      if (Status s = server_.Run(); !s) log::Printf("HTTP server error: " + s.error().message());
    });
  }
  ~Port80() { Join(); }
  Port80(const Port80&) = delete;
  Port80& operator=(const Port80&) = delete;

  // Starts a graceful stop; safe from any thread once constructed.
  void Shutdown() {
    if (thread_.joinable()) server_.Shutdown();
  }
  // Ends the listener now, if it still runs, and waits for its thread.
  void Join() {
    if (!thread_.joinable()) return;
    server_.Stop();
    thread_.join();
  }

 private:
  http::Listener server_;
  std::thread thread_;
};

// Serves `srv` over HTTPS on :443 with certificates for `domain` from the
// CA, and the port-80 listener beside it, until the HTTPS listener fails or
// a signal stops it. Everything it starts is stopped and joined before it
// returns.
Served ServeProduction(api::Server& srv, const config::serverConfig& cfg,
                       const std::string& cfg_path, const std::string& nodesPath,
                       const ConnectionBudget& budget, notify::Webhook* webhook) {
  const std::string& domain = cfg.Server.Domain;
  const std::string cert_cache = cfg.Server.TLS.CertCache.empty()
                                    ? paths::Join(paths::Dir(cfg_path), "certs")
                                    : cfg.Server.TLS.CertCache;
  // Shared with the port-80 listener and the handshakes of every I/O
  // thread; outlives both, as it is declared before them.
  acme::Manager manager(acme::OptionsFromEnvironment(domain, cert_cache));

  http::Router router = srv.Handler();
  http::Listener server(router);
  server.SetTooLargeReply(api::BodyTooLargeReply);
  server.ServeTLS([&manager](const std::string& name, auto done) {
    manager.GetCertificate(name, std::move(done));
  });
  server.SetStrictTransportSecurity(kHSTSMaxAge);
  LimitConnections(server, srv, budget);

  Port80 port80(manager, budget.per_address);
  metrics::SetCertificateSource([&manager] {
    std::vector<metrics::CertificateExpiry> certs;
    if (const auto not_after = manager.CertificateNotAfter()) {
      certs.push_back(
          {manager.Domain(), std::chrono::duration<double>(not_after->time_since_epoch()).count()});
    }
    return certs;
  });

  log::Printf("Brenlow starting on https://" + domain);
  log::Printf("Config: " + cfg_path);
  log::Printf("Nodes: " + nodesPath);
  log::Printf("Cert cache: " + cert_cache);
  WarnIfShortToken(cfg.Server.AdminToken);
  WatchRegistry(srv);
  Served served;
  if (Status s = server.Listen(":443"); !s) {
    served.status = s;
  } else {
    served = RunUntilSignal(server, srv, webhook, [&port80] { port80.Shutdown(); });
  }
  port80.Join();
  // Set back before the manager goes, though no scrape can ask any more.
  metrics::SetCertificateSource(nullptr);
  return served;
}

// Runs the server until a failure or a signal. Every thread it starts (the
// listeners', the registry watch's, the held polls', the webhook's, the
// certificate manager's) is stopped and joined before it returns.
Result<Served> Serve() {
  Result<std::string> config_path = getConfigPath();
  if (!config_path) return Fail(config_path.error());
  const std::string& cfg_path = *config_path;
  Result<std::string> text = ReadFileToString(cfg_path);
  if (!text) {
    return Fail(
        "reading config: " + text.error().message() + " (create " + cfg_path + " or use --config)",
        text.error().kind());
  }
  Result<config::serverConfig> cfg = config::ParseServerConfig(*text);
  if (!cfg) return Fail(Error::Wrap("parsing config", cfg.error()));
  if (cfg->Server.AdminToken.empty())
    return Fail("server.admin_token is required in config", ErrorKind::kInvalidArgument);

  // The registry is not read here: a missing or damaged file must not
  // keep the service from starting; requests report it instead.
  const std::string nodesPath = paths::Join(paths::Dir(cfg_path), "nodes.yaml");
  // Declared first, so that everything using it is stopped before it.
  Registry registry(nodesPath);
  const ConnectionBudget budget = BudgetFor(cfg->Server.Limits);
  std::unique_ptr<api::Server> srv = api::NewServer(
      registry, cfg->Server.AdminToken, std::move(cfg->Districts), cfg->Server.Limits,
      http::TrustedProxies(cfg->Server.TrustedProxies), nullptr, budget.status_waiters,
      budget.dashboard_waiters);

  if (!serveDev() && cfg->Server.Domain.empty()) {
    return Fail("server.domain is required for production mode", ErrorKind::kInvalidArgument);
  }
  // Started before the listener, so that no change the server makes is
  // missed; the trail's earlier lines are not posted again.
  Result<std::unique_ptr<notify::Webhook>> webhook = StartWebhook(cfg->Notify, registry);
  if (!webhook) return Fail(webhook.error());
  if (!serveDev()) {
    return ServeProduction(*srv, *cfg, cfg_path, nodesPath, budget, webhook->get());
  }
  const std::string listen = serveListen().empty() ? kDefaultListen : serveListen();
  log::Printf("Brenlow starting in DEV mode on " + listen);
  log::Printf("Config: " + cfg_path);
  log::Printf("Nodes: " + nodesPath);
  const std::string base = LocalURL(listen);
  log::Printf("Admin: " + base + "/admin");
  log::Printf("Enroll: " + base + "/enroll");
  WarnIfShortToken(cfg->Server.AdminToken);
  return ServeHTTP(*srv, listen, budget, webhook->get());
}

// Serves, then, when a signal stopped the server, ends the process by that
// same signal, as the signal alone would have.
Status RunServe() {
  Result<Served> served = Serve();
  if (!served) return Fail(served.error());
  if (served->signal != 0) {
    log::StopWriter();
    std::signal(served->signal, SIG_DFL);
    std::raise(served->signal);
  }
  return served->status;
}

}  // namespace

std::unique_ptr<Command> NewServeCommand() {
  auto cmd = std::make_unique<Command>("serve", "Start the Brenlow web server");
  cmd->Flags().Bool(&serveDev(), "dev", '\0', false, "run in development mode (plain HTTP)");
  // The flag's default stays empty so help shows no default of its own; the
  // address :8080 is filled in when the server starts.
  cmd->Flags().String(&serveListen(), "listen", '\0', "",
                      "listen address for dev mode (default :8080)");
  cmd->SetRun([](Command&, const std::vector<std::string>&, const Streams&) -> Status {
    return RunServe();
  });
  return cmd;
}

}  // namespace brenlow::cli

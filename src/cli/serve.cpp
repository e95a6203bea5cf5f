#include <memory>
#include <string>

#include "api/middleware.h"
#include "api/server.h"
#include "cli/config.h"
#include "cli/root.h"
#include "http/server.h"
#include "util/file.h"
#include "util/log.h"
#include "util/paths.h"

namespace brenlow::cli {
namespace {

constexpr const char* kDefaultListen = ":8080";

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
std::string localURL(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  const std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") {
    return "http://localhost" + (colon == std::string::npos ? "" : listen.substr(colon));
  }
  return "http://" + listen;
}

// Serves `srv` over plain HTTP on `address` until the listener fails.
Status serveHTTP(const api::Server& srv, const std::string& address) {
  http::Router router = srv.Handler();
  http::Server server(router);
  server.SetTooLargeReply(api::TooLargeReply);
  if (Status s = server.Listen(address); !s) return s;
  return server.Run();
}

Status runServe() {
  const std::string cfgPath = getConfigPath();
  Result<std::string> text = ReadFileToString(cfgPath);
  if (!text) {
    return Fail("reading config: " + text.error().message() + " (create " + cfgPath +
                " or use --config)");
  }
  Result<serverConfig> cfg = ParseServerConfig(*text);
  if (!cfg) return Fail(Error::Wrap("parsing config", cfg.error()));
  if (cfg->Server.AdminToken.empty()) return Fail("server.admin_token is required in config");

  // The registry is not opened here: a missing or damaged file must not
  // keep the service from starting; requests report it instead.
  const std::string nodesPath = paths::Join(getDataDir(), "nodes.yaml");
  std::unique_ptr<api::Server> srv =
      api::NewServer(nodesPath, cfg->Server.AdminToken, std::move(cfg->Districts));

  if (!serveDev()) {
    if (cfg->Server.Domain.empty()) return Fail("server.domain is required for production mode");
    return Fail("production mode (HTTPS on :443) is not available in this build yet; use --dev");
  }
  const std::string listen = serveListen().empty() ? kDefaultListen : serveListen();
  log::Printf("Brenlow starting in DEV mode on " + listen);
  log::Printf("Config: " + cfgPath);
  log::Printf("Nodes: " + nodesPath);
  const std::string base = localURL(listen);
  log::Printf("Admin: " + base + "/admin");
  log::Printf("Enroll: " + base + "/enroll");
  return serveHTTP(*srv, listen);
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
    return runServe();
  });
  return cmd;
}

}  // namespace brenlow::cli

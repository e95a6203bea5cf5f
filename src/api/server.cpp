#include "api/server.h"

#include <utility>

#include "api/middleware.h"

namespace brenlow::api {

Server::Server(std::string nodesPath, std::string adminToken, Districts districts)
    : nodesPath_(std::move(nodesPath)),
      adminToken_(std::move(adminToken)),
      adminDigest_(SHA256Hex(adminToken_)),
      districts_(std::move(districts)) {}

std::unique_ptr<Server> NewServer(std::string nodesPath, std::string adminToken,
                                  Districts districts) {
  return std::make_unique<Server>(std::move(nodesPath), std::move(adminToken),
                                  std::move(districts));
}

Result<Store> Server::loadStore() const { return Store::Load(nodesPath_); }

Result<Store> Server::loadStoreForUpdate() const { return Store::LoadForUpdate(nodesPath_); }

http::Router Server::Handler() const {
  using Method = http::Response (Server::*)(http::Request&) const;
  auto bind = [this](Method m) -> http::Handler {
    return [this, m](http::Request& r) { return (this->*m)(r); };
  };
  constexpr http::Lane kSerial = http::Lane::kSerial;

  // One table for the whole service, so which routes are guarded and which
  // reach the registry (the serial lane) can be checked at a glance.
  http::Router router;
  router.Handle("GET /", bind(&Server::handleIndex));
  router.Handle("GET /login", bind(&Server::handleLoginPage));
  router.Handle("POST /login", bind(&Server::handleLogin));
  router.Handle("POST /logout", bind(&Server::handleLogout));
  router.Handle("GET /admin", requireWebAuth(bind(&Server::handleAdmin)), kSerial);
  router.Handle("GET /admin/nodes/{id}", requireWebAuth(bind(&Server::handleNodeDetail)), kSerial);
  router.Handle("POST /admin/nodes/{id}/approve", requireWebAuth(bind(&Server::handleWebApprove)),
                kSerial);
  router.Handle("POST /admin/nodes/{id}/deny", requireWebAuth(bind(&Server::handleWebDeny)),
                kSerial);
  router.Handle("POST /admin/nodes/{id}/delete", requireWebAuth(bind(&Server::handleWebDelete)),
                kSerial);
  router.Handle("GET /enroll", bind(&Server::handleEnrollPage));
  router.Handle("GET /api/v1/health", bind(&Server::handleHealth));
  router.Handle("POST /api/v1/enroll", bind(&Server::handleEnroll), kSerial);
  router.Handle("GET /api/v1/enroll/{token}/status", bind(&Server::handleEnrollStatus), kSerial);
  router.Handle("GET /api/v1/nodes", requireAuth(bind(&Server::handleListNodes)), kSerial);
  router.Handle("GET /api/v1/nodes/{id}", requireAuth(bind(&Server::handleGetNode)), kSerial);
  router.Handle("POST /api/v1/nodes/{id}/approve", requireAuth(bind(&Server::handleAPIApprove)),
                kSerial);
  router.Handle("GET /api/v1/districts", requireAuth(bind(&Server::handleListDistricts)));
  router.SetObserver(logRequest);
  return router;
}

}  // namespace brenlow::api

// The web service: the state shared by every request (registry path, admin
// token, districts, the registry lock) and the route table built over it.
// Fields are read-only after construction; the one mutex serialises every
// request that loads or saves the registry. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/district.h"
#include "http/router.h"
#include "registry/store.h"

namespace brenlow::api {

class Server {
 public:
  Server(std::string nodesPath, std::string adminToken, Districts districts);

  // A new router holding the service's routes, with the request log as its
  // observer. Registry routes run on the router's serial lane. The router
  // refers to this Server, which must outlive it.
  http::Router Handler() const;

  const std::string& nodesPath() const { return nodesPath_; }
  const std::string& adminToken() const { return adminToken_; }
  const Districts& districts() const { return districts_; }

 private:
  friend struct Handlers;  // the route handlers, in the handlers files

  // The admin check: the bearer token (or the bare token) in the first
  // Authorization header, else the first admin_session cookie holding
  // adminDigest_. Returns whether the request may act as the admin.
  bool isAuthenticated(const http::Request& r) const;
  // Guards: run `next` only for the admin; otherwise requireAuth answers
  // 401 {"error":"unauthorized"} and requireWebAuth redirects to /login
  // with 303, whatever the method.
  http::Handler requireAuth(http::Handler next) const;
  http::Handler requireWebAuth(http::Handler next) const;

  // Returns the registry read from nodesPath_ (empty when the file does not
  // exist), or Store::Load's error. Callers hold mu_.
  [[nodiscard]] Result<Store> loadStore() const;
  // loadStore for a handler that saves: the Store also holds the registry's
  // lock, shared with the nodes commands of other processes.
  [[nodiscard]] Result<Store> loadStoreForUpdate() const;

  // JSON endpoints (handlers_api.cpp).
  http::Response handleHealth(http::Request& r) const;
  http::Response handleEnroll(http::Request& r) const;
  http::Response handleEnrollStatus(http::Request& r) const;
  http::Response handleListNodes(http::Request& r) const;
  http::Response handleGetNode(http::Request& r) const;
  http::Response handleAPIApprove(http::Request& r) const;
  http::Response handleListDistricts(http::Request& r) const;

  // Pages and page actions (handlers_web.cpp).
  http::Response handleIndex(http::Request& r) const;
  http::Response handleLoginPage(http::Request& r) const;
  http::Response handleLogin(http::Request& r) const;
  http::Response handleLogout(http::Request& r) const;
  http::Response handleAdmin(http::Request& r) const;
  http::Response handleNodeDetail(http::Request& r) const;
  http::Response handleWebApprove(http::Request& r) const;
  http::Response handleWebDeny(http::Request& r) const;
  http::Response handleWebDelete(http::Request& r) const;
  http::Response handleEnrollPage(http::Request& r) const;

  std::string nodesPath_;
  std::string adminToken_;
  std::string adminDigest_;  // lower-case hex SHA-256 of adminToken_
  Districts districts_;
  mutable std::mutex mu_;
};

// Builds the service; checks nothing and touches no file.
std::unique_ptr<Server> NewServer(std::string nodesPath, std::string adminToken,
                                  Districts districts);

}  // namespace brenlow::api

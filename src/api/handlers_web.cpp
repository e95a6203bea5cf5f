// The browser side of the service: the root redirect and catch-all, and the
// sign-in, dashboard and enrollment pages. The pages themselves are not
// built yet; their routes, guards and lanes are already final, so clients
// and tests see the real access rules today.

#include "api/server.h"
#include "http/message.h"

namespace brenlow::api {
namespace {

http::Response NotImplemented() { return http::TextError(501, "not implemented yet"); }

}  // namespace

http::Response Server::handleIndex(http::Request& r) const {
  // "GET /" is the router's catch-all for GET and HEAD: only the root itself
  // leads to the dashboard; every other unclaimed path does not exist.
  std::string path;
  if (!http::PercentDecode(r.RawPath(), path)) path.assign(r.RawPath());
  if (path == "/") return http::Redirect(r, "/admin", 302);
  return http::NotFound();
}

http::Response Server::handleLoginPage(http::Request&) const { return NotImplemented(); }
http::Response Server::handleLogin(http::Request&) const { return NotImplemented(); }
http::Response Server::handleLogout(http::Request&) const { return NotImplemented(); }
http::Response Server::handleAdmin(http::Request&) const { return NotImplemented(); }
http::Response Server::handleNodeDetail(http::Request&) const { return NotImplemented(); }
http::Response Server::handleWebApprove(http::Request&) const { return NotImplemented(); }
http::Response Server::handleWebDeny(http::Request&) const { return NotImplemented(); }
http::Response Server::handleWebDelete(http::Request&) const { return NotImplemented(); }
http::Response Server::handleEnrollPage(http::Request&) const { return NotImplemented(); }

}  // namespace brenlow::api

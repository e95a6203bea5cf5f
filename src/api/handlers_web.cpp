// The browser side of the service: the root redirect and catch-all, sign-in
// and sign-out, the dashboard with its node actions, and the enrollment
// page. Handlers that read the registry hold mu_ from loading it until the
// reply is complete, so a page always shows one consistent registry.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "api/middleware.h"
#include "api/server.h"
#include "http/message.h"
#include "util/log.h"
#include "web/form.h"
#include "web/pages.h"

namespace brenlow::api {
namespace {

constexpr char kSessionCookie[] = "admin_session";
// 30 days: an administrator signs in about once a month per browser.
constexpr char kSessionMaxAge[] = "2592000";

http::Response Render(std::string_view page, const web::pageData& data, int status = 200) {
  http::Response w;
  w.status = status;
  web::renderPage(w, page, data);
  return w;
}

http::Response LoadFailure(const Error& e) {
  log::Printf("error loading store: " + e.message());
  return web::PlainError(500, "internal error");
}

Status Approve(Store& s, std::string_view id) {
  Result<Node*> n = s.Approve(id);
  if (!n) return Fail(n.error());
  return {};
}

Status Deny(Store& s, std::string_view id) {
  Result<Node*> n = s.Deny(id);
  if (!n) return Fail(n.error());
  return {};
}

Status Remove(Store& s, std::string_view id) { return s.Remove(id); }

using Operation = Status (*)(Store&, std::string_view id);

// The procedure the three node actions share: under the registry lock,
// load, apply `op` to the node in the path, save, and lead back to the
// dashboard. A refusal by the registry is the operator's mistake (a node
// already decided or gone) and answers 400 with the registry's words.
http::Response NodeAction(std::mutex& mu, const std::function<Result<Store>()>& load,
                          http::Request& r, Operation op, std::string_view failure) {
  const std::string id(r.Param("id"));
  std::lock_guard<std::mutex> lock(mu);
  Result<Store> store = load();
  if (!store) return LoadFailure(store.error());
  if (Status done = op(*store, id); !done) {
    log::Printf(std::string(failure) + ": " + done.error().message());
    return web::PlainError(400, done.error().message());
  }
  if (Status saved = store->Save(); !saved) {
    log::Printf("error saving store: " + saved.error().message());
    return web::PlainError(500, "internal error");
  }
  return http::Redirect(r, "/admin", 303);
}

}  // namespace

http::Response Server::handleIndex(http::Request& r) const {
  // "GET /" is the router's catch-all for GET and HEAD: only the root itself
  // leads to the dashboard; every other unclaimed path does not exist.
  std::string path;
  if (!http::PercentDecode(r.RawPath(), path)) path.assign(r.RawPath());
  if (path == "/") return http::Redirect(r, "/admin", 302);
  return http::NotFound();
}

http::Response Server::handleLoginPage(http::Request& r) const {
  if (isAuthenticated(r)) return http::Redirect(r, "/admin", 303);
  web::pageData data;
  data.Title = "Login";
  return Render("login.html", data);
}

http::Response Server::handleLogin(http::Request& r) const {
  const std::string token = web::RequestFormValue(r, "token");
  if (!ConstantTimeEqual(token, adminToken_)) {
    web::pageData data;
    data.Title = "Login";
    data.Error = "Invalid token";
    return Render("login.html", data, 401);
  }
  // The cookie holds the token's digest, never the token: a stolen cookie
  // does not reveal the credential of the API.
  http::Response resp = http::Redirect(r, "/admin", 303);
  resp.Add("Set-Cookie", std::string(kSessionCookie) + "=" + adminDigest_ + "; Path=/; Max-Age=" +
                             kSessionMaxAge + "; HttpOnly; Secure; SameSite=Lax");
  return resp;
}

http::Response Server::handleLogout(http::Request& r) const {
  http::Response resp = http::Redirect(r, "/login", 303);
  resp.Add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure");
  return resp;
}

http::Response Server::handleAdmin(http::Request&) const {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStore();
  if (!store) return LoadFailure(store.error());

  web::pageData data;
  data.Title = "Dashboard";
  data.LoggedIn = true;
  data.Districts = districts_;
  data.Nodes = store->List();
  data.TotalCount = static_cast<int64_t>(data.Nodes.size());
  for (const Node& n : data.Nodes) {
    // Status words compare whole and with case: a hand-edited "Pending"
    // is not a pending node.
    if (n.Status == kStatusPending) {
      ++data.PendingCount;
    } else if (n.Status == kStatusApproved || n.Status == "online" || n.Status == "offline") {
      ++data.ApprovedCount;
    }
  }
  return Render("admin.html", data);
}

http::Response Server::handleNodeDetail(http::Request& r) const {
  const std::string id(r.Param("id"));
  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStore();
  if (!store) return LoadFailure(store.error());
  Result<Node*> node = store->GetByID(id);
  if (!node) return http::NotFound();

  web::pageData data;
  data.Title = (*node)->Name;
  data.LoggedIn = true;
  data.Node = *node;
  return Render("node_detail.html", data);
}

http::Response Server::handleWebApprove(http::Request& r) const {
  return NodeAction(
      mu_, [this] { return loadStoreForUpdate(); }, r, Approve, "error approving node");
}

http::Response Server::handleWebDeny(http::Request& r) const {
  return NodeAction(
      mu_, [this] { return loadStoreForUpdate(); }, r, Deny, "error denying node");
}

http::Response Server::handleWebDelete(http::Request& r) const {
  return NodeAction(
      mu_, [this] { return loadStoreForUpdate(); }, r, Remove, "error removing node");
}

http::Response Server::handleEnrollPage(http::Request&) const {
  web::pageData data;
  data.Title = "Enroll";
  data.Districts = districts_;
  return Render("enroll.html", data);
}

}  // namespace brenlow::api

// Handlers that read the registry load it once and build the whole page from
// that copy, so a page always shows one consistent registry; the node
// actions change it through Update.

#include "web/site.h"

#include <string>
#include <utility>

#include "http/message.h"
#include "http/status.h"
#include "registry/store.h"
#include "util/digest.h"
#include "util/log.h"
#include "web/form.h"
#include "web/pages.h"

namespace brenlow::web {
namespace {

// 30 days: an administrator signs in about once a month per browser.
constexpr char kSessionMaxAge[] = "2592000";

http::Response Render(std::string_view page, const pageData& data, int status = 200) {
  http::Response w;
  w.status = status;
  renderPage(w, page, data);
  return w;
}

http::Response LoadFailure(const Error& e) {
  log::Printf("error loading store: " + e.message());
  return PlainError(500, "internal error");
}

using Operation = Status (*)(Store&, std::string_view id);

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

// The procedure the three node actions share: apply `op` to the node in the
// path through Update and lead back to the dashboard. A form has no way to
// show a 404 or a 409 apart from any other refusal, so every refusal by the
// registry (a node already decided or gone) is a 400 with its words.
http::Response NodeAction(const std::string& nodesPath, http::Request& r, Operation op,
                          std::string_view failure) {
  const std::string id(r.Param("id"));
  UpdateResult<void> done = Update(
      nodesPath, [&](Store& s) { return op(s, id); }, Actor{"web", r.peer});
  if (!done) {
    const Error& e = done.error().error;
    switch (done.error().step) {
      case UpdateStep::kLoad:
        return LoadFailure(e);
      case UpdateStep::kChange:
        log::Printf(std::string(failure) + ": " + e.message());
        if (http::IsClientError(e.kind())) return PlainError(400, e.message());
        return PlainError(500, "internal error");
      case UpdateStep::kSave:
        log::Printf("error saving store: " + e.message());
        return PlainError(500, "internal error");
    }
  }
  return http::Redirect(r, "/admin", 303);
}

}  // namespace

http::Response TooManyAttemptsPage(std::chrono::seconds retryAfter) {
  pageData data;
  data.Title = "Login";
  data.Error =
      "Too many failed attempts; try again in " + std::to_string(retryAfter.count()) + " seconds";
  http::Response resp = Render("login.html", data, 429);
  resp.Set("Retry-After", std::to_string(retryAfter.count()));
  http::NoStore(resp);
  return resp;
}

http::Response Site::handleIndex(http::Request& r) const {
  // "GET /" is the router's catch-all for GET and HEAD: only the root itself
  // leads to the dashboard; every other unclaimed path does not exist.
  std::string path;
  if (!http::PercentDecode(r.RawPath(), path)) path.assign(r.RawPath());
  if (path == "/") return http::Redirect(r, "/admin", 302);
  return http::NotFound();
}

http::Response Site::handleLoginPage(http::Request& r) const {
  if (o_.isAuthenticated(r)) return http::Redirect(r, "/admin", 303);
  pageData data;
  data.Title = "Login";
  return Render("login.html", data);
}

http::Response Site::handleLogin(http::Request& r) const {
  if (o_.signInWait) {
    // Refused before the token is even compared, so that a guesser learns
    // nothing from its attempts while it waits, right or wrong.
    if (const std::chrono::seconds wait = o_.signInWait(r); wait.count() > 0) {
      return TooManyAttemptsPage(wait);
    }
  }
  const std::string token = RequestFormValue(r, "token");
  if (!ConstantTimeEqual(token, o_.adminToken)) {
    if (o_.signInFailed) o_.signInFailed(r);
    pageData data;
    data.Title = "Login";
    data.Error = "Invalid token";
    return Render("login.html", data, 401);
  }
  // The cookie holds the token's digest, never the token: a stolen cookie
  // does not reveal the credential of the API.
  http::Response resp = http::Redirect(r, "/admin", 303);
  resp.Add("Set-Cookie", std::string(kSessionCookie) + "=" + o_.sessionValue +
                             "; Path=/; Max-Age=" + kSessionMaxAge +
                             "; HttpOnly; Secure; SameSite=Lax");
  return resp;
}

http::Response Site::handleLogout(http::Request& r) const {
  http::Response resp = http::Redirect(r, "/login", 303);
  resp.Add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure");
  return resp;
}

http::Response Site::handleAdmin(http::Request&) const {
  auto registry = o_.registry->Get();
  if (!registry) return LoadFailure(registry.error());
  // The dashboard is the same for every admin: rendered once per registry
  // version.
  auto page = (*registry)->Derived<http::Response>("dashboard", [this](const Store& store) {
    pageData data;
    data.Title = "Dashboard";
    data.LoggedIn = true;
    data.Districts = o_.districts;
    data.Nodes = store.List();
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
  });
  // The page's body is shared with every later reply for this version.
  http::Response resp;
  resp.status = page->status;
  resp.headers = page->headers;
  resp.shared_body = std::shared_ptr<const std::string>(page, &page->body);
  return resp;
}

http::Response Site::handleNodeDetail(http::Request& r) const {
  const std::string id(r.Param("id"));
  auto registry = o_.registry->Get();
  if (!registry) return LoadFailure(registry.error());
  Result<const Node*> node = (*registry)->store().GetByID(id);
  if (!node) return http::NotFound();

  pageData data;
  data.Title = (*node)->Name;
  data.LoggedIn = true;
  data.Node = *node;
  // The trail is history, not state: a trail that cannot be read leaves
  // the page without it rather than without the node.
  if (Result<std::vector<AuditEntry>> trail = ReadAudit(AuditPath(o_.nodesPath)); trail) {
    for (auto it = trail->rbegin(); it != trail->rend(); ++it) {
      if (it->node == id) data.History.push_back(std::move(*it));
    }
  } else {
    log::Printf(trail.error().message());
  }
  return Render("node_detail.html", data);
}

http::Response Site::handleWebApprove(http::Request& r) const {
  return NodeAction(o_.nodesPath, r, Approve, "error approving node");
}

http::Response Site::handleWebDeny(http::Request& r) const {
  return NodeAction(o_.nodesPath, r, Deny, "error denying node");
}

http::Response Site::handleWebDelete(http::Request& r) const {
  return NodeAction(o_.nodesPath, r, Remove, "error removing node");
}

http::Response Site::handleEnrollPage(http::Request&) const {
  pageData data;
  data.Title = "Enroll";
  data.Districts = o_.districts;
  return Render("enroll.html", data);
}

}  // namespace brenlow::web

// Handlers that read the registry load it once and build the whole page from
// that copy, so a page always shows one consistent registry; the node
// actions change it through Update.

#include "web/site.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "http/gzip.h"
#include "http/message.h"
#include "registry/registry.h"
#include "registry/store.h"
#include "util/digest.h"
#include "util/log.h"
#include "web/form.h"
#include "web/pages.h"
#include "web/scripts.h"
#include "web/update_failure.h"

namespace brenlow::web {
namespace {

// 30 days: an administrator signs in about once a month per browser.
constexpr char kSessionMaxAge[] = "2592000";

// The dashboard without a notice, rendered once per registry version.
const SnapshotKey<http::Response> kDashboardPage{"dashboard page"};
// Its body in gzip form, made when a client first asks for it; empty when
// compression failed and the page goes out plain.
const SnapshotKey<std::string> kDashboardGzip{"dashboard page, gzip"};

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
http::Response NodeAction(Registry& registry, http::Request& r, Operation op,
                          std::string_view failure) {
  const std::string id(r.Param("id"));
  UpdateResult<void> done =
      registry.Update([&](Store& s) { return op(s, id); }, Actor{"web", r.peer});
  if (!done) {
    return UpdateFailureReply(done.error(), {.reply = PlainError,
                                             .change = failure,
                                             .refusal_status = 400,
                                             .log_refusal = true});
  }
  return http::Redirect(r, "/admin", 303);
}

}  // namespace

http::Response TooManyAttemptsPage(std::chrono::seconds retry_after) {
  pageData data;
  data.Title = "Login";
  data.Error =
      "Too many failed attempts; try again in " + std::to_string(retry_after.count()) + " seconds";
  http::Response resp = Render("login.html", data, 429);
  resp.Set("Retry-After", std::to_string(retry_after.count()));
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
  if (o_.sign_in_wait) {
    // Refused before the token is even compared, so that a guesser learns
    // nothing from its attempts while it waits, right or wrong.
    if (const std::chrono::seconds wait = o_.sign_in_wait(r); wait.count() > 0) {
      return TooManyAttemptsPage(wait);
    }
  }
  const std::string token = RequestFormValue(r, "token");
  if (!ConstantTimeEqual(token, o_.adminToken)) {
    if (o_.sign_in_failed) o_.sign_in_failed(r);
    pageData data;
    data.Title = "Login";
    data.Error = "Invalid token";
    return Render("login.html", data, 401);
  }
  // The cookie holds the token's digest, never the token: a stolen cookie
  // does not reveal the credential of the API. A reply that carries it is
  // kept by no cache.
  http::Response resp = http::Redirect(r, "/admin", 303);
  http::NoStore(resp);
  resp.Add("Set-Cookie", std::string(kSessionCookie) + "=" + o_.session_value +
                             "; Path=/; Max-Age=" + kSessionMaxAge +
                             "; HttpOnly; Secure; SameSite=Lax");
  return resp;
}

http::Response Site::handleLogout(http::Request& r) const {
  http::Response resp = http::Redirect(r, "/login", 303);
  resp.Add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure");
  return resp;
}

namespace {

// The outcome of a bulk action, carried to the dashboard it leads back to
// in a cookie read once: "<approved|denied>.<decided>.<skipped>".
constexpr std::string_view kNoticeCookie = "admin_notice";

std::string NoticeCookie(std::string_view value, std::string_view max_age) {
  return std::string(kNoticeCookie) + "=" + std::string(value) +
         "; Path=/admin; Max-Age=" + std::string(max_age) + "; HttpOnly; Secure; SameSite=Lax";
}

std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The notice's text, or nullopt for a value this server did not write.
std::optional<std::string> NoticeText(std::string_view value) {
  const size_t a = value.find('.');
  const size_t b = a == std::string_view::npos ? a : value.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view verb = value.substr(0, a);
  if (verb != "approved" && verb != "denied") return std::nullopt;
  uint64_t counts[2];
  const std::string_view parts[2] = {value.substr(a + 1, b - a - 1), value.substr(b + 1)};
  for (int i = 0; i < 2; ++i) {
    const auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), counts[i]);
    if (ec != std::errc() || end != parts[i].data() + parts[i].size() || parts[i].empty()) {
      return std::nullopt;
    }
  }
  std::string text = std::string(verb == "approved" ? "Approved " : "Denied ") +
                     Plural(counts[0], "node", "nodes");
  if (counts[1] > 0) {
    text +=
        "; skipped " + Plural(counts[1], "node that was", "nodes that were") + " no longer pending";
  }
  return text + ".";
}

}  // namespace

http::Response Site::handleAdmin(http::Request& r) const {
  if (std::optional<std::string> notice = FirstCookie(r, kNoticeCookie)) {
    http::Response resp = Dashboard(r, NoticeText(*notice).value_or(""));
    resp.Add("Set-Cookie", NoticeCookie("", "0"));
    return resp;
  }
  return Dashboard(r, "");
}

http::Response Site::Dashboard(const http::Request& r, const std::string& notice) const {
  auto registry = o_.registry->Read();
  if (!registry) return LoadFailure(registry.error());
  const std::string& version = (*registry)->version();
  auto render = [this, &version](const Store& store, const std::string& notice) {
    pageData data;
    data.Notice = notice;
    data.RegistryVersion = version;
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
  };
  // A notice is shown once, to one admin: that page is not kept, nor its
  // gzip form.
  if (!notice.empty()) {
    http::Response resp = render((*registry)->store(), notice);
    if (resp.status == 200) {
      http::NegotiateGzip(r, resp, [&resp] {
        return std::make_shared<const std::string>(http::GzipForCache(resp.body));
      });
    }
    return resp;
  }
  // The dashboard is the same for every admin: rendered once per registry
  // version.
  auto page = (*registry)->Derived(kDashboardPage,
                                   [&](const Store& store) { return render(store, ""); });
  // The page's body is shared with every later reply for this version.
  http::Response resp;
  resp.status = page->status;
  resp.headers = page->headers;
  resp.shared_body = std::shared_ptr<const std::string>(page, &page->body);
  if (resp.status == 200) {
    http::NegotiateGzip(r, resp, [&] {
      return (*registry)->Derived(kDashboardGzip,
                                  [&page](const Store&) { return http::GzipForCache(page->body); });
    });
  }
  return resp;
}

http::Response Site::handleNodeDetail(http::Request& r) const {
  const std::string id(r.Param("id"));
  auto registry = o_.registry->Read();
  if (!registry) return LoadFailure(registry.error());
  Result<const Node*> node = (*registry)->store().GetByID(id);
  if (!node) return http::NotFound();

  pageData data;
  data.Title = (*node)->Name;
  data.LoggedIn = true;
  data.Node = *node;
  // The trail is history, not state: a trail that cannot be read leaves
  // the page without it rather than without the node.
  if (Result<std::vector<AuditEntry>> trail = ReadAudit(o_.registry->audit_path(), id); trail) {
    data.History.assign(std::make_move_iterator(trail->rbegin()),
                        std::make_move_iterator(trail->rend()));
  } else {
    log::Printf(trail.error().message());
  }
  return Render("node_detail.html", data);
}

http::Response Site::handleWebApprove(http::Request& r) const {
  return NodeAction(*o_.registry, r, Approve, "error approving node");
}

http::Response Site::handleWebDeny(http::Request& r) const {
  return NodeAction(*o_.registry, r, Deny, "error denying node");
}

http::Response Site::handleWebDelete(http::Request& r) const {
  return NodeAction(*o_.registry, r, Remove, "error removing node");
}

namespace {

// The procedure the two bulk actions share: decide every listed node that is
// still pending, in one save, and lead back to the dashboard with a notice.
http::Response DecideAll(Registry& registry, http::Request& r, Operation op,
                         std::string_view verb, std::string_view failure) {
  std::vector<std::string> ids =
      IsURLEncodedForm(r) ? FormValues(r.body, "id") : std::vector<std::string>{};
  if (ids.empty()) return PlainError(400, "no nodes chosen");
  struct Counts {
    uint64_t decided = 0;
    uint64_t skipped = 0;
  };
  UpdateResult<Counts> done = registry.Update(
      [&](Store& s) -> Result<Counts> {
        Counts c;
        for (const std::string& id : ids) {
          // A refused one changed nothing: the node is gone or decided.
          if (op(s, id)) {
            ++c.decided;
          } else {
            ++c.skipped;
          }
        }
        // Nothing changed, nothing to save; the counts still go back.
        if (c.decided == 0) return Fail("no node was pending", ErrorKind::kInvalidState);
        return c;
      },
      Actor{"web", r.peer});
  Counts counts;
  if (done) {
    counts = *done;
  } else if (done.error().step == UpdateStep::kChange &&
             done.error().error.kind() == ErrorKind::kInvalidState) {
    counts.skipped = ids.size();
  } else {
    // A bulk action is one save, so a failed save is logged as the
    // action's failure.
    return UpdateFailureReply(done.error(), {.reply = PlainError,
                                             .change = failure,
                                             .save = failure,
                                             .refusal_status = 400,
                                             .log_refusal = true});
  }
  http::Response resp = http::Redirect(r, "/admin", 303);
  resp.Add("Set-Cookie", NoticeCookie(std::string(verb) + "." + std::to_string(counts.decided) +
                                          "." + std::to_string(counts.skipped),
                                      "60"));
  return resp;
}

}  // namespace

http::Response Site::handleWebApproveAll(http::Request& r) const {
  return DecideAll(*o_.registry, r, Approve, "approved", "error approving nodes");
}

http::Response Site::handleWebDenyAll(http::Request& r) const {
  return DecideAll(*o_.registry, r, Deny, "denied", "error denying nodes");
}

http::Response Site::handleEnrollPage(http::Request& r) const {
  KeptPage& kept = *enroll_page_;
  std::shared_ptr<const http::Response> page;
  {
    MutexLock lock(kept.mu);
    if (kept.page == nullptr) {
      pageData data;
      data.Title = "Enroll";
      data.Districts = o_.districts;
      http::Response rendered = Render("enroll.html", data);
      // A failure is answered, not kept: the next request tries again.
      if (rendered.status != 200) return rendered;
      kept.page = std::make_shared<const http::Response>(std::move(rendered));
    }
    page = kept.page;
  }
  http::Response resp;
  resp.status = page->status;
  resp.headers = page->headers;
  resp.shared_body = std::shared_ptr<const std::string>(page, &page->body);
  http::NegotiateGzip(r, resp, [&kept, &page]() EXCLUDES(kept.mu) {
    MutexLock lock(kept.mu);
    if (kept.gzip == nullptr) {
      kept.gzip = std::make_shared<const std::string>(http::GzipForCache(page->body));
    }
    return kept.gzip;
  });
  return resp;
}

http::Response Site::handleScript(http::Request& r) const {
  return ScriptReply(r.Param("file"), r.RawQuery());
}

}  // namespace brenlow::web

// The browser side of the service: the root redirect and catch-all, sign-in
// and sign-out, the dashboard with node detail and node actions, and the
// enrollment page. The pages read and change the registry themselves; of
// the rest of the service they know only what SiteOptions hands them, above
// all whether a request comes from the admin. Guards are applied by the
// route table (api/server.cpp). Read-only after construction; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/district.h"
#include "http/message.h"
#include "registry/registry.h"
#include "util/mutex.h"

namespace brenlow::web {

// The name of the session cookie that POST /login issues.
inline constexpr char kSessionCookie[] = "admin_session";

struct SiteOptions {
  // What the pages read and change; it must outlive the Site.
  Registry* registry = nullptr;
  // The admin token that POST /login compares with the submitted one.
  std::string adminToken;
  // The value of the session cookie: the token's SHA-256 in lower-case hex.
  std::string session_value;
  config::Districts districts;
  // Whether `r` carries the admin's credentials (bearer token or session).
  std::function<bool(const http::Request& r)> isAuthenticated;
  // How long the client of `r` must wait before its next sign-in counts
  // (zero: it may try now), and the note of a wrong token it submitted.
  // Either may be empty: no client is ever kept waiting.
  std::function<std::chrono::seconds(const http::Request& r)> sign_in_wait;
  std::function<void(const http::Request& r)> sign_in_failed;
};

// Returns the sign-in page that turns away a client which failed too often:
// 429 with the wait in Retry-After and in the page's error text.
http::Response TooManyAttemptsPage(std::chrono::seconds retry_after);

class Site {
 public:
  explicit Site(SiteOptions options) : o_(std::move(options)) {}

  // Every handler writes its whole reply; failures are plain error replies
  // (web::PlainError), their causes logged.
  http::Response handleIndex(http::Request& r) const;
  http::Response handleLoginPage(http::Request& r) const;
  http::Response handleLogin(http::Request& r) const;
  http::Response handleLogout(http::Request& r) const;
  http::Response handleAdmin(http::Request& r) const;
  http::Response handleNodeDetail(http::Request& r) const;
  http::Response handleWebApprove(http::Request& r) const;
  http::Response handleWebDeny(http::Request& r) const;
  http::Response handleWebDelete(http::Request& r) const;
  // Decide every node whose ID the form carries (one "id" field each, the
  // pending nodes the dashboard showed); IDs no longer pending are skipped
  // and counted in a notice the dashboard shows once.
  http::Response handleWebApproveAll(http::Request& r) const;
  http::Response handleWebDenyAll(http::Request& r) const;
  http::Response handleEnrollPage(http::Request& r) const;
  // GET /static/{file}: a page script (web/scripts.h); open to anyone, like
  // the enrollment page that loads one.
  http::Response handleScript(http::Request& r) const;

 private:
  // The dashboard with `notice` above the node table (none when empty),
  // gzip-encoded when `r` accepts it.
  http::Response Dashboard(const http::Request& r, const std::string& notice) const;

  // A page the same for every visitor, rendered by the first request for it
  // and compressed by the first that accepts gzip.
  struct KeptPage {
    Mutex mu;
    std::shared_ptr<const http::Response> page GUARDED_BY(mu);
    std::shared_ptr<const std::string> gzip GUARDED_BY(mu);
  };

  SiteOptions o_;
  // The enrollment page; its districts are fixed for the Site's life.
  std::shared_ptr<KeptPage> enroll_page_ = std::make_shared<KeptPage>();
};

}  // namespace brenlow::web

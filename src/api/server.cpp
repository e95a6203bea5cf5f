/*
 * Builds the service: the constructor ties the registry, throttles, two parked-request sets and
 * the web site to one Server, and Handler turns its methods into the route table. The status and
 * dashboard long-polls each get their own ParkedRequests set, judged by EnrollStatusReply and
 * DashboardEventReply respectively. WatchRegistry, AnswerWaiters and AnswerOldestWaiters act on
 * both sets at once, so a caller never addresses them separately.
 */
#include "api/server.h"

#include <utility>
#include <vector>

#include "api/middleware.h"
#include "util/digest.h"

namespace brenlow::api {

// The session cookie's value is the SHA-256 hex of the admin token, which Admit compares the
// cookie against. The token skips the sign-in throttle only when it has at least
// kUnguessableAdminTokenChars characters; a shorter one, even when correct, still waits out
// recorded failures. The site reaches back into this Server through lambdas that hold `this`.
Server::Server(Registry& registry, std::string adminToken, config::Districts districts,
               config::Limits limits, http::TrustedProxies trusted_proxies,
               ClientThrottle::Clock clock, size_t max_status_waiters, size_t max_dashboard_waiters)
    : registry_(registry),
      adminToken_(std::move(adminToken)),
      admin_digest_(SHA256Hex(adminToken_)),
      districts_(std::move(districts)),
      limits_(limits),
      token_passes_throttle_(adminToken_.size() >= config::kUnguessableAdminTokenChars),
      trusted_proxies_(std::move(trusted_proxies)),
      sign_in_failures_(limits.AuthFailuresPerMinute, config::kAuthFailureWindow, clock),
      enrollments_(limits.EnrollmentsPerMinute, config::kEnrollmentWindow, std::move(clock)),
      waiters_(std::make_unique<StatusWaiters>(registry_, max_status_waiters,
                                               &Server::EnrollStatusReply)),
      dashboard_waiters_(std::make_unique<DashboardWaiters>(registry_, max_dashboard_waiters,
                                                            &Server::DashboardEventReply)),
      site_(web::SiteOptions{
          .registry = &registry_,
          .adminToken = adminToken_,
          .session_value = admin_digest_,
          .districts = districts_,
          .isAuthenticated = [this](const http::Request& r) { return isAuthenticated(r); },
          .sign_in_wait = [this](const http::Request& r) { return SignInWait(r); },
          .sign_in_failed = [this](const http::Request& r) { sign_in_failures_.Record(r.peer); },
      }) {}

std::unique_ptr<Server> NewServer(Registry& registry, std::string adminToken,
                                  config::Districts districts, config::Limits limits,
                                  http::TrustedProxies trusted_proxies, ClientThrottle::Clock clock,
                                  size_t max_status_waiters, size_t max_dashboard_waiters) {
  return std::make_unique<Server>(registry, std::move(adminToken), std::move(districts), limits,
                                  std::move(trusted_proxies), std::move(clock), max_status_waiters,
                                  max_dashboard_waiters);
}

// When no registry watch can be started, both sets fall back to polling every kPollWithoutWatch,
// and the failure is still returned so the caller can report it; the server keeps working either
// way.
Status Server::WatchRegistry() {
  if (Status watching = registry_.Watch(); !watching) {
    waiters_->PollEvery(kPollWithoutWatch);
    dashboard_waiters_->PollEvery(kPollWithoutWatch);
    return watching;
  }
  return {};
}

void Server::AnswerWaiters() const {
  waiters_->Close();
  dashboard_waiters_->Close();
}

// Walks both oldest-first lists like a merge, taking the earlier head each time, with ties going
// to the status set. For example, with n=2, status [t1, t3] and dashboard [t2] where t1<t2<t3: t1
// counts for status, then t2 beats t3 and counts for dashboard, giving one from each. ParkedSince
// skips requests whose client has gone, so the split counts live clients only.
size_t Server::AnswerOldestWaiters(size_t n) const {
  // The n oldest of both sets together: as many from each as it has among
  // them.
  const std::vector<ParkedRequests::Clock::time_point> status = waiters_->ParkedSince(n);
  const std::vector<ParkedRequests::Clock::time_point> dashboard =
      dashboard_waiters_->ParkedSince(n);
  size_t from_status = 0;
  size_t from_dashboard = 0;
  while (from_status + from_dashboard < n &&
         (from_status < status.size() || from_dashboard < dashboard.size())) {
    if (from_dashboard == dashboard.size() ||
        (from_status < status.size() && status[from_status] <= dashboard[from_dashboard])) {
      ++from_status;
    } else {
      ++from_dashboard;
    }
  }
  return waiters_->AnswerOldest(from_status) + dashboard_waiters_->AnswerOldest(from_dashboard);
}

Result<std::shared_ptr<const RegistrySnapshot>> Server::loadStore() const {
  return registry_.Read();
}

// `bind` adapts a Server method and `page` a Site method to a handler, each capturing `this`, so
// the router must not outlive the Server.
http::Router Server::Handler() const {
  using Method = http::Response (Server::*)(http::Request&) const;
  auto bind = [this](Method m) -> http::Handler {
    return [this, m](http::Request& r) { return (this->*m)(r); };
  };
  using Page = http::Response (web::Site::*)(http::Request&) const;
  auto page = [this](Page m) -> http::Handler {
    return [this, m](http::Request& r) { return (site_.*m)(r); };
  };
  // Routes that read the registry run on the blocking lane so that they do not hold up the event
  // loop.
  constexpr http::Lane kBlocking = http::Lane::kBlocking;

  // One table for the whole service, so which routes are guarded and which
  // reach the registry (the blocking lane) can be checked at a glance.
  http::Router router;
  router.SetTrustedProxies(trusted_proxies_);
  router.Handle("GET /", page(&web::Site::handleIndex));
  router.Handle("GET /login", page(&web::Site::handleLoginPage));
  // Sign-in and sign-out carry no admin credential to check yet, so they are only refused when
  // cross-site.
  router.Handle("POST /login", requireSameOrigin(page(&web::Site::handleLogin)));
  router.Handle("POST /logout", requireSameOrigin(page(&web::Site::handleLogout)));
  router.Handle("GET /admin", requireWebAuth(page(&web::Site::handleAdmin)), kBlocking);
  router.HandleAsync(
      "GET /admin/events",
      requireWebAuth(http::AsyncHandler([this](http::Request& r, http::Responder done) {
        handleAdminEvents(r, std::move(done));
      })),
      kBlocking);
  router.Handle("GET /admin/nodes/{id}", requireWebAuth(page(&web::Site::handleNodeDetail)),
                kBlocking);
  router.Handle("POST /admin/nodes/{id}/approve",
                requireWebAuth(page(&web::Site::handleWebApprove)), kBlocking);
  router.Handle("POST /admin/nodes/{id}/deny", requireWebAuth(page(&web::Site::handleWebDeny)),
                kBlocking);
  router.Handle("POST /admin/nodes/{id}/delete", requireWebAuth(page(&web::Site::handleWebDelete)),
                kBlocking);
  router.Handle("POST /admin/nodes/approve", requireWebAuth(page(&web::Site::handleWebApproveAll)),
                kBlocking);
  router.Handle("POST /admin/nodes/deny", requireWebAuth(page(&web::Site::handleWebDenyAll)),
                kBlocking);
  router.Handle("GET /enroll", page(&web::Site::handleEnrollPage));
  router.Handle("GET /static/{file}", page(&web::Site::handleScript));
  router.Handle("GET /api/v1/health", bind(&Server::handleHealth));
  // The enrollment routes have no admin guard: the token in the status path is the enrolling
  // side's credential, which is why LoggedPath masks it.
  router.Handle("POST /api/v1/enroll", bind(&Server::handleEnroll), kBlocking);
  router.HandleAsync(
      "GET /api/v1/enroll/{token}/status",
      [this](http::Request& r, http::Responder done) {
        handleEnrollStatusWait(r, std::move(done));
      },
      kBlocking);
  router.Handle("GET /api/v1/nodes", requireAuth(bind(&Server::handleListNodes)), kBlocking);
  router.Handle("GET /api/v1/nodes/{id}", requireAuth(bind(&Server::handleGetNode)), kBlocking);
  router.Handle("POST /api/v1/nodes/{id}/approve", requireAuth(bind(&Server::handleAPIApprove)),
                kBlocking);
  router.Handle("GET /api/v1/districts", requireAuth(bind(&Server::handleListDistricts)));
  router.Handle("GET /metrics", requireAuth(bind(&Server::handleMetrics)), kBlocking);
  // Runs once a reply exists: each request is logged first and then counted for /metrics.
  router.SetObserver([](const http::Request& r, const http::Response& resp) {
    logRequest(r, resp);
    ObserveForMetrics(r, resp);
  });
  return router;
}

}  // namespace brenlow::api

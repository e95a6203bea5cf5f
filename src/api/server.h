// The web service: the state shared by every request (the registry, admin
// token, districts, limits), the JSON endpoints, and the route table that
// joins them with the pages of web::Site. Fields are read-only after
// construction, except the counts of failed sign-ins and of enrollments per
// client, which lock their own mutexes, and the status and dashboard polls
// held open, which lock their own
// (api/waiters.h, api/events.h); how registry requests are kept apart is said in
// registry/registry.h. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/events.h"
#include "api/throttle.h"
#include "api/waiters.h"
#include "config/district.h"
#include "config/limits.h"
#include "http/forwarded.h"
#include "http/router.h"
#include "registry/registry.h"
#include "web/site.h"

namespace brenlow::api {

class Server {
 public:
  // Serves `registry`, which must outlive the Server. Requests whose peer
  // is one of `trusted_proxies` are taken to come from the client those
  // name (http/forwarded.h). `clock` times failed sign-ins and enrollments
  // (the steady clock when empty); `max_status_waiters` and
  // `max_dashboard_waiters` bound the status and dashboard polls held open at
  // once.
  Server(Registry& registry, std::string adminToken, config::Districts districts,
         config::Limits limits = {}, http::TrustedProxies trusted_proxies = {},
         ClientThrottle::Clock clock = nullptr, size_t max_status_waiters = kMaxStatusWaiters,
         size_t max_dashboard_waiters = kMaxDashboardWaiters);
  // The pages hold a callback into this Server.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A new router holding the service's routes, with the request log and
  // the request counts of /metrics as its observer, and the trusted
  // proxies. Registry routes run on the router's blocking lane. The router
  // refers to this Server, which must outlive it.
  http::Router Handler() const;

  // Starts the registry's watch (Registry::Watch), so that a poll held
  // open learns of changes made by other processes (the nodes commands, an
  // editor) within a second; changes this process saves need no watch.
  // Returns Registry::Watch's error when the watch cannot start; the held
  // polls then look at the registry every second instead.
  [[nodiscard]] Status WatchRegistry();

  // Answers every status poll held open with its record as it is now, and
  // every dashboard poll with the registry's version, and every later one
  // at once: for a server that is stopping.
  void AnswerWaiters() const;
  // Answers the `n` polls held open longest, status and dashboard polls
  // alike, as if their wait were over: for a server that needs their
  // connections' places (http::Listener::SetMakeRoom). Returns how many it
  // answered.
  size_t AnswerOldestWaiters(size_t n) const;
  // The status polls held open now.
  size_t held_status_polls() const { return waiters_->size(); }
  // The dashboard polls held open now.
  size_t held_dashboard_polls() const { return dashboard_waiters_->size(); }

  Registry& registry() const { return registry_; }
  const std::string& nodesPath() const { return registry_.nodesPath(); }
  const std::string& adminToken() const { return adminToken_; }
  const config::Districts& districts() const { return districts_; }
  const config::Limits& limits() const { return limits_; }
  // The proxies whose word about the client is taken; Handler's router
  // applies them before any handler runs.
  const http::TrustedProxies& trusted_proxies() const { return trusted_proxies_; }

 private:
  // How a request shows that it comes from the admin.
  enum class Credential { kNone, kToken, kSession };
  // The admin check: the bearer token (or the bare token) in the first
  // Authorization header, else the first admin_session cookie holding
  // admin_digest_. Returns which of them admits the request, or kNone.
  Credential AuthenticatedBy(const http::Request& r) const;
  bool isAuthenticated(const http::Request& r) const {
    return AuthenticatedBy(r) != Credential::kNone;
  }
  // Guards: run `next` only for the admin; otherwise requireAuth answers
  // 401 {"error":"unauthorized"} and requireWebAuth redirects to /login
  // with 303, whatever the method. A request carrying a token or session
  // that is wrong counts as a failed sign-in of its client; a client past
  // its limit gets 429 (requireAuth {"error":"too many failed attempts"},
  // requireWebAuth the sign-in page), with Retry-After, for every request
  // carrying one: a wrong one always, the right one too unless the admin
  // token is at least config::kUnguessableAdminTokenChars long (then
  // guessing is hopeless, and the admin is not locked out by whoever
  // shares the address or keeps failing from it). A state-changing request admitted by
  // the session cookie alone is refused with 403 when it comes from
  // another site (http::IsCrossSite). Every reply of a guard is no-store.
  http::Handler requireAuth(http::Handler next) const;
  http::Handler requireWebAuth(http::Handler next) const;
  // requireWebAuth for a handler that answers later: a refusal is answered
  // at once; an admitted request's reply is made no-store when it comes.
  http::AsyncHandler requireWebAuth(http::AsyncHandler next) const;
  // Runs `next` unless the request comes from another site, which gets the
  // 403 page: for sign-in and sign-out, which no other site may start.
  http::Handler requireSameOrigin(http::Handler next) const;

  // What the guards decide for a request, counting a failed attempt.
  struct Admission {
    enum Verdict { kAdmin, kRefused, kThrottled, kCrossSite } verdict;
    std::chrono::seconds retry_after;  // for kThrottled
  };
  Admission Admit(const http::Request& r) const;
  // Returns how long the client of a sign-in form must wait before its
  // token is compared; zero when it may try now, and for the right token
  // when that is too long to guess (see the guards).
  std::chrono::seconds SignInWait(const http::Request& r) const;

  // Returns how long the client of `r` must wait before it may enroll
  // again: zero when it may enroll now, the enrollment then counted
  // against limits_.EnrollmentsPerMinute (unless EnrollmentVouchedFor).
  std::chrono::seconds EnrollmentWait(const http::Request& r) const;
  // Whether someone the service trusts stands behind an enrollment, which
  // then counts against no per-address limit: the admin token, when it is
  // too long to guess (a shorter one would turn the limit's 429 into a way
  // of testing guesses). Enrollment keys belong here too.
  bool EnrollmentVouchedFor(const http::Request& r) const;
  // How a guard words each refusal.
  struct Refusals {
    http::Response (*refused)(const http::Request&);
    http::Response (*throttled)(std::chrono::seconds retry_after);
    http::Response (*cross_site)();
  };
  // The guard both build on: Admit, then `next` or the matching refusal,
  // with Cache-Control: no-store on whatever comes out.
  http::Handler guard(http::Handler next, Refusals refusals) const;
  // Returns the refusal `refusals` words for `a`, which is not kAdmin.
  static http::Response Refusal(const Admission& a, const Refusals& refusals,
                                const http::Request& r);

  // Returns the registry as its file holds it now (empty when the file
  // does not exist), or Store::Load's error; the kept copy while the file
  // is unchanged (registry/cache.h). Handlers that change it use Update.
  [[nodiscard]] Result<std::shared_ptr<const RegistrySnapshot>> loadStore() const;

  // JSON endpoints (handlers_api.cpp).
  http::Response handleHealth(http::Request& r) const;
  http::Response handleEnroll(http::Request& r) const;
  http::Response handleEnrollStatus(http::Request& r) const;
  // The status poll with its `wait`: held open while the record is pending.
  void handleEnrollStatusWait(http::Request& r, http::Responder done) const;
  http::Response handleListNodes(http::Request& r) const;
  http::Response handleGetNode(http::Request& r) const;
  http::Response handleAPIApprove(http::Request& r) const;
  http::Response handleListDistricts(http::Request& r) const;
  // The Prometheus scrape (handlers_metrics.cpp): the registry's gauges and
  // the process's instruments, as text format 0.0.4.
  http::Response handleMetrics(http::Request& r) const;
  // The two enrollment handlers without their no-store header.
  http::Response Enroll(http::Request& r) const;
  http::Response EnrollStatus(http::Request& r) const;
  // Returns the status poll's reply, no-store, for a record whose status is
  // `status` (200), for no record (nullptr: 404), or for a registry that
  // could not be read (500, the cause logged).
  static http::Response EnrollStatusReply(const Result<const std::string*>& status);
  // GET /admin/events?since=<version>: the dashboard's long-poll. Answers
  // {"version":"<version>"} at once when the registry's version is not
  // `since` (a missing `since` included), else once it changes or after
  // kDashboardWait; 503 with Retry-After when too many polls wait already.
  void handleAdminEvents(http::Request& r, http::Responder done) const;
  // Returns the dashboard poll's reply, no-store: the version (200), or for
  // a registry that could not be read, 500, the cause logged.
  static http::Response DashboardEventReply(const Result<std::string>& version);

  Registry& registry_;
  std::string adminToken_;
  std::string admin_digest_;  // lower-case hex SHA-256 of adminToken_
  config::Districts districts_;
  config::Limits limits_;
  // Whether the right admin token passes a client that is turned away for
  // failed attempts (config::kUnguessableAdminTokenChars).
  bool token_passes_throttle_;
  http::TrustedProxies trusted_proxies_;
  // Failed sign-ins and enrollments by client; their own locks make them
  // safe from const handlers.
  mutable ClientThrottle sign_in_failures_;
  mutable ClientThrottle enrollments_;
  // The status polls held open; it locks its own mutex.
  std::unique_ptr<StatusWaiters> waiters_;
  // The dashboard polls held open; it locks its own mutex.
  std::unique_ptr<DashboardWaiters> dashboard_waiters_;
  // The pages and page actions; they ask isAuthenticated through SiteOptions.
  web::Site site_;
};

// Builds the service; checks nothing and touches no file.
std::unique_ptr<Server> NewServer(Registry& registry, std::string adminToken,
                                  config::Districts districts, config::Limits limits = {},
                                  http::TrustedProxies trusted_proxies = {},
                                  ClientThrottle::Clock clock = nullptr,
                                  size_t max_status_waiters = kMaxStatusWaiters,
                                  size_t max_dashboard_waiters = kMaxDashboardWaiters);

}  // namespace brenlow::api

// The JSON endpoints: health, enrollment with its status poll, and the admin
// API. Handlers that change the registry do so through Update; statuses of
// failures come from their kinds (http/status.h).

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/middleware.h"
#include "api/server.h"
#include "api/wire.h"
#include "config/limits.h"
#include "http/gzip.h"
#include "http/status.h"
#include "metrics/metrics.h"
#include "registry/verification.h"
#include "util/log.h"
#include "web/update_failure.h"

namespace brenlow::api {
namespace {

// The node list as the admin API sends it, encoded once per registry version.
const SnapshotKey<std::string> kNodeListBody{"admin API node list"};
// Its gzip form, made when a client first asks for it; empty when
// compression failed and the list goes out plain.
const SnapshotKey<std::string> kNodeListGzip{"admin API node list, gzip"};

// Logs the cause under `what` and returns the only thing a client learns of
// it.
http::Response InternalError(std::string_view what, const Error& cause) {
  log::Printf(std::string(what) + ": " + cause.message());
  return writeError(500, "internal error");
}

// The JSON reply of a refusal: the status its kind maps to, its message.
http::Response ErrorReply(const Error& e) {
  return writeError(http::StatusFor(e.kind()), e.message());
}

// The failure reply of an Update: the change's own refusal with the status
// of its kind, or a logged cause and "internal error". `change` words the
// log line of a change that failed on the server's side.
http::Response UpdateFailure(const UpdateError& failed, std::string_view change) {
  return web::UpdateFailureReply(failed, {.reply = writeError, .change = change});
}

// The first configured district with exactly this name, or null.
const config::District* getDistrict(const config::Districts& districts, std::string_view name) {
  if (!districts.has_value()) return nullptr;
  for (const config::District& d : *districts) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

// Checks an enrollment before the registry is read, in a fixed order so a
// client fixing one mistake at a time sees them in the same sequence.
// Returns the first failure as the message for the client.
Status validateEnrollRequest(const config::Districts& districts, const wire::EnrollRequest& req) {
  if (req.Name.empty()) return Fail("name is required", ErrorKind::kInvalidArgument);
  if (req.IP.empty()) return Fail("ip is required", ErrorKind::kInvalidArgument);
  if (req.District.empty()) return Fail("district is required", ErrorKind::kInvalidArgument);
  if (districts.has_value() && !districts->empty() &&
      getDistrict(districts, req.District) == nullptr) {
    return Fail("unknown district: " + req.District, ErrorKind::kInvalidArgument);
  }
  return {};
}

// Checks the size of each text member, in the order of the request's
// fields, after validateEnrollRequest so that its messages come first.
Status CheckFieldSizes(uint64_t max_bytes, const wire::EnrollRequest& req) {
  if (max_bytes == config::kNoLimit) return {};
  for (const wire::EnrollField& f : wire::kEnrollFields) {
    if ((req.*f.member).size() > max_bytes) {
      return Fail(std::string(f.name) + " is longer than " + std::to_string(max_bytes) + " bytes",
                  ErrorKind::kInvalidArgument);
    }
  }
  return {};
}

// Refuses a new pending record when `max_pending` already wait.
Status CheckPendingRoom(uint64_t max_pending, const Store& store) {
  if (max_pending == config::kNoLimit) return {};
  uint64_t pending = 0;
  for (const Node& n : store.List()) {
    if (n.Status == kStatusPending) ++pending;
  }
  if (pending >= max_pending) {
    return Fail("too many pending enrollments", ErrorKind::kLimitReached);
  }
  return {};
}

// What a status poll may be held open for, and what it is told otherwise.
constexpr int kMaxWaitSeconds = 60;
constexpr std::string_view kBadWait = "wait must be a whole number of seconds from 1 to 60";
constexpr std::string_view kRepeatedWait = "wait must be given only once";

// Returns the `wait` of a status poll's query: nullopt when there is none,
// else its seconds. Errors (kInvalidArgument, the text for the client): a
// value that is not digits alone naming 1 to 60, and a second `wait`,
// which would leave the poll's meaning to a guess.
Result<std::optional<std::chrono::seconds>> WaitParameter(std::string_view query) {
  std::optional<std::string> given;
  std::string name;
  while (!query.empty()) {
    const http::FormPair pair = http::TakeFormPair(query);
    if (!http::FormDecode(pair.name, name) || name != "wait") continue;
    if (given) return Fail(std::string(kRepeatedWait), ErrorKind::kInvalidArgument);
    std::string value;
    if (!http::FormDecode(pair.value, value)) {
      return Fail(std::string(kBadWait), ErrorKind::kInvalidArgument);
    }
    given = std::move(value);
  }
  if (!given) return std::nullopt;
  // Digits alone, and few enough that the number cannot overflow.
  const bool digits =
      !given->empty() && given->size() <= 9 &&
      std::all_of(given->begin(), given->end(), [](char c) { return c >= '0' && c <= '9'; });
  const int seconds = digits ? std::stoi(*given) : 0;
  if (seconds < 1 || seconds > kMaxWaitSeconds) {
    return Fail(std::string(kBadWait), ErrorKind::kInvalidArgument);
  }
  return std::chrono::seconds(seconds);
}

// Returns the value of the first `name` in `query`, decoded; nullopt when
// there is none or its escapes are malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  std::string key;
  while (!query.empty()) {
    const http::FormPair pair = http::TakeFormPair(query);
    if (!http::FormDecode(pair.name, key) || key != name) continue;
    std::string value;
    if (!http::FormDecode(pair.value, value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// How long a page told that too many dashboards wait pauses before asking
// again.
constexpr std::chrono::seconds kDashboardRetryAfter{5};

}  // namespace

http::Response Server::handleHealth(http::Request&) const {
  return writeJSON(200, wire::StatusResponse{"ok"});
}

http::Response Server::handleEnroll(http::Request& r) const {
  // The reply carries the node's token, its only credential.
  http::Response resp = Enroll(r);
  http::NoStore(resp);
  switch (resp.status) {
    case 201:
      metrics::CountEnrollment(metrics::Enrollment::kCreated);
      break;
    case 409:
      metrics::CountEnrollment(metrics::Enrollment::kConflict);
      break;
    case 400:
      metrics::CountEnrollment(metrics::Enrollment::kInvalid);
      break;
    case 429:
      metrics::CountEnrollment(metrics::Enrollment::kRefused);
      break;
    default:  // a failure on the server's side, which the request log shows
      break;
  }
  return resp;
}

http::Response Server::Enroll(http::Request& r) const {
  Result<wire::EnrollRequest> req = wire::DecodeEnrollRequest(r.body);
  if (!req) return ErrorReply(Error("invalid JSON", ErrorKind::kInvalidArgument));
  Status valid = validateEnrollRequest(districts_, *req);
  if (valid) valid = CheckFieldSizes(limits_.MaxFieldBytes, *req);
  if (!valid) return ErrorReply(valid.error());
  // Counted once the request could be stored, so that a client fixing its
  // body one mistake at a time is not turned away for it.
  if (const std::chrono::seconds wait = EnrollmentWait(r); wait.count() > 0) {
    http::Response resp = writeError(429, "too many enrollments from this address");
    resp.Set("Retry-After", std::to_string(wait.count()));
    return resp;
  }

  Node node = std::move(*req);
  UpdateResult<wire::EnrollResponse> added = registry_.Update(
      [&](Store& store) -> Result<wire::EnrollResponse> {
        // Counted under the registry's lock, so concurrent enrollments
        // cannot together overshoot the limit.
        if (Status room = CheckPendingRoom(limits_.MaxPending, store); !room) {
          return Fail(room.error());
        }
        Result<Node*> n = store.Add(std::move(node));
        if (!n) return Fail(n.error());
        return wire::EnrollResponse{(*n)->Token, (*n)->ID, (*n)->Status,
                                    VerificationCode((*n)->Token)};
      },
      Actor{"node", r.peer});
  if (!added) {
    http::Response resp = UpdateFailure(added.error(), "error adding node");
    if (added.error().step == UpdateStep::kChange &&
        added.error().error.kind() == ErrorKind::kLimitReached) {
      resp.Set("Retry-After", std::to_string(config::kPendingRetryAfter.count()));
    }
    return resp;
  }
  return writeJSON(201, *added);
}

bool Server::EnrollmentVouchedFor(const http::Request& r) const {
  return token_passes_throttle_ && AuthenticatedBy(r) == Credential::kToken;
}

std::chrono::seconds Server::EnrollmentWait(const http::Request& r) const {
  if (EnrollmentVouchedFor(r)) return std::chrono::seconds(0);
  return enrollments_.TryRecord(r.peer);
}

http::Response Server::handleEnrollStatus(http::Request& r) const {
  // The path holds the node's token.
  http::Response resp = EnrollStatus(r);
  http::NoStore(resp);
  return resp;
}

http::Response Server::EnrollStatusReply(const Result<const std::string*>& status) {
  http::Response resp = !status ? InternalError("error loading store", status.error())
                        : *status == nullptr
                            ? ErrorReply(Error("enrollment not found", ErrorKind::kNotFound))
                            : writeJSON(200, wire::StatusResponse{**status});
  http::NoStore(resp);
  return resp;
}

void Server::handleEnrollStatusWait(http::Request& r, http::Responder done) const {
  Result<std::optional<std::chrono::seconds>> wait = WaitParameter(r.RawQuery());
  if (!wait) {
    http::Response resp = ErrorReply(wait.error());
    http::NoStore(resp);
    done(std::move(resp));
    return;
  }
  if (!wait->has_value()) {
    done(handleEnrollStatus(r));
    return;
  }
  const std::string token(r.Param("token"));
  auto registry = loadStore();
  if (!registry) {
    done(EnrollStatusReply(Fail(registry.error())));
    return;
  }
  Result<const Node*> node = (*registry)->store().GetByToken(token);
  if (!node) {
    done(EnrollStatusReply(nullptr));
    return;
  }
  const std::string& status = (*node)->Status;
  // The wait counts from the request's arrival, as the client's does.
  if (status != kStatusPending || !waiters_->Park(token, r.received_at + **wait, done)) {
    done(EnrollStatusReply(&status));
  }
}

http::Response Server::DashboardEventReply(const Result<std::string>& version) {
  http::Response resp = !version ? InternalError("error loading store", version.error())
                                 : writeJSON(200, wire::VersionResponse{*version});
  http::NoStore(resp);
  return resp;
}

void Server::handleAdminEvents(http::Request& r, http::Responder done) const {
  // Without `since` the page knows no version, so whatever is current is
  // news to it.
  const std::string since = QueryValue(r.RawQuery(), "since").value_or("");
  auto registry = loadStore();
  if (!registry) {
    done(DashboardEventReply(Fail(registry.error())));
    return;
  }
  const std::string& version = (*registry)->version();
  if (since != version) {
    done(DashboardEventReply(version));
    return;
  }
  // The wait counts from the request's arrival, as a proxy's idle timer does.
  if (!dashboard_waiters_->Park(since, r.received_at + kDashboardWait, done)) {
    http::Response resp = writeError(503, "too many dashboards waiting");
    resp.Set("Retry-After", std::to_string(kDashboardRetryAfter.count()));
    http::NoStore(resp);
    done(std::move(resp));
  }
}

http::Response Server::EnrollStatus(http::Request& r) const {
  const std::string token(r.Param("token"));

  auto registry = loadStore();
  if (!registry) return InternalError("error loading store", registry.error());
  Result<const Node*> node = (*registry)->store().GetByToken(token);
  if (!node) return ErrorReply(Error("enrollment not found", ErrorKind::kNotFound));
  return writeJSON(200, wire::StatusResponse{(*node)->Status});
}

http::Response Server::handleListNodes(http::Request& r) const {
  auto registry = loadStore();
  if (!registry) return InternalError("error loading store", registry.error());
  // Encoded once per registry version and shared by every reply: the list
  // is the largest reply there is, the same for every admin, and can run to
  // tens of megabytes.
  http::Response resp = JSONReply(200, {});
  resp.body.clear();
  resp.shared_body = (*registry)->Derived(kNodeListBody, [](const Store& store) {
    // One record at a time: a copy of the whole list in reply form would
    // double the memory a large registry needs while it is encoded.
    wire::Writer w;
    w.BeginArray();
    for (const Node& n : store.List()) wire::Append(w, wire::nodeToResponse(n));
    w.EndArray();
    return JSONReply(200, std::move(w).Take()).body;
  });
  // Compressed once per version too, from the shared body: the list is
  // highly repetitive and shrinks to about a tenth.
  http::NegotiateGzip(r, resp, [&] {
    return (*registry)->Derived(kNodeListGzip, [&plain = resp.shared_body](const Store&) {
      return http::GzipForCache(*plain);
    });
  });
  return resp;
}

http::Response Server::handleGetNode(http::Request& r) const {
  const std::string id(r.Param("id"));

  auto registry = loadStore();
  if (!registry) return InternalError("error loading store", registry.error());
  Result<const Node*> node = (*registry)->store().GetByID(id);
  if (!node) return ErrorReply(Error("node not found", ErrorKind::kNotFound));
  return writeJSON(200, wire::nodeToResponse(**node));
}

http::Response Server::handleAPIApprove(http::Request& r) const {
  const std::string id(r.Param("id"));

  UpdateResult<wire::NodeResponse> approved = registry_.Update(
      [&](Store& store) -> Result<wire::NodeResponse> {
        Result<Node*> n = store.Approve(id);
        if (!n) return Fail(n.error());
        return wire::nodeToResponse(**n);
      },
      Actor{"api", r.peer});
  if (!approved) return UpdateFailure(approved.error(), "error approving node");
  return writeJSON(200, *approved);
}

http::Response Server::handleListDistricts(http::Request&) const {
  return writeJSON(200, districts_);
}

}  // namespace brenlow::api

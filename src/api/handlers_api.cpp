// The JSON endpoints: health, enrollment with its status poll, and the admin
// API. Handlers that change the registry do so through Update; statuses of
// failures come from their kinds (http/status.h).

#include <string>
#include <utility>
#include <vector>

#include "api/json.h"
#include "api/middleware.h"
#include "api/server.h"
#include "http/status.h"
#include "util/log.h"

namespace brenlow::api {
namespace {

// Logs the cause under `what` and returns the only thing a client learns of
// it.
http::Response InternalError(std::string_view what, const Error& cause) {
  log::Printf(std::string(what) + ": " + cause.message());
  return writeError(500, "internal error");
}

json::NodeResponse nodeToResponse(const Node& n) {
  json::NodeResponse r;
  r.ID = n.ID;
  r.Name = n.Name;
  r.Hostname = n.Hostname;
  r.IP = n.IP;
  r.District = n.District;
  r.Venue = n.Venue;
  r.GPU = n.GPU;
  r.OS = n.OS;
  r.Status = n.Status;
  r.CreatedAt = json::FormatUTC(n.CreatedAt);
  if (n.ApprovedAt.has_value()) r.ApprovedAt = json::FormatUTC(*n.ApprovedAt);
  return r;
}

// The failure reply of an Update: the change's own refusal with the status
// of its kind, or a logged cause and "internal error". `change` words the
// log line of a change that failed on the server's side.
http::Response UpdateFailure(const UpdateError& failed, std::string_view change) {
  switch (failed.step) {
    case UpdateStep::kLoad:
      return InternalError("error loading store", failed.error);
    case UpdateStep::kChange:
      if (http::IsClientError(failed.error.kind())) {
        return writeError(http::StatusFor(failed.error.kind()), failed.error.message());
      }
      return InternalError(change, failed.error);
    case UpdateStep::kSave:
      break;
  }
  return InternalError("error saving store", failed.error);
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
Status validateEnrollRequest(const config::Districts& districts, const json::EnrollRequest& req) {
  if (req.Name.empty()) return Fail("name is required", ErrorKind::kInvalidArgument);
  if (req.IP.empty()) return Fail("ip is required", ErrorKind::kInvalidArgument);
  if (req.District.empty()) return Fail("district is required", ErrorKind::kInvalidArgument);
  if (districts.has_value() && !districts->empty() &&
      getDistrict(districts, req.District) == nullptr) {
    return Fail("unknown district: " + req.District, ErrorKind::kInvalidArgument);
  }
  return {};
}

}  // namespace

http::Response Server::handleHealth(http::Request&) const {
  return writeJSON(200, json::StatusResponse{"ok"});
}

http::Response Server::handleEnroll(http::Request& r) const {
  Result<json::EnrollRequest> req = json::DecodeEnrollRequest(r.body);
  if (!req) return writeError(400, "invalid JSON");
  if (Status valid = validateEnrollRequest(districts_, *req); !valid) {
    return writeError(http::StatusFor(valid.error().kind()), valid.error().message());
  }

  Node node;
  node.Name = std::move(req->Name);
  node.Hostname = std::move(req->Hostname);
  node.IP = std::move(req->IP);
  node.District = std::move(req->District);
  node.Venue = std::move(req->Venue);
  node.GPU = std::move(req->GPU);
  node.OS = std::move(req->OS);
  UpdateResult<json::EnrollResponse> added =
      Update(nodesPath_, [&](Store& store) -> Result<json::EnrollResponse> {
        Result<Node*> n = store.Add(std::move(node));
        if (!n) return Fail(n.error());
        return json::EnrollResponse{(*n)->Token, (*n)->ID, (*n)->Status};
      });
  if (!added) return UpdateFailure(added.error(), "error adding node");
  return writeJSON(201, *added);
}

http::Response Server::handleEnrollStatus(http::Request& r) const {
  const std::string token(r.Param("token"));

  Result<Store> store = loadStore();
  if (!store) return InternalError("error loading store", store.error());
  Result<Node*> node = store->GetByToken(token);
  if (!node) return writeError(404, "enrollment not found");
  return writeJSON(200, json::StatusResponse{(*node)->Status});
}

http::Response Server::handleListNodes(http::Request&) const {
  Result<Store> store = loadStore();
  if (!store) return InternalError("error loading store", store.error());
  std::vector<json::NodeResponse> nodes;
  nodes.reserve(store->List().size());
  for (const Node& n : store->List()) nodes.push_back(nodeToResponse(n));
  return writeJSON(200, nodes);
}

http::Response Server::handleGetNode(http::Request& r) const {
  const std::string id(r.Param("id"));

  Result<Store> store = loadStore();
  if (!store) return InternalError("error loading store", store.error());
  Result<Node*> node = store->GetByID(id);
  if (!node) return writeError(404, "node not found");
  return writeJSON(200, nodeToResponse(**node));
}

http::Response Server::handleAPIApprove(http::Request& r) const {
  const std::string id(r.Param("id"));

  UpdateResult<json::NodeResponse> approved =
      Update(nodesPath_, [&](Store& store) -> Result<json::NodeResponse> {
        Result<Node*> n = store.Approve(id);
        if (!n) return Fail(n.error());
        return nodeToResponse(**n);
      });
  if (!approved) return UpdateFailure(approved.error(), "error approving node");
  return writeJSON(200, *approved);
}

http::Response Server::handleListDistricts(http::Request&) const {
  return writeJSON(200, districts_);
}

}  // namespace brenlow::api

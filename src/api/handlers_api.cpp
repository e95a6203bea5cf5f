// The JSON endpoints: health, enrollment with its status poll, and the admin
// API. Registry handlers hold mu_ from loading to the reply, so each sees
// every save made before it and none overlaps another.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/json.h"
#include "api/middleware.h"
#include "api/server.h"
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

// The first configured district with exactly this name, or null.
const District* getDistrict(const Districts& districts, std::string_view name) {
  if (!districts.has_value()) return nullptr;
  for (const District& d : *districts) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

// Checks an enrollment before the registry is read, in a fixed order so a
// client fixing one mistake at a time sees them in the same sequence.
// Returns the first failure as the message for the client.
Status validateEnrollRequest(const Districts& districts, const json::EnrollRequest& req) {
  if (req.Name.empty()) return Fail("name is required");
  if (req.IP.empty()) return Fail("ip is required");
  if (req.District.empty()) return Fail("district is required");
  if (districts.has_value() && !districts->empty() &&
      getDistrict(districts, req.District) == nullptr) {
    return Fail("unknown district: " + req.District);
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
    return writeError(400, valid.error().message());
  }

  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStoreForUpdate();
  if (!store) return InternalError("error loading store", store.error());

  Node node;
  node.Name = std::move(req->Name);
  node.Hostname = std::move(req->Hostname);
  node.IP = std::move(req->IP);
  node.District = std::move(req->District);
  node.Venue = std::move(req->Venue);
  node.GPU = std::move(req->GPU);
  node.OS = std::move(req->OS);
  Result<Node*> added = store->Add(std::move(node));
  if (!added) {
    const std::string& msg = added.error().message();
    if (msg.find("pending enrollment already exists") != std::string::npos) {
      return writeError(409, msg);
    }
    return InternalError("error adding node", added.error());
  }
  const json::EnrollResponse reply{(*added)->Token, (*added)->ID, (*added)->Status};

  if (Status saved = store->Save(); !saved) {
    return InternalError("error saving store", saved.error());
  }
  return writeJSON(201, reply);
}

http::Response Server::handleEnrollStatus(http::Request& r) const {
  const std::string token(r.Param("token"));

  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStore();
  if (!store) return InternalError("error loading store", store.error());
  Result<Node*> node = store->GetByToken(token);
  if (!node) return writeError(404, "enrollment not found");
  return writeJSON(200, json::StatusResponse{(*node)->Status});
}

http::Response Server::handleListNodes(http::Request&) const {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStore();
  if (!store) return InternalError("error loading store", store.error());
  std::vector<json::NodeResponse> nodes;
  nodes.reserve(store->List().size());
  for (const Node& n : store->List()) nodes.push_back(nodeToResponse(n));
  return writeJSON(200, nodes);
}

http::Response Server::handleGetNode(http::Request& r) const {
  const std::string id(r.Param("id"));

  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStore();
  if (!store) return InternalError("error loading store", store.error());
  Result<Node*> node = store->GetByID(id);
  if (!node) return writeError(404, "node not found");
  return writeJSON(200, nodeToResponse(**node));
}

http::Response Server::handleAPIApprove(http::Request& r) const {
  const std::string id(r.Param("id"));

  std::lock_guard<std::mutex> lock(mu_);
  Result<Store> store = loadStoreForUpdate();
  if (!store) return InternalError("error loading store", store.error());
  Result<Node*> node = store->Approve(id);
  if (!node) {
    const std::string& msg = node.error().message();
    return writeError(msg.find("not found") != std::string::npos ? 404 : 400, msg);
  }
  const json::NodeResponse reply = nodeToResponse(**node);

  if (Status saved = store->Save(); !saved) {
    return InternalError("error saving store", saved.error());
  }
  return writeJSON(200, reply);
}

http::Response Server::handleListDistricts(http::Request&) const {
  return writeJSON(200, districts_);
}

}  // namespace brenlow::api

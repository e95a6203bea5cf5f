// The changing operations of the registry: enroll, look up, decide, remove.
#include <algorithm>
#include <array>

#include "registry/store.h"
#include "util/hex.h"
#include "util/quote.h"

namespace brenlow {
namespace {

Error NotFound(std::string_view id) {
  return Error("node " + Quote(id) + " not found", ErrorKind::kNotFound);
}

}  // namespace

Result<Node*> Store::Add(Node node) {
  for (const Node& n : Nodes) {
    if (n.Name == node.Name && n.Status == kStatusPending) {
      return Fail("pending enrollment already exists for " + Quote(node.Name),
                  ErrorKind::kConflict);
    }
  }
  std::array<unsigned char, 4> id_bytes;
  if (auto s = random_(id_bytes); !s) return Fail(Error::Wrap("generating node ID", s.error()));
  std::array<unsigned char, 32> token_bytes;
  if (auto s = random_(token_bytes); !s) return Fail(Error::Wrap("generating token", s.error()));
  node.ID = "node-" + HexEncode(id_bytes);
  node.Token = HexEncode(token_bytes);
  node.Status = kStatusPending;
  node.CreatedAt = Now();
  Nodes.push_back(std::move(node));
  return &Nodes.back();
}

Result<Node*> Store::GetByID(std::string_view id) {
  for (Node& n : Nodes) {
    if (n.ID == id) return &n;
  }
  return Fail(NotFound(id));
}

Result<Node*> Store::GetByToken(std::string_view token) {
  for (Node& n : Nodes) {
    if (n.Token == token) return &n;
  }
  return Fail("node not found", ErrorKind::kNotFound);
}

std::vector<Node> Store::ListPending() const {
  std::vector<Node> out;
  std::copy_if(Nodes.begin(), Nodes.end(), std::back_inserter(out),
               [](const Node& n) { return n.Status == kStatusPending; });
  return out;
}

namespace {

Result<Node*> Decide(Result<Node*> found, std::string_view id, std::string_view to) {
  if (!found) return found;
  Node* n = *found;
  if (n->Status != kStatusPending) {
    return Fail("node " + Quote(id) + " is " + n->Status + ", not pending",
                ErrorKind::kInvalidState);
  }
  n->Status = to;
  return n;
}

}  // namespace

Result<Node*> Store::Approve(std::string_view id) {
  Result<Node*> n = Decide(GetByID(id), id, kStatusApproved);
  if (n) (*n)->ApprovedAt = Now();
  return n;
}

Result<Node*> Store::Deny(std::string_view id) { return Decide(GetByID(id), id, kStatusDenied); }

Status Store::Remove(std::string_view id) {
  auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.ID == id; });
  if (it == Nodes.end()) return Fail(NotFound(id));
  Nodes.erase(it);
  return {};
}

}  // namespace brenlow

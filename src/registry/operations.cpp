// The changing operations of the registry: enroll, look up, decide, remove.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "registry/store.h"
#include "util/hex.h"
#include "util/quote.h"

namespace brenlow {
namespace {

// Shared by GetByID and Remove, so both report a missing ID in the same words and with kNotFound.
Error NotFound(std::string_view id) {
  return Error("node " + Quote(id) + " not found", ErrorKind::kNotFound);
}

// Four random bytes give 2^32 IDs: among tens of thousands of records a
// repeat is likely enough to happen, and a second record with an existing ID
// would make lookups and removals reach the wrong machine. Sixteen draws all
// landing on taken IDs means the source is not random, so the bound is an
// error, not a wait.
constexpr int kIDDraws = 16;

}  // namespace

// Each draw hex-encodes 4 random bytes into "node-" plus 8 hex digits and checks it against every
// record, so a draw costs a pass over Nodes. The first untaken ID is returned. An error from
// random_ ends the loop at once with that error.
Result<std::string> Store::FreshID() const {
  for (int draw = 0; draw < kIDDraws; ++draw) {
    std::array<unsigned char, 4> bytes;
    if (Status s = random_(bytes); !s) return Fail(s.error());
    std::string id = "node-" + HexEncode(bytes);
    if (std::none_of(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.ID == id; })) {
      return id;
    }
  }
  return Fail("each of " + std::to_string(kIDDraws) + " draws matched an existing ID",
              ErrorKind::kInternal);
}

// Only a pending record with the same Name blocks a new enrollment; approved or denied records of
// that name do not.
Result<Node*> Store::Add(Node node) {
  for (const Node& n : Nodes) {
    if (n.Name == node.Name && n.Status == kStatusPending) {
      return Fail("pending enrollment already exists for " + Quote(node.Name),
                  ErrorKind::kConflict);
    }
  }
  Result<std::string> id = FreshID();
  if (!id) return Fail(Error::Wrap("generating node ID", id.error()));
  // 32 random bytes become a 64-character hex token. ID, Token, Status and CreatedAt are set here
  // and override whatever the caller put in them.
  std::array<unsigned char, 32> token_bytes;
  if (auto s = random_(token_bytes); !s) return Fail(Error::Wrap("generating token", s.error()));
  node.ID = std::move(*id);
  node.Token = HexEncode(token_bytes);
  node.Status = kStatusPending;
  node.CreatedAt = Now();
  Nodes.push_back(std::move(node));
  Journal("enroll", Nodes.back());
  return &Nodes.back();
}

Result<const Node*> Store::GetByID(std::string_view id) const {
  for (const Node& n : Nodes) {
    if (n.ID == id) return &n;
  }
  return Fail(NotFound(id));
}

// Unlike NotFound, the message leaves out what was searched for, because the token is the node's
// credential.
Result<const Node*> Store::GetByToken(std::string_view token) const {
  for (const Node& n : Nodes) {
    if (n.Token == token) return &n;
  }
  return Fail("node not found", ErrorKind::kNotFound);
}

// The non-const overloads reuse the const search. The cast only removes the const that the const
// overload added to a record of this non-const store.
Result<Node*> Store::GetByID(std::string_view id) {
  Result<const Node*> n = std::as_const(*this).GetByID(id);
  if (!n) return Fail(n.error());
  return const_cast<Node*>(*n);
}

Result<Node*> Store::GetByToken(std::string_view token) {
  Result<const Node*> n = std::as_const(*this).GetByToken(token);
  if (!n) return Fail(n.error());
  return const_cast<Node*>(*n);
}

// Returns copies in file order, so the result stays unchanged when the store changes later.
std::vector<Node> Store::ListPending() const {
  std::vector<Node> out;
  std::copy_if(Nodes.begin(), Nodes.end(), std::back_inserter(out),
               [](const Node& n) { return n.Status == kStatusPending; });
  return out;
}

namespace {

// A lookup error passes through unchanged. Only a pending record moves on; for example, approving
// an approved node fails with "node "x" is approved, not pending" and leaves the record as it was.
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

// Only approval stamps ApprovedAt; a denied record keeps whatever it had.
Result<Node*> Store::Approve(std::string_view id) {
  Result<Node*> n = Decide(GetByID(id), id, kStatusApproved);
  if (n) {
    (*n)->ApprovedAt = Now();
    Journal("approve", **n);
  }
  return n;
}

Result<Node*> Store::Deny(std::string_view id) {
  Result<Node*> n = Decide(GetByID(id), id, kStatusDenied);
  if (n) Journal("deny", **n);
  return n;
}

// The journal entry is written before the erase, because it copies the ID and name from the record
// that erase destroys.
Status Store::Remove(std::string_view id) {
  auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const Node& n) { return n.ID == id; });
  if (it == Nodes.end()) return Fail(NotFound(id));
  Journal("remove", *it);
  Nodes.erase(it);
  return {};
}

void Store::Journal(std::string_view action, const Node& n) {
  AuditEntry e;
  e.time = Now();
  e.action = action;
  e.node = n.ID;
  e.name = n.Name;
  journal_.push_back(std::move(e));
}

}  // namespace brenlow

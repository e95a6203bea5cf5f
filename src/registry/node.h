// The record of one enrolled machine, as kept in nodes.yaml. A plain value
// type; not synchronised. Each member has its entry in kNodeFields
// (registry/node_fields.h), which says how every output writes it.
#pragma once

#include <optional>
#include <string>

#include "util/timeval.h"

namespace brenlow {

// Status words that the registry itself sets. Files edited by hand may hold
// other words; they are kept as they are.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusDenied = "denied";

struct Node {
  std::string ID;
  std::string Name;
  std::string Hostname;
  std::string IP;
  std::string District;
  std::string Venue;
  std::string GPU;
  std::string OS;
  std::string Status;
  std::string Token;
  Time CreatedAt;
  std::optional<Time> ApprovedAt;
  // Carried from the file and back unchanged; nothing here sets it.
  std::optional<Time> LastSeen;

  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace brenlow

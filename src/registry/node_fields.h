// The fields of a node record, listed once: for each, the member of Node,
// its key in nodes.yaml and its name in JSON, where the command line and the
// detail page show it, and whether an enrollment sets it. Every reader and
// writer of a record loops over kNodeFields, so that a field is added here,
// beside its member of Node, and nowhere else in the server; one that the
// node sends goes into join's own list too (join/client.h), which cannot
// see this one. Constant data; thread-safe.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "registry/node.h"
#include "util/timeval.h"

namespace brenlow {

// The member of Node a field is, by kind. Each output visits it with one
// case per kind (std::visit with util/overloaded.h), so a kind added here
// does not compile until every output has said how it writes it.
//
// A text, written as it is wherever the field appears, "" when empty.
struct TextMember {
  std::string Node::*member;
};
// The node's credential. nodes.yaml holds it; every other output that has
// the field shows the token's verification code (registry/verification.h)
// in its place, under the field's name.
struct SecretMember {
  std::string Node::*member;
};
// A time every record has.
struct TimeMember {
  Time Node::*member;
};
// A time a record may lack; every output leaves out an absent one.
struct OptionalTimeMember {
  std::optional<Time> Node::*member;
};

using FieldMember = std::variant<TextMember, SecretMember, TimeMember, OptionalTimeMember>;

// How the detail page sets a value apart.
enum class PageStyle {
  kPlain,
  kMono,       // fixed-width: addresses and codes, read a character at a time
  kMonoSmall,  // fixed-width and smaller: the long ID
  kBadge,      // in the coloured badge of its word (web::BadgeClass)
};

// Where a field goes besides nodes.yaml and `nodes show`, which have every
// field.
enum FieldFlags : unsigned {
  // Set by the enrollment request. No other field is taken from a client:
  // the registry makes the ID, the token, the status and the times itself.
  kSentByNode = 1u << 0,
  kInReply = 1u << 1,  // a member of the admin API's node object
  kInList = 1u << 2,   // a column of `nodes list`
  kInWide = 1u << 3,   // a column of `nodes list -o wide`
};

struct NodeField {
  std::string_view key;   // in nodes.yaml
  std::string_view name;  // the JSON member, and the key of `nodes show`
  FieldMember member;
  unsigned flags;
  std::string_view heading;     // of its column in `nodes list`
  std::string_view label;       // in the text of `nodes show`
  std::string_view page_label;  // of its row on the detail page; "" for none
  PageStyle page_style = PageStyle::kPlain;
};

// In the order of nodes.yaml, which every output keeps but one: the command
// line shows verification codes after the record's own fields.
inline constexpr NodeField kNodeFields[] = {
    // key, name, member, flags,
    //   heading, label, page label, page style
    {"id", "id", TextMember{&Node::ID}, kInReply | kInList | kInWide,  //
     "ID", "ID", "ID", PageStyle::kMonoSmall},
    // The detail page has the name as its title.
    {"name", "name", TextMember{&Node::Name}, kSentByNode | kInReply | kInList | kInWide,  //
     "NAME", "Name", ""},
    {"hostname", "hostname", TextMember{&Node::Hostname}, kSentByNode | kInReply | kInWide,  //
     "HOSTNAME", "Hostname", "Hostname"},
    {"ip", "ip", TextMember{&Node::IP}, kSentByNode | kInReply | kInList | kInWide,  //
     "IP", "IP", "IP Address", PageStyle::kMono},
    {"district", "district", TextMember{&Node::District}, kSentByNode | kInReply | kInWide,  //
     "DISTRICT", "District", "District"},
    {"venue", "venue", TextMember{&Node::Venue}, kSentByNode | kInReply | kInList | kInWide,  //
     "VENUE", "Venue", "Venue"},
    {"gpu", "gpu", TextMember{&Node::GPU}, kSentByNode | kInReply | kInWide,  //
     "GPU", "GPU", "GPU"},
    {"os", "os", TextMember{&Node::OS}, kSentByNode | kInReply | kInWide,  //
     "OS", "OS", "OS"},
    {"status", "status", TextMember{&Node::Status}, kInReply | kInList | kInWide,  //
     "STATUS", "Status", "Status", PageStyle::kBadge},
    {"token", "code", SecretMember{&Node::Token}, kInWide,  //
     "CODE", "Verification code", "Verification code", PageStyle::kMono},
    {"created_at", "created_at", TimeMember{&Node::CreatedAt}, kInReply | kInList | kInWide,  //
     "CREATED", "Created", "Enrolled"},
    {"approved_at", "approved_at", OptionalTimeMember{&Node::ApprovedAt}, kInReply,  //
     "", "Approved", "Approved"},
    // Carried from the file and back; only `nodes show` has it.
    {"last_seen", "last_seen", OptionalTimeMember{&Node::LastSeen}, 0,  //
     "", "Last seen", ""},
};

inline constexpr size_t kNodeFieldCount = std::size(kNodeFields);

constexpr bool IsSecret(const NodeField& f) {
  return std::holds_alternative<SecretMember>(f.member);
}

// Returns the field whose nodes.yaml key is `key`. A key the table lacks
// does not compile.
consteval const NodeField& FieldByKey(std::string_view key) {
  for (const NodeField& f : kNodeFields) {
    if (f.key == key) return f;
  }
  throw "no field has this key";
}

namespace node_fields_internal {

consteval bool Unique(std::string_view NodeField::*text) {
  for (size_t i = 0; i < kNodeFieldCount; ++i) {
    for (size_t j = i + 1; j < kNodeFieldCount; ++j) {
      if (kNodeFields[i].*text == kNodeFields[j].*text) return false;
    }
  }
  return true;
}

consteval bool ColumnsHaveHeadings() {
  for (const NodeField& f : kNodeFields) {
    if ((f.flags & (kInList | kInWide)) != 0 && f.heading.empty()) return false;
  }
  return true;
}

}  // namespace node_fields_internal

static_assert(node_fields_internal::Unique(&NodeField::key), "two fields share a nodes.yaml key");
static_assert(node_fields_internal::Unique(&NodeField::name), "two fields share a JSON name");
static_assert(node_fields_internal::ColumnsHaveHeadings(), "a column has no heading");

}  // namespace brenlow

// Reading nodes.yaml: a streaming decoder from YAML events straight into
// Node records, so that a large registry costs little more than its records.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "registry/nodes_yaml.h"
#include "yaml/decode.h"
#include "yaml/events.h"
#include "util/quote.h"
#include "util/timeval.h"

namespace brenlow {
namespace {

using yaml::DecodeMapping;
using yaml::Event;
using yaml::EventKind;
using yaml::LinePrefix;
using yaml::WrongKind;

struct Context {
  explicit Context(std::string_view text) : reader(text), input_size(text.size()) {}

  yaml::Reader reader;
  size_t input_size;
};

// The keys of a record, in the order the registry writes them.
enum NodeField : int {
  kID,
  kName,
  kHostname,
  kIP,
  kDistrict,
  kVenue,
  kGPU,
  kOS,
  kStatus,
  kToken,
  kCreatedAt,
  kApprovedAt,
  kLastSeen,
  kNodeFieldCount,
};

constexpr std::string_view kNodeKeys[kNodeFieldCount] = {
    "id", "name",   "hostname", "ip",         "district",    "venue",     "gpu",
    "os", "status", "token",    "created_at", "approved_at", "last_seen",
};

static_assert(kNodeFieldCount <= yaml::kMaxFields);

std::string Node::*const kTextMembers[kToken + 1] = {
    &Node::ID,    &Node::Name, &Node::Hostname, &Node::IP,     &Node::District,
    &Node::Venue, &Node::GPU,  &Node::OS,       &Node::Status, &Node::Token,
};

// Reads a time field's scalar. Plain values take the YAML timestamp forms;
// values that are text by their form must be complete RFC 3339.
Result<std::optional<Time>> ReadTime(const Event& value, std::string_view key) {
  if (value.kind != EventKind::kScalar) return WrongKind(value, key, "a timestamp");
  if (yaml::IsNull(value)) return std::optional<Time>();
  const bool yaml_form =
      !yaml::IsExplicitText(value) && (value.tag.empty() || value.tag == yaml::kTimestampTag);
  std::optional<Time> t = yaml_form ? ParseYamlTimestamp(value.value) : ParseRFC3339(value.value);
  if (!t) {
    return Fail(LinePrefix(value.line) + std::string(key) + ": " + Quote(value.value) +
                (yaml_form ? " is not a timestamp" : " is not an RFC 3339 date and time"));
  }
  return t;
}

// The record's fields, for DecodeMapping.
struct NodeFields {
  using Value = Node;

  static int Find(std::string_view key) {
    switch (key.size()) {
      case 2:
        return key == "id" ? kID : key == "ip" ? kIP : key == "os" ? kOS : -1;
      case 3:
        return key == "gpu" ? kGPU : -1;
      case 4:
        return key == "name" ? kName : -1;
      case 5:
        return key == "venue" ? kVenue : key == "token" ? kToken : -1;
      case 6:
        return key == "status" ? kStatus : -1;
      case 8:
        return key == "hostname" ? kHostname : key == "district" ? kDistrict : -1;
      case 9:
        return key == "last_seen" ? kLastSeen : -1;
      case 10:
        return key == "created_at" ? kCreatedAt : -1;
      case 11:
        return key == "approved_at" ? kApprovedAt : -1;
      default:
        return -1;
    }
  }

  static std::string_view Key(int field) { return kNodeKeys[field]; }

  static Status Decode(Context&, int field, const Event& value, Node& out) {
    if (field <= kToken) {
      std::string& text = out.*kTextMembers[field];
      if (value.kind != EventKind::kScalar) return WrongKind(value, Key(field), "a text");
      if (yaml::IsNull(value)) {
        text.clear();
      } else {
        text.assign(value.value);
      }
      return {};
    }
    Result<std::optional<Time>> t = ReadTime(value, Key(field));
    if (!t) return Fail(t.error());
    switch (field) {
      case kCreatedAt:
        out.CreatedAt = t->value_or(Time{});
        break;
      case kApprovedAt:
        out.ApprovedAt = *t;
        break;
      default:
        out.LastSeen = *t;
        break;
    }
    return {};
  }

  static void Move(int field, Node& from, Node& to) {
    if (field <= kToken) {
      to.*kTextMembers[field] = std::move(from.*kTextMembers[field]);
    } else if (field == kCreatedAt) {
      to.CreatedAt = from.CreatedAt;
    } else if (field == kApprovedAt) {
      to.ApprovedAt = from.ApprovedAt;
    } else {
      to.LastSeen = from.LastSeen;
    }
  }
};

Status DecodeList(Context& cx, const Event& value, std::vector<Node>& out);

// The top level's one field.
struct TopFields {
  using Value = std::vector<Node>;

  static int Find(std::string_view key) { return key == "nodes" ? 0 : -1; }
  static std::string_view Key(int) { return "nodes"; }
  static Status Decode(Context& cx, int, const Event& value, Value& out) {
    return DecodeList(cx, value, out);
  }
  static void Move(int, Value& from, Value& to) { to = std::move(from); }
};

// Makes room for one more record. Growing by doubling would, for a large
// registry, briefly hold the old and the new array together; so once a few
// records show how many bytes one takes, the rest of the input gives the
// expected count and the array is sized once. Untouched capacity costs
// address space, not memory.
void MakeRoom(const Context& cx, size_t list_start, std::vector<Node>& nodes) {
  if (nodes.size() < nodes.capacity()) return;
  constexpr size_t kSample = 32;
  const size_t n = nodes.size();
  if (n < kSample) {
    nodes.reserve(n == 0 ? 8 : 2 * n);
    return;
  }
  size_t want = n + n / 2;
  const size_t offset = cx.reader.Offset();
  if (offset > list_start && cx.input_size > offset) {
    const size_t remaining = cx.input_size - offset;
    const double bytes_per_node = static_cast<double>(offset - list_start) / static_cast<double>(n);
    const size_t estimate =
        n + static_cast<size_t>(static_cast<double>(remaining) / bytes_per_node * 1.25) + 16;
    // A misleading sample must not reserve more than the rest of the text
    // could plausibly fill.
    const size_t bound = n + 2 * remaining / sizeof(Node) + 16;
    want = std::max(want, std::min(estimate, bound));
  }
  nodes.reserve(want);
  // Filling a large array page by page costs a fault per 4 KiB, which for
  // a big registry is a good part of the whole read; huge pages, where the
  // system grants them, cut that 512-fold. Only a hint: failure is fine.
  constexpr uintptr_t kHugePage = 2 << 20;
  const uintptr_t begin =
      (reinterpret_cast<uintptr_t>(nodes.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end =
      reinterpret_cast<uintptr_t>(nodes.data() + nodes.capacity()) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Status DecodeList(Context& cx, const Event& value, std::vector<Node>& out) {
  out.clear();
  if (yaml::IsNull(value)) return {};
  if (value.kind != EventKind::kSequenceStart) return WrongKind(value, "nodes", "a list");
  const size_t list_start = cx.reader.Offset();
  for (;;) {
    Result<Event> item = cx.reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == EventKind::kSequenceEnd) return {};
    if (item->kind != EventKind::kMappingStart) {
      if (yaml::IsNull(*item)) continue;
      return Fail(LinePrefix(item->line) + "a node must be a mapping, not a " +
                  std::string(yaml::NodeKindName(*item)));
    }
    // A record costs far more than the alias that makes it: charge that
    // to the aliasing budget, or a small file could fill memory.
    if (item->from_alias) {
      if (Status s = cx.reader.Charge(sizeof(Node)); !s) return s;
    }
    MakeRoom(cx, list_start, out);
    out.emplace_back();
    uint32_t set = 0;
    if (Status s = DecodeMapping<NodeFields>(cx, out.back(), set, 0); !s) return s;
  }
}

Result<std::vector<Node>> Decode(Context& cx) {
  std::vector<Node> nodes;
  Result<Event> root = cx.reader.Next();
  if (!root) return Fail(root.error());
  switch (root->kind) {
    case EventKind::kDocumentEnd:
      return nodes;
    case EventKind::kMappingStart: {
      uint32_t set = 0;
      if (Status s = DecodeMapping<TopFields>(cx, nodes, set, 0); !s) return Fail(s.error());
      break;
    }
    default:
      if (!yaml::IsNull(*root)) {
        return Fail(LinePrefix(root->line) + "the top level must be a mapping, not a " +
                    std::string(yaml::NodeKindName(*root)));
      }
      break;
  }
  // Reading on to the document's end surfaces syntax errors after the root.
  Result<Event> end = cx.reader.Next();
  if (!end) return Fail(end.error());
  if (end->kind != EventKind::kDocumentEnd) {
    return Fail(LinePrefix(end->line) + "unexpected content after the top level");
  }
  return nodes;
}

}  // namespace

Result<std::vector<Node>> ParseNodesYaml(std::string_view text) {
  Context cx(text);
  return Decode(cx);
}

}  // namespace brenlow

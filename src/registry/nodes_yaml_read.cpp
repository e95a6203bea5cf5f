// Reading nodes.yaml: a streaming decoder from YAML events straight into
// Node records, so that a large registry costs little more than its records.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/mman.h>

#include "registry/node_fields.h"
#include "registry/nodes_yaml.h"
#include "util/overloaded.h"
#include "util/quote.h"
#include "util/timeval.h"
#include "yaml/decode.h"
#include "yaml/events.h"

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

static_assert(kNodeFieldCount <= yaml::kMaxFields);

// The fields by the length of their keys, so that a key is compared with
// the one or two of its length and no more.
struct KeysByLength {
  static constexpr size_t kLongest = [] {
    size_t n = 0;
    for (const NodeField& f : kNodeFields) n = std::max(n, f.key.size());
    return n;
  }();
  std::array<uint8_t, kNodeFieldCount> fields{};  // grouped by key length
  std::array<uint8_t, kLongest + 2> start{};      // of each length's group in `fields`
};

constexpr KeysByLength kKeysByLength = [] {
  KeysByLength index;
  size_t next = 0;
  for (size_t length = 0; length <= KeysByLength::kLongest; ++length) {
    index.start[length] = static_cast<uint8_t>(next);
    for (size_t f = 0; f < kNodeFieldCount; ++f) {
      if (kNodeFields[f].key.size() == length) index.fields[next++] = static_cast<uint8_t>(f);
    }
  }
  index.start[KeysByLength::kLongest + 1] = static_cast<uint8_t>(next);
  return index;
}();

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
                    (yaml_form ? " is not a timestamp" : " is not an RFC 3339 date and time"),
                ErrorKind::kParse);
  }
  return t;
}

// The record's fields, for DecodeMapping.
struct NodeFields {
  using Value = Node;

  static int Find(std::string_view key) {
    if (key.size() > KeysByLength::kLongest) return -1;
    for (size_t i = kKeysByLength.start[key.size()]; i < kKeysByLength.start[key.size() + 1]; ++i) {
      const int field = kKeysByLength.fields[i];
      if (kNodeFields[field].key == key) return field;
    }
    return -1;
  }

  static std::string_view Key(int field) { return kNodeFields[field].key; }

  static Status Decode(Context&, int field, const Event& value, Node& out) {
    auto text = [&](std::string Node::*member) -> Status {
      if (value.kind != EventKind::kScalar) return WrongKind(value, Key(field), "a text");
      if (yaml::IsNull(value)) {
        (out.*member).clear();
      } else {
        (out.*member).assign(value.value);
      }
      return {};
    };
    const Overloaded decode{
        [&](TextMember m) { return text(m.member); },
        [&](SecretMember m) { return text(m.member); },
        [&](TimeMember m) -> Status {
          Result<std::optional<Time>> t = ReadTime(value, Key(field));
          if (!t) return Fail(t.error());
          out.*m.member = t->value_or(Time{});
          return {};
        },
        [&](OptionalTimeMember m) -> Status {
          Result<std::optional<Time>> t = ReadTime(value, Key(field));
          if (!t) return Fail(t.error());
          out.*m.member = *t;
          return {};
        },
    };
    return std::visit(decode, kNodeFields[field].member);
  }

  static void Move(int field, Node& from, Node& to) {
    const Overloaded move{
        [&](TextMember m) { to.*m.member = std::move(from.*m.member); },
        [&](SecretMember m) { to.*m.member = std::move(from.*m.member); },
        [&](TimeMember m) { to.*m.member = from.*m.member; },
        [&](OptionalTimeMember m) { to.*m.member = from.*m.member; },
    };
    std::visit(move, kNodeFields[field].member);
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
                      std::string(yaml::NodeKindName(*item)),
                  ErrorKind::kParse);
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
                        std::string(yaml::NodeKindName(*root)),
                    ErrorKind::kParse);
      }
      break;
  }
  // Reading on to the document's end surfaces syntax errors after the root.
  Result<Event> end = cx.reader.Next();
  if (!end) return Fail(end.error());
  if (end->kind != EventKind::kDocumentEnd) {
    return Fail(LinePrefix(end->line) + "unexpected content after the top level",
                ErrorKind::kParse);
  }
  return nodes;
}

}  // namespace

Result<std::vector<Node>> ParseNodesYaml(std::string_view text) {
  Context cx(text);
  return Decode(cx);
}

}  // namespace brenlow

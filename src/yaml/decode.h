// Decoding YAML mappings straight into records through a table of fields:
// keys matched exactly, unknown keys skipped unread, a known key given twice
// refused, merge keys ("<<") applied with the mapping's own keys winning.
// Used by the registry and configuration readers. Stateless templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/quote.h"
#include "yaml/events.h"

namespace brenlow::yaml {

// A field table `Fields` provides:
//   using Value = <record type>;
//   static int Find(std::string_view key);      // field index or -1
//   static std::string_view Key(int field);
//   static Status Decode(Context&, int field, const Event& value, Value& out);
//   static void Move(int field, Value& from, Value& to);
// `Context` has a member `yaml::Reader reader`.

// Merged mappings may themselves merge; this bounds the recursion.
inline constexpr int kMaxMergeDepth = 32;

// Fields of one mapping are tracked as bits of a uint32_t.
inline constexpr int kMaxFields = 32;

inline std::string LinePrefix(int line) { return "line " + std::to_string(line) + ": "; }

inline tl::unexpected<Error> WrongKind(const Event& value, std::string_view key,
                                       std::string_view want) {
  return Fail(LinePrefix(value.line) + Quote(key) + " must be " + std::string(want) + ", not a " +
                  std::string(NodeKindName(value)),
              ErrorKind::kParse);
}

template <class Fields, class Context>
Status DecodeMapping(Context& cx, typename Fields::Value& out, uint32_t& set, int merge_depth);

// Decodes one merged mapping, whose start was just read, into `merged`,
// keeping the fields an earlier merged mapping already gave.
template <class Fields, class Context>
Status MergeOne(Context& cx, typename Fields::Value& merged, uint32_t& merged_set,
                int merge_depth) {
  typename Fields::Value one{};
  uint32_t one_set = 0;
  if (Status s = DecodeMapping<Fields>(cx, one, one_set, merge_depth); !s) return s;
  for (int f = 0; one_set >> f != 0; ++f) {
    const uint32_t bit = 1u << f;
    if ((one_set & bit) != 0 && (merged_set & bit) == 0) Fields::Move(f, one, merged);
  }
  merged_set |= one_set;
  return {};
}

// Decodes the value of a merge key: a mapping or a list of mappings
// (aliases are already expanded by the reader).
template <class Fields, class Context>
Status DecodeMerge(Context& cx, typename Fields::Value& merged, uint32_t& merged_set,
                   int merge_depth) {
  Result<Event> value = cx.reader.Next();
  if (!value) return Fail(value.error());
  auto not_mapping = [](const Event& e) {
    return Fail(LinePrefix(e.line) + "a merge needs a mapping or a list of mappings, not a " +
                    std::string(NodeKindName(e)),
                ErrorKind::kParse);
  };
  if (value->kind == EventKind::kMappingStart) {
    return MergeOne<Fields>(cx, merged, merged_set, merge_depth);
  }
  if (value->kind != EventKind::kSequenceStart) return not_mapping(*value);
  for (;;) {
    Result<Event> item = cx.reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == EventKind::kSequenceEnd) return {};
    if (item->kind != EventKind::kMappingStart) return not_mapping(*item);
    if (Status s = MergeOne<Fields>(cx, merged, merged_set, merge_depth); !s) return s;
  }
}

// Decodes the mapping whose start was just read into `out`, through the
// field table `Fields`. Keys given in the mapping win over merged ones,
// wherever the merge key stands; `set` gains the fields that got a value.
template <class Fields, class Context>
Status DecodeMapping(Context& cx, typename Fields::Value& out, uint32_t& set, int merge_depth) {
  uint32_t seen = 0;
  int first_line[kMaxFields] = {};
  // Built only when the mapping merges, as most do not.
  std::optional<typename Fields::Value> merged;
  uint32_t merged_set = 0;
  for (;;) {
    Result<Event> key_or = cx.reader.Next();
    if (!key_or) return Fail(key_or.error());
    const Event& key = *key_or;
    if (key.kind == EventKind::kMappingEnd) break;
    if (key.kind != EventKind::kScalar) {
      return Fail(
          LinePrefix(key.line) + "a key must be a text, not a " + std::string(NodeKindName(key)),
          ErrorKind::kParse);
    }
    const int line = key.line;
    if (IsMergeKey(key)) {
      if (merge_depth >= kMaxMergeDepth) {
        return Fail(LinePrefix(line) + "merges nested deeper than " +
                        std::to_string(kMaxMergeDepth) + " levels",
                    ErrorKind::kParse);
      }
      if (!merged) merged.emplace();
      Status s = DecodeMerge<Fields>(cx, *merged, merged_set, merge_depth + 1);
      if (!s) return s;
      continue;
    }
    const int field = Fields::Find(key.value);
    if (field < 0) {
      // Unknown keys are dropped unread, aliases and all.
      if (Status s = cx.reader.Skip(); !s) return s;
      continue;
    }
    const uint32_t bit = 1u << field;
    if ((seen & bit) != 0) {
      return Fail(LinePrefix(line) + "key " + Quote(Fields::Key(field)) +
                      " repeated in the same mapping (first at line " +
                      std::to_string(first_line[field]) + ")",
                  ErrorKind::kParse);
    }
    seen |= bit;
    first_line[field] = line;
    Result<Event> value = cx.reader.Next();
    if (!value) return Fail(value.error());
    if (Status s = Fields::Decode(cx, field, *value, out); !s) return s;
  }
  set |= seen;
  if (merged) {
    for (int f = 0; merged_set >> f != 0; ++f) {
      const uint32_t bit = 1u << f;
      if ((merged_set & bit) != 0 && (seen & bit) == 0) Fields::Move(f, *merged, out);
    }
    set |= merged_set;
  }
  return {};
}

}  // namespace brenlow::yaml

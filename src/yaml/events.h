// A pull reader over the events of the first YAML document in a text, for
// decoders that map YAML straight into records without building a tree;
// aliases are expanded within a budget, and skipped nodes are not expanded.
// A Reader is not thread-safe; the free functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace brenlow::yaml {

enum class EventKind : uint8_t {
  kScalar,
  kMappingStart,
  kMappingEnd,
  kSequenceStart,
  kSequenceEnd,
  // The first document is over (or the input holds none). Every later call
  // returns this again.
  kDocumentEnd,
};

enum class ScalarStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// Tags as the reader reports them: handles are expanded, so "!!str" reads
// as kStrTag. The bare tag "!" is reported as "!".
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// One node-level event. The views stay valid until the next call on the
// Reader that produced the event.
struct Event {
  EventKind kind = EventKind::kDocumentEnd;
  ScalarStyle style = ScalarStyle::kPlain;  // scalars only
  // True when the event is part of an alias's expansion.
  bool from_alias = false;
  int line = 0;            // 1-based, of the node's first character
  int column = 0;          // 1-based
  std::string_view value;  // the scalar's content; empty for other kinds
  std::string_view tag;    // explicit tag or empty; on scalars and starts
};

// True for a scalar that reads as null: tagged !!null, or plain, untagged
// and one of "", "~", "null", "Null", "NULL". A quoted "null" is text.
bool IsNull(const Event& e);

// True for a scalar that is text whatever it looks like: tagged !!str or
// "!", or untagged and quoted or written as a block scalar.
bool IsExplicitText(const Event& e);

// True for the merge key "<<": plain and untagged, or tagged !!merge.
bool IsMergeKey(const Event& e);

// The noun for the kind of node that `e` starts, for messages: "text",
// "mapping" or "list"; "end of document" for the rest.
std::string_view NodeKindName(const Event& e);

// Reads events from one document. Aliases are replayed from a record of
// the anchored nodes kept as they are parsed. Expansion has a budget: at
// most ten replayed events per parsed event plus 1,000,000, and at most
// ten bytes of replayed text (plus what Charge() adds) per input byte plus
// 16 MiB; beyond it the read fails, so a small hostile file fails fast.
class Reader {
 public:
  // Collections may nest this deep as written; deeper input fails. (An
  // alias adds the depth of the node it names.) libyaml's work per token
  // grows with the depth, so the limit also bounds the time per byte.
  static constexpr int kMaxDepth = 256;

  // Reads `input`, which must outlive the Reader. Nothing is parsed until
  // the first call.
  explicit Reader(std::string_view input);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Returns the next event of the first document, with aliases replaced by
  // the events of the node they name. Errors, each starting with the line
  // (and column where known): YAML syntax and encoding errors as libyaml
  // words them ("line 3 column 5: did not find expected key (while parsing
  // a block mapping)"), an alias to an unknown anchor, nesting deeper than
  // kMaxDepth, and "document contains excessive aliasing" once expansion
  // exceeds its budget. After an error every call returns the same error.
  [[nodiscard]] Result<Event> Next();

  // Passes over the next node whole without expanding the aliases in it:
  // however large the node an alias names, skipping it costs at most one
  // event of the budget. Anchors inside still bind. Same errors as Next();
  // also fails when no node follows (at the end of a collection).
  [[nodiscard]] Status Skip();

  // Passes over the rest of the innermost collection whose start Next()
  // returned, up to and including its end event. Same errors as Skip().
  [[nodiscard]] Status SkipRest();

  // Counts `bytes` of memory that the caller builds from replayed events,
  // beyond their text (one record per aliased mapping, say), against the
  // aliasing budget. Returns the error Next() would once over budget.
  [[nodiscard]] Status Charge(size_t bytes);

  // How far the parser has got into the input, in characters (bytes for
  // ASCII text). Only a progress hint: alias expansion does not move it.
  size_t Offset() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow::yaml

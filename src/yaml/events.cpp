/*
 * Turns libyaml's event parser into a pull reader that yields one document's events with aliases
 * expanded in place. PullLive parses live events and, while any anchored collection is open,
 * copies them into a log whose strings live in an arena; each anchor maps to a range of that log.
 * An alias pushes a replay frame over its range, and NextRaw serves frames before parsing further,
 * so nested aliases expand through a stack. Replayed events and replayed scalar bytes are checked
 * against budgets that grow with the document's size. Errors are sticky: once one is set, every
 * public call returns it.
 */
#include "yaml/events.h"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/quote.h"

namespace brenlow::yaml {
namespace {

// Expansion budget. A document may replay ten times what it spells out,
// plus a fixed allowance so that small files may alias freely.
constexpr uint64_t kReplayEventsPerEvent = 10;
// Example: a document of 200 parsed events may replay at most 10 × 200 + 1,000,000 = 1,002,000
// events before NextRaw fails.
constexpr uint64_t kReplayEventsAllowance = 1'000'000;
constexpr uint64_t kReplayBytesPerByte = 10;
// The byte budget counts scalar text served from replays and bytes callers add through
// Reader::Charge, against ten bytes per input byte plus this allowance.
constexpr uint64_t kReplayBytesAllowance = 16ull << 20;

// Where nothing follows a skipped start: never a valid log index.
constexpr size_t kNoLogIndex = static_cast<size_t>(-1);

// Keeps libyaml's size_t positions within int; anything from INT_MAX up reads as INT_MAX.
int ToInt(size_t v) { return v >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

std::string At(int line, int column) {
  return "line " + std::to_string(line) + " column " + std::to_string(column) + ": ";
}

// Every style other than quoted, literal and folded becomes kPlain, the only style IsNull and
// IsMergeKey accept untagged.
ScalarStyle StyleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// libyaml leaves absent tags and anchors null; they become empty views, which the code reads as
// none.
std::string_view CString(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// One recorded event of an anchored node. Values and tags live in the
// reader's arena; offsets rather than views keep them valid as it grows.
struct LogEntry {
  EventKind kind;
  ScalarStyle style;
  bool is_alias;
  int line;
  int column;
  // With no tag, tag_off and tag_len stay 0, so a replayed tag is an empty view.
  uint32_t tag_len;
  size_t tag_off;
  // Scalar: value offset and length in the arena. Alias: the [a, b) range
  // of the log it names, fixed when it was read since anchors may be
  // redefined later. Collection start: a is the index just past its end.
  size_t a;
  size_t b;
};

}  // namespace

// An explicit tag decides alone. Untagged, only plain scalars can be null: a quoted "null" stays
// text, while a plain empty value, ~, null, Null or NULL is null.
bool IsNull(const Event& e) {
  if (e.kind != EventKind::kScalar) return false;
  if (!e.tag.empty()) return e.tag == kNullTag;
  if (e.style != ScalarStyle::kPlain) return false;
  const std::string_view v = e.value;
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// The str tag, the non-specific "!" tag, or any quoted or block style makes a scalar explicit
// text; an untagged plain scalar never is.
bool IsExplicitText(const Event& e) {
  if (e.kind != EventKind::kScalar) return false;
  if (!e.tag.empty()) return e.tag == kStrTag || e.tag == "!";
  return e.style != ScalarStyle::kPlain;
}

// A quoted "<<" is an ordinary key; only the plain spelling or the merge tag makes a merge key.
bool IsMergeKey(const Event& e) {
  if (e.kind != EventKind::kScalar || e.value != "<<") return false;
  if (!e.tag.empty()) return e.tag == kMergeTag;
  return e.style == ScalarStyle::kPlain;
}

// The default branch names every kind not listed.
std::string_view NodeKindName(const Event& e) {
  switch (e.kind) {
    case EventKind::kScalar:
      return "text";
    case EventKind::kMappingStart:
      return "mapping";
    case EventKind::kSequenceStart:
      return "list";
    default:
      return "end of document";
  }
}

struct Reader::Impl {
  // What NextRaw() produced: an event, or an alias left unexpanded.
  struct Raw {
    Event event;
    bool is_alias = false;
    // The half-open log range the alias names.
    size_t target_begin = 0, target_end = 0;  // alias only
    // Log index just past the collection's end, so a skipper can jump a replayed collection in one
    // step; kNoLogIndex for live events.
    size_t skip_to = kNoLogIndex;             // recorded collection start only
  };
  // An anchored collection still open: its first log index and the depth at which its end binds
  // the anchor.
  struct OpenAnchor {
    std::string name;
    size_t start;
    int depth;
  };
  // A replay in progress over log entries [pos, end); the innermost one is frames.back().
  struct Frame {
    size_t pos, end;
  };

  // A failed initialisation leaves error set and parser_ready false, so every public call returns
  // that error and the destructor skips yaml_parser_delete.
  explicit Impl(std::string_view in) : input(in) {
    if (!yaml_parser_initialize(&parser)) {
      error = Error("out of memory while starting the YAML parser", ErrorKind::kInternal);
      return;
    }
    parser_ready = true;
    // libyaml insists on a non-null pointer even for empty input.
    const char* data = input.data() != nullptr ? input.data() : "";
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(data),
                                 input.size());
  }

  ~Impl() {
    DropEvent();
    if (parser_ready) yaml_parser_delete(&parser);
  }

  // The current libyaml event owns the text a live Event points to, so dropping it at the next
  // pull invalidates the previous Event's views.
  void DropEvent() {
    if (have_event) {
      yaml_event_delete(&event);
      have_event = false;
    }
  }

  // The stored error sticks: the public methods check it before doing any work.
  bool Fail(std::string message) {
    error = Error(std::move(message), ErrorKind::kParse);
    return false;
  }

  bool ParserFailed() {
    switch (parser.error) {
      case YAML_MEMORY_ERROR:
        return Fail("out of memory while parsing YAML");
      case YAML_READER_ERROR: {
        // Reader errors carry a byte offset, not a mark.
        const size_t offset = std::min(parser.problem_offset, input.size());
        int line = 1;
        size_t line_start = 0;
        for (size_t i = 0; i < offset; ++i) {
          if (input[i] == '\n') {
            ++line;
            line_start = i + 1;
          }
        }
        int column = 1;
        for (size_t i = line_start; i < offset; ++i) {
          if ((static_cast<unsigned char>(input[i]) & 0xC0) != 0x80) ++column;
        }
        std::string msg = At(line, column) + (parser.problem ? parser.problem : "invalid input");
        if (parser.problem_value != -1) {
          char buf[24];
          std::snprintf(buf, sizeof buf, " (0x%02x)", static_cast<unsigned>(parser.problem_value));
          msg += buf;
        }
        return Fail(std::move(msg));
      }
      default: {
        // libyaml's marks are zero-based; the +1 matches the one-based positions that events
        // carry.
        std::string msg =
            At(ToInt(parser.problem_mark.line) + 1, ToInt(parser.problem_mark.column) + 1) +
            (parser.problem ? parser.problem : "invalid YAML");
        if (parser.context != nullptr) {
          msg += " (";
          msg += parser.context;
          msg += ')';
        }
        return Fail(std::move(msg));
      }
    }
  }

  // While any anchored collection is open, every parsed event is logged, unanchored nested
  // collections included, so that an alias can replay the whole node.
  bool Recording() const { return !open_anchors.empty(); }

  size_t Keep(std::string_view s) {
    const size_t off = arena.size();
    arena.append(s);
    return off;
  }

  // Collection starts and ends go in with a and b at zero; a start's a is patched once its end
  // arrives.
  void Append(const Event& e, bool is_alias, size_t a, size_t b) {
    LogEntry entry;
    entry.kind = e.kind;
    entry.style = e.style;
    entry.is_alias = is_alias;
    entry.line = e.line;
    entry.column = e.column;
    entry.tag_len = static_cast<uint32_t>(e.tag.size());
    entry.tag_off = e.tag.empty() ? 0 : Keep(e.tag);
    entry.a = a;
    entry.b = b;
    log.push_back(entry);
  }

  // Parses the next event of the document into raw, recording it when it
  // belongs to an anchored node and binding anchors as their nodes end.
  bool PullLive(Raw& raw) {
    DropEvent();
    raw = Raw();
    // Once the first document has ended nothing more is parsed; each call returns a fresh Event
    // carrying the last line.
    if (done) {
      raw.event.line = last_line;
      return true;
    }
    for (;;) {
      if (!yaml_parser_parse(&parser, &event)) return ParserFailed();
      have_event = true;
      // Every parsed event, stream and document starts included, raises the replay-event budget.
      ++live_events;
      offset = event.start_mark.index;
      Event& e = raw.event;
      e.line = ToInt(event.start_mark.line) + 1;
      e.column = ToInt(event.start_mark.column) + 1;
      last_line = e.line;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
          DropEvent();
          continue;
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
        case YAML_NO_EVENT:
          // Later documents are never parsed, so their errors and their
          // cost do not count.
          done = true;
          e.kind = EventKind::kDocumentEnd;
          return true;
        case YAML_ALIAS_EVENT: {
          const std::string_view name = CString(event.data.alias.anchor);
          auto it = anchors.find(name);
          // An anchor is bound only when its node ends, so an alias inside its own anchored node
          // is unknown unless an earlier node bound the same name.
          if (it == anchors.end()) {
            return Fail(At(e.line, e.column) + "unknown anchor " + Quote(name) + " referenced");
          }
          raw.is_alias = true;
          raw.target_begin = it->second.first;
          raw.target_end = it->second.second;
          // Inside a recorded node, the alias is logged with the range it names now rather than
          // expanded.
          if (Recording()) Append(e, true, raw.target_begin, raw.target_end);
          return true;
        }
        case YAML_SCALAR_EVENT: {
          e.kind = EventKind::kScalar;
          e.style = StyleOf(event.data.scalar.style);
          e.value = std::string_view(reinterpret_cast<const char*>(event.data.scalar.value),
                                     event.data.scalar.length);
          e.tag = CString(event.data.scalar.tag);
          const std::string_view anchor = CString(event.data.scalar.anchor);
          // An unanchored scalar outside any anchored node is neither kept nor logged.
          if (anchor.empty() && !Recording()) return true;
          const size_t index = log.size();
          const size_t value_off = Keep(e.value);
          Append(e, false, value_off, e.value.size());
          // An anchored scalar binds to its single entry, [index, index + 1).
          if (!anchor.empty()) Bind(anchor, index, log.size());
          return true;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = event.type == YAML_SEQUENCE_START_EVENT;
          e.kind = seq ? EventKind::kSequenceStart : EventKind::kMappingStart;
          e.tag = CString(seq ? event.data.sequence_start.tag : event.data.mapping_start.tag);
          if (++depth > kMaxDepth) {
            return Fail(At(e.line, e.column) + "collections nested deeper than " +
                        std::to_string(kMaxDepth) + " levels");
          }
          const std::string_view anchor =
              CString(seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor);
          // Pushed before the Recording check, so the anchored collection's own start is its first
          // logged entry.
          if (!anchor.empty()) open_anchors.push_back({std::string(anchor), log.size(), depth});
          if (Recording()) {
            open_starts.push_back(log.size());
            Append(e, false, 0, 0);
          }
          return true;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          e.kind = event.type == YAML_SEQUENCE_END_EVENT ? EventKind::kSequenceEnd
                                                         : EventKind::kMappingEnd;
          if (Recording()) {
            Append(e, false, 0, 0);
            // The start's a now points just past this end; replay hands it out as Raw::skip_to.
            log[open_starts.back()].a = log.size();
            open_starts.pop_back();
            // Example: anchors at depths 1 and 2 around an unanchored list at depth 3. Closing
            // depth 3 binds nothing, closing 2 binds the inner anchor, and closing 1 binds the
            // outer one.
            if (open_anchors.back().depth == depth) {
              Bind(open_anchors.back().name, open_anchors.back().start, log.size());
              open_anchors.pop_back();
            }
          }
          --depth;
          return true;
        }
      }
    }
  }

  // A later node with the same anchor name replaces the range; aliases read earlier keep the old
  // one.
  void Bind(std::string_view name, size_t begin, size_t end) {
    auto it = anchors.find(name);
    if (it == anchors.end()) {
      anchors.emplace(std::string(name), std::make_pair(begin, end));
    } else {
      it->second = {begin, end};
    }
  }

  // The next event without expanding aliases: from the innermost replay
  // frame if one is open, else from the parser.
  bool NextRaw(Raw& raw) {
    while (!frames.empty() && frames.back().pos == frames.back().end) frames.pop_back();
    if (frames.empty()) return PullLive(raw);
    // The budget is checked before the entry is served, so the event that would exceed it is never
    // returned.
    if (++replayed_events > kReplayEventsPerEvent * live_events + kReplayEventsAllowance) {
      return Excessive();
    }
    DropEvent();
    // frames.back() stays the frame this entry came from, which Skip and SkipOpen rely on when
    // they move its pos.
    const LogEntry& entry = log[frames.back().pos++];
    raw = Raw();
    Event& e = raw.event;
    e.kind = entry.kind;
    e.style = entry.style;
    e.from_alias = true;
    e.line = entry.line;
    e.column = entry.column;
    e.tag = std::string_view(arena.data() + entry.tag_off, entry.tag_len);
    if (entry.is_alias) {
      raw.is_alias = true;
      raw.target_begin = entry.a;
      raw.target_end = entry.b;
    } else if (entry.kind == EventKind::kScalar) {
      e.value = std::string_view(arena.data() + entry.a, entry.b);
    } else if (entry.kind == EventKind::kMappingStart || entry.kind == EventKind::kSequenceStart) {
      raw.skip_to = entry.a;
    }
    return true;
  }

  bool Excessive() {
    return Fail("line " + std::to_string(last_line) + ": document contains excessive aliasing");
  }

  bool Next(Raw& raw) {
    for (;;) {
      if (!NextRaw(raw)) return false;
      if (!raw.is_alias) break;
      // A replayed alias pushes another frame on top, so nested aliases unwind innermost first.
      frames.push_back({raw.target_begin, raw.target_end});
    }
    if (raw.event.from_alias && raw.event.kind == EventKind::kScalar) {
      // Only replayed scalar text is charged; live text is already bounded by the input's size.
      return Charge(raw.event.value.size());
    }
    return true;
  }

  bool Charge(size_t bytes) {
    replayed_bytes += bytes;
    // Example: a 1,000-byte input allows 10,000 bytes plus kReplayBytesAllowance, counted as a
    // running total over every call.
    if (replayed_bytes > kReplayBytesPerByte * input.size() + kReplayBytesAllowance) {
      return Excessive();
    }
    return true;
  }

  static bool IsStart(EventKind k) {
    return k == EventKind::kMappingStart || k == EventKind::kSequenceStart;
  }
  static bool IsEnd(EventKind k) {
    return k == EventKind::kMappingEnd || k == EventKind::kSequenceEnd;
  }

  // Consumes events until `open` collections have closed. A recorded
  // collection is jumped over in one step, which keeps skipping inside an
  // expansion as cheap as the text it came from.
  bool SkipOpen(size_t open) {
    Raw raw;
    while (open > 0) {
      if (!NextRaw(raw)) return false;
      const EventKind k = raw.event.kind;
      // Aliases are not expanded while skipping: the alias event alone stands for its whole node.
      if (raw.is_alias) continue;
      if (IsStart(k)) {
        if (raw.skip_to != kNoLogIndex) {
          // Moves the frame past the recorded collection's end, so open is unchanged.
          frames.back().pos = raw.skip_to;
        } else {
          ++open;
        }
      } else if (IsEnd(k)) {
        --open;
      } else if (k == EventKind::kDocumentEnd) {
        return Fail(At(raw.event.line, raw.event.column) + "document ended inside a collection");
      }
    }
    return true;
  }

  bool Skip() {
    Raw raw;
    if (!NextRaw(raw)) return false;
    // An alias is one whole node, so skipping it needs no further events.
    if (raw.is_alias) return true;
    const EventKind k = raw.event.kind;
    if (k == EventKind::kScalar) return true;
    if (!IsStart(k)) {
      return Fail(At(raw.event.line, raw.event.column) + "expected a node to skip, found the " +
                  (k == EventKind::kDocumentEnd ? "end of the document" : "end of a collection"));
    }
    // A replayed collection is skipped by moving its frame; a live one is read through to its end.
    if (raw.skip_to != kNoLogIndex) {
      frames.back().pos = raw.skip_to;
      return true;
    }
    return SkipOpen(1);
  }

  std::string_view input;
  yaml_parser_t parser{};
  bool parser_ready = false;
  yaml_event_t event{};
  bool have_event = false;
  bool done = false;
  std::optional<Error> error;

  int depth = 0;  // open collections among parsed events
  uint64_t live_events = 0;
  int last_line = 1;
  size_t offset = 0;

  // Events of anchored nodes in document order; anchors, alias entries and frames refer to them by
  // index.
  std::vector<LogEntry> log;
  std::string arena;
  // Maps each anchor name to its node's log range [begin, end); std::less<> allows lookup by
  // string_view.
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> anchors;
  std::vector<OpenAnchor> open_anchors;
  std::vector<size_t> open_starts;  // recorded collection starts not yet closed

  // Empty while events come straight from the parser.
  std::vector<Frame> frames;
  uint64_t replayed_events = 0;
  uint64_t replayed_bytes = 0;
};

// Impl keeps a view of input, so the caller's text must outlive the Reader.
Reader::Reader(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}

Reader::~Reader() = default;

// The returned Event's views point into libyaml's current event or into the arena, so the next
// call may invalidate them.
Result<Event> Reader::Next() {
  if (impl_->error) return Fail(*impl_->error);
  Impl::Raw raw;
  if (!impl_->Next(raw)) return Fail(*impl_->error);
  return raw.event;
}

Status Reader::Skip() {
  if (impl_->error) return Fail(*impl_->error);
  if (!impl_->Skip()) return Fail(*impl_->error);
  return {};
}

// Consumes the rest of the collection the caller is inside, through its end event.
Status Reader::SkipRest() {
  if (impl_->error) return Fail(*impl_->error);
  if (!impl_->SkipOpen(1)) return Fail(*impl_->error);
  return {};
}

// Adds caller-counted bytes to the same budget that replayed scalars use; an overrun fails as
// excessive aliasing.
Status Reader::Charge(size_t bytes) {
  if (impl_->error) return Fail(*impl_->error);
  if (!impl_->Charge(bytes)) return Fail(*impl_->error);
  return {};
}

// The byte offset where the last parsed live event starts; replays do not move it.
size_t Reader::Offset() const { return impl_->offset; }

}  // namespace brenlow::yaml

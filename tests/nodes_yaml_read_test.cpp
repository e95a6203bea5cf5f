// Reading registry files: the event reader on its own, then ParseNodesYaml
// against every reading rule, hostile inputs included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/node.h"
#include "registry/nodes_yaml.h"
#include "yaml/events.h"
#include "util/timeval.h"

namespace brenlow {
namespace {

using ::testing::MatchesRegex;
using yaml::Event;
using yaml::EventKind;
using yaml::ScalarStyle;

// --- helpers ---------------------------------------------------------------

std::vector<Node> MustParse(std::string_view text) {
  // A failure is recorded with ADD_FAILURE rather than an ASSERT macro, because gtest's fatal
  // assertions can only be used in functions returning void. The empty vector lets the calling
  // test go on and fail on its own size or field checks.
  Result<std::vector<Node>> r = ParseNodesYaml(text);
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    return {};
  }
  return *std::move(r);
}

// The error message, or "<no error>".
std::string ParseError(std::string_view text) {
  // Success maps to the fixed text "<no error>", so a case table can hold its expected outcome as
  // one string whether it expects an error or none, as the hostile-input cases below do.
  Result<std::vector<Node>> r = ParseNodesYaml(text);
  return r ? std::string("<no error>") : r.error().message();
}

// The only record of `text`, or a default Node after a failure.
Node OnlyNode(std::string_view text) {
  // Anything but exactly one record adds a failure and yields a default Node. This includes zero
  // records after a parse error that MustParse has already reported. Field checks then compare
  // against empty values instead of indexing an empty vector.
  std::vector<Node> nodes = MustParse(text);
  if (nodes.size() != 1) {
    ADD_FAILURE() << "want 1 node, got " << nodes.size();
    return Node{};
  }
  return nodes[0];
}

// Gives n copies of s back to back, and an empty string for n of 0. The reserve makes one
// allocation for the whole result, which matters for the 20,000-fold and 100,000-fold repeats
// below.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Reads on to the end of the document and renders what it read: "{" "}"
// "[" "]" for collections, scalars by value, "$" for the end.
Result<std::string> TraceRest(yaml::Reader& r) {
  // A space goes before every token but the first. So "[&a x, *a]" renders as "[ x x ] $", and a
  // document with no content renders as "$" alone.
  std::string out;
  for (;;) {
    Result<Event> e = r.Next();
    // A reader error ends the trace at once and is passed on unchanged, so a failing case shows
    // the reader's own message with its line and column.
    if (!e) return Fail(e.error());
    if (!out.empty()) out += ' ';
    // Only the end of the document leaves the loop. Every other kind appends its token and reads
    // on, so the loop stops at the first '$'.
    switch (e->kind) {
      case EventKind::kMappingStart:
        out += "{";
        break;
      case EventKind::kMappingEnd:
        out += "}";
        break;
      case EventKind::kSequenceStart:
        out += "[";
        break;
      case EventKind::kSequenceEnd:
        out += "]";
        break;
      case EventKind::kScalar:
        out += e->value;
        break;
      case EventKind::kDocumentEnd:
        out += "$";
        return out;
    }
  }
}

// Each call makes a fresh reader, so the trace starts at the first event of text.
Result<std::string> TraceAll(std::string_view text) {
  yaml::Reader r(text);
  return TraceRest(r);
}

// The steady clock is monotonic, so the time limits below are not upset by changes to the wall
// clock.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The billion-laughs document: nine levels, each a list of nine aliases to
// the level below, about 10^9 scalars once fully expanded.
std::string LaughLevels() {
  std::string s = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each line has eight "*prev, " entries and a last "*prev" without a trailing comma, nine
  // aliases in all.
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + Repeat(prev + ", ", 8) +
         prev + "]\n";
  }
  return s;
}

// --- the event reader ------------------------------------------------------

TEST(YamlReaderTest, ReportsEventsWithStylesTagsAndPositions) {
  const std::string text =
      "a: plain\n"
      "b: 'single'\n"
      "c: \"double\"\n"
      "d: |\n  lit\n"
      "e: >\n  fold\n"
      "f: !!str 42\n"
      "g: [x, {y: z}]\n";
  yaml::Reader r(text);
  // Columns are 1-based: a value after "a: " starts at column 4. On line g the events for x, the
  // inner mapping, y and z sit at columns 5, 8, 9 and 12, and the two closers at 13 and 14.
  // Literal and folded scalars keep one trailing newline.
  struct Want {
    EventKind kind;
    std::string value;
    ScalarStyle style;
    std::string tag;
    int line, column;
  } want[] = {
      {EventKind::kMappingStart, "", ScalarStyle::kPlain, "", 1, 1},
      {EventKind::kScalar, "a", ScalarStyle::kPlain, "", 1, 1},
      {EventKind::kScalar, "plain", ScalarStyle::kPlain, "", 1, 4},
      {EventKind::kScalar, "b", ScalarStyle::kPlain, "", 2, 1},
      {EventKind::kScalar, "single", ScalarStyle::kSingleQuoted, "", 2, 4},
      {EventKind::kScalar, "c", ScalarStyle::kPlain, "", 3, 1},
      {EventKind::kScalar, "double", ScalarStyle::kDoubleQuoted, "", 3, 4},
      {EventKind::kScalar, "d", ScalarStyle::kPlain, "", 4, 1},
      {EventKind::kScalar, "lit\n", ScalarStyle::kLiteral, "", 4, 4},
      {EventKind::kScalar, "e", ScalarStyle::kPlain, "", 6, 1},
      {EventKind::kScalar, "fold\n", ScalarStyle::kFolded, "", 6, 4},
      {EventKind::kScalar, "f", ScalarStyle::kPlain, "", 8, 1},
      {EventKind::kScalar, "42", ScalarStyle::kPlain, std::string(yaml::kStrTag), 8, 4},
      {EventKind::kScalar, "g", ScalarStyle::kPlain, "", 9, 1},
      {EventKind::kSequenceStart, "", ScalarStyle::kPlain, "", 9, 4},
      {EventKind::kScalar, "x", ScalarStyle::kPlain, "", 9, 5},
      {EventKind::kMappingStart, "", ScalarStyle::kPlain, "", 9, 8},
      {EventKind::kScalar, "y", ScalarStyle::kPlain, "", 9, 9},
      {EventKind::kScalar, "z", ScalarStyle::kPlain, "", 9, 12},
      {EventKind::kMappingEnd, "", ScalarStyle::kPlain, "", 9, 13},
      {EventKind::kSequenceEnd, "", ScalarStyle::kPlain, "", 9, 14},
      {EventKind::kMappingEnd, "", ScalarStyle::kPlain, "", 10, 1},
      {EventKind::kDocumentEnd, "", ScalarStyle::kPlain, "", 10, 1},
  };
  // Events are compared in table order. The ASSERT on each read stops at the first error, since
  // every later event would then be misaligned.
  for (const Want& w : want) {
    SCOPED_TRACE(w.value + " at line " + std::to_string(w.line));
    Result<Event> e = r.Next();
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->kind, w.kind);
    EXPECT_EQ(e->value, w.value);
    // Collection events carry no scalar style here, so the kPlain given for them in the table is
    // never compared.
    if (w.kind == EventKind::kScalar) {
      EXPECT_EQ(e->style, w.style);
    }
    EXPECT_EQ(e->tag, w.tag);
    EXPECT_EQ(e->line, w.line);
    EXPECT_EQ(e->column, w.column);
    // The document has no anchors, so no event may be marked as replayed.
    EXPECT_FALSE(e->from_alias);
  }
  // The end repeats; nothing after it is parsed.
  Result<Event> again = r.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, EventKind::kDocumentEnd);
}

TEST(YamlReaderTest, ExpandsAliasesAsBoundWhenRead) {
  // Only the first document is read. Text after "---" or "..." is never parsed, so the unclosed
  // "[" in the last case raises no error, and an empty or comment-only input yields just the end.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[&a x, *a, *a]", "[ x x x ] $"},
      {"[&a [1, &b 2], *b, *a]", "[ [ 1 2 ] 2 [ 1 2 ] ] $"},
      // A node that holds an alias replays the target bound at that time,
      // even after the anchor is bound again.
      {"[&a one, &r [*a], &a two, *r, *a]", "[ one [ one ] two [ one ] two ] $"},
      {"{k: &m {x: 1}, j: *m}", "{ k { x 1 } j { x 1 } } $"},
      {"", "$"},
      {"# only a comment\n", "$"},
      {"first\n---\nsecond\n", "first $"},
      {"--- a\n...\n--- [unclosed\n", "a $"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = TraceAll(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(YamlReaderTest, MarksReplayedEvents) {
  // The events are sequence start, x, the replay of x, and sequence end. Only the third is
  // flagged, and the end of the document is left out of the vector.
  yaml::Reader r("[&a x, *a]");
  std::vector<bool> from_alias;
  for (;;) {
    Result<Event> e = r.Next();
    ASSERT_TRUE(e) << e.error().message();
    if (e->kind == EventKind::kDocumentEnd) break;
    from_alias.push_back(e->from_alias);
  }
  EXPECT_EQ(from_alias, (std::vector<bool>{false, false, true, false}));
}

TEST(YamlReaderTest, SkipPassesOverNodesWithoutExpanding) {
  // Skipping the bomb costs nothing; reading it through fails.
  const std::string doc = LaughLevels() + "bomb: *l9\nafter: ok\n";
  // One clock start covers both halves, so the five-second limit bounds the skip and the failed
  // expansion together.
  const auto start = std::chrono::steady_clock::now();
  yaml::Reader skipper(doc);
  // The top-level mapping is opened by hand and each key read as one event. Only the value of
  // "after" is read. Every other value, the nine levels and the bomb, is passed with Skip()
  // without being expanded.
  Result<Event> e = skipper.Next();
  ASSERT_TRUE(e && e->kind == EventKind::kMappingStart);
  std::string after;
  for (;;) {
    Result<Event> key = skipper.Next();
    ASSERT_TRUE(key) << key.error().message();
    if (key->kind == EventKind::kMappingEnd) break;
    if (key->value == "after") {
      Result<Event> v = skipper.Next();
      ASSERT_TRUE(v);
      after = std::string(v->value);
      continue;
    }
    Status s = skipper.Skip();
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(after, "ok");
  EXPECT_LT(SecondsSince(start), 2.0);

  // A second reader on the same text reads every event, so it has to expand the aliases. The loop
  // stops at the first error, which is the reader's aliasing limit rather than billions of
  // scalars.
  yaml::Reader expander(doc);
  std::string error;
  for (;;) {
    Result<Event> ev = expander.Next();
    if (!ev) {
      error = ev.error().message();
      break;
    }
    if (ev->kind == EventKind::kDocumentEnd) break;
  }
  EXPECT_EQ(error, "line 7: document contains excessive aliasing");
  EXPECT_LT(SecondsSince(start), 5.0);
  // The reader stays failed.
  Result<Event> later = expander.Next();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), error);
}

TEST(YamlReaderTest, SkipAndSkipRestLeaveTheReaderOnTheNextNode) {
  // The fourth case shows that skipping a node still binds its anchor: the later *a replays "[ 1 [
  // 2 ] ]" in full.
  struct Case {
    std::string text;
    bool skip_rest;  // else Skip() right after the first event
    std::string want;
  } cases[] = {
      // Skip() after the outer start passes over the first item.
      {"[[a, [b]], c]", false, "c ] $"},
      {"[{a: [1, 2]}, c]", false, "c ] $"},
      {"[x, c]", false, "c ] $"},
      {"[&a [1, [2]], *a, c]", false, "[ 1 [ 2 ] ] c ] $"},
      // SkipRest() after the outer start drops the whole outer collection.
      {"[[a, [b]], c]", true, "$"},
      {"{a: [1, {b: 2}], c: d}", true, "$"},
  };
  // The first event read is always the outer collection's start. Skip() then passes the next whole
  // item, while SkipRest() passes everything up to and including the end of the collection already
  // opened, so TraceRest sees either the remaining items or only '$'.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    yaml::Reader r(c.text);
    Result<Event> first = r.Next();
    ASSERT_TRUE(first);
    Status s = c.skip_rest ? r.SkipRest() : r.Skip();
    ASSERT_TRUE(s) << s.error().message();
    Result<std::string> rest = TraceRest(r);
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, c.want);
  }
}

TEST(YamlReaderTest, SkipsAnAliasedNodeInsideAnExpansionInOneStep) {
  // Each of the 20,000 replays of *r skips a 20,000-item list; walking the
  // list each time would take 4 * 10^8 steps.
  std::string text = "- &r {junk: [" + Repeat("x, ", 20'000) + "x], keep: 1}\n";
  // Twenty thousand items reuse the anchored mapping. With the original that makes 20,001
  // mappings, each with one "keep" key, which gives the expected count.
  text += Repeat("- *r\n", 20'000);
  const auto start = std::chrono::steady_clock::now();
  yaml::Reader r(text);
  int keeps = 0;
  // This first event is the outer sequence start. Every later item opens with the mapping start
  // read at the top of the outer loop.
  Result<Event> e = r.Next();
  ASSERT_TRUE(e);
  for (;;) {
    Result<Event> item = r.Next();
    ASSERT_TRUE(item) << item.error().message();
    // The outer list ends with kSequenceEnd. Any other event here is taken to be the start of one
    // record's mapping.
    if (item->kind == EventKind::kSequenceEnd) break;
    // Keys are read until the mapping ends. Both values, junk's long list and keep's scalar, are
    // passed with Skip(), so the long list is never walked event by event.
    for (;;) {
      Result<Event> key = r.Next();
      ASSERT_TRUE(key) << key.error().message();
      if (key->kind == EventKind::kMappingEnd) break;
      if (key->value == "keep") ++keeps;
      Status s = r.Skip();
      ASSERT_TRUE(s) << s.error().message();
    }
  }
  EXPECT_EQ(keeps, 20'001);
  EXPECT_LT(SecondsSince(start), 5.0);
}

TEST(YamlReaderTest, FailsWithTheLine) {
  // The explicit length keeps the embedded NUL, which would end a C string. In "b: x" the NUL
  // follows x, at column 5. In "[&a [*a]]" the anchor is not yet usable inside its own node, so
  // the alias at column 6 is unknown. The nesting error at column 257 shows that 256 open brackets
  // are allowed.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a: 1\nb: [1\n",
       "line 3 column 1: did not find expected ',' or ']' (while parsing a flow "
       "sequence)"},
      {"a: 1\n  b: 2\n", "line 2 column 4: mapping values are not allowed in this context"},
      {"a: \"open\n",
       "line 2 column 1: found unexpected end of stream (while scanning a quoted "
       "scalar)"},
      {"a: 1\nb: *nowhere\n", "line 2 column 4: unknown anchor \"nowhere\" referenced"},
      {"[&a [*a]]", "line 1 column 6: unknown anchor \"a\" referenced"},
      {"a: 1\nb: \xff\n", "line 2 column 4: invalid leading UTF-8 octet (0xff)"},
      {std::string("a: 1\nb: x\0y\n", 11),
       "line 2 column 5: control characters are not allowed (0x00)"},
      {Repeat("[", 100'000), "line 1 column 257: collections nested deeper than 256 levels"},
  };
  // An error at the end of input reports the position after the last newline, as in the first and
  // third cases.
  for (const Case& c : cases) {
    // Only the first 40 characters go into the trace, which keeps the 100,000-bracket case
    // readable.
    SCOPED_TRACE(c.text.substr(0, 40));
    Result<std::string> got = TraceAll(c.text);
    // *got is only streamed when the assertion fails, that is when a trace was produced where an
    // error was expected.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(YamlReaderTest, ClassifiesScalars) {
  // Events are built by hand, so the classifiers are checked without the reader.
  auto scalar = [](std::string_view value, ScalarStyle style, std::string_view tag) {
    Event e;
    e.kind = EventKind::kScalar;
    e.value = value;
    e.style = style;
    e.tag = tag;
    return e;
  };
  // Null holds for plain untagged scalars spelled empty, "~", "null", "Null" or "NULL", and for
  // any scalar with the null tag. Quoting, a block style, the str tag or the non-specific "!" tag
  // make a scalar explicit text instead. Plain "42" tagged int is neither. A merge key must be
  // plain "<<", either untagged or with the merge tag.
  struct Case {
    Event e;
    bool null, text, merge;
  } cases[] = {
      {scalar("", ScalarStyle::kPlain, ""), true, false, false},
      {scalar("~", ScalarStyle::kPlain, ""), true, false, false},
      {scalar("null", ScalarStyle::kPlain, ""), true, false, false},
      {scalar("Null", ScalarStyle::kPlain, ""), true, false, false},
      {scalar("NULL", ScalarStyle::kPlain, ""), true, false, false},
      {scalar("nULL", ScalarStyle::kPlain, ""), false, false, false},
      {scalar("null", ScalarStyle::kDoubleQuoted, ""), false, true, false},
      {scalar("", ScalarStyle::kSingleQuoted, ""), false, true, false},
      {scalar("null", ScalarStyle::kPlain, yaml::kStrTag), false, true, false},
      {scalar("", ScalarStyle::kPlain, "!"), false, true, false},
      {scalar("x", ScalarStyle::kDoubleQuoted, yaml::kNullTag), true, false, false},
      {scalar("x", ScalarStyle::kLiteral, ""), false, true, false},
      {scalar("x", ScalarStyle::kFolded, ""), false, true, false},
      {scalar("42", ScalarStyle::kPlain, "tag:yaml.org,2002:int"), false, false, false},
      {scalar("<<", ScalarStyle::kPlain, ""), false, false, true},
      {scalar("<<", ScalarStyle::kPlain, yaml::kMergeTag), false, false, true},
      {scalar("<<", ScalarStyle::kSingleQuoted, ""), false, true, false},
  };
  for (const Case& c : cases) {
    // The style is cast to int because the enum has no stream operator.
    SCOPED_TRACE(std::string(c.e.value) + " style " + std::to_string(int(c.e.style)) + " tag " +
                 std::string(c.e.tag));
    EXPECT_EQ(yaml::IsNull(c.e), c.null);
    EXPECT_EQ(yaml::IsExplicitText(c.e), c.text);
    EXPECT_EQ(yaml::IsMergeKey(c.e), c.merge);
  }
  // A collection start is never null. NodeKindName gives "mapping", the word used in the shape
  // errors below.
  Event map;
  map.kind = EventKind::kMappingStart;
  EXPECT_FALSE(yaml::IsNull(map));
  EXPECT_EQ(yaml::NodeKindName(map), "mapping");
}

// --- ParseNodesYaml ----------------------------------------------------------

TEST(ParseNodesYamlTest, ReadsTheWrittenForm) {
  // The second record's gpu holds commas and parentheses in a plain scalar, which is allowed
  // outside flow collections. Its hostname is an explicit empty quoted string.
  const std::string text = R"(nodes:
    - id: node-3fa91c07
      name: body-001
      hostname: body-001
      ip: 10.0.1.10
      district: north
      venue: hall-a
      gpu: RTX 5090
      os: Ubuntu 24.04
      status: pending
      token: abababababababababababababababababababababababababababababababab
      created_at: 2026-02-11T14:03:27.518204331+01:00
    - id: node-b80e4d52
      name: body-002
      hostname: ""
      ip: 10.0.1.11
      district: north
      venue: hall-b
      gpu: ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)
      os: Windows 10/11
      status: approved
      token: 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f
      created_at: 2026-02-10T09:12:05.1003+01:00
      approved_at: 2026-02-10T09:40:51.93017245+01:00
      last_seen: 2026-02-12T08:00:00Z
)";
  std::vector<Node> nodes = MustParse(text);
  ASSERT_EQ(nodes.size(), 2u);

  Node want1;
  want1.ID = "node-3fa91c07";
  want1.Name = "body-001";
  want1.Hostname = "body-001";
  want1.IP = "10.0.1.10";
  want1.District = "north";
  want1.Venue = "hall-a";
  want1.GPU = "RTX 5090";
  want1.OS = "Ubuntu 24.04";
  want1.Status = "pending";
  want1.Token = Repeat("ab", 32);
  // The offset 3600 seconds matches "+01:00", and the nanoseconds 518204331 are the nine digits of
  // the fraction in the text.
  want1.CreatedAt = FromCivil(2026, 2, 11, 14, 3, 27, 518204331, 3600);
  EXPECT_EQ(nodes[0], want1);

  EXPECT_EQ(nodes[1].Hostname, "");
  EXPECT_EQ(nodes[1].GPU,
            "ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)");
  EXPECT_EQ(nodes[1].Status, "approved");
  // Times keep the offset and the fraction as written, so formatting gives back the exact input,
  // with ".1003" not padded to nine digits.
  EXPECT_EQ(FormatRFC3339Nano(nodes[1].CreatedAt), "2026-02-10T09:12:05.1003+01:00");
  ASSERT_TRUE(nodes[1].ApprovedAt);
  EXPECT_EQ(FormatRFC3339Nano(*nodes[1].ApprovedAt), "2026-02-10T09:40:51.93017245+01:00");
  ASSERT_TRUE(nodes[1].LastSeen);
  EXPECT_EQ(FormatRFC3339Nano(*nodes[1].LastSeen), "2026-02-12T08:00:00Z");
  // The first record has neither approved_at nor last_seen, so both optionals stay empty.
  EXPECT_FALSE(nodes[0].ApprovedAt);
  EXPECT_FALSE(nodes[0].LastSeen);
}

TEST(ParseNodesYamlTest, EmptyRegistries) {
  // Every case yields zero records. The inputs have no content, a missing, empty or null nodes, an
  // empty top-level mapping, only other keys, a null document, or a list whose items are all null.
  // Directives, a document marker and a leading byte order mark are accepted.
  const std::string cases[] = {
      "",
      "\n\n   \n",
      "# nothing here\n  # nor here\n",
      "nodes: []\n",
      "nodes: []",
      "nodes:\n",
      "nodes: ~\n",
      "nodes: null\n",
      "nodes: !!null whatever\n",
      "{}",
      "other: [1, 2]\nmore: {a: b}\n",
      "~\n",
      "null",
      "---\n",
      "--- ~\n...\n",
      "%YAML 1.1\n---\nnodes: []\n",
      "nodes:\n  -\n  - ~\n  - null\n",  // empty items are skipped
      "nodes: [~, ]\n",
      "\xEF\xBB\xBFnodes: []\n",  // byte order mark
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<std::vector<Node>> r = ParseNodesYaml(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
}

TEST(ParseNodesYamlTest, AnyStyleAndLayout) {
  // "nodes: [name: a]" is a flow list whose single item is a one-pair mapping. Tags !!seq and
  // !!map are accepted on collections. Only the first document counts, so later documents, even
  // malformed ones or ones after an unknown directive, change nothing.
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"{nodes: [{id: n1, name: a}, {name: 'b'}]}", {"a", "b"}},
      {"nodes: [{name: a},\n  {name: b}, ]", {"a", "b"}},
      {"nodes:\n- name: a\n- name: b\n", {"a", "b"}},
      {"# head\nnodes: # list\n  # between\n  - name: a # trailing\n    # inside\n    id: x\n"
       "\n\n  - {name: b}  # flow item\n# tail\n",
       {"a", "b"}},
      {"nodes: [name: a]\n", {"a"}},  // a single-pair mapping inside a flow list
      {"nodes:\n  - ? name\n    : a\n", {"a"}},
      {"\"nodes\": [{\"name\": a}, {'name': b}]", {"a", "b"}},
      {"nodes: !!seq [!!map {name: a}]", {"a"}},
      {"nodes: [{name: a}]\n---\nnodes: [{name: b}]\n", {"a"}},
      {"nodes: [{name: a}]\n---\n[unclosed, {\n", {"a"}},
      {"nodes: [{name: a}]\n...\n%BAD directive\n", {"a"}},
      {"nodes:\n    -   name:     a\n        id: x\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Node> nodes = MustParse(c.text);
    std::vector<std::string> names;
    for (const Node& n : nodes) names.push_back(n.Name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(ParseNodesYamlTest, TextFieldsTakeScalarsAsWritten) {
  // Plain scalars that could resolve to numbers, booleans, infinity or dates stay as their literal
  // text. Null spellings become empty. Any tag but the null tag leaves the value as written, and
  // "!!str" with no value gives empty text. In "|2+" the content indent is the record mapping's
  // four plus two, so the seventh space of the line survives as " lead", and keep chomping retains
  // the blank line that the appended newline makes.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"42", "42"},
      {"true", "true"},
      {"yes", "yes"},
      {"0x1F", "0x1F"},
      {"1:30", "1:30"},
      {"-.inf", "-.inf"},
      {"2026-02-11", "2026-02-11"},
      {"'single ''quoted'''", "single 'quoted'"},
      {"\"tab\\there \\u00e9\"", "tab\there \xC3\xA9"},
      {"\"\\0nul\"", std::string("\0nul", 4)},
      {"with spaces  inside", "with spaces  inside"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"|\n      line one\n      line two", "line one\nline two\n"},
      {"|-\n      keep", "keep"},
      {"|2+\n       lead\n", " lead\n\n"},
      {">\n      folded\n      text", "folded text\n"},
      {"", ""},
      {"~", ""},
      {"null", ""},
      {"NULL", ""},
      {"\"\"", ""},
      {"'null'", "null"},
      {"\"~\"", "~"},
      {"!!str null", "null"},
      {"!!str", ""},
      {"!!null text", ""},
      {"!!int 7", "7"},
      {"!custom value", "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The os key follows each value, so a block scalar or an odd value that swallowed the next
    // line would show up as a wrong OS.
    const Node n = OnlyNode("nodes:\n  - gpu: " + c.value + "\n    os: after\n");
    EXPECT_EQ(n.GPU, c.want);
    EXPECT_EQ(n.OS, "after");
  }
  // Every text field is filled from its own key.
  const Node n = OnlyNode(
      "nodes: [{id: 1, name: 2, hostname: 3, ip: 4, district: 5, venue: 6, gpu: 7, os: 8, "
      "status: 9, token: 10}]");
  // Each field's number serves as its value, so a key read into the wrong member shows as two
  // swapped numbers.
  EXPECT_EQ(std::vector<std::string>({n.ID, n.Name, n.Hostname, n.IP, n.District, n.Venue, n.GPU,
                                      n.OS, n.Status, n.Token}),
            std::vector<std::string>({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST(ParseNodesYamlTest, KeysMatchExactlyAndUnknownOnesAreIgnored) {
  // Only exact lower-case keys count. "Name" and "NAME" are unknown, while "name : spaced-colon"
  // has the plain key "name". Quoted and explicit "?" keys count like plain ones. Unknown keys
  // such as gpu_model, tags, null or numeric keys are ignored, even when repeated at either level.
  const Node n = OnlyNode(
      "version: 3\n"
      "extra: {nested: [1, 2, {deep: x}]}\n"
      "nodes:\n"
      "  - Name: upper\n"
      "    NAME: shout\n"
      "    name : spaced-colon\n"
      "    'id': quoted-key\n"
      "    color: red\n"
      "    color: blue\n"  // a repeated unknown key is still just unknown
      "    \"ip\": 10.0.0.1\n"
      "    ? hostname\n"
      "    : explicit\n"
      "    tags: [a, b]\n"
      "    gpu_model: nope\n"
      "    ~: null-key\n"
      "    42: number-key\n"
      "extra: again\n");
  EXPECT_EQ(n.Name, "spaced-colon");
  EXPECT_EQ(n.ID, "quoted-key");
  EXPECT_EQ(n.IP, "10.0.0.1");
  EXPECT_EQ(n.Hostname, "explicit");
  // Only gpu_model was given, which is an unknown key, so GPU stays empty.
  EXPECT_EQ(n.GPU, "");
}

TEST(ParseNodesYamlTest, TimeFields) {
  // Plain values take a date alone, which means midnight UTC, or a date and time with "T", "t" or
  // a space; one-digit fields are allowed. A "T" time needs a zone and a space time must have
  // none. Fraction digits beyond nine are cut and trailing zeros dropped, and "+00:00" formats as
  // "Z". Quoted, str-tagged or block values must be strict RFC 3339 and fail with their own
  // message, but the timestamp tag accepts a quoted bare date.
  struct Case {
    std::string value;
    std::string want;  // FormatRFC3339Nano, "absent", or the error
  } cases[] = {
      {"2026-02-11T14:03:27.518204331+01:00", "2026-02-11T14:03:27.518204331+01:00"},
      {"2026-02-11T14:03:27Z", "2026-02-11T14:03:27Z"},
      {"2026-02-11T14:03:27-05:30", "2026-02-11T14:03:27-05:30"},
      {"2026-02-11T14:03:27+00:00", "2026-02-11T14:03:27Z"},
      {"2026-02-11t14:03:27Z", "2026-02-11T14:03:27Z"},
      {"2026-2-1T1:2:3Z", "2026-02-01T01:02:03Z"},
      {"2026-02-11T14:03:27.100Z", "2026-02-11T14:03:27.1Z"},
      {"2026-02-11T14:03:27.1234567891234+02:00", "2026-02-11T14:03:27.123456789+02:00"},
      {"2026-02-11 14:03:27", "2026-02-11T14:03:27Z"},
      {"2026-02-11 14:03:27.25", "2026-02-11T14:03:27.25Z"},
      {"2026-02-11", "2026-02-11T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"\"2026-02-11T14:03:27Z\"", "2026-02-11T14:03:27Z"},
      {"'2026-02-11t14:03:27.5+01:00'", "2026-02-11T14:03:27.5+01:00"},
      {"!!str 2026-02-11T14:03:27Z", "2026-02-11T14:03:27Z"},
      {"!!timestamp '2026-02-11'", "2026-02-11T00:00:00Z"},
      {"|-\n      2026-02-11T14:03:27Z", "2026-02-11T14:03:27Z"},
      {"", "absent"},
      {"~", "absent"},
      {"null", "absent"},
      {"abc", "line 2: approved_at: \"abc\" is not a timestamp"},
      {"2026-02-30", "line 2: approved_at: \"2026-02-30\" is not a timestamp"},
      {"2025-02-29", "line 2: approved_at: \"2025-02-29\" is not a timestamp"},
      {"20260-02-11", "line 2: approved_at: \"20260-02-11\" is not a timestamp"},
      {"26-02-11", "line 2: approved_at: \"26-02-11\" is not a timestamp"},
      {"2026-02-11T14:03:27", "line 2: approved_at: \"2026-02-11T14:03:27\" is not a timestamp"},
      {"2026-02-11 14:03:27Z", "line 2: approved_at: \"2026-02-11 14:03:27Z\" is not a timestamp"},
      {"2026-02-11T24:00:00Z", "line 2: approved_at: \"2026-02-11T24:00:00Z\" is not a timestamp"},
      {"2026-02-11T14:03:27.Z",
       "line 2: approved_at: \"2026-02-11T14:03:27.Z\" is not a timestamp"},
      {"1770818607", "line 2: approved_at: \"1770818607\" is not a timestamp"},
      {"\"2026-02-11\"", "line 2: approved_at: \"2026-02-11\" is not an RFC 3339 date and time"},
      {"'2026-2-11T14:03:27Z'",
       "line 2: approved_at: \"2026-2-11T14:03:27Z\" is not an RFC 3339 date and time"},
      {"\"null\"", "line 2: approved_at: \"null\" is not an RFC 3339 date and time"},
      {"''", "line 2: approved_at: \"\" is not an RFC 3339 date and time"},
      {"!!str 2026-02-11", "line 2: approved_at: \"2026-02-11\" is not an RFC 3339 date and time"},
      {"[2026-02-11]", "line 2: \"approved_at\" must be a timestamp, not a list"},
      {"{at: 2026-02-11}", "line 2: \"approved_at\" must be a timestamp, not a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = "nodes:\n  - approved_at: " + c.value + "\n";
    Result<std::vector<Node>> r = ParseNodesYaml(text);
    // The expected string alone picks the outcome: a leading "line " means a failure.
    if (c.want.starts_with("line ")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const std::optional<Time>& t = (*r)[0].ApprovedAt;
    EXPECT_EQ(t ? FormatRFC3339Nano(*t) : "absent", c.want);
  }
}

TEST(ParseNodesYamlTest, EachTimeFieldHasItsOwnNull) {
  // created_at is a plain Time, so being absent or null leaves the zero Time. approved_at and
  // last_seen are optionals and stay empty.
  const Node missing = OnlyNode("nodes: [{name: a}]");
  EXPECT_TRUE(missing.CreatedAt.IsZero());
  EXPECT_EQ(missing.CreatedAt, Time{});
  EXPECT_FALSE(missing.ApprovedAt);
  EXPECT_FALSE(missing.LastSeen);

  const Node nulls = OnlyNode("nodes: [{created_at: ~, approved_at: null, last_seen: }]");
  EXPECT_EQ(nulls.CreatedAt, Time{});
  EXPECT_FALSE(nulls.ApprovedAt);
  EXPECT_FALSE(nulls.LastSeen);

  const Node set =
      OnlyNode("nodes: [{created_at: 2026-01-01, approved_at: 2026-01-02, last_seen: 2026-01-03}]");
  EXPECT_EQ(FormatRFC3339Nano(set.CreatedAt), "2026-01-01T00:00:00Z");
  ASSERT_TRUE(set.ApprovedAt && set.LastSeen);
  EXPECT_EQ(FormatRFC3339Nano(*set.ApprovedAt), "2026-01-02T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(*set.LastSeen), "2026-01-03T00:00:00Z");

  EXPECT_EQ(ParseError("nodes:\n  - name: a\n    created_at: soon\n"),
            "line 3: created_at: \"soon\" is not a timestamp");
  EXPECT_EQ(ParseError("nodes:\n  - last_seen: \"\\tx\"\n"),
            "line 2: last_seen: \"\\tx\" is not an RFC 3339 date and time");
}

TEST(ParseNodesYamlTest, WrongShapesFailNamingTheLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"- a\n- b\n", "line 1: the top level must be a mapping, not a list"},
      {"just text\n", "line 1: the top level must be a mapping, not a text"},
      {"# c\n'null'\n", "line 2: the top level must be a mapping, not a text"},
      {"nodes: {a: 1}\n", "line 1: \"nodes\" must be a list, not a mapping"},
      {"nodes:\n  a: 1\n", "line 2: \"nodes\" must be a list, not a mapping"},
      {"nodes: 5\n", "line 1: \"nodes\" must be a list, not a text"},
      {"nodes: ''\n", "line 1: \"nodes\" must be a list, not a text"},
      {"nodes:\n  - name: a\n  - 5\n", "line 3: a node must be a mapping, not a text"},
      {"nodes:\n  - [name, a]\n", "line 2: a node must be a mapping, not a list"},
      {"nodes:\n  - name: a\n    gpu:\n      model: x\n",
       "line 4: \"gpu\" must be a text, not a mapping"},
      {"nodes: [{os: [a, b]}]\n", "line 1: \"os\" must be a text, not a list"},
      {"nodes:\n  - ? [a]\n    : b\n", "line 2: a key must be a text, not a list"},
      {"{[nodes]: []}", "line 1: a key must be a text, not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseError(c.text), c.want);
  }
}

TEST(ParseNodesYamlTest, RepeatedKeysFail) {
  // Repetition is judged on the key's text after unquoting, so "name" and name collide, and a null
  // first value does not exempt it. The message gives both lines. A repeat inside a merged mapping
  // counts within that mapping, and the top level is checked too.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"nodes:\n  - name: a\n    id: x\n    name: b\n",
       "line 4: key \"name\" repeated in the same mapping (first at line 2)"},
      {"nodes:\n  - name: ~\n    \"name\": b\n",
       "line 3: key \"name\" repeated in the same mapping (first at line 2)"},
      {"nodes: [{created_at: 2026-01-01, created_at: 2026-01-01}]",
       "line 1: key \"created_at\" repeated in the same mapping (first at line 1)"},
      {"nodes: []\nother: 1\nnodes: []\n",
       "line 3: key \"nodes\" repeated in the same mapping (first at line 1)"},
      {"nodes:\n  - <<: {name: a, name: b}\n",
       "line 2: key \"name\" repeated in the same mapping (first at line 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseError(c.text), c.want);
  }
  // The same key in different records, or a key inside an ignored value, is
  // no repetition.
  EXPECT_EQ(MustParse("nodes: [{name: a}, {name: a}]\nx: {nodes: 1, nodes: 2}\n").size(), 2u);
}

TEST(ParseNodesYamlTest, AnchorsAndAliases) {
  // An anchor may sit deep inside an ignored value and still be used later. An alias to a whole
  // list can stand for nodes. An alias to a null item is skipped like any empty item, while *n as
  // a name gives empty text.
  struct Case {
    std::string text;
    std::vector<std::string> want;  // name/gpu of each record
  } cases[] = {
      {"gpus:\n  - &g RTX 5090\nnodes:\n  - {name: a, gpu: *g}\n  - {name: b, gpu: *g}\n",
       {"a/RTX 5090", "b/RTX 5090"}},
      {"nodes:\n  - &r {name: a, gpu: x}\n  - *r\n  - *r\n", {"a/x", "a/x", "a/x"}},
      {"all: &all [{name: a}, {name: b}]\nnodes: *all\n", {"a/", "b/"}},
      {"junk: {deep: [&g buried]}\nnodes: [{name: *g}]\n", {"buried/"}},
      // An alias names the anchor as bound where the alias stands.
      {"a: &x one\nnodes:\n  - name: *x\n    gpu: &x two\n  - name: *x\n", {"one/two", "two/"}},
      {"a: &x one\nr: &r {name: *x}\nb: &x two\nnodes: [*r, {name: *x}]\n", {"one/", "two/"}},
      {"nodes:\n  - &n ~\n  - {name: *n, gpu: x}\n", {"/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (const Node& n : MustParse(c.text)) got.push_back(n.Name + "/" + n.GPU);
    EXPECT_EQ(got, c.want);
  }
  // "  - name: " is ten characters, so the alias starts at column 11.
  EXPECT_EQ(ParseError("nodes:\n  - name: *missing\n"),
            "line 2 column 11: unknown anchor \"missing\" referenced");
  // Also inside a value that is otherwise ignored.
  EXPECT_EQ(ParseError("junk: [1, *missing]\nnodes: []\n"),
            "line 1 column 11: unknown anchor \"missing\" referenced");
}

TEST(ParseNodesYamlTest, MergeKeys) {
  struct Case {
    // In the third case the record's own null os still beats the merged B, so a key counts as set
    // even when its value is null. The top-level case merges the whole nodes list in from an
    // anchored mapping.
    std::string text;
    std::string want;  // name/gpu/os/created_at of the only record
  } cases[] = {
      {"base: &b {gpu: A, os: B}\nnodes:\n  - <<: *b\n    os: C\n    name: n\n", "n/A/C/"},
      // Keys of the record win wherever the merge key stands.
      {"base: &b {gpu: A, os: B}\nnodes:\n  - os: C\n    <<: *b\n", "/A/C/"},
      {"base: &b {os: B}\nnodes:\n  - os: ~\n    <<: *b\n", "///"},
      // Among merged mappings the earlier wins.
      {"a: &a {gpu: A1, os: A2}\nb: &b {gpu: B1, name: B0}\nnodes: [{<<: [*a, *b]}]\n",
       "B0/A1/A2/"},
      {"a: &a {gpu: A1}\nb: &b {gpu: B1}\nnodes: [{<<: [*b, *a]}]\n", "/B1//"},
      {"nodes: [{<<: {name: inline, created_at: 2026-03-01}}]\n", "inline///2026-03-01T00:00:00Z"},
      // Merged mappings may merge in turn; their own keys beat theirs.
      {"a: &a {gpu: A, os: A}\nb: &b {<<: *a, os: B}\nnodes: [{<<: *b}]\n", "/A/B/"},
      // A merged key is not a repetition of the record's key.
      {"nodes: [{name: own, <<: {name: merged}}]\n", "own///"},
      // Only the plain "<<" merges; quoted, it is an unknown key.
      {"nodes: [{'<<': {name: x}, gpu: y}]\n", "/y//"},
      {"nodes: [{!!merge <<: {name: x}}]\n", "x///"},
      // The top level merges too.
      {"defaults: &d {nodes: [{name: top}]}\n<<: *d\n", "top///"},
  };
  // A zero created_at shows as an empty last part, so "n/A/C/" means no time was set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Node n = OnlyNode(c.text);
    EXPECT_EQ(n.Name + "/" + n.GPU + "/" + n.OS + "/" +
                  (n.CreatedAt.IsZero() ? "" : FormatRFC3339Nano(n.CreatedAt)),
              c.want);
  }
  // A merge value must be a mapping or a list of mappings, and the message names the shape found.
  // Merged values pass through the same field rules as the record's own.
  EXPECT_EQ(ParseError("nodes:\n  - <<: plain\n"),
            "line 2: a merge needs a mapping or a list of mappings, not a text");
  EXPECT_EQ(ParseError("nodes:\n  - <<: [{a: 1}, [b]]\n"),
            "line 2: a merge needs a mapping or a list of mappings, not a list");
  EXPECT_EQ(ParseError("nodes:\n  - <<: {gpu: [x]}\n"),
            "line 2: \"gpu\" must be a text, not a list");
}

TEST(ParseNodesYamlTest, MergeNestingIsBounded) {
  // chain(n) anchors n mappings, each merging the one before, and a record merging the last one,
  // which gives n merge levels in all: the record's own merge, then the merges in m(n-1) down to
  // m1.
  auto chain = [](int levels) {
    std::string s = "m0: &m0 {name: deep}\n";
    for (int i = 1; i < levels; ++i) {
      s += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
           std::to_string(i - 1) + "}\n";
    }
    return s + "nodes: [{<<: *m" + std::to_string(levels - 1) + "}]\n";
  };
  EXPECT_EQ(OnlyNode(chain(32)).Name, "deep");
  EXPECT_EQ(ParseError(chain(33)), "line 2: merges nested deeper than 32 levels");
}

TEST(ParseNodesYamlTest, HostileInputsFailFast) {
  // Each merge level lists its predecessor nine times: 9^9 merged keys.
  std::string merge_bomb = "m0: &m0 {k: v}\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*m" + std::to_string(i - 1);
    merge_bomb += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" +
                  Repeat(prev + ", ", 8) + prev + "]}\n";
  }
  merge_bomb += "nodes: [{<<: *m9}]\n";

  // A 1 MiB text, aliased 40 times: 40 MiB from a 1 MiB file.
  std::string text_bomb = "big: &s " + std::string(1 << 20, 'x') + "\nnodes:\n";
  for (int i = 0; i < 40; ++i) text_bomb += "  - name: *s\n";

  // Many records from short aliases to one record.
  std::string record_bomb = "r: &r {name: a, gpu: b, os: c}\nnodes: [";
  record_bomb += Repeat("*r,", 100'000) + "]\n";

  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"laughs skipped", LaughLevels() + "nodes: []\n", "<no error>"},
      {"laughs as a text", LaughLevels() + "nodes: [{name: *l9}]\n",
       "line 10: \"name\" must be a text, not a list"},
      {"laughs as nodes", LaughLevels() + "nodes: *l9\n",
       "line 9: a node must be a mapping, not a list"},
      {"merge bomb", merge_bomb, "line 11: document contains excessive aliasing"},
      {"text bomb", text_bomb, "line 29: document contains excessive aliasing"},
      {"record bomb", record_bomb, "line 2: document contains excessive aliasing"},
      {"deep flow under a key", "junk: " + Repeat("[", 100'000) + "\nnodes: []\n",
       "line 1 column 262: collections nested deeper than 256 levels"},
      {"deep flow as nodes", "nodes: " + Repeat("[", 100'000),
       "line 1: a node must be a mapping, not a list"},
      // Right at the limit, and many times over: the parser's cost grows
      // with the depth, so the limit also bounds the time per byte.
      {"deep closed nesting",
       "junk: [" + Repeat(Repeat("[", 254) + Repeat("]", 254) + ",", 500) + "]\nnodes: []\n",
       "<no error>"},
      {"deep block nesting", "junk:\n" + Repeat("- ", 20'000) + "x\nnodes: []\n",
       "line 2 column 511: collections nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // Each case is timed on its own against a five-second limit.
    EXPECT_EQ(ParseError(c.text), c.want);
    EXPECT_LT(SecondsSince(start), 5.0);
  }
}

TEST(ParseNodesYamlTest, BadBytesFail) {
  // "  - name: caf" is thirteen characters, so the lone lead byte is at column 14. When a newline
  // follows, the error moves to column 15, where 0x0a breaks the sequence. The explicit lengths
  // keep the NUL bytes in the strings.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"nodes:\n  - name: caf\xC3", "line 2 column 14: incomplete UTF-8 octet sequence"},
      {"nodes:\n  - name: caf\xC3\n", "line 2 column 15: invalid trailing UTF-8 octet (0x0a)"},
      {"nodes:\n  - name: \xFF\xFE\n", "line 2 column 11: invalid leading UTF-8 octet (0xff)"},
      {"nodes:\n  - name: \xED\xA0\x80\n", "line 2 column 11: invalid Unicode character (0xd800)"},
      {std::string("nodes:\n  - name: a\0b\n", 20),
       "line 2 column 12: control characters are not allowed (0x00)"},
      {std::string("\0", 1), "line 1 column 1: control characters are not allowed (0x00)"},
      {"nodes:\n  - name: \"a\x01\"\n",
       "line 2 column 13: control characters are not allowed (0x01)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseError(c.text), c.want);
  }
}

TEST(ParseNodesYamlTest, SyntaxErrorsNameLineAndColumn) {
  // These cases pin only the reader's "line L column C:" form, not the wording.
  const std::string cases[] = {
      "nodes:\n  - name: a\n   id: b\n",
      "nodes:\n\t- name: a\n",
      "nodes: [{name: a}\n",
      "nodes:\n  - name: \"unterminated\n",
      "nodes: []\n]\n",
      "nodes: [}\n",
      "a: b: c\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(ParseError(text), MatchesRegex("line [0-9]+ column [0-9]+: .+"));
  }
  // The position reported is the end of input, just after "  bad", not the line of the stray word.
  EXPECT_EQ(ParseError("nodes:\n  - name: a\n  bad\n"),
            "line 4 column 1: could not find expected ':' (while scanning a simple key)");
}

TEST(ParseNodesYamlTest, ReadsBackWhatTheWriterWrites) {
  // Each text would read back differently if written plainly: YAML numbers, booleans, nulls, the
  // merge key, a date, edge spaces, indicator characters, line breaks, control bytes, a byte order
  // mark, document markers and a four-byte character. The round trip holds only if the writer
  // quotes or escapes each one as needed.
  const std::string texts[] = {
      "",
      "42",
      "-7",
      "0x1F",
      "1_000",
      "3.5e2",
      ".NaN",
      "1:30",
      "yes",
      "Off",
      "true",
      "~",
      "null",
      "<<",
      "2026-02-11",
      " lead",
      "trail ",
      "a: b",
      "a #b",
      "#x",
      "- x",
      "-x",
      "? q",
      "!tag",
      "&anchor",
      "*alias",
      "'quoted'",
      "\"dq\"",
      "[x]",
      "{x}",
      "tab\there",
      "caf\xC3\xA9",
      "line\n",
      "two\nlines",
      "end\n\n",
      "\n",
      " \nx",
      "x \ny",
      std::string("nul\0byte", 8),
      "bell\a",
      "\xEF\xBB\xBF"
      "bom",
      "---",
      "...",
      "x:",
      "%YAML",
      "\xF0\x9F\x98\x80",
  };
  std::vector<Node> nodes;
  for (const std::string& t : texts) {
    // GPU holds the text twice, so a cut at the repeat or a value read into the wrong field shows.
    // Token takes the same text as Name in a second member.
    Node n;
    n.Name = t;
    n.GPU = t + t;
    n.Token = t;
    nodes.push_back(n);
  }
  // Three time cases: a positive offset with nanoseconds, a half-hour offset of -(9*3600+30*60) =
  // -34200 seconds, that is -09:30, and last_seen set to the zero Time, which must come back as
  // present rather than absent.
  nodes[0].CreatedAt = FromCivil(2026, 2, 11, 14, 3, 27, 518204331, 3600);
  nodes[1].ApprovedAt = FromCivil(1999, 12, 31, 23, 59, 59, 100000000, -(9 * 3600 + 30 * 60));
  nodes[2].LastSeen = Time{};
  Result<std::string> text = WriteNodesYaml(nodes);
  ASSERT_TRUE(text) << text.error().message();
  Result<std::vector<Node>> back = ParseNodesYaml(*text);
  // The written text is printed on failure to show what the parser refused.
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  ASSERT_EQ(back->size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].Name);
    EXPECT_EQ((*back)[i], nodes[i]);
  }
}

TEST(ParseNodesYamlTest, LargeValuesAndManyRecords) {
  // 5 << 20 is 5 MiB. The gpu value is plain and the os value a literal block, which keeps one
  // trailing newline.
  const std::string big(5 << 20, 'g');
  const Node n = OnlyNode("nodes:\n  - gpu: " + big + "\n    os: |\n      " + big + "\n");
  EXPECT_EQ(n.GPU, big);
  EXPECT_EQ(n.OS, big + "\n");

  // Large records first, then small ones: the array sized from the first
  // records must still grow.
  std::string text = "nodes:\n";
  // The first 100 records are block mappings with a token and created_at, the rest one-key flow
  // mappings. Records 0, 99, 100 and the last span both forms.
  const int kCount = 20'000;
  for (int i = 0; i < kCount; ++i) {
    text += i >= 100 ? "  - {name: n" + std::to_string(i) + "}\n"
                     : "  - name: n" + std::to_string(i) + "\n    token: " + Repeat("ab", 32) +
                           "\n    created_at: 2026-02-11T14:03:27.5+01:00\n";
  }
  std::vector<Node> nodes = MustParse(text);
  ASSERT_EQ(nodes.size(), static_cast<size_t>(kCount));
  for (int i : {0, 99, 100, kCount - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nodes[i].Name, "n" + std::to_string(i));
  }
  EXPECT_EQ(nodes[99].Token, Repeat("ab", 32));
  EXPECT_EQ(FormatRFC3339Nano(nodes[99].CreatedAt), "2026-02-11T14:03:27.5+01:00");
  // The last record has no token key, so its Token stays empty.
  EXPECT_EQ(nodes.back().Token, "");
}

}  // namespace
}  // namespace brenlow

/*
 * Tests the node registry's YAML writer. The first part checks how AppendTextValue picks a form
 * for each text: literal block, double quotes, plain or single quotes. The rest checks the record
 * layout from WriteNodesYaml, the refusal of invalid UTF-8, and how EncodeNodesYaml reuses a
 * previous save's text for unchanged records. One shared table of texts drives the exact-form test
 * and a round trip, which parses the output with ParseNodesYaml and writes it again expecting
 * identical bytes. A second round trip uses seeded random texts built from chosen pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string_view>

#include "registry/nodes_yaml.h"
#include "registry/yaml_writer.h"
#include "util/quote.h"

namespace brenlow {
namespace {

// Writes the text with an indent of 8. This is why every literal-block line in the table starts
// with eight spaces, the same depth a record field's block takes in the file layout.
std::string Written(std::string_view text) {
  std::string out;
  AppendTextValue(out, text, 8);
  return out;
}

// Every field except ID gets a fixed value that is written plain, so tests can override one field
// and see only that field's effect. ApprovedAt and LastSeen keep their defaults, and the layout
// test shows a record without them writes no approved_at or last_seen line.
Node MakeNode(std::string id) {
  Node n;
  n.ID = std::move(id);
  n.Name = "body-001";
  n.Hostname = "body-001";
  n.IP = "10.0.1.10";
  n.District = "north";
  n.Venue = "hall-a";
  n.GPU = "RTX 5090";
  n.OS = "Ubuntu 24.04";
  n.Status = "pending";
  n.Token = std::string(64, 'a');
  // The arguments run year, month, day, hour, minute, second, nanoseconds and offset in seconds,
  // as the expected "2026-02-11T14:03:27.518204331+01:00" shows; 3600 seconds is written as
  // +01:00.
  n.CreatedAt = FromCivil(2026, 2, 11, 14, 3, 27, 518204331, 3600);
  return n;
}

// Each text is written in the first form that fits: literal block, double
// quotes for what would read as something else, plain, single quotes.
struct TextCase {
  std::string text;
  std::string line;  // what follows "key: ", including the final line feed
};

// The table is built once as a function-local static and shared by the form test and the
// round-trip test. It pins near misses such as "1:60" and "2026-02-30" staying plain while "1:30"
// and "2026-02-11" are quoted.
const std::vector<TextCase>& TextCases() {
  static const std::vector<TextCase> cases = {
      // plain
      {"body-001", "body-001\n"},
      {"RTX 5090", "RTX 5090\n"},
      {"ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)",
       "ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)\n"},
      {"Windows 10/11", "Windows 10/11\n"},
      {"it's", "it's\n"},
      {"a\"b\\c", "a\"b\\c\n"},
      {"a#b", "a#b\n"},
      {"a:b", "a:b\n"},
      {":x", ":x\n"},
      {"-x", "-x\n"},
      {"_1", "_1\n"},
      {"1:60", "1:60\n"},
      {".iNf", ".iNf\n"},
      {"2026-02-30", "2026-02-30\n"},
      {"0xFFFFFFFFFFFFFFFFFF", "0xFFFFFFFFFFFFFFFFFF\n"},  // hex too large stays text
      {"caf\xC3\xA9", "caf\xC3\xA9\n"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b\n"},
      {"yess", "yess\n"},
      {"nulls", "nulls\n"},
      // double quotes: would resolve to something other than this text
      {"", "\"\"\n"},
      {"~", "\"~\"\n"},
      {"null", "\"null\"\n"},
      {"Null", "\"Null\"\n"},
      {"NULL", "\"NULL\"\n"},
      {"true", "\"true\"\n"},
      {"False", "\"False\"\n"},
      {"TRUE", "\"TRUE\"\n"},
      {"yes", "\"yes\"\n"},
      {"Y", "\"Y\"\n"},
      {"n", "\"n\"\n"},
      {"NO", "\"NO\"\n"},
      {"on", "\"on\"\n"},
      {"Off", "\"Off\"\n"},
      {"42", "\"42\"\n"},
      {"-42", "\"-42\"\n"},
      {"+42", "\"+42\"\n"},
      {"1_000", "\"1_000\"\n"},
      {"0x1F", "\"0x1F\"\n"},
      {"0o17", "\"0o17\"\n"},
      {"0b101", "\"0b101\"\n"},
      {"017", "\"017\"\n"},
      {"08", "\"08\"\n"},
      {"99999999999999999999", "\"99999999999999999999\"\n"},
      {"18446744073709551615", "\"18446744073709551615\"\n"},
      {"1.5", "\"1.5\"\n"},
      {"1.", "\"1.\"\n"},
      {".5", "\".5\"\n"},
      {"-1.5e-3", "\"-1.5e-3\"\n"},
      {"1e5", "\"1e5\"\n"},
      // beyond the range of a double: still a float (infinity) to a reader
      {"1e999", "\"1e999\"\n"},
      {"1e400", "\"1e400\"\n"},
      {"-1e400", "\"-1e400\"\n"},
      {"1E+999", "\"1E+999\"\n"},
      {".5e400", "\".5e400\"\n"},
      {"1.e99999999999999999999", "\"1.e99999999999999999999\"\n"},
      {"1e-400", "\"1e-400\"\n"},
      {".inf", "\".inf\"\n"},
      {"-.Inf", "\"-.Inf\"\n"},
      {"+.INF", "\"+.INF\"\n"},
      {".NaN", "\".NaN\"\n"},
      {"1:30", "\"1:30\"\n"},
      {"190:20:30.15", "\"190:20:30.15\"\n"},
      {"-1:30", "\"-1:30\"\n"},
      {"2026-02-11", "\"2026-02-11\"\n"},
      {"2026-2-1T1:2:3Z", "\"2026-2-1T1:2:3Z\"\n"},
      {"2026-02-11 14:03:27", "\"2026-02-11 14:03:27\"\n"},
      {"2026-02-11T14:03:27.518204331+01:00", "\"2026-02-11T14:03:27.518204331+01:00\"\n"},
      {"<<", "\"<<\"\n"},
      // double quotes: tabs and unprintable characters, with escapes
      {"a\tb", "\"a\\tb\"\n"},
      {"\x01x\x7f", "\"\\x01x\\x7F\"\n"},
      {"\x1b[1m", "\"\\e[1m\"\n"},
      {std::string("nul\0x", 5), "\"nul\\0x\"\n"},
      {"a\r\nb", "\"a\\r\\nb\"\n"},
      {"\xC2\x85", "\"\\N\"\n"},
      {"\xEF\xBB\xBFx", "\"\\uFEFFx\"\n"},
      {"\xEF\xBF\xBE", "\"\\uFFFE\"\n"},
      {"smile \xF0\x9F\x98\x80", "\"smile \\U0001F600\"\n"},
      {"\xC2\x9F", "\"\\x9F\"\n"},
      {"a\xE2\x80\xA8"
       "b",
       "\"a\\Lb\"\n"},
      {"a\xE2\x80\xA9"
       "b",
       "\"a\\Pb\"\n"},
      {"tab\t\"q\"", "\"tab\\t\\\"q\\\"\"\n"},
      // single quotes: cannot stand plain
      {" lead", "' lead'\n"},
      {"trail ", "'trail '\n"},
      {"a: b", "'a: b'\n"},
      {"a #b", "'a #b'\n"},
      {"a:", "'a:'\n"},
      {"- x", "'- x'\n"},
      {"-", "'-'\n"},
      {"?", "'?'\n"},
      {"? x", "'? x'\n"},
      {":", "':'\n"},
      {"---x", "'---x'\n"},
      {"...", "'...'\n"},
      {"'quoted'", "'''quoted'''\n"},
      {"\"x", "'\"x'\n"},
      {"!x", "'!x'\n"},
      {"#x", "'#x'\n"},
      {"%x", "'%x'\n"},
      {"&x", "'&x'\n"},
      {"*x", "'*x'\n"},
      {",x", "',x'\n"},
      {">x", "'>x'\n"},
      {"@home", "'@home'\n"},
      {"[x", "'[x'\n"},
      {"]x", "']x'\n"},
      {"`x", "'`x'\n"},
      {"{x", "'{x'\n"},
      {"}x", "'}x'\n"},
      {"|x", "'|x'\n"},
      {" 42", "' 42'\n"},
      // literal blocks
      {"a\nb", "|-\n        a\n        b\n"},
      {"a\n", "|\n        a\n"},
      {"a\n\n", "|+\n        a\n\n"},
      {"a\n\nb", "|-\n        a\n\n        b\n"},
      {"a\n b", "|-\n        a\n         b\n"},
      {"a\tb\nc", "|-\n        a\tb\n        c\n"},
      {"42\n", "|\n        42\n"},
      {"key: v\n# c\n", "|\n        key: v\n        # c\n"},
      // multi-line texts a literal block cannot carry
      {" a\nb", "\" a\\nb\"\n"},
      {"\n", "\"\\n\"\n"},
      {"\n\n", "\"\\n\\n\"\n"},
      {"\nab", "\"\\nab\"\n"},
      {"a \nb", "\"a \\nb\"\n"},
      {"a\nb ", "\"a\\nb \"\n"},
      {"a\x01\nb", "\"a\\x01\\nb\"\n"},
      {"\tb\nc", "\"\\tb\\nc\"\n"},
  };
  // Returning a reference to the static lets callers iterate without a copy; the table lives until
  // the program exits.
  return cases;
}

// Compares exact bytes, including the final line feed. Each failure is labelled with the text
// passed through Quote, so texts holding control characters can be identified.
TEST(YamlWriterTest, ChoosesTheFormOfEachText) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(Written(c.text), c.line);
  }
}

// An empty list is written in flow form, so the file is a single line rather than a bare "nodes:".
TEST(YamlWriterTest, EmptyRegistryIsOneLine) {
  EXPECT_EQ(WriteNodesYaml({}).value(), "nodes: []\n");
}

// Records start with "- " at four spaces and their fields sit at six. The empty hostname comes out
// as "" in double quotes. Fractions lose trailing zeros: 100300000 ns becomes ".1003" and
// 930172450 becomes ".93017245". A zero fraction at offset 0 gives no fraction at all and a "Z".
TEST(YamlWriterTest, WritesRecordsInTheFileLayout) {
  Node pending = MakeNode("node-3fa91c07");
  Node approved = MakeNode("node-b80e4d52");
  approved.Name = "body-002";
  approved.Hostname = "";
  approved.GPU = "ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)";
  approved.OS = "Windows 10/11";
  approved.Status = "approved";
  approved.CreatedAt = FromCivil(2026, 2, 10, 9, 12, 5, 100300000, 3600);
  approved.ApprovedAt = FromCivil(2026, 2, 10, 9, 40, 51, 930172450, 3600);
  approved.LastSeen = FromCivil(2026, 2, 12, 0, 0, 0, 0, 0);
  const std::string token(64, 'a');
  const std::string want =
      "nodes:\n"
      "    - id: node-3fa91c07\n"
      "      name: body-001\n"
      "      hostname: body-001\n"
      "      ip: 10.0.1.10\n"
      "      district: north\n"
      "      venue: hall-a\n"
      "      gpu: RTX 5090\n"
      "      os: Ubuntu 24.04\n"
      "      status: pending\n"
      "      token: " +
      token +
      "\n"
      "      created_at: 2026-02-11T14:03:27.518204331+01:00\n"
      "    - id: node-b80e4d52\n"
      "      name: body-002\n"
      "      hostname: \"\"\n"
      "      ip: 10.0.1.10\n"
      "      district: north\n"
      "      venue: hall-a\n"
      "      gpu: ANGLE (NVIDIA, NVIDIA GeForce RTX 5090 Direct3D11 vs_5_0 ps_5_0, D3D11)\n"
      "      os: Windows 10/11\n"
      "      status: approved\n"
      "      token: " +
      token +
      "\n"
      "      created_at: 2026-02-10T09:12:05.1003+01:00\n"
      "      approved_at: 2026-02-10T09:40:51.93017245+01:00\n"
      "      last_seen: 2026-02-12T00:00:00Z\n";
  EXPECT_EQ(WriteNodesYaml({pending, approved}).value(), want);

  // A multi-line ID becomes a literal block right after "id: ", with its lines at eight spaces.
  // The next field then resumes at six.
  Node first_multiline = MakeNode("a\nb");
  EXPECT_TRUE(
      WriteNodesYaml({first_multiline})
          .value()
          .starts_with("nodes:\n    - id: |-\n        a\n        b\n      name: body-001\n"));
}

// One bad byte in any field fails the whole write. The error names the record by its ID.
TEST(YamlWriterTest, RefusesInvalidUtf8) {
  Node n = MakeNode("node-1");
  n.GPU = "bad\xff";
  Result<std::string> out = WriteNodesYaml({n});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "node \"node-1\": text is not valid UTF-8");
}

// A save that copies the text of unchanged records must give the bytes a
// save from scratch gives, whatever happened to the records in between.
TEST(YamlWriterTest, CopyingUnchangedRecordsGivesTheSameText) {
  // Thirty records that differ in ID and name, so a wrongly copied record would show up as
  // different bytes.
  std::vector<Node> before;
  for (int i = 0; i < 30; ++i) {
    Node n = MakeNode("node-" + std::to_string(i));
    n.Name = "body-" + std::to_string(i);
    before.push_back(std::move(n));
  }
  struct Case {
    std::string what;
    std::function<void(std::vector<Node>&)> change;
  };
  // Each change moves, drops, reorders, duplicates or edits records relative to before. Every
  // result must still match a save from scratch.
  const std::vector<Case> cases = {
      {"nothing", [](std::vector<Node>&) {}},
      {"one appended", [](std::vector<Node>& v) { v.push_back(MakeNode("node-new")); }},
      {"one approved in the middle",
       [](std::vector<Node>& v) {
         v[12].Status = "approved";
         v[12].ApprovedAt = FromCivil(2026, 2, 12, 9, 0, 0, 0, 0);
       }},
      {"a time's offset changed only",
       [](std::vector<Node>& v) {
         // This is the same instant as 14:03:27+01:00, written at offset 0. Since the text
         // differs, copying the old record's bytes would not match WriteNodesYaml(after).
         v[3].CreatedAt = FromCivil(2026, 2, 11, 13, 3, 27, 518204331, 0);
       }},
      {"first and last removed",
       [](std::vector<Node>& v) {
         v.pop_back();
         v.erase(v.begin());
       }},
      {"a run longer than the look-ahead removed",
       [](std::vector<Node>& v) { v.erase(v.begin() + 5, v.begin() + 20); }},
      {"every other removed",
       [](std::vector<Node>& v) {
         std::vector<Node> kept;
         for (size_t i = 0; i < v.size(); i += 2) kept.push_back(v[i]);
         v = kept;
       }},
      {"reversed", [](std::vector<Node>& v) { std::reverse(v.begin(), v.end()); }},
      {"an ID given twice, the copy changed",
       [](std::vector<Node>& v) {
         // The twin keeps ID node-7 but has a new name and is inserted right after the original. A
         // copy chosen by ID alone would therefore give the wrong text for one of them.
         Node twin = v[7];
         twin.Name = "twin";
         v.insert(v.begin() + 8, twin);
       }},
      {"all removed", [](std::vector<Node>& v) { v.clear(); }},
  };
  // The first encode has no previous state. Its text must equal a plain write, and ends must hold
  // one offset per record.
  Result<RegistryText> first = EncodeNodesYaml(before);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->text, WriteNodesYaml(before).value());
  ASSERT_EQ(first->ends.size(), before.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Node> after = before;
    c.change(after);
    // Passes the previous records and their encoding so unchanged records can be copied. The
    // result must still equal a fresh write byte for byte.
    Result<RegistryText> copied = EncodeNodesYaml(after, &before, &*first);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_EQ(copied->text, WriteNodesYaml(after).value());
    ASSERT_EQ(copied->ends.size(), after.size());
    // Each boundary closes its own record, so the next save can copy it.
    const size_t header = std::string_view("nodes:\n").size();
    size_t start = header;
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(copied->text.substr(start, copied->ends[i] - start),
                WriteNodesYaml({after[i]}).value().substr(header))
          << "record " << i;
      start = copied->ends[i];
    }
  }
  // A changed record is checked like a new one; the copied ones were.
  std::vector<Node> bad = before;
  // Only node-4's GPU changes, so the refusal shows that a changed record is validated again
  // rather than trusted from the previous encoding.
  bad[4].GPU = "bad\xff";
  Result<RegistryText> refused = EncodeNodesYaml(bad, &before, &*first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "node \"node-4\": text is not valid UTF-8");
}

// Writes the nodes, parses the text back and compares each node with ==, then writes the parsed
// nodes again. Failure messages include the written text so the wrong form can be seen.
void ExpectRoundTrip(const std::vector<Node>& nodes) {
  Result<std::string> text = WriteNodesYaml(nodes);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  Result<std::vector<Node>> back = ParseNodesYaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;
  ASSERT_EQ(back->size(), nodes.size()) << *text;
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*back)[i], nodes[i]) << *text;
  }
  // Writing what was read gives the same bytes.
  EXPECT_EQ(WriteNodesYaml(*back).value(), *text);
}

// Each table text goes into ID, name, GPU and token, followed by a second plain record. Every form
// is therefore also read with another record after it, which matters for block forms such as "|+"
// that keep their trailing line feeds.
TEST(YamlWriterTest, EveryTableTextReadsBackInEveryField) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(Quote(c.text));
    Node n = MakeNode(c.text);
    n.Name = c.text;
    n.GPU = c.text;
    n.Token = c.text;
    Node next = MakeNode("node-2");
    ExpectRoundTrip({n, next});
  }
}

TEST(YamlWriterTest, RandomTextsReadBackUnchanged) {
  // Pieces chosen to hit every rule: indicators, spaces and breaks at the
  // edges, numbers, timestamps, escapes and non-ASCII.
  const std::vector<std::string> pieces = {
      " ",
      "\n",
      "\t",
      ":",
      "#",
      "-",
      "?",
      "'",
      "\"",
      "\\",
      "0",
      "1",
      "x",
      "y",
      ".",
      "~",
      "!",
      "|",
      ">",
      "&",
      "*",
      "[",
      "}",
      ",",
      "@",
      "%",
      "`",
      "e",
      "_",
      "+",
      "\xC3\xA9",
      "\xE2\x80\xA8",
      "\xC2\x85",
      "\x01",
      "\r",
      "\xF0\x9F\x98\x80",
      "\xEF\xBB\xBF",
      "\xC2\xA0",
      "null",
      "true",
      "2026-02-11",
      "T10:00:00Z",
      "---",
      "...",
      "<<",
      "0x",
      "1:3",
  };
  // The fixed seed gives the same 3000 texts on every run. Lengths of 0 to 6 pieces mean empty
  // texts occur as well.
  std::mt19937 rng(12345);
  std::vector<Node> nodes;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
    Node n = MakeNode("node-" + std::to_string(i));
    n.Name = text;
    // Doubling the text puts its end against its own start, creating joins such as a trailing
    // space meeting a leading line feed in mid-text.
    n.Venue = text + text;
    nodes.push_back(std::move(n));
  }
  // All 3000 nodes go through a single file, so one failure reports the whole text.
  ExpectRoundTrip(nodes);
}

}  // namespace
}  // namespace brenlow

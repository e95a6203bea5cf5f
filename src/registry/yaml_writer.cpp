/*
 * Writes the registry's node list as YAML. For each string it picks a scalar form that a YAML
 * reader reads back as the same text, and each node becomes one list item with one key per line,
 * in the order of kNodeFields. ChooseTextStyle decides the form, asking ResolvesToNonText whether
 * the plain form would read as null, a boolean, a number or a timestamp, and AppendTextValue
 * writes it. EncodeNodesYaml builds the whole text with each record's end offset and can copy
 * unchanged records from a previous encoding. WriteNodesYaml streams records to a sink in bounded
 * chunks.
 */
#include "registry/yaml_writer.h"

#include <optional>
#include <variant>

#include "registry/node_fields.h"
#include "registry/nodes_yaml.h"
#include "util/hex.h"
#include "util/overloaded.h"
#include "util/quote.h"
#include "util/timeval.h"
#include "util/utf8.h"

namespace brenlow {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exact, case-sensitive comparison with each word; "nULL" matches none.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Digits valid in `base`, at least one, no underscores.
bool AllDigits(std::string_view s, int base) {
  // An empty digit run is not a number, so a bare prefix such as "0x" or "-" is refused.
  if (s.empty()) return false;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return false;
    }
    // A digit must be below the base: '8' fails in base 8, and 'a' fails in base 10.
    if (v >= base) return false;
  }
  return true;
}

// Magnitude of the digits in `base` fits in `limit`.
bool FitsIn(std::string_view digits, int base, unsigned __int128 limit) {
  // Callers pass digits that AllDigits has accepted. The check after each step keeps v at most
  // 2^64 before the next multiply, so v * 16 + 15 stays far below 2^128 and the 128-bit value
  // cannot wrap.
  unsigned __int128 v = 0;
  for (char c : digits) {
    // OR-ing 0x20 lowers 'A'-'F' to 'a'-'f', so 'F' and 'f' both give 15.
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
    if (v > limit) return false;
  }
  return true;
}

// kInt64Max + 1 is the magnitude of the most negative 64-bit integer.
constexpr unsigned __int128 kInt64Max = 0x7FFFFFFFFFFFFFFFull;
constexpr unsigned __int128 kUint64Max = 0xFFFFFFFFFFFFFFFFull;

// An integer with an optional sign in a fixed base, fitting in 64 bits
// (signed range with a sign, unsigned range without).
bool IsIntInBase(std::string_view s, int base) {
  bool negative = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (!AllDigits(s, base)) return false;
  // With no sign the whole unsigned range counts, e.g. "18446744073709551615". A '-' allows a
  // magnitude one larger than a '+' does: "-9223372036854775808" fits, "+9223372036854775808" does
  // not.
  if (!sign) return FitsIn(s, base, kUint64Max);
  return FitsIn(s, base, negative ? kInt64Max + 1 : kInt64Max);
}

// An integer literal with an optional sign and an optional base prefix
// (0x, 0o, 0b, or a leading 0 for octal) that fits in 64 bits.
bool IsIntLiteral(std::string_view s) {
  bool negative = false, sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  int base = 10;
  // Only a leading 0 followed by something changes the base, so "0" alone stays decimal. "017" is
  // taken as octal, while "019" fails here; IsFloatLiteral still accepts it, so ResolvesToNonText
  // treats it as non-text anyway.
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  if (!AllDigits(s, base)) return false;
  unsigned __int128 limit = !sign ? kUint64Max : negative ? kInt64Max + 1 : kInt64Max;
  return FitsIn(s, base, limit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, whatever its
// magnitude: YAML 1.2 readers take a literal beyond the range of a double as
// an infinite float, not as text, so its size must not decide.
bool IsFloatLiteral(std::string_view s) {
  // Examples: "1." and ".5" match, while ".", "1e" and "1e+" do not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit must appear before the dot or after it.
  if (int_digits == 0 && !(dot && frac_digits > 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60(std::string_view s) {
  // Examples: "1:30" and "-12:05:59.5" match. "1:60" fails because a two-digit group starts above
  // 5, and "12:345" fails because a group takes at most two digits, leaving "5" unread.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    const size_t n = i - start;
    if (n == 0) return false;
    if (n == 2 && s[start] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Drops every underscore wherever it stands: "1_000" becomes "1000", and "1_" becomes "1".
std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Tab is left out here; callers test for it before this check. The byte-order mark U+FEFF, C1
// controls, surrogates and every rune above U+FFFF count as not printable, so a text holding any
// of them is double-quoted with an escape.
bool IsPrintableForYaml(char32_t r) {
  if (r == '\n') return true;
  if (r >= 0x20 && r <= 0x7E) return true;
  if (r >= 0xA0 && r <= 0xD7FF) return true;
  if (r >= 0xE000 && r <= 0xFFFD) return r != 0xFEFF;
  return false;
}

// Line and paragraph separators count as line breaks for YAML 1.1 readers;
// written raw they would not read back as the same text.
bool IsUnicodeBreak(char32_t r) { return r == 0x2028 || r == 0x2029; }

// ASCII other than controls, '"' and '\' is copied byte by byte. Other runes are decoded:
// printable ones are copied as their UTF-8 bytes, and the rest become escapes. For example, a tab
// becomes \t and a newline becomes \n.
void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::Decode(s, i);
    const char32_t r = d.rune;
    if (r != '\n' && r != '"' && r != '\\' && IsPrintableForYaml(r) && r != 0x85 &&
        !IsUnicodeBreak(r)) {
      out.append(s.substr(i, d.width));
      i += d.width;
      continue;
    }
    i += d.width;
    out += '\\';
    switch (r) {
      case 0x00:
        out += '0';
        break;
      case 0x07:
        out += 'a';
        break;
      case 0x08:
        out += 'b';
        break;
      case 0x09:
        out += 't';
        break;
      case 0x0A:
        out += 'n';
        break;
      case 0x0B:
        out += 'v';
        break;
      case 0x0C:
        out += 'f';
        break;
      case 0x0D:
        out += 'r';
        break;
      case 0x1B:
        out += 'e';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 0x85:
        out += 'N';
        break;
      case 0xA0:
        out += '_';
        break;
      case 0x2028:
        out += 'L';
        break;
      case 0x2029:
        out += 'P';
        break;
      default: {
        int digits = r <= 0xFF ? 2 : r <= 0xFFFF ? 4 : 8;
        out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
        AppendHex(out, r, digits, kHexUpper);
      }
    }
  }
  out += '"';
}

// Doubling a quote is the only escape single quotes have, so "it's" is written as 'it''s'.
// ChooseTextStyle sends only texts without breaks, tabs or unprintable runes here.
void AppendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// The text must be non-empty, since s.back() is read. ChooseTextStyle picks this form only for
// texts holding a newline. Chomping examples: "a\nb" gives "|-", "a\n" gives "|", and "a\n\n"
// gives "|+".
void AppendLiteral(std::string& out, std::string_view s, int indent) {
  out += '|';
  // Chomping: "-" strips a missing final break, "+" keeps several.
  if (s.back() != '\n') {
    out += '-';
  } else if (s.size() >= 2 && s[s.size() - 2] == '\n') {
    out += '+';
  }
  out += '\n';
  bool line_start = true;
  for (size_t i = 0; i < s.size();) {
    size_t nl = s.find('\n', i);
    // An empty line is written as a bare break, without indentation, so no trailing spaces are
    // left.
    if (nl == i) {
      out += '\n';
      line_start = true;
      ++i;
      continue;
    }
    if (line_start) out.append(static_cast<size_t>(indent), ' ');
    if (nl == std::string_view::npos) {
      out.append(s.substr(i));
      line_start = false;
      break;
    }
    out.append(s.substr(i, nl - i + 1));
    line_start = true;
    i = nl + 1;
  }
  // Ends a last line that had no break of its own; the "-" indicator drops that break again on
  // reading.
  if (!line_start) out += '\n';
}

}  // namespace

bool ResolvesToNonText(std::string_view s) {
  // An empty plain scalar reads as null.
  if (s.empty()) return true;
  // Dispatches on the first byte so that most texts are ruled out without scanning the word lists
  // or parsing numbers.
  switch (s[0]) {
    case '~':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'y':
    case 'Y':
    case 'o':
    case 'O':
      return OneOf(s, {"~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
                       "FALSE", "y",    "Y",    "yes",  "Yes",  "YES",  "n",    "N",     "no",
                       "No",    "NO",   "on",   "On",   "ON",   "off",  "Off",  "OFF"});
    case '<':
      return s == "<<";
    case '.': {
      if (OneOf(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF"})) return true;
      // Underscores are allowed only between two digits in this dot-led form: ".5_0" counts as a
      // float, and "._5" does not.
      std::string plain = WithoutUnderscores(s);
      // Underscores only between digits.
      if (plain.size() != s.size()) {
        for (size_t i = 0; i < s.size(); ++i) {
          if (s[i] == '_' &&
              (i == 0 || !IsDigit(s[i - 1]) || i + 1 == s.size() || !IsDigit(s[i + 1]))) {
            return false;
          }
        }
      }
      return IsFloatLiteral(plain);
    }
    case '+':
    case '-':
      if (OneOf(s, {"+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) return true;
      // A sign that does not start an infinity falls through to the number checks below, e.g.
      // "-12" or "+1:30".
      [[fallthrough]];
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // Timestamps are checked first, since a date such as "2001-12-14" is not an integer or a
      // float.
      if (ParseYamlTimestamp(s)) return true;
      if (IsBase60(s)) return true;
      // Underscores are dropped before the integer and float checks, so both "1_000" and "1_"
      // count as numbers here.
      std::string plain = WithoutUnderscores(s);
      std::string_view p = plain;
      if (IsIntLiteral(p) || IsFloatLiteral(p)) return true;
      if (p.starts_with("0b")) return IsIntInBase(p.substr(2), 2);
      if (p.starts_with("-0b")) return IsIntInBase("-" + std::string(p.substr(3)), 2);
      if (p.starts_with("0o")) return IsIntInBase(p.substr(2), 8);
      if (p.starts_with("-0o")) return IsIntInBase("-" + std::string(p.substr(3)), 8);
      return false;
    }
    default:
      return false;
  }
}

// Makes one pass over the runes and records flags, then decides in a fixed order: unprintable
// runes, then line breaks, then non-text words, then tabs, then indicators and edge spaces. The
// text must be valid UTF-8.
TextStyle ChooseTextStyle(std::string_view s) {
  bool has_newline = false, special = false, tab = false, unicode_break = false;
  bool space_break = false, block_indicator = false;
  bool prev_space = false, prev_blank_or_start = true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r;
    size_t w;
    if (c < 0x80) {
      r = c;
      w = 1;
    } else {
      utf8::Decoded d = utf8::Decode(s, i);
      r = d.rune;
      w = d.width;
    }
    // The end of the text counts as blank, so a lone "-", or a text ending in ':' such as "a:", is
    // treated as an indicator.
    const bool followed_by_blank = i + w >= s.size() || s[i + w] == ' ' || s[i + w] == '\t';
    if (i == 0) {
      switch (r) {
        case '#':
        case ',':
        case '[':
        case ']':
        case '{':
        case '}':
        case '&':
        case '*':
        case '!':
        case '|':
        case '>':
        case '\'':
        case '"':
        case '%':
        case '@':
        case '`':
          block_indicator = true;
          break;
        case '?':
        case ':':
        case '-':
          if (followed_by_blank) block_indicator = true;
          break;
        default:
          break;
      }
    } else if ((r == ':' && followed_by_blank) || (r == '#' && prev_blank_or_start)) {
      block_indicator = true;
    }
    if (r == '\t') {
      tab = true;
    } else if (!IsPrintableForYaml(r)) {
      special = true;
    } else if (IsUnicodeBreak(r)) {
      unicode_break = true;
    }
    if (r == '\n') {
      has_newline = true;
      // A space right before a break would be a trailing space on a block line, so the text is
      // double-quoted instead.
      if (prev_space) space_break = true;
    }
    prev_space = r == ' ';
    prev_blank_or_start = r == ' ' || r == '\t' || r == '\n';
    i += w;
  }
  // Unprintable runes and Unicode line separators can only be written as escapes, which only
  // double quotes have.
  if (unicode_break || special) return TextStyle::kDoubleQuoted;
  if (has_newline) {
    // A block whose first line starts with a space or a break would need an
    // indentation indicator, and one starting with a tab is refused by YAML
    // readers; double quotes read back the same everywhere.
    if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.back() == ' ' ||
        space_break) {
      return TextStyle::kDoubleQuoted;
    }
    return TextStyle::kLiteral;
  }
  // An empty text returns here as "" (ResolvesToNonText is true for it), so the s.front() and
  // s.back() reads below never see an empty text.
  if (ResolvesToNonText(s)) return TextStyle::kDoubleQuoted;
  // Texts with a tab are double-quoted, where the tab is written as \t.
  if (tab) return TextStyle::kDoubleQuoted;
  // A leading "---" or "..." would read as a document marker. Leading or trailing spaces would be
  // lost in plain form.
  if (block_indicator || s.front() == ' ' || s.back() == ' ' || s.starts_with("---") ||
      s.starts_with("...")) {
    return TextStyle::kSingleQuoted;
  }
  return TextStyle::kPlain;
}

// The block_indent argument matters only for literal blocks.
void AppendTextValue(std::string& out, std::string_view text, int block_indent) {
  switch (ChooseTextStyle(text)) {
    case TextStyle::kPlain:
      out.append(text);
      break;
    case TextStyle::kSingleQuoted:
      AppendSingleQuoted(out, text);
      break;
    case TextStyle::kDoubleQuoted:
      AppendDoubleQuoted(out, text);
      break;
    case TextStyle::kLiteral:
      // AppendLiteral ends its own last line, so no further break is added.
      AppendLiteral(out, text, block_indent);
      return;
  }
  out += '\n';
}

}  // namespace brenlow

namespace brenlow {
namespace {

// With these widths, a record looks like "    - key: v", its later keys start at column 6, and
// literal block lines start at column 8.
constexpr int kItemIndent = 4;                // "    - "
constexpr int kKeyIndent = kItemIndent + 2;   // keys after the first
constexpr int kBlockIndent = kKeyIndent + 2;  // literal block lines

// Starts the line of `key`; the first key of a record starts its list item.
void AppendKey(std::string& out, std::string_view key, bool& first) {
  if (first) {
    out.append(kItemIndent, ' ');
    out += "- ";
    first = false;
  } else {
    out.append(kKeyIndent, ' ');
  }
  out += key;
  out += ": ";
}

void AppendTime(std::string& out, const Time& t) {
  AppendRFC3339Nano(out, t);
  out += '\n';
}

// Keys follow the order of kNodeFields. A secret is written like any other text. An absent
// optional time writes no key, and then the next key that is present opens the item.
void AppendNode(std::string& out, const Node& n) {
  bool first = true;
  for (const NodeField& f : kNodeFields) {
    const Overloaded append{
        [&](TextMember m) {
          AppendKey(out, f.key, first);
          AppendTextValue(out, n.*m.member, kBlockIndent);
        },
        [&](SecretMember m) {
          AppendKey(out, f.key, first);
          AppendTextValue(out, n.*m.member, kBlockIndent);
        },
        [&](TimeMember m) {
          AppendKey(out, f.key, first);
          AppendTime(out, n.*m.member);
        },
        [&](OptionalTimeMember m) {
          const std::optional<Time>& t = n.*m.member;
          if (!t) return;
          AppendKey(out, f.key, first);
          AppendTime(out, *t);
        },
    };
    std::visit(append, f.member);
  }
}

// Only text and secret fields can be refused; time fields always pass. The message names the node
// by its ID.
Status CheckNodeWritable(const Node& n) {
  for (const NodeField& f : kNodeFields) {
    const Overloaded valid{
        [&](TextMember m) { return utf8::Valid(n.*m.member); },
        [&](SecretMember m) { return utf8::Valid(n.*m.member); },
        [](TimeMember) { return true; },
        [](OptionalTimeMember) { return true; },
    };
    if (!std::visit(valid, f.member)) {
      return Fail("node " + Quote(n.ID) + ": text is not valid UTF-8", ErrorKind::kInvalidArgument);
    }
  }
  return {};
}

constexpr std::string_view kNodesHeader = "nodes:\n";
constexpr std::string_view kNoNodes = "nodes: []\n";

// How far ahead of the expected record Encode looks for an unchanged one,
// past records removed since the last save.
constexpr size_t kLookAhead = 8;

}  // namespace

// Stops at the first node that fails and returns its error.
Status CheckNodesWritable(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (Status s = CheckNodeWritable(n); !s) return s;
  }
  return {};
}

Result<RegistryText> EncodeNodesYaml(const std::vector<Node>& nodes,
                                     const std::vector<Node>* before_nodes,
                                     const RegistryText* before) {
  RegistryText out;
  // An empty list is written as a flow sequence, with no record ends.
  if (nodes.empty()) {
    out.text = kNoNodes;
    return out;
  }
  // The previous text is reused only when it has one end offset per previous node. An empty
  // previous list is never reused, as its text has no header to skip.
  const bool reusable = before != nullptr && before_nodes != nullptr && !before_nodes->empty() &&
                        before->ends.size() == before_nodes->size();
  // The extra eighth leaves room for records to grow without a reallocation.
  if (reusable) out.text.reserve(before->text.size() + before->text.size() / 8);
  out.ends.reserve(nodes.size());
  out.text += kNodesHeader;
  // Walks the previous records alongside: most saves change a few records
  // in place, append some and remove a few, so the record expected next
  // is usually the one after the last copied.
  size_t next = 0;
  // Looks for a record with the same ID in up to kLookAhead previous records, starting at `next`.
  // If the record is equal, its bytes are copied from the end of the one before (or from the end
  // of the header) to its own end. A match that has changed still moves `next` forward, but
  // returns false so the record is encoded again. Example: old A B C D, new A C D E. A is copied
  // and next becomes 1. C is found at 2 past B, so next becomes 3, and D is then found at 3. E
  // matches nothing and is encoded.
  auto copied = [&](const Node& n) {
    if (!reusable) return false;
    const std::vector<Node>& old = *before_nodes;
    for (size_t j = next; j < old.size() && j < next + kLookAhead; ++j) {
      if (old[j].ID != n.ID) continue;
      const bool same = old[j] == n;
      if (same) {
        const size_t start = j == 0 ? kNodesHeader.size() : before->ends[j - 1];
        out.text.append(before->text, start, before->ends[j] - start);
      }
      next = j + 1;
      return same;
    }
    return false;
  };
  for (const Node& n : nodes) {
    if (!copied(n)) {
      if (Status s = CheckNodeWritable(n); !s) return Fail(s.error());
      AppendNode(out.text, n);
    }
    // The offsets in `ends` let the next save copy records out of this text.
    out.ends.push_back(out.text.size());
  }
  return out;
}

// This overload does not check the text. The overload below runs CheckNodesWritable before calling
// it.
Status WriteNodesYaml(const std::vector<Node>& nodes, const ChunkSink& sink) {
  if (nodes.empty()) return sink(kNoNodes);
  // A buffer of a fixed size that stays in cache: a large registry is never
  // held whole in memory a second time.
  constexpr size_t kChunk = 256 << 10;
  std::string out;
  out.reserve(kChunk + 4096);
  out += kNodesHeader;
  for (const Node& n : nodes) {
    AppendNode(out, n);
    // A chunk is sent once the buffer reaches kChunk after a whole record, so a chunk may exceed
    // kChunk by up to one record. If the last record fills a chunk, the final sink call gets an
    // empty string.
    if (out.size() >= kChunk) {
      if (Status s = sink(out); !s) return s;
      out.clear();
    }
  }
  return sink(out);
}

// Gathers every chunk into one string. It fails before writing anything if any node's text is not
// valid UTF-8.
Result<std::string> WriteNodesYaml(const std::vector<Node>& nodes) {
  if (Status s = CheckNodesWritable(nodes); !s) return Fail(s.error());
  std::string text;
  Status s = WriteNodesYaml(nodes, [&](std::string_view chunk) -> Status {
    text.append(chunk);
    return {};
  });
  if (!s) return Fail(s.error());
  return text;
}

}  // namespace brenlow

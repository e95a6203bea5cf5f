#include "util/quote.h"

#include "util/hex.h"
#include "util/utf8.h"

namespace brenlow {
namespace {

// The escape of one character that is not shown as itself: the C
// backslash letters where C has one, else \xHH below U+0080, \uHHHH or
// \UHHHHHHHH.
void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        AppendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, r, 4);
      } else {
        out += "\\U";
        AppendHex(out, r, 8);
      }
  }
}

void AppendEscapedByte(std::string& out, unsigned char c) {
  out += "\\x";
  AppendHex(out, c, 2);
}

}  // namespace

bool IsLayoutControl(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x2028 || r == 0x2029;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::Decode(s, i);
    if (d.rune == utf8::kInvalid) {
      AppendEscapedByte(out, c);
      ++i;
      continue;
    }
    i += d.width;
    if (d.rune >= 0x80 && utf8::IsPrint(d.rune)) {
      out.append(s.substr(i - d.width, d.width));
      continue;
    }
    AppendEscaped(out, d.rune);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        AppendEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::Decode(s, i);
    if (d.rune == utf8::kInvalid) {
      // A stray byte in 80..9F is a C1 control to a terminal that reads
      // bytes as Latin-1 (0x9B opens a CSI sequence); other stray bytes
      // show as a replacement glyph at most and move nothing.
      if (c <= 0x9F) {
        AppendEscapedByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (d.rune <= 0x9F || IsLayoutControl(d.rune)) {
      AppendEscaped(out, d.rune);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::string EscapeInJson(std::string_view json, JsonEscapes which) {
  std::string out;
  out.reserve(json.size());
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(json, i);
    const bool escape =
        d.rune != utf8::kInvalid &&
        ((d.rune >= 0x80 && d.rune <= 0x9F) || d.rune == 0x2028 || d.rune == 0x2029 ||
         (which == JsonEscapes::kTerminal && IsLayoutControl(d.rune)));
    if (escape) {
      out.append(json, start, i - start);
      out += "\\u";
      AppendHex(out, d.rune, 4);
      start = i + d.width;
    }
    i += d.width;
  }
  out.append(json, start, json.size() - start);
  return out;
}

}  // namespace brenlow

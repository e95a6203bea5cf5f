#include "util/quote.h"

#include "util/hex.h"
#include "util/utf8.h"

namespace brenlow {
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
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    i += d.width;
    if (d.rune >= 0x80 && utf8::IsPrint(d.rune)) {
      out.append(s.substr(i - d.width, d.width));
      continue;
    }
    switch (d.rune) {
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
        if (d.rune < 0x20 || d.rune == 0x7F) {
          out += "\\x";
          AppendHex(out, d.rune, 2);
        } else if (d.rune < 0x10000) {
          out += "\\u";
          AppendHex(out, d.rune, 4);
        } else {
          out += "\\U";
          AppendHex(out, d.rune, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace brenlow

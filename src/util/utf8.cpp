/*
 * Decodes and encodes UTF-8 one character at a time, and treats characters as printable by their
 * ICU general category. Decode is the core: Valid and CountRunes walk a string through it after an
 * ASCII shortcut. An invalid sequence always advances by one byte, so callers step past a bad byte
 * and resume at the next one. Append writes a character in one to four bytes chosen by its range.
 */
#include "util/utf8.h"

#include <unicode/uchar.h>

namespace brenlow::utf8 {

Decoded Decode(std::string_view s, size_t pos) {
  // pos must be below s.size(), because p[0] is read before any bound check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are not accepted, because they could only encode values below 0x80, which
  // are overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // This rejects overlong forms below U+0800, such as E0 80 80, which decodes to 0, and the
    // surrogates, which UTF-8 may not carry.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // F4 can go past the Unicode range: F4 90 80 80 gives 0x110000, which is rejected, as are
    // overlong values below 0x10000.
    if (r < 0x10000 || r > 0x10FFFF) return {kInvalid, 1};
    return {r, 4};
  }
  return {kInvalid, 1};
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = Decode(s, i);
    if (d.rune == kInvalid) return false;
    i += d.width;
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    // Each invalid byte counts as one character, since Decode gives it width 1.
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Decode(s, i).width;
  }
  return count;
}

void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // Letters, marks, numbers, punctuation and symbols count as printable. Separators (so U+00A0
  // too), controls, format characters, surrogates, private-use and unassigned characters do not.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace brenlow::utf8

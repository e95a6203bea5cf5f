// Strict UTF-8 decoding and the Unicode character classes that quoting and
// the YAML writer need. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenlow::utf8 {

struct Decoded {
  char32_t rune;  // the code point, or kInvalid
  size_t width;   // bytes consumed: 1 for an invalid byte
};

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point starting at s[pos] (pos < s.size()). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid and
// consume exactly one byte.
Decoded Decode(std::string_view s, size_t pos);

// True when s is well-formed UTF-8.
bool Valid(std::string_view s);

// Number of code points, counting each invalid byte as one.
size_t CountRunes(std::string_view s);

// Appends the UTF-8 encoding of r.
void Append(std::string& out, char32_t r);

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space (Unicode general categories L, M, N, P, S, plus U+0020).
bool IsPrint(char32_t r);

}  // namespace brenlow::utf8

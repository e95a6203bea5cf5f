// Hexadecimal digits: encoding bytes, reading a digit back, and the %XX
// escapes of URLs and file names. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brenlow {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Returns two lower-case hex digits per byte, first byte first, high half
// first.
[[nodiscard]] inline std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexLower[b >> 4];
    out += kHexLower[b & 0xF];
  }
  return out;
}

// Returns the value of the hex digit `c` (either case), or -1 when `c` is
// not one.
[[nodiscard]] constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the last `digits` hex digits of `v`, most significant first, from
// `digits_of` (lower case unless kHexUpper is given).
inline void AppendHex(std::string& out, uint32_t v, int digits,
                      const char (&digits_of)[17] = kHexLower) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += digits_of[(v >> shift) & 0xF];
}

// Appends `b` as '%' and two hex digits taken from `digits`: "%0A" with the
// upper-case ones URLs prefer, "%0a" with kHexLower.
inline void AppendPercentEscape(std::string& out, unsigned char b,
                                const char (&digits)[17] = kHexUpper) {
  out += '%';
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

}  // namespace brenlow

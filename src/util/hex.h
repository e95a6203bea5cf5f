// Lower-case hexadecimal encoding of bytes. Pure function; thread-safe.
#pragma once

#include <span>
#include <string>

namespace brenlow {

// Two lower-case hex digits per byte, first byte first, high half first.
inline std::string HexEncode(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace brenlow

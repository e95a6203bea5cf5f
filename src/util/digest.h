// Digests and comparisons of secrets. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// Returns the SHA-256 digest of `data`: 32 raw bytes, or "" should the
// crypto library fail (only a broken installation gets there).
std::string SHA256(std::string_view data);

// Returns the SHA-256 digest of `data` as 64 lower-case hex digits, or ""
// as SHA256 does; an empty digest matches no stored one, so checks built on
// it fail closed.
std::string SHA256Hex(std::string_view data);

// Returns the HMAC-SHA256 (RFC 2104) of `data` under `key` as 64 lower-case
// hex digits, or "" should the crypto library fail.
std::string HMACSHA256Hex(std::string_view key, std::string_view data);

// Returns whether a and b hold the same bytes. The time taken depends on
// the lengths only, never on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace brenlow

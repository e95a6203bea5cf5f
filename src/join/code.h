// The verification code of an enrollment: a short text derived from its
// token, which the node shows and the server can derive too, so that an
// administrator can tell the machine in front of them from an impostor.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow::join {

// Returns the verification code of `token`: the first 40 bits of the
// SHA-256 digest of the token's text in Crockford base32, as two groups of
// four joined by a hyphen ("7KQ2-M9XD"). Returns "" should the digest fail
// (only a broken installation gets there).
[[nodiscard]] std::string VerificationCode(std::string_view token);

}  // namespace brenlow::join

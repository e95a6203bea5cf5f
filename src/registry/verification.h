// The verification code of an enrollment: a short fingerprint of its token
// that the node shows its operator and the dashboard shows the administrator,
// so that both can tell they look at the same request. Derived from the
// token, never stored. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// Returns the code of `token`: the first 40 bits of the token's SHA-256 in
// Crockford's base32, two groups of four joined by a hyphen ("7KQ2-M9XD").
// It identifies, it does not authenticate: anyone who sees a token can make
// its code, and 40 bits are short of a secret.
[[nodiscard]] std::string VerificationCode(std::string_view token);

}  // namespace brenlow

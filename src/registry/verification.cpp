#include "registry/verification.h"

#include <cstdint>

#include "util/digest.h"

namespace brenlow {
namespace {

// Crockford's base32: no I, L, O or U, so a code read aloud or copied by
// hand cannot be mistaken for another.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kBits = 40;
constexpr int kDigitBits = 5;

}  // namespace

std::string VerificationCode(std::string_view token) {
  const std::string digest = SHA256(token);
  uint64_t bits = 0;
  for (int i = 0; i < kBits / 8; ++i) {
    const unsigned char byte = i < static_cast<int>(digest.size()) ? digest[i] : 0;
    bits = (bits << 8) | byte;
  }
  std::string code;
  for (int shift = kBits - kDigitBits; shift >= 0; shift -= kDigitBits) {
    if (code.size() == 4) code += '-';
    code += kAlphabet[(bits >> shift) & 0x1f];
  }
  return code;
}

}  // namespace brenlow

#include "join/code.h"

#include <cstdint>

#include "util/digest.h"

namespace brenlow::join {
namespace {

// Crockford's alphabet leaves out I, L, O and U, which are read as digits
// or as rude words.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int kCodeBits = 40;
constexpr int kBitsPerChar = 5;

}  // namespace

std::string VerificationCode(std::string_view token) {
  const std::string digest = SHA256(token);
  if (digest.size() < kCodeBits / 8) return "";
  uint64_t bits = 0;
  for (int i = 0; i < kCodeBits / 8; ++i)
    bits = (bits << 8) | static_cast<unsigned char>(digest[i]);
  std::string code;
  for (int shift = kCodeBits - kBitsPerChar; shift >= 0; shift -= kBitsPerChar) {
    if (code.size() == 4) code += '-';
    code += kCrockford[(bits >> shift) & 0x1F];
  }
  return code;
}

}  // namespace brenlow::join

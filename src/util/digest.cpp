#include "util/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <span>

#include "util/hex.h"

namespace brenlow {

std::string SHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Left on the thread's queue, the failure would be blamed on the next
    // OpenSSL call made there.
    ERR_clear_error();
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string SHA256Hex(std::string_view data) {
  const std::string digest = SHA256(data);
  return HexEncode(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Same work as a full comparison of a, so the time tells only the length.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brenlow

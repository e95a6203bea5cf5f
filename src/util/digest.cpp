#include "util/digest.h"

// The digest goes through OpenSSL's SHA-256 functions rather than EVP: the
// first EVP digest loads OpenSSL's configuration and its default provider,
// about 2 MB of memory and 2 ms that a server in development mode, which
// hashes only its admin token at start, never needs otherwise. OpenSSL 3
// marks these functions deprecated; they compute the same digest with the
// same code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <span>

#include "util/hex.h"

namespace brenlow {

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 ||
      SHA256_Final(md, &ctx) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string SHA256Hex(std::string_view data) {
  const std::string digest = SHA256(data);
  return HexEncode(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));
}

// Through EVP, unlike SHA256 above: only a server that signs webhooks gets
// here, and pays OpenSSL's start-up cost once.
std::string HMACSHA256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A null key means "the previous key" to OpenSSL; an empty one is a key.
  const void* key_bytes = key.empty() ? "" : key.data();
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
           &size) == nullptr) {
    return "";
  }
  return HexEncode(std::span<const unsigned char>(md, size));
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

// The cryptography of an ACME conversation: the EC P-256 keys of the account
// and of certificates, JSON Web Signatures (ES256) over request bodies, the
// key's thumbprint for HTTP-01 key authorizations, and the certificate
// signing request. Built on OpenSSL 3. Keys are immutable once made and may
// be shared between threads; the free functions are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace brenlow::acme {

// Returns `bytes` in unpadded base64url (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);

// An ECDSA P-256 private key.
class Key {
 public:
  // Returns a fresh random key, or an error naming the OpenSSL failure.
  [[nodiscard]] static Result<Key> Generate();
  // Reads a key from PEM ("PRIVATE KEY" or "EC PRIVATE KEY"); fails when the
  // text holds no private key or one that is not on P-256.
  [[nodiscard]] static Result<Key> FromPEM(std::string_view pem);

  // The key as PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
  std::string PEM() const;
  // The public key as a JWK with exactly the members crv, kty, x, y in that
  // order and no white space, as RFC 7638 thumbprints require.
  std::string JWK() const;
  // base64url(SHA-256(JWK())): the account's thumbprint (RFC 7638).
  std::string Thumbprint() const;
  // Signs `data` with ES256 and returns the 64-byte r||s form JWS uses
  // (not DER).
  [[nodiscard]] Result<std::string> SignES256(std::string_view data) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit Key(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Returns the flattened JSON serialisation of a JWS (RFC 8555 section 6.2):
// {"protected":...,"payload":...,"signature":...}. The protected header holds
// alg ES256, then `jwk` (when `kid` is empty, as for new-account) or `kid`,
// then nonce and url. An empty `payload` signs the empty string, which is
// the POST-as-GET form.
[[nodiscard]] Result<std::string> SignJWS(const Key& key, std::string_view kid,
                                          std::string_view nonce, std::string_view url,
                                          std::string_view payload);

// The HTTP-01 key authorization: token + "." + the key's thumbprint.
std::string KeyAuthorization(std::string_view token, const Key& account_key);

// Returns a DER certificate signing request for `domain`, signed with
// SHA-256 by `cert_key`: subject CN = domain, one subjectAltName DNS:domain.
[[nodiscard]] Result<std::string> MakeCSR(const Key& cert_key, std::string_view domain);

}  // namespace brenlow::acme

#include "acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "util/digest.h"
#include "util/quote.h"

namespace brenlow::acme {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

void FreeExtensions(STACK_OF(X509_EXTENSION) * exts) {
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

using BioPtr = Owned<BIO, BIO_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using EcdsaSigPtr = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Ia5Ptr = Owned<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using ExtensionsPtr = Owned<STACK_OF(X509_EXTENSION), FreeExtensions>;

// ES256 works on P-256 only; r, s and the coordinates are 32 bytes each.
constexpr int kCoordinateBytes = 32;

// Empties this thread's OpenSSL error queue into text, so that a failure
// reports OpenSSL's reasons and leaves no stale entries behind to be
// misreported by the next, unrelated call.
std::string DrainOpenSSLErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no reason given by OpenSSL" : text;
}

Error OpenSSLError(std::string_view what) {
  return Error(std::string(what) + ": " + DrainOpenSSLErrors(), ErrorKind::kInternal);
}

std::string_view View(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Appends s as a JSON string. The values come from the CA and are plain
// ASCII in practice, but a quote or control character in one must not be
// able to change the structure of the header we sign.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The key's public point as two 32-byte big-endian coordinates. Read as
// numbers rather than as the encoded point, whose form (compressed or not)
// follows whatever PEM the key came from.
bool PublicCoordinates(EVP_PKEY* pkey, std::array<unsigned char, 2 * kCoordinateBytes>& xy) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  BignumPtr owned_x(x), owned_y(y);
  return got && BN_bn2binpad(x, xy.data(), kCoordinateBytes) == kCoordinateBytes &&
         BN_bn2binpad(y, xy.data() + kCoordinateBytes, kCoordinateBytes) == kCoordinateBytes;
}

bool IsP256(EVP_PKEY* pkey) {
  if (!EVP_PKEY_is_a(pkey, "EC")) return false;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;  // explicit curve parameters, which a CA would refuse anyway
  }
  return OBJ_txt2nid(group) == NID_X9_62_prime256v1;
}

// Refuses the password prompt OpenSSL would otherwise put on the terminal
// for an encrypted PEM.
int NoPassword(char*, int, int, void*) { return 0; }

bool IsHostnameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<Key> Key::Generate() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) return Fail(OpenSSLError("generating P-256 key"));
  return Key(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free));
}

Result<Key> Key::FromPEM(std::string_view pem) {
  if (pem.size() > INT_MAX)
    return Fail("reading key: PEM text too large", ErrorKind::kInvalidArgument);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSSLError("reading key"));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr);
  if (raw == nullptr) return Fail(OpenSSLError("reading key: no PEM private key"));
  std::shared_ptr<EVP_PKEY> pkey(raw, EVP_PKEY_free);
  const bool p256 = IsP256(raw);
  ERR_clear_error();
  if (!p256) return Fail("reading key: not an EC P-256 key", ErrorKind::kInvalidArgument);
  return Key(std::move(pkey));
}

std::string Key::PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    DrainOpenSSLErrors();
    return "";
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string Key::JWK() const {
  std::array<unsigned char, 2 * kCoordinateBytes> xy;
  if (!PublicCoordinates(key_.get(), xy)) {
    DrainOpenSSLErrors();
    return "";
  }
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(View(xy.data(), kCoordinateBytes)) +
         R"(","y":")" + Base64URL(View(xy.data() + kCoordinateBytes, kCoordinateBytes)) + R"("})";
}

std::string Key::Thumbprint() const { return Base64URL(SHA256(JWK())); }

Result<std::string> Key::SignES256(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, Bytes(data), data.size()) != 1) {
    return Fail(OpenSSLError("signing"));
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len, Bytes(data),
                     data.size()) != 1) {
    return Fail(OpenSSLError("signing"));
  }
  const unsigned char* p = Bytes(der);
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return Fail(OpenSSLError("signing: reading ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // JWS wants fixed-width halves: a short r or s keeps its leading zeros.
  std::array<unsigned char, 2 * kCoordinateBytes> rs;
  if (BN_bn2binpad(r, rs.data(), kCoordinateBytes) != kCoordinateBytes ||
      BN_bn2binpad(s, rs.data() + kCoordinateBytes, kCoordinateBytes) != kCoordinateBytes) {
    return Fail(OpenSSLError("signing: ECDSA value wider than 32 bytes"));
  }
  return std::string(View(rs.data(), rs.size()));
}

Result<std::string> SignJWS(const Key& key, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  std::string header = R"({"alg":"ES256",)";
  if (kid.empty()) {
    const std::string jwk = key.JWK();
    if (jwk.empty())
      return Fail("signing request: cannot read the account's public key", ErrorKind::kInternal);
    header += R"("jwk":)" + jwk;
  } else {
    header += R"("kid":)";
    AppendJSONString(header, kid);
  }
  header += R"(,"nonce":)";
  AppendJSONString(header, nonce);
  header += R"(,"url":)";
  AppendJSONString(header, url);
  header += '}';

  const std::string protected_b64 = Base64URL(header);
  const std::string payload_b64 = Base64URL(payload);
  Result<std::string> sig = key.SignES256(protected_b64 + "." + payload_b64);
  if (!sig) return Fail(Error::Wrap("signing request", sig.error()));
  return R"({"protected":")" + protected_b64 + R"(","payload":")" + payload_b64 +
         R"(","signature":")" + Base64URL(*sig) + R"("})";
}

std::string KeyAuthorization(std::string_view token, const Key& account_key) {
  return std::string(token) + "." + account_key.Thumbprint();
}

Result<std::string> MakeCSR(const Key& cert_key, std::string_view domain) {
  // A certificate name is an LDH host name (IDNs in their xn-- form). Anything
  // else is a caller's mistake better reported here than as a CA rejection.
  if (domain.empty()) return Fail("certificate request: empty domain", ErrorKind::kInvalidArgument);
  if (domain.size() > 253)
    return Fail("certificate request: domain longer than 253 bytes", ErrorKind::kInvalidArgument);
  for (char c : domain) {
    if (!IsHostnameByte(c)) {
      return Fail("certificate request: domain " + Quote(domain) +
                      " holds a character not allowed in a host name",
                  ErrorKind::kInvalidArgument);
    }
  }

  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return Fail(OpenSSLError("certificate request"));
  }
  // A commonName is capped at 64 bytes; CAs take the name from the SAN, so a
  // longer domain goes out with an empty subject rather than not at all.
  if (domain.size() <= 64 &&
      X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, MBSTRING_ASC,
                                 Bytes(domain), static_cast<int>(domain.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("certificate request: subject"));
  }

  // The SAN is built as a structure, not from a "DNS:..." config string, so
  // the name is carried as given and cannot be read as several entries.
  Ia5Ptr ia5(ASN1_IA5STRING_new());
  GeneralNamePtr name(GENERAL_NAME_new());
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!ia5 || !name || !names ||
      ASN1_STRING_set(ia5.get(), domain.data(), static_cast<int>(domain.size())) != 1) {
    return Fail(OpenSSLError("certificate request: subjectAltName"));
  }
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, ia5.release());
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) {
    return Fail(OpenSSLError("certificate request: subjectAltName"));
  }
  name.release();
  STACK_OF(X509_EXTENSION)* raw_exts = nullptr;
  const int added =
      X509V3_add1_i2d(&raw_exts, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT);
  ExtensionsPtr exts(raw_exts);
  if (added != 1 || X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
    return Fail(OpenSSLError("certificate request: subjectAltName"));
  }

  if (X509_REQ_set_pubkey(req.get(), cert_key.get()) != 1 ||
      X509_REQ_sign(req.get(), cert_key.get(), EVP_sha256()) <= 0) {
    return Fail(OpenSSLError("certificate request: signing"));
  }
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return Fail(OpenSSLError("certificate request: encoding"));
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &out) != len) {
    return Fail(OpenSSLError("certificate request: encoding"));
  }
  return der;
}

}  // namespace brenlow::acme

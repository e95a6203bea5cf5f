#include "acme/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <string>

namespace brenlow::acme {
namespace {

// Made with `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`.
constexpr char kP256PEM[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgY/Mu8UN4X/F99Nq1
SKwtsjFqNCQqV8HfHAP/mVp6GTihRANCAAQe8t8l89VU+NwukscA/pyS7jE6XKiF
fHNN/dmHbmUndnToqPbjSHMmeoZ8Cx8teX7d6FEhiMH2DTbd/i9MsQ26
-----END PRIVATE KEY-----
)";
// The same key through `openssl ec -conv_form compressed`: the SEC1 form,
// with its public point stored compressed.
constexpr char kP256CompressedSEC1PEM[] = R"(-----BEGIN EC PRIVATE KEY-----
MFcCAQEEIGPzLvFDeF/xffTatUisLbIxajQkKlfB3xwD/5laehk4oAoGCCqGSM49
AwEHoSQDIgACHvLfJfPVVPjcLpLHAP6cku4xOlyohXxzTf3Zh25lJ3Y=
-----END EC PRIVATE KEY-----
)";
// From `openssl pkey -pubout -outform DER`, the point split and encoded with
// Python's base64 and hashlib.
constexpr char kP256JWK[] =
    R"({"crv":"P-256","kty":"EC","x":"HvLfJfPVVPjcLpLHAP6cku4xOlyohXxzTf3Zh25lJ3Y",)"
    R"("y":"dOio9uNIcyZ6hnwLHy15ft3oUSGIwfYNNt3-L0yxDbo"})";
constexpr char kP256Thumbprint[] = "-0syaUCf8CEx22FIBwBgKB1Va7Q0Iwy7VfUU4Kk4lk0";

// The ES256 key of RFC 7515 appendix A.3: its private scalar d as a SEC1
// key with no public point, so OpenSSL has to derive it.
constexpr char kRFC7515PEM[] = R"(-----BEGIN EC PRIVATE KEY-----
MDECAQEEII6bEJ5xkJi/mASH3x9dd+nLKWBuvtImO19XwhPfhPSyoAoGCCqGSM49AwEH
-----END EC PRIVATE KEY-----
)";
constexpr char kRFC7515JWK[] =
    R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
constexpr char kRFC7515SigningInput[] =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q";
constexpr char kRFC7515Signature[] =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

constexpr char kP384PEM[] = R"(-----BEGIN PRIVATE KEY-----
MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDDh6MfNdJQUGmcKu9BH
L2YMH0X0TVS+FQUaZMVIW2Ex0ek9mwYIpidlXn1tOtpiYd6hZANiAARZ8HgVlMtW
xnVjQaYvBN3MQvp8jHsa33IabYq8hWlLh8Oa25GsFROwPeLnHnbaREo744zv+7Ni
vL+E6SDD6aYzGSrvUXFlpCM65j2q/5dc+vyDg0iIh5G9PTOSYLRDf1o=
-----END PRIVATE KEY-----
)";
constexpr char kRSAPEM[] = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBANbaJ/KQGJzFvFqd
IA/NlciwiX31XTTWNe9+NLRwwJ5u66sT0f7x3zQr7DcEztUhq+MhrpiywdToQFwC
2O8jMcmz/LRx4LiNoSHY0I2dkgexupFMbQZ1JgQh0MF6oYBW0KFA74KmrXuMjG8O
Gog7Qi3GmoAuRCZl0rq69KUviP9pAgMBAAECgYByKwC5Q1rgy644FHB6FUu3lh+p
oB2EOyPz/INzMssYJWbzxJd9OvfZmFFwNwzVcowNKNPHbo3TXgr9GcI+6NvGEdi+
a1WbKjmS5zwnNO/BZx+Yy4OA3EGKwPMiXmX3SJphvAWXIgJ67K+plyO9AE6TZjNu
AtSPx26EJ+Pd8PpM0QJBAP6aMJ2c8kXVMiVhZDxsPcJKo1fqUI/r+3M0gx01Fvwl
zoNUgcswXFQFqVN2UOsvhaqnSf9dVQS3QGFvLevuunUCQQDYCBpAwE/sLrndAQKp
MCa6dzNGTa1oH6xKYxZA9THXn2tUoVa8NKBgm3xO7n1tOu9ol9+X6DPnxrdS1s5v
EUqlAkEAt06qbABAypiJ5zHsqjhAau+0FSsl38lGnBaVw+SibN6HhjTE0lc6UmBV
HjtUXVA0y75wX4SCHsgVeVFD3ddetQJAauFXW8HJyOg1PIpLbrlL7+UZkSbNLD6/
Vu4/DFRDHJLa3zwTVXoT/rfugH6tv2TxHaZGETnotDs0Z9+usnSzoQJBALbEw+mq
h1w7Za8oHkeen1d+ME30IXLXgCRsXDwN69cxIm0CRBcMBZE9uTaHR4ywq2LJhH/b
FPBGo8aI2KRN8j0=
-----END PRIVATE KEY-----
)";
constexpr char kP256PublicPEM[] = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEHvLfJfPVVPjcLpLHAP6cku4xOlyo
hXxzTf3Zh25lJ3Z06Kj240hzJnqGfAsfLXl+3ehRIYjB9g023f4vTLENug==
-----END PUBLIC KEY-----
)";

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

void FreeBytes(unsigned char* p) { OPENSSL_free(p); }

void FreeExtensions(STACK_OF(X509_EXTENSION) * exts) {
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

Key MustKey(std::string_view pem) {
  Result<Key> key = Key::FromPEM(pem);
  if (!key) {
    ADD_FAILURE() << key.error().message();
    std::abort();
  }
  return *key;
}

std::string FromBase64URL(std::string_view s) {
  std::string b64(s);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  EXPECT_GE(n, 0) << s;
  // EVP_DecodeBlock counts the bytes the padding stands for.
  out.resize(static_cast<size_t>(n) - (b64.size() - s.size()));
  return out;
}

// Verifies a JWS r||s signature the way a CA would: rebuilt as DER and
// checked against the public half of `pkey` only.
bool VerifyES256(EVP_PKEY* pkey, std::string_view data, std::string_view sig) {
  if (sig.size() != 64) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  Owned<ECDSA_SIG, ECDSA_SIG_free> ecdsa(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, 32, nullptr);
  BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
  if (ECDSA_SIG_set0(ecdsa.get(), r, s) != 1) return false;
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(ecdsa.get(), &der);
  Owned<unsigned char, FreeBytes> der_owner(der);

  unsigned char* spki = nullptr;
  const int spki_len = i2d_PUBKEY(pkey, &spki);
  Owned<unsigned char, FreeBytes> spki_owner(spki);
  const unsigned char* q = spki;
  Owned<EVP_PKEY, EVP_PKEY_free> pub(d2i_PUBKEY(nullptr, &q, spki_len));

  Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  const bool ok =
      der_len > 0 && pub &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The public key of a JWK's P-256 point, as DER SubjectPublicKeyInfo: the
// fixed prefix for id-ecPublicKey on prime256v1, then the uncompressed point.
Owned<EVP_PKEY, EVP_PKEY_free> PublicKeyFromXY(std::string_view x64, std::string_view y64) {
  static constexpr unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  std::string der(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  der += FromBase64URL(x64) + FromBase64URL(y64);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<EVP_PKEY, EVP_PKEY_free>(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

TEST(Base64URLTest, RFC4648VectorsWithTheURLAlphabet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {"\xff\xff\xff", "____"},
      {std::string("\0\0\0\0", 4), "AAAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64URL(c.in), c.want);
  }
}

TEST(KeyTest, JWKAndThumbprintOfKnownKeys) {
  struct Case {
    const char* name;
    const char* pem;
    const char* jwk;
  } cases[] = {
      {"PKCS#8", kP256PEM, kP256JWK},
      {"SEC1, compressed point", kP256CompressedSEC1PEM, kP256JWK},
      {"RFC 7515 A.3", kRFC7515PEM, kRFC7515JWK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key = MustKey(c.pem);
    EXPECT_EQ(key.JWK(), c.jwk);
  }
  EXPECT_EQ(MustKey(kP256PEM).Thumbprint(), kP256Thumbprint);
  EXPECT_EQ(KeyAuthorization("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", MustKey(kP256PEM)),
            std::string("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.") + kP256Thumbprint);
}

TEST(KeyTest, PEMRoundTrips) {
  Result<Key> fresh = Key::Generate();
  ASSERT_TRUE(fresh) << fresh.error().message();
  for (const Key& key : {*fresh, MustKey(kP256PEM), MustKey(kP256CompressedSEC1PEM)}) {
    const std::string pem = key.PEM();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
    EXPECT_EQ(MustKey(pem).JWK(), key.JWK());
  }
  EXPECT_NE(fresh->JWK(), Key::Generate()->JWK());
}

TEST(KeyTest, FromPEMRejectsAllButP256PrivateKeys) {
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"truncated", std::string(kP256PEM, sizeof kP256PEM / 2)},
      {"public key only", kP256PublicPEM},
      {"RSA", kRSAPEM},
      {"P-384", kP384PEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Key> key = Key::FromPEM(c.pem);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), ::testing::StartsWith("reading key"));
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
  }
  EXPECT_THAT(Key::FromPEM("not a key").error().message(), ::testing::HasSubstr("error:"));
}

TEST(SignTest, ES256SignaturesAreRawAndVerify) {
  const Key key = MustKey(kP256PEM);
  const std::string data = "eyJhbGciOiJFUzI1NiJ9.e30";
  // Enough signatures that some r or s has a leading zero byte, which must
  // stay in place.
  for (int i = 0; i < 64; ++i) {
    Result<std::string> sig = key.SignES256(data);
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(sig->size(), 64u);
    ASSERT_TRUE(VerifyES256(key.get(), data, *sig));
  }
  const std::string sig = *key.SignES256(data);
  for (size_t bit : {0, 255, 256, 511}) {
    SCOPED_TRACE(bit);
    std::string bad = sig;
    bad[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8));
    EXPECT_FALSE(VerifyES256(key.get(), data, bad));
  }
  EXPECT_FALSE(VerifyES256(key.get(), data + " ", sig));
  EXPECT_FALSE(VerifyES256(MustKey(kRFC7515PEM).get(), data, sig));
}

TEST(SignTest, RFC7515ExampleSignatureVerifies) {
  auto pub = PublicKeyFromXY("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                             "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
  ASSERT_TRUE(pub);
  const std::string sig = FromBase64URL(kRFC7515Signature);
  EXPECT_TRUE(VerifyES256(pub.get(), kRFC7515SigningInput, sig));
  std::string bad = sig;
  bad[40] ^= 1;
  EXPECT_FALSE(VerifyES256(pub.get(), kRFC7515SigningInput, bad));

  // And what we sign with that key, its published public half accepts.
  Result<std::string> ours = MustKey(kRFC7515PEM).SignES256(kRFC7515SigningInput);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(VerifyES256(pub.get(), kRFC7515SigningInput, *ours));
}

TEST(SignTest, JWSHeadersAndSignature) {
  const Key key = MustKey(kP256PEM);
  const std::string url = "https://ca.example/acme/new-order";
  struct Case {
    const char* name;
    std::string kid, nonce, payload, want_header;
  } cases[] = {
      {"new account, by key", "", "oFvnlFP1wIhRlYS2jTaXbA", R"({"termsOfServiceAgreed":true})",
       std::string(R"({"alg":"ES256","jwk":)") + kP256JWK +
           R"(,"nonce":"oFvnlFP1wIhRlYS2jTaXbA","url":")" + url + R"("})"},
      {"by account URL", "https://ca.example/acme/acct/7", "n2", R"({"identifiers":[]})",
       R"({"alg":"ES256","kid":"https://ca.example/acme/acct/7","nonce":"n2","url":")" + url +
           R"("})"},
      {"POST-as-GET", "https://ca.example/acme/acct/7", "n3", "",
       R"({"alg":"ES256","kid":"https://ca.example/acme/acct/7","nonce":"n3","url":")" + url +
           R"("})"},
      {"hostile nonce", "k", "a\"b\\c\n\x01", "{}",
       R"({"alg":"ES256","kid":"k","nonce":"a\"b\\c\u000a\u0001","url":")" + url + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> jws = SignJWS(key, c.kid, c.nonce, url, c.payload);
    ASSERT_TRUE(jws) << jws.error().message();
    boost::json::object obj = boost::json::parse(*jws).as_object();
    ASSERT_EQ(obj.size(), 3u) << *jws;
    const std::string prot(obj.at("protected").as_string());
    const std::string payload(obj.at("payload").as_string());
    const std::string sig(obj.at("signature").as_string());
    EXPECT_EQ(FromBase64URL(prot), c.want_header);
    EXPECT_EQ(std::string(boost::json::parse(FromBase64URL(prot)).at("nonce").as_string()),
              c.nonce);
    EXPECT_EQ(FromBase64URL(payload), c.payload);
    EXPECT_EQ(payload, Base64URL(c.payload));
    EXPECT_TRUE(VerifyES256(key.get(), prot + "." + payload, FromBase64URL(sig)));
  }
  EXPECT_THAT(*SignJWS(key, "k", "n", url, ""), ::testing::HasSubstr(R"("payload":"")"));
}

TEST(CSRTest, NamesTheDomainAndIsSelfSigned) {
  const Key key = MustKey(kP256PEM);
  const std::string long_name = std::string(60, 'a') + ".example.test";  // over 64: no CN
  for (const std::string& domain : {std::string("node.example.test"), long_name}) {
    SCOPED_TRACE(domain);
    Result<std::string> der = MakeCSR(key, domain);
    ASSERT_TRUE(der) << der.error().message();
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Owned<X509_REQ, X509_REQ_free> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der->data() + der->size()));
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
    Owned<EVP_PKEY, EVP_PKEY_free> pub(X509_REQ_get_pubkey(req.get()));
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key.get()), 1);

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    char cn[256] = "";
    const int cn_len = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    if (domain.size() <= 64) {
      EXPECT_EQ(std::string(cn, cn_len > 0 ? cn_len : 0), domain);
      EXPECT_EQ(X509_NAME_entry_count(subject), 1);
    } else {
      EXPECT_EQ(X509_NAME_entry_count(subject), 0);
    }

    Owned<STACK_OF(X509_EXTENSION), FreeExtensions> exts(X509_REQ_get_extensions(req.get()));
    ASSERT_TRUE(exts);
    EXPECT_EQ(sk_X509_EXTENSION_num(exts.get()), 1);
    Owned<GENERAL_NAMES, GENERAL_NAMES_free> sans(static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(sans);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans.get()), 1);
    int type = -1;
    auto* value = static_cast<ASN1_IA5STRING*>(
        GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(sans.get(), 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<size_t>(ASN1_STRING_length(value))),
              domain);
  }
}

TEST(CSRTest, RejectsWhatIsNoHostName) {
  const Key key = MustKey(kP256PEM);
  const std::string cases[] = {
      "",
      "a.example,DNS:evil.example",
      std::string("a.example\0.evil.example", 23),
      "a.example\n",
      "a example",
      "*.example.test",
      "caf\xC3\xA9.example",
      std::string(254, 'a'),
  };
  for (const std::string& domain : cases) {
    SCOPED_TRACE(domain);
    Result<std::string> der = MakeCSR(key, domain);
    ASSERT_FALSE(der);
    EXPECT_THAT(der.error().message(), ::testing::StartsWith("certificate request: "));
  }
}

}  // namespace
}  // namespace brenlow::acme

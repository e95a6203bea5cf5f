// What the HTTPS server needs from whoever holds its certificates: a
// certificate chosen per handshake from the server name the client asks
// for, delivered asynchronously so that obtaining one never blocks a thread
// that serves connections. Certificates are immutable and shared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace brenlow::http {

struct TLSCertificate {
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;  // intermediates, leaf excluded
  std::shared_ptr<EVP_PKEY> key;
};

using CertificateResult = Result<std::shared_ptr<const TLSCertificate>>;

// Asked once per handshake with the server name the client sent (possibly
// empty). Calls `done` exactly once, on any thread, at once or later; an
// error fails that handshake only, and is logged with the peer's address.
using CertificateSource =
    std::function<void(const std::string& server_name, std::function<void(CertificateResult)> done)>;

}  // namespace brenlow::http

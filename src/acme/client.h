// An ACME (RFC 8555) client for one account: it registers the account
// (terms accepted, no contact), orders a certificate for one domain, proves
// control of it over HTTP-01 and downloads the chain. Requests go over
// libcurl, verified against the system's trust store or SSL_CERT_FILE.
// Blocking and not thread-safe: one issuance runs on one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "acme/crypto.h"
#include "util/error.h"

namespace brenlow::acme {

// The certificate authority used unless BRENLOW_ACME_DIRECTORY says otherwise.
inline constexpr const char* kDefaultDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";

struct ClientOptions {
  std::string directory_url = kDefaultDirectoryURL;
  // Trust for the CA's HTTPS: a bundle file and/or a hashed directory;
  // empty means libcurl's default (the system store).
  std::string ca_file;
  std::string ca_path;
  // Upper bound on one whole issuance, polling included.
  std::chrono::seconds issuance_timeout{180};
  // One HTTP exchange with the CA.
  std::chrono::seconds request_timeout{30};
  // When set, asked at least once a second during an exchange and between
  // polls; false ends the issuance with an error ending in "stopped", so
  // that a server that is stopping does not wait out the CA.
  std::function<bool()> keep_going;
};

// Where HTTP-01 answers are published while the CA validates them (the
// port-80 handler reads them). Implementations must be thread-safe.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual void Publish(const std::string& token, const std::string& key_authorization) = 0;
  virtual void Withdraw(const std::string& token) = 0;
};

class Client {
 public:
  Client(ClientOptions options, Key account_key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Orders a certificate for `domain` with the public key of `cert_key`
  // and returns its chain as PEM, leaf first. Errors name the step and,
  // for a refusal by the CA, its problem type and detail, e.g.
  // "acme: finalizing order: urn:ietf:params:acme:error:rateLimited: too many
  // certificates". Challenges are published on `responder` and withdrawn
  // again before it returns.
  [[nodiscard]] Result<std::string> ObtainCertificate(const std::string& domain,
                                                      const Key& cert_key,
                                                      ChallengeResponder& responder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow::acme

// The certificate manager of production mode: it holds the certificate of
// the one configured domain, loads it from the cache or obtains it from the
// CA when a handshake first needs it, renews it in the background before it
// expires, and answers the CA's HTTP-01 challenges on port 80 (redirecting
// everything else there to HTTPS). Thread-safe: handshakes on any thread
// and the port-80 handler share it; ACME work runs on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "acme/client.h"
#include "http/message.h"
#include "http/router.h"
#include "http/tls.h"

namespace brenlow::acme {

struct ManagerOptions {
  std::string domain;     // the only name certificates are obtained for
  std::string cache_dir;  // the certificate cache directory
  ClientOptions client;   // the CA and how to reach it
  // A cached certificate is renewed this long before it expires, or when a
  // third of its lifetime is left if that is shorter.
  std::chrono::hours renew_before{24 * 30};
  // After a failed issuance, handshakes fail at once for this long instead
  // of ordering again, so that a broken setup does not exhaust the CA's
  // rate limits; renewal retries double from this value up to an hour.
  std::chrono::seconds retry_pause{60};
};

// The options production mode runs with: the CA from BRENLOW_ACME_DIRECTORY
// (default Let's Encrypt), CA trust from SSL_CERT_FILE / SSL_CERT_DIR (default
// the system store).
ManagerOptions OptionsFromEnvironment(std::string domain, std::string cache_dir);

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate source of the HTTPS server: the certificate for
  // `server_name` when it is the configured domain (without regard to case
  // or a final dot), from memory, the cache, or a new issuance that every
  // concurrent handshake shares. Fails for any other name or none.
  void GetCertificate(const std::string& server_name,
                      std::function<void(http::CertificateResult)> done);

  // The port-80 handler: HTTP-01 answers under /.well-known/acme-challenge/
  // (403 for another host, 404 for an unknown token), a 302 to https for
  // every other GET or HEAD, 400 "Use HTTPS" for other methods.
  http::Response HandleHTTP(const http::Request& req) const;
  // A router that sends every request to HandleHTTP.
  http::Router HTTPHandler() const;

  // Returns when the certificate in use stops being valid; nullopt while
  // none is held (before the first handshake needs one, or after issuance
  // failed).
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> CertificateNotAfter() const;
  // The configured domain, lower case, without a final dot.
  [[nodiscard]] const std::string& Domain() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brenlow::acme

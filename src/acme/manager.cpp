#include "acme/manager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "acme/cache.h"
#include "curl/client.h"
#include "util/ascii.h"
#include "util/hostport.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/timeval.h"

namespace brenlow::acme {
namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr const char* kAccountKeyName = "account.key";
constexpr std::chrono::seconds kRenewRetryMax{3600};

// A certificate in use, with the validity that renewal is planned from.
struct Held {
  std::shared_ptr<const http::TLSCertificate> tls;
  SystemClock::time_point not_before;
  SystemClock::time_point not_after;
};

// A host name as compared with the domain: lower case, no final dot.
std::string CanonicalHost(std::string_view host) {
  std::string out = AsciiLower(host);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// "host:80" -> "host:443"; a host without a port is kept as it is.
std::string WithHTTPSPort(std::string_view hostport) {
  const HostPort hp = SplitHostPortLoose(hostport);
  if (!hp.has_port) return std::string(hostport);
  return hp.bracketed ? "[" + std::string(hp.host) + "]:443" : std::string(hp.host) + ":443";
}

// The path and query of the request as sent: the origin form as it is, the
// absolute form without its scheme and authority.
std::string RequestURI(const http::Request& req) {
  const std::string& t = req.target;
  if (t.starts_with('/') || t == "*") return t;
  size_t scheme = t.find("://");
  if (scheme == std::string::npos) return t;
  size_t path = t.find_first_of("/?", scheme + 3);
  if (path == std::string::npos) return "/";
  std::string out = t.substr(path);
  if (out.starts_with('?')) out.insert(0, "/");
  return out;
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

SystemClock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return SystemClock::from_time_t(timegm(&tm));
}

std::string FormatUTC(SystemClock::time_point t) {
  return FormatSecond(Time{SystemClock::to_time_t(t), 0, 0}) + " UTC";
}

std::string FormatDuration(std::chrono::seconds d) {
  if (d.count() % 3600 == 0 && d.count() >= 3600) return std::to_string(d.count() / 3600) + "h";
  if (d.count() % 60 == 0 && d.count() >= 60) return std::to_string(d.count() / 60) + "m";
  return std::to_string(d.count()) + "s";
}

// Reads a private key followed by its chain (leaf first) from PEM, as the
// cache stores them; `key_pem` may instead be given apart.
Result<Held> ParseHeld(std::string_view pem, const std::string& domain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail("out of memory", ErrorKind::kInternal);
  EVP_PKEY* raw_key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (raw_key == nullptr) return Fail("no private key: " + OpenSSLError(), ErrorKind::kParse);
  std::shared_ptr<EVP_PKEY> key(raw_key, EVP_PKEY_free);
  std::vector<std::shared_ptr<X509>> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(x, X509_free);
  }
  ERR_clear_error();  // the loop ends on an expected "no start line"
  if (certs.empty()) return Fail("no certificate", ErrorKind::kParse);
  X509* leaf = certs.front().get();
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return Fail("the certificate does not match its key", ErrorKind::kParse);
  }
  if (X509_check_host(leaf, domain.data(), domain.size(), 0, nullptr) != 1) {
    return Fail("the certificate is not for " + domain, ErrorKind::kParse);
  }
  auto tls = std::make_shared<http::TLSCertificate>();
  tls->leaf = certs.front();
  tls->chain.assign(certs.begin() + 1, certs.end());
  tls->key = std::move(key);
  Held held;
  held.not_before = ToTimePoint(X509_get0_notBefore(leaf));
  held.not_after = ToTimePoint(X509_get0_notAfter(leaf));
  held.tls = std::move(tls);
  return held;
}

}  // namespace

ManagerOptions OptionsFromEnvironment(std::string domain, std::string cache_dir) {
  ManagerOptions o;
  o.domain = std::move(domain);
  o.cache_dir = std::move(cache_dir);
  if (const char* dir = std::getenv("BRENLOW_ACME_DIRECTORY"); dir != nullptr && *dir != '\0') {
    o.client.directory_url = dir;
  }
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) o.client.ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) o.client.ca_path = d;
  return o;
}

struct Manager::State : ChallengeResponder {
  explicit State(ManagerOptions o)
      : options(std::move(o)), domain(CanonicalHost(options.domain)), cache(options.cache_dir) {}

  const ManagerOptions options;
  const std::string domain;
  const DirCache cache;

  Mutex mu;
  CondVar wake;
  std::optional<Held> held GUARDED_BY(mu);
  std::vector<std::function<void(http::CertificateResult)>> waiters GUARDED_BY(mu);
  std::optional<Error> failure GUARDED_BY(mu);         // the last failed issuance
  SteadyClock::time_point quiet_until GUARDED_BY(mu);  // no new issuance before
  bool stopping GUARDED_BY(mu) = false;

  // The worker's own.
  bool cache_read = false;
  std::unique_ptr<Client> client;
  SystemClock::time_point renew_at;
  std::chrono::seconds renew_retry{0};

  Mutex tokens_mu;
  std::map<std::string, std::string, std::less<>> tokens GUARDED_BY(tokens_mu);

  std::thread worker;

  void Publish(const std::string& token, const std::string& key_authorization) override {
    MutexLock lock(tokens_mu);
    tokens[token] = key_authorization;
  }
  void Withdraw(const std::string& token) override {
    MutexLock lock(tokens_mu);
    tokens.erase(token);
  }
  std::optional<std::string> KeyAuthorizationFor(std::string_view token) {
    MutexLock lock(tokens_mu);
    auto it = tokens.find(token);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  std::string CertFileName() const { return CacheFileName("cert-", domain, ".pem"); }

  SystemClock::time_point RenewalTime(const Held& h) const {
    auto lifetime = h.not_after - h.not_before;
    auto before = std::min<SystemClock::duration>(options.renew_before, lifetime / 3);
    return h.not_after - before;
  }

  // The cached certificate; nullopt when the cache holds none, an error
  // when the one it holds cannot serve.
  Result<std::optional<Held>> LoadCached() {
    auto data = cache.Get(CertFileName());
    if (!data) return Fail(data.error());
    if (!*data) return std::optional<Held>();
    auto parsed = ParseHeld(**data, domain);
    if (!parsed) return Fail(parsed.error());
    if (SystemClock::now() >= parsed->not_after)
      return Fail("it expired", ErrorKind::kInvalidState);
    return std::optional<Held>(std::move(*parsed));
  }

  Result<Key> AccountKey() {
    auto data = cache.Get(kAccountKeyName);
    if (!data) return Fail(Error::Wrap("reading the account key", data.error()));
    if (*data) {
      auto key = Key::FromPEM(**data);
      if (key) return key;
      log::Printf("acme: the cached account key is unusable (" + key.error().message() +
                  "); registering a new one");
    }
    auto key = Key::Generate();
    if (!key) return Fail(key.error());
    if (Status s = cache.Put(kAccountKeyName, key->PEM()); !s) {
      return Fail(Error::Wrap("storing the account key", s.error()));
    }
    return key;
  }

  Result<Held> Issue() {
    if (!client) {
      auto account = AccountKey();
      if (!account) return Fail(account.error());
      ClientOptions client_options = options.client;
      // A manager that is being destroyed does not wait out the CA.
      client_options.keep_going = [this] {
        MutexLock lock(mu);
        return !stopping;
      };
      client = std::make_unique<Client>(std::move(client_options), std::move(*account));
    }
    auto cert_key = Key::Generate();
    if (!cert_key) return Fail(cert_key.error());
    auto chain = client->ObtainCertificate(domain, *cert_key, *this);
    if (!chain) return Fail(chain.error());
    std::string pem = cert_key->PEM() + *chain;
    auto held = ParseHeld(pem, domain);
    if (!held) return Fail(Error::Wrap("acme: the CA's certificate is unusable", held.error()));
    // Serving matters more than caching: a failed store costs a new order
    // at the next start, not this certificate.
    if (Status s = cache.Put(CertFileName(), pem); !s) {
      log::Printf("acme: caching the certificate for " + domain + ": " + s.error().message());
    }
    return held;
  }

  // The certificate for a handshake that found none in memory.
  Result<Held> Acquire() {
    if (!cache_read) {
      cache_read = true;
      auto cached = LoadCached();
      if (!cached) {
        log::Printf("acme: not using the cached certificate for " + domain + ": " +
                    cached.error().message());
      } else if (*cached) {
        log::Printf("acme: using the cached certificate for " + domain + ", valid until " +
                    FormatUTC((*cached)->not_after));
        return std::move(**cached);
      }
    }
    log::Printf("acme: obtaining a certificate for " + domain + " from " +
                options.client.directory_url);
    auto started = SteadyClock::now();
    auto issued = Issue();
    if (issued) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
      log::Printf("acme: obtained a certificate for " + domain + " in " +
                  std::to_string(ms.count()) + "ms, valid until " + FormatUTC(issued->not_after));
    }
    return issued;
  }

  void Adopt(Held h) REQUIRES(mu) {
    renew_at = RenewalTime(h);
    renew_retry = std::chrono::seconds(0);
    held = std::move(h);
  }

  void Run() {
    MutexLock lock(mu);
    while (!stopping) {
      if (!waiters.empty()) {
        lock.Unlock();
        Result<Held> got = Acquire();
        lock.Lock();
        auto ready = std::move(waiters);
        waiters.clear();
        http::CertificateResult result = Fail("acme: shutting down", ErrorKind::kInternal);
        if (got) {
          result = got->tls;
          Adopt(std::move(*got));
          failure.reset();
        } else {
          log::Printf("acme: obtaining a certificate for " + domain +
                      " failed: " + got.error().message());
          failure = got.error();
          quiet_until = SteadyClock::now() + options.retry_pause;
          result = Fail(got.error());
        }
        lock.Unlock();
        for (auto& done : ready) done(result);
        lock.Lock();
        continue;
      }
      if (held && SystemClock::now() >= renew_at) {
        const auto expires = held->not_after;
        lock.Unlock();
        log::Printf("acme: renewing the certificate for " + domain + ", which expires " +
                    FormatUTC(expires));
        Result<Held> renewed = Issue();
        lock.Lock();
        if (renewed) {
          log::Printf("acme: renewed the certificate for " + domain + ", valid until " +
                      FormatUTC(renewed->not_after));
          Adopt(std::move(*renewed));
        } else {
          renew_retry = renew_retry.count() == 0 ? options.retry_pause
                                                 : std::min(renew_retry * 2, kRenewRetryMax);
          renew_at = SystemClock::now() + renew_retry;
          log::Printf("acme: renewing the certificate for " + domain +
                      " failed: " + renewed.error().message() + "; next attempt in " +
                      FormatDuration(renew_retry));
        }
        continue;
      }
      if (held) {
        wake.WaitUntil(mu, renew_at);
      } else {
        wake.Wait(mu);
      }
    }
    auto ready = std::move(waiters);
    waiters.clear();
    lock.Unlock();
    for (auto& done : ready) done(Fail("acme: shutting down", ErrorKind::kInternal));
  }
};

Manager::Manager(ManagerOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // Before the worker's thread, as libcurl asks; a library that cannot be
  // loaded is reported by the first issuance.
  static_cast<void>(curl::Init());
  state_->worker = std::thread([s = state_.get()] { s->Run(); });
}

Manager::~Manager() {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.SignalAll();
  state_->worker.join();
}

void Manager::GetCertificate(const std::string& server_name,
                             std::function<void(http::CertificateResult)> done) {
  State& s = *state_;
  if (server_name.empty()) {
    done(Fail("acme: the client named no server", ErrorKind::kInvalidArgument));
    return;
  }
  if (CanonicalHost(server_name) != s.domain) {
    done(Fail("acme: host \"" + server_name + "\" is not the configured domain",
              ErrorKind::kInvalidArgument));
    return;
  }
  MutexLock lock(s.mu);
  if (s.held && SystemClock::now() < s.held->not_after) {
    std::shared_ptr<const http::TLSCertificate> cert = s.held->tls;
    lock.Unlock();
    done(std::move(cert));
    return;
  }
  if (s.failure && s.waiters.empty() && SteadyClock::now() < s.quiet_until) {
    Error why = *s.failure;
    lock.Unlock();
    done(Fail(why));
    return;
  }
  s.waiters.push_back(std::move(done));
  lock.Unlock();
  s.wake.SignalAll();
}

http::Response Manager::HandleHTTP(const http::Request& req) const {
  State& s = *state_;
  const std::string uri = RequestURI(req);
  const std::string_view path = std::string_view(uri).substr(0, uri.find('?'));
  std::string_view host = req.HeaderValue("Host");
  if (path.starts_with(kChallengePrefix)) {
    if (CanonicalHost(SplitHostPortLoose(host).host) != s.domain) {
      return http::TextError(
          403, "acme: host \"" + std::string(host) + "\" is not the configured domain");
    }
    auto answer = s.KeyAuthorizationFor(path.substr(kChallengePrefix.size()));
    if (!answer) return http::TextError(404, "acme: no challenge is pending for this token");
    http::Response resp;
    resp.Set("Content-Type", "text/plain");
    resp.body = std::move(*answer);
    return resp;
  }
  if (req.method != "GET" && req.method != "HEAD") return http::TextError(400, "Use HTTPS");
  const std::string target_host = host.empty() ? s.domain : WithHTTPSPort(host);
  return http::Redirect(req, "https://" + target_host + uri, 302);
}

std::optional<std::chrono::system_clock::time_point> Manager::CertificateNotAfter() const {
  MutexLock lock(state_->mu);
  if (!state_->held) return std::nullopt;
  return state_->held->not_after;
}

const std::string& Manager::Domain() const { return state_->domain; }

http::Router Manager::HTTPHandler() const {
  http::Router router;
  router.HandleAll([this](http::Request& req) { return HandleHTTP(req); });
  return router;
}

}  // namespace brenlow::acme

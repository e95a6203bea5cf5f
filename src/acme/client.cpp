#include "acme/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace brenlow::acme {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// A reply of the CA larger than this is refused: certificate chains and
// ACME objects are a few kilobytes.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;
// Polling of authorizations and orders without Retry-After: the pause
// doubles from the first value up to the second.
constexpr std::chrono::milliseconds kPollFirst{250};
constexpr std::chrono::milliseconds kPollMax{3000};
constexpr const char* kUserAgent = "brenlow-acme/1";

struct HTTPReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HTTPReply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > kMaxReplyBytes) return 0;  // aborts the transfer
  reply->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<HTTPReply*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a 100 Continue's headers are not the reply's
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  reply->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// "type: detail" of an RFC 7807 problem document, or the HTTP status when
// the body is not one.
std::string ProblemText(const HTTPReply& reply, std::string* type_out = nullptr) {
  boost::system::error_code ec;
  json::value v = json::parse(reply.body, ec);
  if (!ec && v.is_object()) {
    std::string type = StringField(v.get_object(), "type");
    std::string detail = StringField(v.get_object(), "detail");
    if (!type.empty() || !detail.empty()) {
      if (type_out != nullptr) *type_out = type;
      return type + ": " + detail;
    }
  }
  return "HTTP status " + std::to_string(reply.status);
}

// A problem embedded in an ACME object ("error" of a challenge or order).
std::string EmbeddedProblem(const json::object& o) {
  const json::value* e = o.if_contains("error");
  if (e == nullptr || !e->is_object()) return {};
  return StringField(e->get_object(), "type") + ": " + StringField(e->get_object(), "detail");
}

Result<json::object> ParseObject(const HTTPReply& reply) {
  boost::system::error_code ec;
  json::value v = json::parse(reply.body, ec);
  if (ec || !v.is_object()) return Fail("malformed reply from the CA (not a JSON object)");
  return std::move(v.get_object());
}

}  // namespace

void InitNetworking() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Impl {
  Impl(ClientOptions o, Key k) : options(std::move(o)), account(std::move(k)) {
    InitNetworking();
    curl = curl_easy_init();
  }
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  ClientOptions options;
  Key account;
  CURL* curl = nullptr;
  std::string kid;  // the account URL, once registered
  std::string nonce;
  json::object directory;
  Clock::time_point deadline;

  enum class Method { kGet, kHead, kPost };

  Result<HTTPReply> Exchange(Method method, const std::string& url, const std::string& body,
                             const std::string& accept) {
    if (curl == nullptr) return Fail("cannot initialise libcurl");
    curl_easy_reset(curl);
    HTTPReply reply;
    CurlSlist headers;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Certificate authorities speak HTTPS only; anything else is refused
    // rather than followed.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.ca_path.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, options.ca_path.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    if (method == Method::kHead) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (method == Method::kPost) {
      headers.Add("Content-Type: application/jose+json");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!accept.empty()) headers.Add("Accept: " + accept);
    headers.Add("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      if (rc == CURLE_WRITE_ERROR) return Fail(url + ": reply larger than 1 MiB");
      return Fail(url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (std::string n = reply.Header("replay-nonce"); !n.empty()) nonce = n;
    return reply;
  }

  std::string DirectoryURL(std::string_view name) const { return StringField(directory, name); }

  Status LoadDirectory() {
    if (!directory.empty()) return {};
    auto reply = Exchange(Method::kGet, options.directory_url, {}, {});
    if (!reply) return Fail(reply.error());
    if (reply->status != 200) return Fail(options.directory_url + ": " + ProblemText(*reply));
    auto dir = ParseObject(*reply);
    if (!dir) return Fail(dir.error());
    for (const char* key : {"newNonce", "newAccount", "newOrder"}) {
      if (StringField(*dir, key).empty()) return Fail("directory lacks " + std::string(key));
    }
    directory = std::move(*dir);
    return {};
  }

  Status FreshNonce() {
    auto reply = Exchange(Method::kHead, DirectoryURL("newNonce"), {}, {});
    if (!reply) return Fail(reply.error());
    if (nonce.empty()) return Fail("the CA gave no nonce");
    return {};
  }

  // A signed POST; an empty payload is a POST-as-GET. A rejected nonce is
  // retried once with the fresh one the rejection carries.
  Result<HTTPReply> Post(const std::string& url, const std::string& payload, bool with_jwk = false,
                         const std::string& accept = {}) {
    for (int attempt = 0;; ++attempt) {
      if (nonce.empty()) {
        if (Status s = FreshNonce(); !s) return Fail(s.error());
      }
      std::string used = std::move(nonce);
      nonce.clear();
      auto jws = SignJWS(account, with_jwk ? "" : kid, used, url, payload);
      if (!jws) return Fail(jws.error());
      auto reply = Exchange(Method::kPost, url, *jws, accept);
      if (!reply) return reply;
      if (reply->status < 400) return reply;
      std::string type;
      std::string problem = ProblemText(*reply, &type);
      if (type == "urn:ietf:params:acme:error:badNonce" && attempt == 0) continue;
      return Fail(problem);
    }
  }

  Status Register() {
    if (!kid.empty()) return {};
    auto reply = Post(DirectoryURL("newAccount"), R"({"termsOfServiceAgreed":true})", true);
    if (!reply) return Fail(reply.error());
    kid = reply->Header("location");
    if (kid.empty()) return Fail("the CA gave no account URL");
    return {};
  }

  // How long to wait before polling again: the CA's Retry-After when it
  // gave one, else `fallback`.
  static std::chrono::milliseconds PollDelay(const HTTPReply& reply,
                                             std::chrono::milliseconds fallback) {
    std::string after = reply.Header("retry-after");
    if (after.empty()) return fallback;
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        after.size() < 9) {
      return std::chrono::seconds(std::stol(after));
    }
    time_t when = curl_getdate(after.c_str(), nullptr);
    if (when < 0) return fallback;
    const time_t now = time(nullptr);
    return std::chrono::seconds(when > now ? when - now : 0);
  }

  // Polls `url` until its object's status is none of `pending`; returns it.
  Result<json::object> PollWhile(const std::string& url,
                                 std::initializer_list<std::string_view> pending) {
    auto wait = kPollFirst;
    for (;;) {
      auto reply = Post(url, "");
      if (!reply) return Fail(reply.error());
      auto obj = ParseObject(*reply);
      if (!obj) return Fail(obj.error());
      const std::string status = StringField(*obj, "status");
      if (std::find(pending.begin(), pending.end(), status) == pending.end()) return obj;
      auto delay = PollDelay(*reply, wait);
      wait = std::min(wait * 2, kPollMax);
      if (Clock::now() + delay >= deadline) {
        return Fail("timed out waiting for the CA (status \"" + status + "\")");
      }
      std::this_thread::sleep_for(delay);
    }
  }

  Status Authorize(const std::string& authz_url, ChallengeResponder& responder) {
    auto reply = Post(authz_url, "");
    if (!reply) return Fail(reply.error());
    auto authz = ParseObject(*reply);
    if (!authz) return Fail(authz.error());
    const std::string status = StringField(*authz, "status");
    if (status == "valid") return {};
    if (status != "pending") return Fail("authorization is " + status);
    const json::value* challenges = authz->if_contains("challenges");
    if (challenges == nullptr || !challenges->is_array()) return Fail("authorization without challenges");
    std::string url, token;
    for (const json::value& c : challenges->get_array()) {
      if (!c.is_object() || StringField(c.get_object(), "type") != "http-01") continue;
      url = StringField(c.get_object(), "url");
      token = StringField(c.get_object(), "token");
    }
    if (url.empty() || token.empty()) return Fail("the CA offers no http-01 challenge");
    responder.Publish(token, KeyAuthorization(token, account));
    struct Withdraw {
      ChallengeResponder& r;
      const std::string& t;
      ~Withdraw() { r.Withdraw(t); }
    } withdraw{responder, token};
    auto accepted = Post(url, "{}");
    if (!accepted) return Fail(accepted.error());
    auto done = PollWhile(authz_url, {"pending"});
    if (!done) return Fail(done.error());
    const std::string final_status = StringField(*done, "status");
    if (final_status == "valid") return {};
    std::string why;
    if (const json::value* cs = done->if_contains("challenges"); cs != nullptr && cs->is_array()) {
      for (const json::value& c : cs->get_array()) {
        if (c.is_object() && StringField(c.get_object(), "url") == url) {
          why = EmbeddedProblem(c.get_object());
        }
      }
    }
    return Fail("authorization " + final_status + (why.empty() ? "" : ": " + why));
  }

  Result<std::string> Obtain(const std::string& domain, const Key& cert_key,
                             ChallengeResponder& responder) {
    deadline = Clock::now() + options.issuance_timeout;
    auto step = [](std::string_view what, const Error& e) {
      return Fail("acme: " + std::string(what) + ": " + e.message());
    };
    if (Status s = LoadDirectory(); !s) return step("reading directory", s.error());
    if (Status s = Register(); !s) return step("registering account", s.error());

    json::object identifier{{"type", "dns"}, {"value", domain}};
    json::object order_request{{"identifiers", json::array{identifier}}};
    auto reply = Post(DirectoryURL("newOrder"), json::serialize(order_request));
    if (!reply) return step("creating order", reply.error());
    const std::string order_url = reply->Header("location");
    auto order = ParseObject(*reply);
    if (!order) return step("creating order", order.error());
    if (order_url.empty()) return step("creating order", Error("the CA gave no order URL"));

    if (const json::value* authzs = order->if_contains("authorizations");
        authzs != nullptr && authzs->is_array()) {
      for (const json::value& a : authzs->get_array()) {
        if (!a.is_string()) continue;
        if (Status s = Authorize(std::string(a.get_string()), responder); !s) {
          return step("authorizing " + domain, s.error());
        }
      }
    }

    auto csr = MakeCSR(cert_key, domain);
    if (!csr) return step("making the request", csr.error());
    json::object finalize{{"csr", Base64URL(*csr)}};
    auto fin = Post(StringField(*order, "finalize"), json::serialize(finalize));
    if (!fin) return step("finalizing order", fin.error());
    auto done = PollWhile(order_url, {"pending", "ready", "processing"});
    if (!done) return step("finalizing order", done.error());
    if (StringField(*done, "status") != "valid") {
      std::string why = EmbeddedProblem(*done);
      return step("finalizing order", Error("order is " + StringField(*done, "status") +
                                            (why.empty() ? "" : ": " + why)));
    }
    const std::string cert_url = StringField(*done, "certificate");
    if (cert_url.empty()) return step("finalizing order", Error("the CA gave no certificate URL"));
    auto chain = Post(cert_url, "", false, "application/pem-certificate-chain");
    if (!chain) return step("downloading certificate", chain.error());
    if (chain->status != 200 || chain->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return step("downloading certificate", Error("the reply holds no certificate"));
    }
    return std::move(chain->body);
  }
};

Client::Client(ClientOptions options, Key account_key)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(account_key))) {}

Client::~Client() = default;

Result<std::string> Client::ObtainCertificate(const std::string& domain, const Key& cert_key,
                                              ChallengeResponder& responder) {
  return impl_->Obtain(domain, cert_key, responder);
}

}  // namespace brenlow::acme

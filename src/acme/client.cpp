#include "acme/client.h"

#include <algorithm>
#include <thread>

#include "json/json.h"

#include "acme/messages.h"
#include "curl/client.h"

namespace brenlow::acme {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using HTTPReply = curl::Response;

// A reply of the CA larger than this is refused: certificate chains and
// ACME objects are a few kilobytes.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;
// Polling of authorizations and orders without Retry-After: the pause
// doubles from the first value up to the second.
constexpr std::chrono::milliseconds kPollFirst{250};
constexpr std::chrono::milliseconds kPollMax{3000};
constexpr const char* kUserAgent = "brenlow-acme/1";
constexpr std::chrono::seconds kConnectTimeout{15};

// The CA's reason for refusing: its problem document, or the HTTP status
// when the body is not one.
std::string RefusalText(const HTTPReply& reply, std::string* type_out = nullptr) {
  if (auto p = ParseProblem(reply.body)) {
    if (type_out != nullptr) *type_out = p->type;
    return p->Text();
  }
  return "HTTP status " + std::to_string(reply.status);
}

}  // namespace

struct Client::Impl {
  Impl(ClientOptions o, Key k)
      : options(std::move(o)), account(std::move(k)), http(curl::Client::Open()) {}

  ClientOptions options;
  Key account;
  Result<curl::Client> http;
  std::string kid;  // the account URL, once registered
  std::string nonce;
  std::optional<Directory> directory;
  Clock::time_point deadline;

  using Method = curl::Method;

  Result<HTTPReply> Exchange(Method method, const std::string& url, const std::string& body,
                             const std::string& accept) {
    if (!http) return Fail(http.error());
    curl::Request request;
    request.method = method;
    request.url = url;
    // Certificate authorities speak HTTPS only; anything else is refused
    // rather than followed.
    request.protocols = "https";
    request.user_agent = kUserAgent;
    request.timeout = options.request_timeout;
    request.connect_timeout = kConnectTimeout;
    request.ca_file = options.ca_file;
    request.ca_path = options.ca_path;
    request.max_body_bytes = kMaxReplyBytes;
    request.keep_going = options.keep_going;
    if (method == Method::kPost) {
      request.headers.push_back("Content-Type: application/jose+json");
      request.body = body;
    }
    if (!accept.empty()) request.headers.push_back("Accept: " + accept);
    HTTPReply reply = http->Perform(request);
    if (reply.code == CURLE_ABORTED_BY_CALLBACK) return Fail("stopped", ErrorKind::kInternal);
    if (reply.code != CURLE_OK) {
      if (reply.code == CURLE_WRITE_ERROR)
        return Fail(url + ": reply larger than 1 MiB", ErrorKind::kParse);
      return Fail(url + ": " + reply.code_text, ErrorKind::kIo);
    }
    if (std::string n = reply.Header("replay-nonce"); !n.empty()) nonce = n;
    return reply;
  }

  Status LoadDirectory() {
    if (directory) return {};
    auto reply = Exchange(Method::kGet, options.directory_url, {}, {});
    if (!reply) return Fail(reply.error());
    if (reply->status != 200)
      return Fail(options.directory_url + ": " + RefusalText(*reply), ErrorKind::kInvalidArgument);
    auto dir = ParseDirectory(reply->body);
    if (!dir) return Fail(dir.error());
    directory = std::move(*dir);
    return {};
  }

  Status FreshNonce() {
    auto reply = Exchange(Method::kHead, directory->new_nonce, {}, {});
    if (!reply) return Fail(reply.error());
    if (nonce.empty()) return Fail("the CA gave no nonce", ErrorKind::kParse);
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
      std::string problem = RefusalText(*reply, &type);
      if (type == "urn:ietf:params:acme:error:badNonce" && attempt == 0) continue;
      return Fail(problem, ErrorKind::kInvalidArgument);
    }
  }

  Status Register() {
    if (!kid.empty()) return {};
    auto reply = Post(directory->new_account, R"({"termsOfServiceAgreed":true})", true);
    if (!reply) return Fail(reply.error());
    kid = reply->Header("location");
    if (kid.empty()) return Fail("the CA gave no account URL", ErrorKind::kParse);
    return {};
  }

  // Sleeps for `delay`, in slices short enough that a stop is not kept
  // waiting; false when keep_going says to stop.
  bool Pause(std::chrono::milliseconds delay) const {
    constexpr std::chrono::milliseconds kSlice{100};
    const Clock::time_point until = Clock::now() + delay;
    for (;;) {
      if (options.keep_going && !options.keep_going()) return false;
      const Clock::time_point now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kSlice));
    }
  }

  // Polls `url` until its object's status is none of `pending`; returns the
  // last reply's body. Waits as the CA's Retry-After says, else with a
  // doubling pause.
  Result<std::string> PollWhile(const std::string& url,
                                std::initializer_list<std::string_view> pending) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollFirst);
    for (;;) {
      auto reply = Post(url, "");
      if (!reply) return Fail(reply.error());
      auto status = ParseStatus(reply->body);
      if (!status) return Fail(status.error());
      if (std::find(pending.begin(), pending.end(), *status) == pending.end()) {
        return std::move(reply->body);
      }
      std::chrono::milliseconds delay = wait;
      if (std::string after = reply->Header("retry-after"); !after.empty()) {
        if (auto s = ParseRetryAfter(after, time(nullptr))) delay = *s;
      }
      wait = std::min(wait * 2, std::chrono::milliseconds(kPollMax));
      if (Clock::now() + delay >= deadline) {
        return Fail("timed out waiting for the CA (status \"" + *status + "\")",
                    ErrorKind::kInternal);
      }
      if (!Pause(delay)) return Fail("stopped", ErrorKind::kInternal);
    }
  }

  Status Authorize(const std::string& authz_url, ChallengeResponder& responder) {
    auto reply = Post(authz_url, "");
    if (!reply) return Fail(reply.error());
    auto authz = ParseAuthorization(reply->body);
    if (!authz) return Fail(authz.error());
    if (authz->status == "valid") return {};
    if (authz->status != "pending")
      return Fail("authorization is " + authz->status, ErrorKind::kInvalidState);
    const Challenge* offered = authz->Find("http-01");
    if (offered == nullptr || offered->url.empty() || offered->token.empty()) {
      return Fail("the CA offers no http-01 challenge", ErrorKind::kInvalidState);
    }
    const std::string url = offered->url, token = offered->token;
    responder.Publish(token, KeyAuthorization(token, account));
    struct Withdraw {
      ChallengeResponder& r;
      const std::string& t;
      ~Withdraw() { r.Withdraw(t); }
    } withdraw{responder, token};
    auto accepted = Post(url, "{}");
    if (!accepted) return Fail(accepted.error());
    auto body = PollWhile(authz_url, {"pending"});
    if (!body) return Fail(body.error());
    auto done = ParseAuthorization(*body);
    if (!done) return Fail(done.error());
    if (done->status == "valid") return {};
    std::string why;
    for (const Challenge& c : done->challenges) {
      if (c.url == url) why = c.error.Text();
    }
    return Fail("authorization " + done->status + (why.empty() ? "" : ": " + why),
                ErrorKind::kInvalidState);
  }

  Result<std::string> Obtain(const std::string& domain, const Key& cert_key,
                             ChallengeResponder& responder) {
    deadline = Clock::now() + options.issuance_timeout;
    auto step = [](std::string_view what, const Error& e) {
      return Fail(Error::Wrap("acme: " + std::string(what), e));
    };
    if (Status s = LoadDirectory(); !s) return step("reading directory", s.error());
    if (Status s = Register(); !s) return step("registering account", s.error());

    json::object identifier{{"type", "dns"}, {"value", domain}};
    json::object order_request{{"identifiers", json::array{identifier}}};
    auto reply = Post(directory->new_order, json::serialize(order_request));
    if (!reply) return step("creating order", reply.error());
    const std::string order_url = reply->Header("location");
    auto order = ParseOrder(reply->body);
    if (!order) return step("creating order", order.error());
    if (order_url.empty())
      return step("creating order", Error("the CA gave no order URL", ErrorKind::kParse));

    for (const std::string& authz : order->authorizations) {
      if (Status s = Authorize(authz, responder); !s) {
        return step("authorizing " + domain, s.error());
      }
    }

    auto csr = MakeCSR(cert_key, domain);
    if (!csr) return step("making the request", csr.error());
    json::object finalize{{"csr", Base64URL(*csr)}};
    auto fin = Post(order->finalize, json::serialize(finalize));
    if (!fin) return step("finalizing order", fin.error());
    auto body = PollWhile(order_url, {"pending", "ready", "processing"});
    if (!body) return step("finalizing order", body.error());
    auto done = ParseOrder(*body);
    if (!done) return step("finalizing order", done.error());
    if (done->status != "valid") {
      std::string why = done->error.Text();
      return step("finalizing order",
                  Error("order is " + done->status + (why.empty() ? "" : ": " + why),
                        ErrorKind::kInvalidState));
    }
    if (done->certificate.empty()) {
      return step("finalizing order", Error("the CA gave no certificate URL", ErrorKind::kParse));
    }
    auto chain = Post(done->certificate, "", false, "application/pem-certificate-chain");
    if (!chain) return step("downloading certificate", chain.error());
    if (chain->status != 200 ||
        chain->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return step("downloading certificate",
                  Error("the reply holds no certificate", ErrorKind::kParse));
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

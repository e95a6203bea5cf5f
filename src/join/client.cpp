#include "join/client.h"

#include <algorithm>

#include "json/json.h"

#include "curl/client.h"
#include "util/ascii.h"
#include "util/hex.h"
#include "util/quote.h"

namespace brenlow::join {
namespace {

namespace json = boost::json;
using curl::Curl;
using curl::CurlLibrary;

// Enrollment replies are a few hundred bytes; anything past this is not a
// brenlow server's.
constexpr size_t kMaxReplyBytes = size_t{64} << 10;
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kEnrollTimeout{30};
// How long an error page's text may run in a message.
constexpr size_t kMaxRefusalText = 200;
constexpr const char* kUserAgent = "brenlow-join/1";

using Reply = curl::Response;

// A part of a parsed URL; "" when it is absent.
std::string URLPart(const CurlLibrary& lib, CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (lib.url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  lib.free(text);
  return out;
}

// The server's word for a refusal: the "error" of its JSON reply, else the
// first line of a short text body (a proxy's page, production mode's "Use
// HTTPS" on port 80), else the status.
std::string RefusalText(const Reply& reply) {
  boost::system::error_code ec;
  const json::value v = json::parse(reply.body, ec);
  if (!ec && v.is_object()) {
    if (const json::value* e = v.get_object().if_contains("error"); e && e->is_string()) {
      return EscapeControls(std::string(e->get_string()));
    }
  }
  const std::string_view line =
      Trim(std::string_view(reply.body).substr(0, reply.body.find('\n')), kAsciiSpace);
  if (!line.empty() && line.size() <= kMaxRefusalText && line[0] != '<' && line[0] != '{') {
    return EscapeControls(line);
  }
  return "HTTP status " + std::to_string(reply.status);
}

// The kind of a refusal, by the status the server answered with.
ErrorKind RefusalKind(long status) {
  switch (status) {
    case 400:
      return ErrorKind::kInvalidArgument;
    case 404:
      return ErrorKind::kNotFound;
    case 409:
      return ErrorKind::kConflict;
    case 429:
      return ErrorKind::kLimitReached;
    default:
      // A server error may pass; a redirect or a proxy's refusal will not.
      return status >= 500 ? ErrorKind::kInternal : ErrorKind::kInvalidState;
  }
}

// The error for a reply other than the one hoped for. A refusal (4xx) is
// the server's word on `request`; anything else is the exchange's failure,
// told with the status.
Error Refusal(const Reply& reply, std::string_view request, const std::string& what) {
  const std::string text = RefusalText(reply);
  const ErrorKind kind = RefusalKind(reply.status);
  if (reply.status >= 400 && reply.status < 500) {
    return Error("the server refused " + std::string(request) + ": " + text, kind);
  }
  const std::string status = "HTTP status " + std::to_string(reply.status);
  return Error(what + ": " + (text == status ? text : text + " (" + status + ")"), kind);
}

// Failures of the exchange that no retry mends: the server's certificate,
// the trust store, the protocol.
bool SetupFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    default:
      return false;
  }
}

// Percent-escapes everything but RFC 3986's unreserved characters: a token
// read from a file goes into a path.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

Result<json::object> ParseObject(const Reply& reply, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(reply.body, ec);
  if (ec || !v.is_object()) {
    return Fail("the server's reply is not " + std::string(what), ErrorKind::kParse);
  }
  return std::move(v.get_object());
}

std::string StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

Result<ServerURL> ParseServerURL(std::string_view url) {
  Result<const CurlLibrary*> lib = Curl();
  if (!lib) return Fail(lib.error());
  auto fail = [&](std::string_view why) {
    return Fail("server URL " + Quote(url) + ": " + std::string(why), ErrorKind::kInvalidArgument);
  };
  CURLU* u = (*lib)->url();
  if (u == nullptr) return Fail("cannot parse URLs: out of memory", ErrorKind::kInternal);
  struct Cleanup {
    const CurlLibrary* lib;
    CURLU* u;
    ~Cleanup() { lib->url_cleanup(u); }
  } cleanup{*lib, u};
  const std::string text(url);
  if ((*lib)->url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail("not an http:// or https:// URL");
  }
  const std::string scheme = URLPart(**lib, u, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail("not an http:// or https:// URL");
  if (!URLPart(**lib, u, CURLUPART_QUERY).empty() ||
      !URLPart(**lib, u, CURLUPART_FRAGMENT).empty()) {
    return fail("a server's URL has no query or fragment");
  }
  ServerURL out;
  out.host = URLPart(**lib, u, CURLUPART_HOST);
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return fail("no host");
  out.port = URLPart(**lib, u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.base = std::string(TrimRight(URLPart(**lib, u, CURLUPART_URL), "/"));
  return out;
}

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)), http(curl::Client::Open()) {}

  // One request; `what` names it in errors, which never show the URL, as
  // the status URL holds the token.
  Result<Reply> Exchange(const std::string& url, const std::string* post_body,
                         std::chrono::milliseconds limit, const std::function<bool()>& keep_going,
                         const std::string& what) {
    if (!http) return Fail(http.error());
    curl::Request request;
    request.url = url;
    request.user_agent = kUserAgent;
    request.timeout = limit;
    request.connect_timeout = kConnectTimeout;
    request.ca_file = options.ca_file;
    request.max_body_bytes = kMaxReplyBytes;
    request.keep_going = keep_going;
    request.headers.push_back("Accept: application/json");
    if (post_body != nullptr) {
      request.method = curl::Method::kPost;
      request.headers.push_back("Content-Type: application/json");
      request.body = *post_body;
    }
    Reply reply = http->Perform(request);
    if (reply.code != CURLE_OK) {
      if (reply.too_large) {
        return Fail(what + ": the server's reply is larger than 64 KiB", ErrorKind::kParse);
      }
      if (reply.code == CURLE_ABORTED_BY_CALLBACK) {
        return Fail(what + ": interrupted", ErrorKind::kIo);
      }
      return Fail(what + ": " + reply.detail,
                  SetupFailure(reply.code) ? ErrorKind::kInvalidState : ErrorKind::kIo);
    }
    return reply;
  }

  ClientOptions options;
  Result<curl::Client> http;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

Result<Enrollment> Client::Enroll(const NodeInfo& node) {
  json::object body;
  for (const auto& [name, member] : kEnrollMembers) body[name] = node.*member;
  const std::string text = json::serialize(body);
  const std::string what = "enrolling with " + impl_->options.server;
  // Not to be interrupted: once the server has enrolled the node, the
  // token in its reply is the only way back to that enrollment.
  Result<Reply> reply =
      impl_->Exchange(impl_->options.server + "/api/v1/enroll", &text, kEnrollTimeout, {}, what);
  if (!reply) return Fail(reply.error());
  if (reply->status != 201) return Fail(Refusal(*reply, "the enrollment", what));
  Result<json::object> o = ParseObject(*reply, "an enrollment");
  if (!o) return Fail(Error::Wrap(what, o.error()));
  Enrollment e;
  e.token = StringMember(*o, "token");
  e.id = StringMember(*o, "id");
  e.status = StringMember(*o, "status");
  e.code = StringMember(*o, "code");
  if (e.token.empty() || e.id.empty()) {
    return Fail(what + ": the server's reply has no token or ID", ErrorKind::kParse);
  }
  return e;
}

Result<std::string> Client::Status(const std::string& token, std::chrono::seconds wait,
                                   std::chrono::milliseconds limit,
                                   const std::function<bool()>& keep_going) {
  std::string url =
      impl_->options.server + "/api/v1/enroll/" + EscapePathSegment(token) + "/status";
  if (wait.count() > 0) url += "?wait=" + std::to_string(wait.count());
  const std::string what = "asking " + impl_->options.server + " for the enrollment's status";
  Result<Reply> reply = impl_->Exchange(url, nullptr, limit, keep_going, what);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(Refusal(*reply, "the status request", what));
  Result<json::object> o = ParseObject(*reply, "a status");
  if (!o) return Fail(Error::Wrap(what, o.error()));
  std::string status = StringMember(*o, "status");
  if (status != "pending" && status != "approved" && status != "denied") {
    return Fail(what + ": unknown status " + Quote(status), ErrorKind::kParse);
  }
  return status;
}

}  // namespace brenlow::join

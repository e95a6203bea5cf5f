#include "acme/messages.h"

#include <algorithm>

#include "json/json.h"

#include "curl/library.h"

namespace brenlow::acme {
namespace {

namespace json = boost::json;
using curl::Curl;

constexpr std::chrono::seconds kMaxRetryAfter{24 * 3600};

std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

Problem ProblemField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return {};
  return Problem{StringField(v->get_object(), "type"), StringField(v->get_object(), "detail")};
}

Result<json::object> ParseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return Fail("malformed reply from the CA (not a JSON object)", ErrorKind::kParse);
  return std::move(v.get_object());
}

}  // namespace

std::string Problem::Text() const {
  if (type.empty() && detail.empty()) return {};
  return type + ": " + detail;
}

const Challenge* Authorization::Find(std::string_view type) const {
  for (const Challenge& c : challenges) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

Result<Directory> ParseDirectory(std::string_view body) {
  auto o = ParseObject(body);
  if (!o) return Fail(o.error());
  Directory d{StringField(*o, "newNonce"), StringField(*o, "newAccount"),
              StringField(*o, "newOrder")};
  if (d.new_nonce.empty()) return Fail("directory lacks newNonce", ErrorKind::kParse);
  if (d.new_account.empty()) return Fail("directory lacks newAccount", ErrorKind::kParse);
  if (d.new_order.empty()) return Fail("directory lacks newOrder", ErrorKind::kParse);
  return d;
}

Result<Order> ParseOrder(std::string_view body) {
  auto o = ParseObject(body);
  if (!o) return Fail(o.error());
  Order order;
  order.status = StringField(*o, "status");
  order.finalize = StringField(*o, "finalize");
  order.certificate = StringField(*o, "certificate");
  order.error = ProblemField(*o, "error");
  if (const json::value* a = o->if_contains("authorizations"); a != nullptr && a->is_array()) {
    for (const json::value& url : a->get_array()) {
      if (url.is_string()) order.authorizations.emplace_back(url.get_string());
    }
  }
  return order;
}

Result<Authorization> ParseAuthorization(std::string_view body) {
  auto o = ParseObject(body);
  if (!o) return Fail(o.error());
  Authorization authz;
  authz.status = StringField(*o, "status");
  if (const json::value* cs = o->if_contains("challenges"); cs != nullptr && cs->is_array()) {
    for (const json::value& c : cs->get_array()) {
      if (!c.is_object()) continue;
      const json::object& co = c.get_object();
      authz.challenges.push_back(Challenge{StringField(co, "type"), StringField(co, "url"),
                                           StringField(co, "token"), StringField(co, "status"),
                                           ProblemField(co, "error")});
    }
  }
  return authz;
}

Result<std::string> ParseStatus(std::string_view body) {
  auto o = ParseObject(body);
  if (!o) return Fail(o.error());
  return StringField(*o, "status");
}

std::optional<Problem> ParseProblem(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  Problem p{StringField(v.get_object(), "type"), StringField(v.get_object(), "detail")};
  if (p.type.empty() && p.detail.empty()) return std::nullopt;
  return p;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return kMaxRetryAfter;
    return std::min(std::chrono::seconds(std::stol(std::string(value))), kMaxRetryAfter);
  }
  // libcurl reads every date format HTTP has had.
  auto curl = Curl();
  if (!curl) return std::nullopt;
  const std::string text(value);
  const time_t when = (*curl)->getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  if (when <= now) return std::chrono::seconds(0);
  return std::min(std::chrono::seconds(when - now), kMaxRetryAfter);
}

}  // namespace brenlow::acme

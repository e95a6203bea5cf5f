// Plain HTTP request and response values, free of any socket or library
// type, so that routing and handlers are tested without a network. Values;
// not synchronised.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/paths.h"

namespace brenlow::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request-target as sent: path and optional "?query"
  std::vector<Header> headers;
  std::string body;
  // When the whole request had arrived (steady clock); request durations in
  // the log count from here.
  std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now();
  // The client's address without the port ("192.0.2.7", "2001:db8::1"), an
  // IPv4 client on an IPv6 socket in its IPv4 form; empty when unknown. Set
  // by the server to the connection's peer; when that is a trusted proxy,
  // the router replaces it with the client the proxy names.
  std::string peer;
  // Whether the request came over TLS. Set by the server.
  bool secure = false;
  // The scheme ("http" or "https") and the host[:port] the client asked a
  // trusted proxy for, from X-Forwarded-Proto and X-Forwarded-Host; empty
  // when not given, or not by a trusted proxy. Set with `peer` by the
  // router's TrustedProxies (http/forwarded.h).
  std::string forwarded_proto;
  std::string forwarded_host;
  // The path wildcards of the matched route ({id}, {token}), percent-decoded.
  // Set by the router.
  std::vector<std::pair<std::string, std::string>> params;
  // The pattern of the matched route ("GET /api/v1/nodes/{id}"), valid while
  // the router lives; empty when the router answered itself (404, 405, 301)
  // or the request was never routed. Set by the router. Metrics label by it
  // rather than by the path, whose values a client chooses.
  std::string_view route;

  // The first value of the named header (names compare without case), or
  // an empty view when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The value of a path wildcard, or an empty view.
  std::string_view Param(std::string_view name) const;
  // The path part of `target` (before any '?'), still percent-encoded.
  std::string_view RawPath() const;
  // The query after '?', without it; empty when there is none.
  std::string_view RawQuery() const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // A body shared with other replies (one kept in a cache, megabytes long):
  // when set, it is sent instead of `body`, and no reply copies it.
  std::shared_ptr<const std::string> shared_body;

  // The body sent: *shared_body when set, else body.
  std::string_view Body() const { return shared_body ? std::string_view(*shared_body) : body; }

  // Replaces every header of that name (without case) by one with `value`.
  void Set(std::string_view name, std::string value);
  // Adds a header, keeping others of the same name (Set-Cookie).
  void Add(std::string name, std::string value);
  // The first value of the named header, or an empty view.
  std::string_view HeaderValue(std::string_view name) const;
};

// Header names compare without regard to ASCII case.
using brenlow::EqualFold;

// Decodes %XX escapes; returns false for a malformed escape.
bool PercentDecode(std::string_view in, std::string& out);

// Decodes one name or value of urlencoded text (a form body, a URL's
// query): '+' is a space, %XX a byte. Returns false for a malformed escape,
// leaving `out` as it was.
[[nodiscard]] bool FormDecode(std::string_view in, std::string& out);

// One '&'-separated pair of urlencoded text, not decoded.
struct FormPair {
  std::string_view text;   // the whole pair
  std::string_view name;   // up to the first '='
  std::string_view value;  // after it; empty when there is no '='
};

// Returns the first pair of `encoded`, which must not be empty, and removes
// it from `encoded` with the '&' after it.
[[nodiscard]] FormPair TakeFormPair(std::string_view& encoded);

// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view StatusText(int status);

// Returns the redirect reply to `location` with `status` (301, 302, 303...).
// A location without scheme or host is made absolute against the request's
// path and cleaned (a trailing slash kept); bytes outside ASCII are
// %-escaped in Location, backslashes in Location and body alike. GET and
// HEAD requests also get a short HTML body naming the target, as browsers
// expect; other methods get no body.
Response Redirect(const Request& req, std::string location, int status);

// Marks `resp` as not to be stored by any cache ("Cache-Control: no-store"):
// for replies to a credential, or that carry one.
void NoStore(Response& resp);

// Returns a plain-text error reply: `message` and a newline, with
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
Response TextError(int status, std::string_view message);

// Returns the 404 reply of an unknown path: "404 page not found".
Response NotFound();

// Returns `path` in canonical form: repeated slashes collapsed, "." and ".."
// resolved lexically, no trailing slash unless the result is "/". An empty
// path gives ".". A rooted path stays rooted ("/.." is "/"). The name the
// router and redirects use for paths::Clean.
[[nodiscard]] inline std::string CleanPath(std::string_view path) { return paths::Clean(path); }

// Returns `t` as an HTTP date in IMF-fixdate form, always in GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace brenlow::http

// Internal to the HTTP server: what the server itself checks of a parsed
// request, and how a Response goes out on the wire (status line, framing
// headers, Date). No sockets here; pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace brenlow::http {

// Sent before reading the body of a request that asked first
// ("Expect: 100-continue").
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The whole answer to a plain HTTP request on the TLS port.
inline constexpr std::string_view kHTTPToHTTPS =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

struct WireOptions {
  bool head = false;           // the request was HEAD: headers only
  bool close = false;          // the connection ends after this reply
  bool keep_alive_10 = false;  // an HTTP/1.0 client asked to keep the connection
};

// Returns whether a reply with `status` carries a body (and Content-Length).
[[nodiscard]] bool StatusHasBody(int status);

// The header that keeps browsers from reading a reply as another type than
// its Content-Type says; ResponseHead puts it on every reply.
inline constexpr std::string_view kNoSniffHeader = "X-Content-Type-Options";

// Returns the status line and headers of `resp`, ending in the empty line.
// Framing headers (Content-Length, Transfer-Encoding, Connection) are the
// server's own: a handler's are dropped, as are names that are not tokens.
// Names go out canonically cased; Date, "X-Content-Type-Options: nosniff"
// and, for a body without one, Content-Type are added unless `resp` has
// them.
[[nodiscard]] std::string ResponseHead(const Response& resp, const WireOptions& opt);

// Returns whether the request-target can be routed: origin form with
// well-formed escapes in its path, absolute form, or "*".
[[nodiscard]] bool ValidTarget(const Request& req);

// Returns why the Host headers of a request of HTTP version `version` (11
// for 1.1) are unacceptable, or an empty view when they are fine.
[[nodiscard]] std::string_view HostProblem(const Request& req, unsigned version);

// Returns an answer of the server itself, never routed: "<status> <reason>"
// and, when given, ": <problem>", as plain text.
[[nodiscard]] Response ServerError(int status, std::string_view problem);

}  // namespace brenlow::http

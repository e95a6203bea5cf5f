#include "http/origin.h"

#include <charconv>
#include <optional>
#include <string>

#include "util/ascii.h"
#include "util/hostport.h"

namespace brenlow::http {
namespace {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  unsigned port = 0;
};

std::optional<unsigned> DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Returns the origin named by `scheme` and an authority "host[:port]", or
// nullopt when the authority is not one (an empty host, a port that is not
// a number in range, an unknown scheme without a port).
std::optional<Origin> MakeOrigin(std::string scheme, std::string_view authority) {
  const HostPort hp = SplitHostPortLoose(authority);
  if (hp.host.empty()) return std::nullopt;
  Origin o{std::move(scheme), AsciiLower(hp.host), 0};
  if (hp.has_port && !hp.port.empty()) {
    const char* end = hp.port.data() + hp.port.size();
    auto [p, ec] = std::from_chars(hp.port.data(), end, o.port);
    if (ec != std::errc() || p != end || o.port > 65535) return std::nullopt;
    return o;
  }
  const std::optional<unsigned> port = DefaultPort(o.scheme);
  if (!port) return std::nullopt;
  o.port = *port;
  return o;
}

// An Origin header is "scheme://host[:port]" and nothing more.
std::optional<Origin> ParseOriginHeader(std::string_view value) {
  const size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view authority = value.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return MakeOrigin(AsciiLower(value.substr(0, sep)), authority);
}

bool HasHeader(const Request& r, std::string_view name) {
  for (const Header& h : r.headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

}  // namespace

bool IsCrossSite(const Request& r) {
  if (HasHeader(r, "Sec-Fetch-Site")) {
    const std::string site = AsciiLower(Trim(r.HeaderValue("Sec-Fetch-Site"), kSpaceTab));
    if (site != "same-origin" && site != "none") return true;
  }
  if (!HasHeader(r, "Origin")) return false;
  const std::optional<Origin> from = ParseOriginHeader(Trim(r.HeaderValue("Origin"), kSpaceTab));
  // Behind a trusted proxy the browser spoke to the proxy, whose scheme and
  // host it names; the connection's own are the proxy's to us.
  const std::string scheme =
      !r.forwarded_proto.empty() ? r.forwarded_proto : (r.secure ? "https" : "http");
  const std::string_view host = !r.forwarded_host.empty() ? std::string_view(r.forwarded_host)
                                                          : Trim(r.HeaderValue("Host"), kSpaceTab);
  const std::optional<Origin> own = MakeOrigin(scheme, host);
  // An origin that cannot be told ("null" from a sandboxed frame or a
  // redirect chain, a request without Host) is not shown to be our own.
  if (!from || !own) return true;
  return from->scheme != own->scheme || from->host != own->host || from->port != own->port;
}

bool IsUnsafeMethod(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

}  // namespace brenlow::http

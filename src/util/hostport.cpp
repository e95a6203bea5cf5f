/*
 * Splits host:port text without checking it, then layers on that result the checks a listening
 * address needs; both return views into the caller's text.
 */
#include "util/hostport.h"

#include <string>

namespace brenlow {

HostPort SplitHostPortLoose(std::string_view hostport) {
  HostPort hp;
  hp.host = hostport;
  if (hostport.starts_with('[')) {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return hp;
    hp.host = hostport.substr(1, end - 1);
    hp.bracketed = true;
    // Only a colon right after ']' starts a port: "[::1]:80" gives port "80", while "[::1]x" keeps
    // host "::1" and no port.
    if (end + 1 < hostport.size() && hostport[end + 1] == ':') {
      hp.port = hostport.substr(end + 2);
      hp.has_port = true;
    }
    return hp;
  }
  const size_t colon = hostport.rfind(':');
  // Unbracketed text splits only at a single colon: ":80" is an empty host with port "80", and
  // "a:b:c" is all host.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    hp.host = hostport.substr(0, colon);
    hp.port = hostport.substr(colon + 1);
    hp.has_port = true;
  }
  return hp;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why),
                ErrorKind::kInvalidArgument);
  };
  const HostPort hp = SplitHostPortLoose(address);
  if (address.starts_with('[')) {
    if (!hp.bracketed) return bad("missing ']' in address");
    if (!hp.has_port) return bad("missing port in address");
    if (hp.host.find_first_of("[]") != std::string_view::npos) {
      return bad("unexpected '[' in address");
    }
  } else if (!hp.has_port) {
    // "::1" has colons, so it is reported as too many colons; "example.com" is reported as missing
    // its port.
    return bad(address.find(':') == std::string_view::npos ? "missing port in address"
                                                           : "too many colons in address");
  }
  if (hp.port.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected ']' in address");
  }
  return hp;
}

}  // namespace brenlow

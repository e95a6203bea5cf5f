// Host and port in the text forms of listening addresses and Host headers:
// "host:port", "[v6]:port", ":port", or a host alone. The parts are views
// into the text given. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "util/error.h"

namespace brenlow {

struct HostPort {
  std::string_view host;   // without brackets
  std::string_view port;   // after the colon; empty when there is none
  bool has_port = false;   // a colon follows the host (the port may be empty)
  bool bracketed = false;  // the host was written in brackets
};

// Returns the parts of `hostport` as far as they can be told apart; never
// fails. "[::1]:80" is "::1" and "80", "[::1]" is "::1" without a port; a
// text with more than one colon and no brackets (a bare IPv6 address), or
// with '[' and no ']', is all host.
[[nodiscard]] HostPort SplitHostPortLoose(std::string_view hostport);

// Returns the parts of a listening address: "host:port", "[v6]:port" or
// ":port" (an empty host). Errors are worded as "address <address>: <why>",
// why being "missing port in address", "missing ']' in address", "too many
// colons in address" or "unexpected '[' (or ']') in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace brenlow

// Which client a peer address belongs to, as the limits per client count
// them: the failed sign-ins of api/throttle and the connections per client
// of the server. Functions of their arguments only; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow::http {

// The leading bits that make one IPv6 client: a host's interface identifier
// is its own to change, the /64 network is what it is given.
inline constexpr int kIPv6ClientPrefixBits = 64;

// Returns the client that `peer` (Request::peer) belongs to: an IPv4
// address as it is, an IPv6 address as its /64 ("2001:db8:1:2::/64").
// Text that is no address (an unknown peer) is its own client.
[[nodiscard]] std::string ClientOf(std::string_view peer);

}  // namespace brenlow::http

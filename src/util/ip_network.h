// IP addresses and networks as an operator writes them ("192.0.2.7",
// "10.0.0.0/8", "2001:db8::/32") and as peers and proxies report them: the
// one parser and matcher of addresses and CIDR prefixes. IPv4 is held as its
// IPv4-mapped IPv6 form, so that one network matches a client whichever way
// its address was written. Values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace brenlow {

// An IPv6 address, or an IPv4 one as ::ffff:a.b.c.d.
using IPAddress = std::array<uint8_t, 16>;

// Returns the address written in `text`: dotted-quad IPv4 ("192.0.2.7") or
// IPv6 in any of its forms ("2001:db8::1", "::ffff:192.0.2.7"); nullopt for
// anything else, a zone ("fe80::1%eth0"), a port, brackets or spaces included.
[[nodiscard]] std::optional<IPAddress> ParseIPAddress(std::string_view text);

// Returns the usual text of `address`: dotted-quad for an IPv4 (or
// IPv4-mapped) address, the shortest IPv6 form otherwise.
[[nodiscard]] std::string IPAddressText(const IPAddress& address);

// A network: the addresses whose first `prefix_bits` bits are those of
// `address` (counted over the 128 bits, so IPv4's /8 is 104 here).
struct IPNetwork {
  IPAddress address{};  // bits after the prefix are zero
  int prefix_bits = 128;

  [[nodiscard]] bool Contains(const IPAddress& a) const;
};

// Returns the network written in `text`: an address alone (that one
// address), or an address, '/' and a prefix length (0 to 32 for IPv4, 0 to
// 128 for IPv6; bits past the prefix are ignored, so "10.1.2.3/8" is
// 10.0.0.0/8). Error (kInvalidArgument): "<text quoted> is not an IP
// address or network (CIDR)", or "... has a prefix length out of range".
[[nodiscard]] Result<IPNetwork> ParseIPNetwork(std::string_view text);

}  // namespace brenlow

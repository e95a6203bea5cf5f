// The proxies whose word about the client is taken: behind a reverse proxy
// every connection comes from the proxy, and only the proxy knows the
// client's address (X-Forwarded-For), the scheme it was asked over
// (X-Forwarded-Proto) and the host it was asked for (X-Forwarded-Host).
// Those headers are read only from a peer on the configured list, since
// anyone else can write them. Built once, then only read; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/ip_network.h"

namespace brenlow::http {

class TrustedProxies {
 public:
  // No proxy is trusted: every X-Forwarded-* header is ignored.
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<IPNetwork> networks) : networks_(std::move(networks)) {}

  [[nodiscard]] bool empty() const { return networks_.empty(); }

  // Returns true when `address` (as Request::peer holds it; a zone is
  // ignored) lies in one of the trusted networks.
  [[nodiscard]] bool IsTrustedProxy(std::string_view address) const;

  // When r.peer is a trusted proxy, sets r.peer to the client that
  // X-Forwarded-For names, and r.forwarded_proto and r.forwarded_host from
  // X-Forwarded-Proto and X-Forwarded-Host. The client is the rightmost
  // address of X-Forwarded-For (every such header, in order, split at
  // commas) that is not itself a trusted proxy, or the leftmost when all
  // are; an element that is not a bare IPv4 or IPv6 address met on the
  // way keeps r.peer as it is. Of the other two, the last element counts
  // (the nearest proxy's word): a scheme of "http" or "https", a host of
  // host[:port] characters; anything else is ignored. Without a trusted
  // peer, changes nothing.
  void Apply(Request& r) const;

 private:
  [[nodiscard]] bool Trusted(const IPAddress& a) const;

  std::vector<IPNetwork> networks_;
};

}  // namespace brenlow::http

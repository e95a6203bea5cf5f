#include "http/forwarded.h"

#include <optional>
#include <string>

#include "util/ascii.h"

namespace brenlow::http {
namespace {

// Appends the comma-separated elements of every `name` header of `r`, in
// the order they came, trimmed.
void Elements(const Request& r, std::string_view name, std::vector<std::string_view>& out) {
  for (const Header& h : r.headers) {
    if (!EqualFold(h.name, name)) continue;
    std::string_view rest = h.value;
    for (;;) {
      const size_t comma = rest.find(',');
      out.push_back(Trim(rest.substr(0, comma), kSpaceTab));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The last element of the `name` headers, or an empty view.
std::string_view LastElement(const Request& r, std::string_view name) {
  std::vector<std::string_view> all;
  Elements(r, name, all);
  return all.empty() ? std::string_view() : all.back();
}

// A host as a Host header holds it: a name or address, maybe bracketed,
// maybe with a port; nothing that could carry a path or a second value.
bool IsHostText(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool TrustedProxies::Trusted(const IPAddress& a) const {
  for (const IPNetwork& n : networks_) {
    if (n.Contains(a)) return true;
  }
  return false;
}

bool TrustedProxies::IsTrustedProxy(std::string_view address) const {
  if (networks_.empty()) return false;
  const std::optional<IPAddress> a = ParseIPAddress(address.substr(0, address.find('%')));
  return a.has_value() && Trusted(*a);
}

void TrustedProxies::Apply(Request& r) const {
  if (!IsTrustedProxy(r.peer)) return;

  std::vector<std::string_view> hops;
  Elements(r, "X-Forwarded-For", hops);
  std::optional<IPAddress> client;
  // From the nearest hop outwards: each trusted proxy vouches for the hop
  // before it, and the first hop no proxy of ours added is the client. What
  // lies beyond it the client wrote itself.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    client = ParseIPAddress(*it);
    if (!client || !Trusted(*client)) break;
  }
  if (client) r.peer = IPAddressText(*client);

  const std::string proto = AsciiLower(LastElement(r, "X-Forwarded-Proto"));
  if (proto == "http" || proto == "https") r.forwarded_proto = proto;
  if (const std::string_view host = LastElement(r, "X-Forwarded-Host"); IsHostText(host)) {
    r.forwarded_host = std::string(host);
  }
}

}  // namespace brenlow::http

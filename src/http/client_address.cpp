#include "http/client_address.h"

#include <arpa/inet.h>

#include <array>

namespace brenlow::http {

std::string ClientOf(std::string_view peer) {
  // A zone ("fe80::1%eth0") names the local interface, not the client.
  const std::string address(peer.substr(0, peer.find('%')));
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::string(peer);
  constexpr size_t kPrefixBytes = kIPv6ClientPrefixBits / 8;
  for (size_t i = kPrefixBytes; i < bytes.size(); ++i) bytes[i] = 0;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) {
    return std::string(peer);
  }
  return std::string(text.data()) + "/" + std::to_string(kIPv6ClientPrefixBits);
}

}  // namespace brenlow::http

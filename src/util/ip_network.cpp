/*
 * Parses IP addresses and CIDR networks into 16-byte arrays, holding IPv4 in its ::ffff: mapped
 * form, and matches addresses against networks by masking. ParseIPNetwork builds on ParseIPAddress
 * and shifts IPv4 prefix lengths by 96, so Contains treats every address alike.
 */
#include "util/ip_network.h"

#include <arpa/inet.h>

#include <charconv>

#include "util/quote.h"

namespace brenlow {
namespace {

constexpr int kIPv4Bits = 32;
constexpr int kIPv6Bits = 128;
// Where an IPv4 address starts inside its IPv4-mapped form.
constexpr size_t kMappedIPv4Offset = 12;
constexpr IPAddress kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Only the first twelve bytes are compared; the last four are the IPv4 address itself.
bool IsMappedIPv4(const IPAddress& a) {
  for (size_t i = 0; i < kMappedIPv4Offset; ++i) {
    if (a[i] != kMappedPrefix[i]) return false;
  }
  return true;
}

// Clears every bit of `a` after the first `bits`.
void KeepPrefix(IPAddress& a, int bits) {
  for (size_t i = 0; i < a.size(); ++i) {
    const int start = static_cast<int>(i) * 8;
    if (start >= bits) {
      a[i] = 0;
    } else if (start + 8 > bits) {
      // The byte across the boundary keeps its high bits: with 20 bits, byte 2 (bits 16 to 23) is
      // masked with 0xf0; with 104, byte 12 ends at the boundary and stays whole.
      a[i] &= static_cast<uint8_t>(0xff << (start + 8 - bits));
    }
  }
}

}  // namespace

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton takes a C string: a NUL inside the text would cut it short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  IPAddress a{};
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    a = kMappedPrefix;
    for (size_t i = 0; i < v4.size(); ++i) a[kMappedIPv4Offset + i] = v4[i];
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

std::string IPAddressText(const IPAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const bool v4 = IsMappedIPv4(address);
  const int family = v4 ? AF_INET : AF_INET6;
  const void* bytes = v4 ? address.data() + kMappedIPv4Offset : address.data();
  if (inet_ntop(family, bytes, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

bool IPNetwork::Contains(const IPAddress& a) const {
  IPAddress masked = a;
  // Only the candidate is masked; `address` already had its host bits cleared by ParseIPNetwork.
  KeepPrefix(masked, prefix_bits);
  return masked == address;
}

Result<IPNetwork> ParseIPNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<IPAddress> address = ParseIPAddress(text.substr(0, slash));
  if (!address) {
    return Fail(Quote(text) + " is not an IP address or network (CIDR)",
                ErrorKind::kInvalidArgument);
  }
  const bool v4 =
      IsMappedIPv4(*address) && text.substr(0, slash).find(':') == std::string_view::npos;
  IPNetwork net{*address, kIPv6Bits};
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    int bits = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        digits.front() == '+' || digits.front() == '-') {
      return Fail(Quote(text) + " is not an IP address or network (CIDR)",
                  ErrorKind::kInvalidArgument);
    }
    const int max_bits = v4 ? kIPv4Bits : kIPv6Bits;
    if (bits < 0 || bits > max_bits) {
      return Fail(
          Quote(text) + " has a prefix length out of range (0 to " + std::to_string(max_bits) + ")",
          ErrorKind::kInvalidArgument);
    }
    // An IPv4 length counts past the 96-bit mapped prefix: /8 becomes 104, and /0 becomes 96,
    // which still matches only IPv4 addresses.
    net.prefix_bits = v4 ? bits + (kIPv6Bits - kIPv4Bits) : bits;
  }
  KeepPrefix(net.address, net.prefix_bits);
  return net;
}

}  // namespace brenlow

// The first bytes of every TLS connection are read before any handshake, to
// pick the certificate. Whatever arrives, parsing must end without a crash
// or a read past the input, a server name is only given for a whole hello
// and is one the TLS library could accept, and the answer never changes once
// given: a whole or invalid hello stays so whatever follows it, so no prefix
// of the input got a final answer other than the input's own. How a hello is
// split into records does not matter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/clienthello.h"

namespace brenlow::fuzz {
namespace {

using http::ClientHelloInfo;
using State = ClientHelloInfo::State;

const char* StateName(State s) {
  switch (s) {
    case State::kNeedMore:
      return "need more";
    case State::kDone:
      return "done";
    case State::kInvalid:
      return "invalid";
  }
  return "?";
}

std::string ShowInfo(const ClientHelloInfo& info) {
  return std::string(StateName(info.state)) + " " + Quote(info.server_name);
}

bool Same(const ClientHelloInfo& a, const ClientHelloInfo& b) {
  return a.state == b.state && a.server_name == b.server_name;
}

// Parses an exact-size copy, so that AddressSanitizer sees a read past the
// end of `bytes` even when it is a prefix of a larger buffer.
ClientHelloInfo Parse(std::string_view bytes) {
  const std::vector<char> copy(bytes.begin(), bytes.end());
  return http::ParseClientHello(std::string_view(copy.data(), copy.size()));
}

// `message` sent as handshake records of at most `chunk` bytes each.
std::string Records(std::string_view message, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < message.size(); i += chunk) {
    const std::string_view part = message.substr(i, chunk);
    out += "\x16\x03\x01";
    out += static_cast<char>(part.size() >> 8);
    out += static_cast<char>(part.size() & 0xFF);
    out += part;
  }
  return out;
}

// A hello may be split over records at any byte, its own header included:
// the input taken as a handshake message gives the same answer in one
// record as in many small ones.
void CheckRecordSplitting(std::string_view message) {
  if (message.empty()) return;
  const size_t chunk = 1 + static_cast<unsigned char>(message.back()) % 24;
  const ClientHelloInfo whole = Parse(Records(message, 1 << 14));
  const ClientHelloInfo split = Parse(Records(message, chunk));
  Check(Same(whole, split), "the answer depends on how the hello is split into records",
        "one record: " + ShowInfo(whole) + "\nrecords of " + std::to_string(chunk) +
            " bytes: " + ShowInfo(split));
}

}  // namespace
}  // namespace brenlow::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow::fuzz;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ClientHelloInfo info = brenlow::http::ParseClientHello(bytes);

  if (info.state != State::kDone) {
    Check(info.server_name.empty(), "a server name without a whole hello", ShowInfo(info));
  }
  for (char c : info.server_name) {
    const auto u = static_cast<unsigned char>(c);
    Check(u > 0x20 && u < 0x7f, "a server name holds a byte outside visible ASCII", ShowInfo(info));
  }

  // Prefixes: all of the first bytes, where the record and handshake
  // headers are judged one byte at a time, the last few, and an even spread
  // in between, so that a run stays fast on long hellos.
  constexpr size_t kHead = 16, kTail = 8, kSpread = 48;
  for (size_t n = 0; n < size; ++n) {
    const bool head = n < kHead, tail = n + kTail >= size;
    if (!head && !tail && n % (size / kSpread + 1) != 0) continue;
    const ClientHelloInfo p = Parse(bytes.substr(0, n));
    if (p.state == State::kNeedMore) {
      Check(p.server_name.empty(), "a server name without a whole hello", ShowInfo(p));
      continue;
    }
    Check(Same(p, info), "an answer changed when more bytes arrived",
          "after " + std::to_string(n) + " bytes: " + ShowInfo(p) + "\nafter all " +
              std::to_string(size) + ": " + ShowInfo(info));
  }
  // And the other way round: a final answer survives whatever follows,
  // another hello included.
  if (info.state != State::kNeedMore) {
    const std::string doubled = std::string(bytes) + std::string(bytes);
    Check(Same(Parse(doubled), info), "a final answer changed when the input was sent twice",
          ShowInfo(info) + " then " + ShowInfo(Parse(doubled)));
  }
  CheckRecordSplitting(bytes);
  return 0;
}

// Reads the server name (SNI) that a TLS client asks for out of the first
// bytes of its connection, before any handshake, so that the certificate can
// be found (or obtained) first. Pure function of its input; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow::http {

struct ClientHelloInfo {
  enum class State {
    kNeedMore,  // `bytes` is a valid prefix of a ClientHello; read more
    kDone,      // the ClientHello is whole; server_name is set (or empty)
    kInvalid,   // not a TLS ClientHello (plain HTTP, garbage, malformed)
  };
  State state = State::kNeedMore;
  // The host_name entry of the server_name extension, as sent; empty when
  // the client sent none.
  std::string server_name;
};

// The largest ClientHello accepted, over all its records: 64 KiB, beyond any
// real client (post-quantum key shares included).
inline constexpr size_t kMaxClientHelloBytes = 64 << 10;

// Parses the TLS records at the start of a connection: one or more
// handshake records (content type 22) whose fragments together hold a
// ClientHello. Never reads past `bytes`; input longer than the ClientHello
// is fine. A hello larger than kMaxClientHelloBytes is kInvalid.
ClientHelloInfo ParseClientHello(std::string_view bytes);

}  // namespace brenlow::http

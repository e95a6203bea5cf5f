#include "http/clienthello.h"

#include <cstdint>

namespace brenlow::http {
namespace {

using State = ClientHelloInfo::State;

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;
// A plaintext record carries at most 2^14 bytes; a hello is never
// compressed or encrypted, so nothing larger is legitimate.
constexpr size_t kMaxRecordFragment = 1 << 14;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;

// Big-endian reads over a complete message. Every read is checked against
// the end, and a failed read leaves the reader at the end, so the parse
// below can read on and test once.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool empty() const { return pos_ == s_.size(); }

  // The next n bytes as a number, or false when fewer remain.
  bool Number(size_t n, size_t& out) {
    if (s_.size() - pos_ < n) return Exhaust();
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out << 8 | static_cast<uint8_t>(s_[pos_ + i]);
    pos_ += n;
    return true;
  }

  bool Bytes(size_t n, std::string_view& out) {
    if (s_.size() - pos_ < n) return Exhaust();
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // A vector with an n-byte length prefix whose length lies in [min, max].
  bool Vector(size_t n, size_t min, size_t max, std::string_view& out) {
    size_t len = 0;
    if (!Number(n, len)) return false;
    if (len < min || len > max) return Exhaust();
    return Bytes(len, out);
  }

 private:
  bool Exhaust() {
    pos_ = s_.size();
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The names a server can hold a certificate for: visible ASCII only. Such a
// byte anywhere else (a NUL to cut a C string short, a space or a control
// character) would make the TLS library refuse the hello anyway.
bool ValidHostName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<uint8_t>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

// Reads the host_name out of a server_name extension's body (RFC 6066
// section 3): a non-empty list of (name_type, opaque name) entries that
// fills the body exactly. Entries of other name types are skipped; the
// first host_name is the one the client means.
bool ParseServerName(std::string_view body, std::string& host) {
  Reader r(body);
  std::string_view list;
  if (!r.Vector(2, 1, SIZE_MAX, list) || !r.empty()) return false;
  Reader entries(list);
  bool found = false;
  while (!entries.empty()) {
    size_t type = 0;
    std::string_view name;
    if (!entries.Number(1, type) || !entries.Vector(2, 1, SIZE_MAX, name)) return false;
    if (type == kHostNameType && !found) {
      if (!ValidHostName(name)) return false;
      host.assign(name);
      found = true;
    }
  }
  return true;
}

// Parses a whole ClientHello body (RFC 8446 section 4.1.2; the earlier
// versions share its layout).
ClientHelloInfo ParseBody(std::string_view body) {
  const ClientHelloInfo invalid{State::kInvalid, {}};
  Reader r(body);
  size_t version = 0;
  std::string_view random, session_id, suites, compression;
  if (!r.Number(2, version) || version >> 8 != 3 || !r.Bytes(32, random) ||
      !r.Vector(1, 0, 32, session_id) || !r.Vector(2, 2, SIZE_MAX, suites) ||
      suites.size() % 2 != 0 || !r.Vector(1, 1, SIZE_MAX, compression)) {
    return invalid;
  }
  ClientHelloInfo info{State::kDone, {}};
  if (r.empty()) return info;  // a client without extensions names no server

  std::string_view extensions;
  if (!r.Vector(2, 0, SIZE_MAX, extensions) || !r.empty()) return invalid;
  Reader ext(extensions);
  bool seen_server_name = false;
  while (!ext.empty()) {
    size_t type = 0;
    std::string_view data;
    if (!ext.Number(2, type) || !ext.Vector(2, 0, SIZE_MAX, data)) return invalid;
    if (type != kServerNameExtension) continue;
    if (seen_server_name || !ParseServerName(data, info.server_name)) return invalid;
    seen_server_name = true;
  }
  return info;
}

}  // namespace

ClientHelloInfo ParseClientHello(std::string_view bytes) {
  const ClientHelloInfo need_more{State::kNeedMore, {}};
  const ClientHelloInfo invalid{State::kInvalid, {}};
  // The handshake message so far: record fragments joined, as a hello may
  // be split over records at any byte, its own header included.
  std::string message;
  size_t pos = 0;
  for (;;) {
    // Judge each header byte as soon as it arrives, so that a client talking
    // plain HTTP to this port is told apart on its first byte.
    const std::string_view rec = bytes.substr(pos);
    if (rec.empty()) return need_more;
    if (static_cast<uint8_t>(rec[0]) != kHandshakeRecord) return invalid;
    if (rec.size() < 2) return need_more;
    if (rec[1] != 3) return invalid;
    if (rec.size() < 3) return need_more;
    if (rec[2] < 1 || rec[2] > 4) return invalid;
    if (rec.size() < kRecordHeader) return need_more;
    const size_t len =
        static_cast<size_t>(static_cast<uint8_t>(rec[3])) << 8 | static_cast<uint8_t>(rec[4]);
    if (len == 0 || len > kMaxRecordFragment) return invalid;

    const std::string_view fragment = rec.substr(kRecordHeader, len);
    message.append(fragment);
    if (message.empty()) return need_more;
    if (static_cast<uint8_t>(message[0]) != kClientHelloType) return invalid;
    if (message.size() >= kHandshakeHeader) {
      const size_t body_len = static_cast<size_t>(static_cast<uint8_t>(message[1])) << 16 |
                              static_cast<size_t>(static_cast<uint8_t>(message[2])) << 8 |
                              static_cast<uint8_t>(message[3]);
      if (body_len > kMaxClientHelloBytes) return invalid;
      // Whatever follows the hello in its record is not ours to judge.
      if (message.size() >= kHandshakeHeader + body_len) {
        return ParseBody(std::string_view(message).substr(kHandshakeHeader, body_len));
      }
    }
    if (fragment.size() < len) return need_more;
    pos += kRecordHeader + len;
  }
}

}  // namespace brenlow::http

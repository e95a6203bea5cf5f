#include "http/clienthello.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace brenlow::http {
namespace {

using State = ClientHelloInfo::State;
using namespace std::string_literals;

std::string Hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// The ClientHello of RFC 8448 section 3 ("Simple 1-RTT Handshake"), in the
// record it was sent in. Its server_name is "server".
const std::string kRFC8448 = Hex(R"(
    16 03 01 00 c4
    01 00 00 c0 03 03 cb 34 ec b1 e7 81 63 ba 1c 38 c6 da cb 19 6a 6d ff a2 1a 8d 99 12 ec 18 a2 ef 62
    83 02 4d ec e7 00 00 06 13 01 13 03 13 02 01 00 00 91 00 00 00 0b 00 09 00 00 06 73 65 72 76 65 72
    ff 01 00 01 00 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04 00 23 00 00
    00 33 00 26 00 24 00 1d 00 20 99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae
    4d 54 13 69 1e 52 9a af 2c 00 2b 00 03 02 03 04 00 0d 00 20 00 1e 04 03 05 03 06 03 02 03 08 04 08
    05 08 06 04 01 05 01 06 01 02 01 04 02 05 02 06 02 02 02 00 2d 00 02 01 01 00 1c 00 02 40 01)");

// Hellos recorded on a plain socket from OpenSSL 3.0 s_client (with
// -servername node.example.test, and with -noservername) and curl 7.88.
std::string Captured(const std::string& name) {
  std::string data = testing::ReadFile(std::string(BRENLOW_TEST_DATA) + "/clienthello/" + name);
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

std::string BigEndian(size_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}

std::string Prefixed(int bytes, std::string_view s) {
  return BigEndian(s.size(), bytes) + std::string(s);
}

// The handshake message inside a single-record hello.
std::string Message(const std::string& record) { return record.substr(5); }

// `message` re-sent as handshake records of at most `chunk` bytes each.
std::string Records(std::string_view message, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < message.size(); i += chunk) {
    out += "\x16\x03\x01" + Prefixed(2, message.substr(i, chunk));
  }
  return out;
}

std::string Extension(int type, std::string_view body) {
  return BigEndian(type, 2) + Prefixed(2, body);
}

// A server_name extension with one entry per (name_type, name).
std::string SNI(std::vector<std::pair<int, std::string>> entries) {
  std::string list;
  for (const auto& [type, name] : entries) list += BigEndian(type, 1) + Prefixed(2, name);
  return Extension(0, Prefixed(2, list));
}
std::string SNI(const std::string& host) { return SNI({{0, host}}); }

// A minimal ClientHello message; without `extensions` it has no extension
// block at all, as a TLS 1.0 client may send.
std::string HelloMessage(std::optional<std::string> extensions) {
  std::string body = "\x03\x03" + std::string(32, '\x2a') + Prefixed(1, "") +
                     Prefixed(2, "\x13\x01") + Prefixed(1, std::string(1, '\0'));
  if (extensions) body += Prefixed(2, *extensions);
  return "\x01" + Prefixed(3, body);
}
std::string Hello(std::optional<std::string> extensions) {
  return Records(HelloMessage(std::move(extensions)), 1 << 14);
}

struct Vector {
  std::string name, bytes, server_name;
};

std::vector<Vector> KnownHellos() {
  return {
      {"RFC 8448", kRFC8448, "server"},
      {"openssl s_client", Captured("openssl_s_client.bin"), "node.example.test"},
      {"openssl s_client -noservername", Captured("openssl_s_client_noservername.bin"), ""},
      {"curl", Captured("curl.bin"), "node.example.test"},
  };
}

TEST(ClientHelloTest, KnownHellosGiveTheirServerName) {
  for (const Vector& v : KnownHellos()) {
    SCOPED_TRACE(v.name);
    ClientHelloInfo info = ParseClientHello(v.bytes);
    EXPECT_EQ(info.state, State::kDone);
    EXPECT_EQ(info.server_name, v.server_name);
    // What the client sends next (here a ChangeCipherSpec) is not looked at.
    info = ParseClientHello(v.bytes + "\x14\x03\x03\x00\x01\x01"s);
    EXPECT_EQ(info.state, State::kDone);
    EXPECT_EQ(info.server_name, v.server_name);
  }
}

TEST(ClientHelloTest, EveryStrictPrefixNeedsMore) {
  for (const Vector& v : KnownHellos()) {
    SCOPED_TRACE(v.name);
    for (const std::string& bytes : {v.bytes, Records(Message(v.bytes), 3)}) {
      for (size_t n = 0; n < bytes.size(); ++n) {
        const ClientHelloInfo info = ParseClientHello(std::string_view(bytes).substr(0, n));
        ASSERT_EQ(info.state, State::kNeedMore) << "first " << n << " of " << bytes.size();
        ASSERT_EQ(info.server_name, "");
      }
    }
  }
}

TEST(ClientHelloTest, HelloSplitAcrossRecords) {
  for (const Vector& v : KnownHellos()) {
    // 1 and 3 split even the handshake header; 200 leaves a short last record.
    for (size_t chunk : {1, 3, 4, 200}) {
      SCOPED_TRACE(v.name + " in records of " + std::to_string(chunk));
      const ClientHelloInfo info = ParseClientHello(Records(Message(v.bytes), chunk));
      EXPECT_EQ(info.state, State::kDone);
      EXPECT_EQ(info.server_name, v.server_name);
    }
  }
  // Large post-quantum key shares can take a hello past one record.
  const std::string big =
      HelloMessage(Extension(21, std::string(40000, '\0')) + SNI("big.example"));
  const ClientHelloInfo info = ParseClientHello(Records(big, 1 << 14));
  EXPECT_EQ(info.state, State::kDone);
  EXPECT_EQ(info.server_name, "big.example");
}

TEST(ClientHelloTest, ServerNameExtension) {
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    std::string server_name;
  } cases[] = {
      {"plain", Hello(SNI("a.example")), State::kDone, "a.example"},
      {"case kept", Hello(SNI("Node.Example.")), State::kDone, "Node.Example."},
      {"among others",
       Hello(Extension(10, "\x00\x02\x00\x1d"s) + SNI("a.example") + Extension(43, "\x02\x03\x04")),
       State::kDone, "a.example"},
      {"no extension block", Hello(std::nullopt), State::kDone, ""},
      {"empty extension block", Hello(""), State::kDone, ""},
      {"other name type first", Hello(SNI({{7, "zz"}, {0, "b.example"}})), State::kDone,
       "b.example"},
      {"first host_name wins", Hello(SNI({{0, "b.example"}, {0, "c.example"}})), State::kDone,
       "b.example"},
      {"duplicate extension", Hello(SNI("a.example") + SNI("a.example")), State::kInvalid, ""},
      {"empty extension", Hello(Extension(0, "")), State::kInvalid, ""},
      {"empty list", Hello(Extension(0, Prefixed(2, ""))), State::kInvalid, ""},
      {"empty name", Hello(SNI("")), State::kInvalid, ""},
      {"NUL in name", Hello(SNI("a.example\0.evil"s)), State::kInvalid, ""},
      {"space in name", Hello(SNI("a example")), State::kInvalid, ""},
      {"control in name", Hello(SNI("a\x7f")), State::kInvalid, ""},
      {"UTF-8 name", Hello(SNI("caf\xC3\xA9.example")), State::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientHelloInfo info = ParseClientHello(c.bytes);
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.server_name, c.server_name);
  }
}

// kRFC8448 with the big-endian field of `width` bytes at `offset` moved by
// `delta`.
std::string Adjusted(size_t offset, int width, int delta) {
  std::string s = kRFC8448;
  size_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(s[offset + i]);
  return s.replace(offset, width, BigEndian(v + delta, width));
}

TEST(ClientHelloTest, MalformedInputIsInvalid) {
  // Offsets into kRFC8448: record header at 0, handshake header at 5, body
  // at 9; the server_name extension is the first, at 56.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\n"},
      {"first byte of plain HTTP", "G"},
      {"alert record", "\x15\x03\x01"},
      {"SSL 2 record version", "\x16\x02"},
      {"record version past TLS 1.3", "\x16\x03\x05"},
      {"empty record", "\x16\x03\x01\x00\x00"s},
      {"record over 2^14", "\x16\x03\x01\x40\x01"},
      {"ServerHello", Adjusted(5, 1, +1)},
      {"ServerHello header alone", "\x16\x03\x01\x00\xc4\x02"s},
      {"declared length over the limit",
       "\x16\x03\x01\x00\x04\x01"s + BigEndian(kMaxClientHelloBytes + 1, 3)},
      {"record length short", Adjusted(3, 2, -1)},
      {"record and handshake length long", Adjusted(6, 3, +1).replace(3, 2, "\x00\xc5"s) + "\x00"s},
      {"handshake length short", Adjusted(6, 3, -1)},
      {"client version 2", Adjusted(9, 1, -1)},
      {"session id length long", Adjusted(43, 1, +1)},
      {"session id over 32", Adjusted(43, 1, 33)},
      {"cipher suites length odd", Adjusted(44, 2, +1)},
      {"cipher suites length short", Adjusted(44, 2, -2)},
      {"cipher suites length long", Adjusted(44, 2, +2)},
      {"no compression methods", Adjusted(52, 1, -1)},
      {"compression methods length long", Adjusted(52, 1, +1)},
      {"extensions length long", Adjusted(54, 2, +1)},
      {"extensions length short", Adjusted(54, 2, -1)},
      {"server_name length long", Adjusted(58, 2, +1)},
      {"server_name length short", Adjusted(58, 2, -1)},
      {"server name list length long", Adjusted(60, 2, +1)},
      {"server name list length short", Adjusted(60, 2, -1)},
      {"host name length long", Adjusted(63, 2, +1)},
      {"host name length short", Adjusted(63, 2, -1)},
      {"second record not handshake",
       [] {
         std::string s = Records(Message(kRFC8448), 100);
         s[105] = '\x17';
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientHelloInfo info = ParseClientHello(c.bytes);
    EXPECT_EQ(info.state, State::kInvalid);
    EXPECT_EQ(info.server_name, "");
  }
  // The limit itself is allowed: such a hello is merely still arriving.
  EXPECT_EQ(
      ParseClientHello("\x16\x03\x01\x00\x04\x01"s + BigEndian(kMaxClientHelloBytes, 3)).state,
      State::kNeedMore);
}

}  // namespace
}  // namespace brenlow::http

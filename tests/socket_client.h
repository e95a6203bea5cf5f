// Raw-socket HTTP/1.1 clients for the tests that talk to a server on
// 127.0.0.1 byte by byte: connecting with bounded waits, sending whole
// buffers, reading replies sized by their Content-Length, and picking fields
// out of their JSON bodies. The free functions keep no state and may be
// called from any thread; each HttpConnection is used by one thread at a
// time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brenlow::testing {

// A TCP connection to 127.0.0.1:`port` (close-on-exec, so that a server the
// test starts does not inherit it), or -1 when it cannot be made. A
// non-zero `receive_timeout` or `send_timeout` bounds each read or write, so
// that a stuck server fails the test instead of hanging it. A non-zero
// `receive_buffer` (bytes) is set before connecting, so that the window the
// client offers stays that small. A non-empty `source` (another loopback
// address, "127.0.0.2") is the address the connection comes from, so that
// one test can be several clients.
int ConnectLocal(unsigned short port, std::chrono::seconds receive_timeout = {},
                 std::chrono::seconds send_timeout = {}, int receive_buffer = 0,
                 const std::string& source = "");

// True when the peer ends the connection `fd` (end of stream or reset)
// within `within`, having sent nothing.
bool EndsWithin(int fd, std::chrono::milliseconds within);

// Sends all of `data`; false at the first failed write (the peer has gone,
// or the send timeout passed).
bool SendAll(int fd, std::string_view data);

// Everything that arrives on `fd` until the peer closes it, a read fails or
// the receive timeout passes.
std::string ReadUntilClosed(int fd);

struct HttpReply {
  int status = 0;    // 0: no complete HTTP/1.1 reply arrived; head and body are then empty
  std::string head;  // status line and headers, each ending in CRLF
  std::string body;  // exactly Content-Length bytes

  // The value of the first header of this (canonically spelled) name; ""
  // when there is none.
  std::string Header(std::string_view name) const;
};

// The string value of `"key":"..."` in a reply's body holding a flat JSON
// object, or "" when there is none. No escapes are decoded.
std::string JsonField(const std::string& json, const std::string& key);

// One client connection to 127.0.0.1:`port` that can carry several
// requests; bytes read past one reply are kept for the next. Every read and
// write gives up after `timeout`. On any failure it closes itself, and the
// next RoundTrip connects again.
class HttpConnection {
 public:
  // `source`, when given, is the loopback address it connects from.
  HttpConnection(unsigned short port, std::chrono::seconds timeout, std::string source = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connects afresh, dropping any previous connection; false when that
  // fails.
  bool Open();
  bool IsOpen() const;
  void Close();
  // True when the server ends the connection within `within` with nothing
  // more sent (EndsWithin); the connection is closed then.
  bool EndsWithin(std::chrono::milliseconds within);

  // Sends `data`; false when not all of it could be sent. The connection
  // stays open, so that a reply the server sent before it stopped reading
  // can still be read.
  bool Send(std::string_view data);
  // Reads one whole reply. A reply with "Connection: close" closes the
  // connection; so does any failure, which gives status 0.
  HttpReply ReadReply();
  // Sends the request and reads its reply, connecting first when not
  // connected. Status 0 (and closed) when either step fails.
  HttpReply RoundTrip(std::string_view request);

 private:
  bool ReadMore();

  unsigned short port_;
  std::chrono::seconds timeout_;
  std::string source_;
  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a new connection and reads one reply, with `timeout`
// on every read and write. Sending stops at the first error but the reply
// is read either way: a server may answer and refuse the rest of a request
// before reading all of it. Status 0 when no complete reply arrived.
HttpReply ExchangeOnce(unsigned short port, std::string_view request, std::chrono::seconds timeout);

}  // namespace brenlow::testing

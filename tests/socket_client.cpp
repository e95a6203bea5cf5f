/*
 * Loopback TCP helpers for tests. ConnectLocal builds every socket, including those for
 * HttpConnection, so timeouts, receive buffer and source address are set in one place. SendAll,
 * EndsWithin and ReadUntilClosed work on a bare descriptor. HttpConnection pairs one descriptor
 * with a pending buffer: ReadReply reads until a header block is complete, then until
 * Content-Length more bytes have arrived, and keeps any bytes past that reply for the next one. A
 * failed read closes the connection and clears the buffer, which makes the next RoundTrip connect
 * again.
 */
#include "socket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brenlow::testing {

namespace {

void SetTimeout(int fd, int option, std::chrono::seconds timeout) {
  // Zero or a negative value leaves the socket's default, where reads and writes wait without
  // limit; only whole seconds are set.
  if (timeout.count() <= 0) return;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

int ConnectLocal(unsigned short port, std::chrono::seconds receive_timeout,
                 std::chrono::seconds send_timeout, int receive_buffer, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding to the source before connect makes the kernel use it as the local address. Text that
  // is not an IPv4 address fails inet_pton and gives -1.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  // Set before connect because TCP fixes its window scaling during the handshake.
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  SetTimeout(fd, SO_RCVTIMEO, receive_timeout);
  SetTimeout(fd, SO_SNDTIMEO, send_timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. A timeout or an EINTR also stops the loop with false.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool EndsWithin(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 on timeout and a negative value on error; both count as "not ended".
  if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char c;
  // Consumes at most one byte. Data means the peer sent something, so it returns false; only end
  // of stream (0) or a reset counts.
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string ReadUntilClosed(int fd) {
  std::string out;
  char buf[16384];
  // Stops when recv returns 0 (closed) or -1 (error or receive timeout), keeping whatever came
  // before.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string HttpReply::Header(std::string_view name) const {
  // The leading CRLF matches only at the start of a header line, never the status line, and the
  // match is case-sensitive. For "HTTP/1.1 200 OK\r\nConnection: close\r\n", Header("Connection")
  // gives "close". The head always ends in CRLF, so the closing find succeeds even for the last
  // header.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

std::string JsonField(const std::string& json, const std::string& key) {
  // Needs a string value with no space after the colon. JsonField("{\"id\":\"node-1\"}", "id")
  // gives "node-1". The value ends at the next quote, so an escaped quote cuts it short.
  const std::string open = "\"" + key + "\":\"";
  size_t at = json.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  size_t end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

HttpConnection::HttpConnection(unsigned short port, std::chrono::seconds timeout,
                               std::string source)
    : port_(port), timeout_(timeout), source_(std::move(source)) {}

HttpConnection::~HttpConnection() { Close(); }

bool HttpConnection::Open() {
  // Closing first drops any earlier descriptor and its pending bytes, so reopening never leaks
  // either.
  Close();
  fd_ = ConnectLocal(port_, timeout_, timeout_, 0, source_);
  return fd_ >= 0;
}

bool HttpConnection::IsOpen() const { return fd_ >= 0; }

void HttpConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool HttpConnection::EndsWithin(std::chrono::milliseconds within) {
  // Pending bytes mean the server has already sent something, which is not ending with nothing
  // sent.
  if (!IsOpen() || !pending_.empty()) return false;
  const bool ended = testing::EndsWithin(fd_, within);
  if (ended) Close();
  return ended;
}

bool HttpConnection::Send(std::string_view data) { return IsOpen() && SendAll(fd_, data); }

HttpReply HttpConnection::ReadReply() {
  size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore()) return {};
  }
  HttpReply r;
  // The head keeps the CRLF of its last header, which Header relies on to find the end of every
  // value.
  r.head = pending_.substr(0, head_end + 2);
  size_t length = 0;
  // Without Content-Length the body is taken as empty. A value that is not a number makes stoul
  // throw.
  if (const std::string cl = r.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  // With the blank line at 40 and a length of 16, reading continues until pending_ holds 60 bytes.
  while (pending_.size() < head_end + 4 + length) {
    if (!ReadMore()) return {};
  }
  // "HTTP/1.1 200" is the shortest acceptable start at 12 characters. After a malformed reply,
  // pending_ cannot be realigned, so the connection is closed.
  if (r.head.size() < 12 || !r.head.starts_with("HTTP/1.1 ")) {
    Close();
    return {};
  }
  // Characters 9 to 11 of the status line are the three-digit code.
  r.status = std::stoi(r.head.substr(9, 3));
  r.body = pending_.substr(head_end + 4, length);
  // Only this reply's bytes are removed; pipelined bytes after it stay for the next ReadReply.
  pending_.erase(0, head_end + 4 + length);
  if (r.Header("Connection") == "close") Close();
  return r;
}

HttpReply HttpConnection::RoundTrip(std::string_view request) {
  if (!IsOpen() && !Open()) return {};
  if (!Send(request)) {
    Close();
    return {};
  }
  return ReadReply();
}

bool HttpConnection::ReadMore() {
  if (!IsOpen()) return false;
  char buf[65536];
  // Waits no longer than the receive timeout Open set; end of stream, an error or a timeout all
  // close the connection.
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) {
    Close();
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

HttpReply ExchangeOnce(unsigned short port, std::string_view request,
                       std::chrono::seconds timeout) {
  HttpConnection c(port, timeout);
  if (!c.Open()) return {};
  c.Send(request);
  return c.ReadReply();
}

}  // namespace brenlow::testing

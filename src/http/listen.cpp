/*
 * Turns a listen address into a socket endpoint and an open acceptor, and renders addresses and
 * errors as text. ResolveListenAddress splits the text with SplitHostPort, reads the port with
 * ParsePort, and takes the host as a literal address or looks it up. The ListenAddress it returns
 * feeds OpenAcceptor, which prefers one dual-stack IPv6 socket for every interface. PeerAddress
 * and ErrText serve connections once they are accepted.
 */
#include "http/listen.h"

#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/v6_only.hpp>

#include "util/hostport.h"

namespace brenlow::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// An empty port gives 0. Digits are read as a number: more than five digits, or a value above
// 65535, is refused, so "08080" passes as 8080 while "65536" fails. Anything else is looked up as
// a TCP service name.
Result<unsigned short> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return Fail("address " + port + ": invalid port", ErrorKind::kInvalidArgument);
    }
    return static_cast<unsigned short>(std::stoul(port));
  }
  // A service name ("http"), as /etc/services spells it.
  servent entry{};
  servent* found = nullptr;
  // getservbyname_r stores the entry's strings in this buffer; when they do not fit, the call
  // fails, and that failure is reported as an unknown port.
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Fail("lookup tcp/" + port + ": unknown port", ErrorKind::kInvalidArgument);
  }
  // s_port is held in network byte order.
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace

std::string ErrText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

std::string EndpointText(const asio::ip::address& addr, unsigned short port, bool any) {
  if (any) return ":" + std::to_string(port);
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

std::string PeerAddress(const asio::ip::tcp::socket& socket) {
  ErrorCode ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address addr = peer.address();
  // On a dual-stack listener every IPv4 client arrives as ::ffff:a.b.c.d;
  // left so, they would all share one IPv6 /64.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

Result<ListenAddress> ResolveListenAddress(asio::io_context& io, const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  const std::string host(split->host);
  auto port = ParsePort(std::string(split->port));
  if (!port) return Fail(port.error());
  ListenAddress la;
  // No host (":8080") means every interface: an IPv6 wildcard endpoint, which OpenAcceptor makes
  // dual-stack or replaces with IPv4.
  if (host.empty()) {
    la.any = true;
    la.endpoint = tcp::endpoint(tcp::v6(), *port);
  } else {
    ErrorCode ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    // The host is not a literal address, so it is looked up as a name.
    if (ec) {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) {
        // An empty answer without an error code, or either host-not-found code, reads as "no such
        // host"; any other error keeps its own text.
        bool unknown =
            !ec || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
        return Fail("lookup " + host + ": " + (unknown ? "no such host" : ErrText(ec)),
                    ErrorKind::kIo);
      }
      // A name with addresses of both families is served on its IPv4 one,
      // which every local client can reach.
      addr = results.begin()->endpoint().address();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          addr = entry.endpoint().address();
          break;
        }
      }
    }
    la.endpoint = tcp::endpoint(addr, *port);
  }
  la.shown = EndpointText(la.endpoint.address(), *port, la.any);
  return la;
}

Status OpenAcceptor(tcp::acceptor& acceptor, const ListenAddress& la) {
  ErrorCode ec, ignored;
  // Each failing step closes the acceptor and reports its own name with the error code that step
  // left.
  auto fail = [&](std::string_view op) {
    acceptor.close(ignored);
    return Fail(Error::FromErrno(ec.value(), "listen tcp", la.shown + ": " + std::string(op)));
  };
  tcp::endpoint endpoint = la.endpoint;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && la.any) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    // Closing here lets the IPv4 fallback below reopen the same acceptor, so a socket that opened
    // but refused dual-stack also ends up on IPv4 only.
    if (ec) acceptor.close(ignored);
  }
  if (ec && la.any) {
    // No IPv6 on this host: every IPv4 interface is what remains.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // a port that another process listens on still refuses.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  // max_listen_connections asks for the largest backlog the system allows.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

}  // namespace brenlow::http

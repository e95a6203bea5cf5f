// Internal to the HTTP server: the address it listens on, from ":8080",
// "host:port" or "[v6]:port" to an endpoint, and the acceptor opened there.
// Functions of their arguments only; an acceptor is used from one thread.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "util/error.h"

namespace brenlow::http {

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool any = false;   // every interface: IPv6 and IPv4 alike where possible
  std::string shown;  // as errors name it: ":8080", "127.0.0.1:8080", "[::1]:8080"
};

// Returns the endpoint for `address` (":8080", "host:port", "[v6]:port"; the
// port may be a service name). A host name is looked up, taking its IPv4
// address when it has one. Errors: "address <address>: <why>" for a
// malformed address, "lookup <name>: ..." for a name or service not found.
[[nodiscard]] Result<ListenAddress> ResolveListenAddress(boost::asio::io_context& io,
                                                         const std::string& address);

// Opens, binds and listens on `la`, falling back to IPv4 for every
// interface where the host has no IPv6. Returns "listen tcp <address>: <op>:
// <reason>" when a step fails, with the acceptor closed again.
[[nodiscard]] Status OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                  const ListenAddress& la);

// Returns an address and port as errors and logs show them: ":port" for
// every interface, "[v6]:port", "v4:port".
[[nodiscard]] std::string EndpointText(const boost::asio::ip::address& addr, unsigned short port,
                                       bool any);

// Returns the address of the socket's peer as Request::peer holds it, or ""
// when the socket has none (already closed).
[[nodiscard]] std::string PeerAddress(const boost::asio::ip::tcp::socket& socket);

// Returns the text of an Asio or system error: the lower-case system wording
// for an OS error ("connection refused"), the library's message otherwise.
[[nodiscard]] std::string ErrText(const boost::system::error_code& ec);

}  // namespace brenlow::http

// Internal to the HTTP server: the adapter between Beast's HTTP/1 parser and
// our Request. One parser reads one request, on the connection's thread; it
// is not shared.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.h"

namespace brenlow::http {

// Beast's parser turns a request into Beast's own message, whose fields
// cannot hold a name or value of 64 KiB or more: such a header line would
// throw out of the event loop. This one fills a Request as it parses, so any
// line within the header limit is accepted, and nothing is copied twice.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  Request& request() { return req_; }
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version() const { return version_; }

 private:
  using ErrorCode = boost::system::error_code;
  using StringView = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, StringView method, StringView target, int version,
                       ErrorCode&) override;
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, StringView name, StringView value,
                     ErrorCode&) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override;
  size_t on_body_impl(StringView body, ErrorCode&) override;
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode&) override;
  void on_finish_impl(ErrorCode&) override {}

  void NoteTransferCodings(std::string_view value);

  Request req_;
  unsigned version_ = 11;
  // Transfer-Encoding over all its lines, checked once the headers end.
  bool transfer_encoding_ = false;
  int chunked_codings_ = 0;
  bool final_chunked_ = false;
};

// Returns the request parsed so far, stamped as received now; the parser
// is left without it.
[[nodiscard]] Request TakeRequest(RequestParser& parser);

// Returns whether `ec`, from reading a request, means the client sent
// something that is not HTTP (answered with 400) rather than that the
// connection ended or failed. A request whose body length cannot be known
// (RFC 9112 section 6.3: Transfer-Encoding not ending in exactly one
// `chunked`) is one of those.
[[nodiscard]] bool IsParseError(const boost::system::error_code& ec);

}  // namespace brenlow::http

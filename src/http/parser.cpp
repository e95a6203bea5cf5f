#include "http/parser.h"

#include <chrono>
#include <string>

#include <boost/beast/http/error.hpp>

#include "util/ascii.h"

namespace brenlow::http {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, StringView method, StringView target, int version,
                                    ErrorCode&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field field, StringView name, StringView value,
                                  ErrorCode&) {
  if (field == bhttp::field::transfer_encoding) {
    NoteTransferCodings(std::string_view(value.data(), value.size()));
  }
  req_.headers.push_back({std::string(name), std::string(value)});
}

void RequestParser::NoteTransferCodings(std::string_view value) {
  transfer_encoding_ = true;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view coding = Trim(value.substr(0, comma), kSpaceTab);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // Empty list elements are allowed and mean nothing (RFC 9110 section 5.6.1).
    if (coding.empty()) continue;
    std::string_view name = Trim(coding.substr(0, coding.find(';')), kSpaceTab);
    if (EqualFold(name, "chunked")) ++chunked_codings_;
    final_chunked_ = EqualFold(coding, "chunked");
  }
}

void RequestParser::on_header_impl(ErrorCode& ec) {
  // Beast reads a body of any other coding as empty, and its bytes would be
  // served as the next request. Beast's own view (chunked()) must agree too,
  // so that a list it reads differently from ours is refused as well. An
  // HTTP/1.0 sender cannot mean chunked framing at all (RFC 9112 section
  // 6.1): a proxy in between may have framed the same bytes by length.
  if (transfer_encoding_ &&
      (version_ < 11 || chunked_codings_ != 1 || !final_chunked_ || !chunked())) {
    ec = bhttp::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) {
  // The parser has already refused a length over its body limit.
  if (length) req_.body.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(StringView body, ErrorCode&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

Request TakeRequest(RequestParser& parser) {
  Request req = std::move(parser.request());
  req.received_at = std::chrono::steady_clock::now();
  return req;
}

bool IsParseError(const boost::system::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

}  // namespace brenlow::http

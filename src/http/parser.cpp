#include "http/parser.h"

#include <chrono>
#include <string>

#include <boost/beast/http/error.hpp>

namespace brenlow::http {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, StringView method, StringView target, int version,
                                    ErrorCode&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field, StringView name, StringView value, ErrorCode&) {
  req_.headers.push_back({std::string(name), std::string(value)});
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

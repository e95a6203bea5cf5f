// Form fields as browsers send them: application/x-www-form-urlencoded text
// in a request body or a URL's query, or a multipart/form-data body. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace brenlow::web {

// Returns the first value of field `name` in the urlencoded text `encoded`
// ("a=1&b=x+y"), decoded ('+' is a space, %XX a byte), or nullopt when no
// field has that name. Pairs that hold a ';' or a malformed escape are
// skipped, as browsers never send them.
std::optional<std::string> FormValue(std::string_view encoded, std::string_view name);

// Returns every value of field `name` in `encoded`, in order, decoded and
// skipped as FormValue does.
std::vector<std::string> FormValues(std::string_view encoded, std::string_view name);

// Returns whether the request's Content-Type is
// application/x-www-form-urlencoded (any case, parameters allowed).
bool IsURLEncodedForm(const http::Request& r);

// Returns the first value of field `name` among the parts of a
// multipart/form-data `body` whose Content-Type header is `content_type`
// (which names the boundary). Parts that carry a file name are files, not
// fields. A body that is not well-formed multipart yields nullopt.
std::optional<std::string> MultipartFormValue(std::string_view content_type, std::string_view body,
                                              std::string_view name);

// Returns the first value of form field `name` in the request: in a
// urlencoded body first, then in the URL's query, then in a multipart
// body; empty when absent.
std::string RequestFormValue(const http::Request& r, std::string_view name);

// Returns the value of the first valid cookie called `name` across the
// request's Cookie headers, surrounding double quotes removed, or nullopt.
std::optional<std::string> FirstCookie(const http::Request& r, std::string_view name);

}  // namespace brenlow::web

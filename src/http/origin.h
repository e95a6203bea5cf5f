// Whether a request was made on behalf of another site: the check that keeps
// a page elsewhere from using the admin's signed-in browser. Browsers say
// where a request comes from in Origin and Sec-Fetch-Site; tools that send
// neither are taken at their word. Pure functions; thread-safe.
#pragma once

#include "http/message.h"

namespace brenlow::http {

// Returns true when `r` carries an Origin that is not the request's own
// (scheme from the connection, host and port from the Host header, or both
// from a trusted proxy's r.forwarded_proto and r.forwarded_host; default
// ports implied; host without case), "null" included, or a Sec-Fetch-Site
// other than "same-origin" or "none". Returns false when it carries neither.
[[nodiscard]] bool IsCrossSite(const Request& r);

// Returns true for the methods that may change state (all but GET, HEAD,
// OPTIONS and TRACE).
[[nodiscard]] bool IsUnsafeMethod(std::string_view method);

}  // namespace brenlow::http

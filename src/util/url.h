// URLs as the log and error messages show them: with the user information
// (a user name, often a password) hidden. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// Returns `url` with its user information, everything before the last '@'
// of the authority, replaced by "***": "https://u:p@h/x" gives
// "https://***@h/x"; a URL without one is returned as it is. The authority
// runs from "//" (the start, without a scheme) to the first '/', '?' or
// '#'. When what stands before that is no host[:port] (a ':' followed by
// more than digits) and an '@' comes later, before any '?' or '#', that
// '@' ends the user information: a password holding an unescaped '/' is
// hidden too.
[[nodiscard]] std::string RedactUserInfo(std::string_view url);

}  // namespace brenlow

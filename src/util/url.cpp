/*
 * Hides the user information of a URL. It finds the authority after "://" (or from the start when
 * there is none), finds the '@' that ends the user information, and puts "***" between the part
 * before the authority and that '@'.
 */
#include "util/url.h"

#include <algorithm>

namespace brenlow {

std::string RedactUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, authority_end - start);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else if (const size_t colon = authority.rfind(':');
             colon != std::string_view::npos && !authority.starts_with('[') &&
             authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    const size_t query = std::min(url.find_first_of("?#", authority_end), url.size());
    at = url.substr(0, query).rfind('@');
    // The authority holds no '@', so one found before its end lies before "//" and is not taken.
    if (at != std::string_view::npos && at < authority_end) at = std::string_view::npos;
  }
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(at);
  return out;
}

}  // namespace brenlow

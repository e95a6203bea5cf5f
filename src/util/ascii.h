// ASCII-only text helpers, for names whose case never matters (host names,
// command names). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// `s` with A-Z turned into a-z; every other byte as it is.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brenlow

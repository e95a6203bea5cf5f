// ASCII-only text helpers, for names whose case never matters (host names,
// header and command names), for trimming, and for the byte classes of HTTP
// syntax. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// The bytes HTTP allows around a header value or list element (OWS).
inline constexpr std::string_view kSpaceTab = " \t";
// The bytes C's isspace() takes in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Returns `c` with A-Z turned into a-z; every other byte as it is.
[[nodiscard]] constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns `s` with A-Z turned into a-z; every other byte as it is.
[[nodiscard]] inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Returns `s` with a-z turned into A-Z; every other byte as it is.
[[nodiscard]] inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns whether `a` and `b` are the same text but for the case of ASCII
// letters; other bytes (UTF-8 included) must match exactly.
[[nodiscard]] constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns whether `c` may appear in an HTTP token (a method or header
// name): letters, digits and !#$%&'*+-.^_`|~.
[[nodiscard]] constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns `s` without the bytes of `cut` at its start.
[[nodiscard]] constexpr std::string_view TrimLeft(std::string_view s, std::string_view cut) {
  const size_t start = s.find_first_not_of(cut);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

// Returns `s` without the bytes of `cut` at its end.
[[nodiscard]] constexpr std::string_view TrimRight(std::string_view s, std::string_view cut) {
  const size_t last = s.find_last_not_of(cut);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// Returns `s` without the bytes of `cut` at either end.
[[nodiscard]] constexpr std::string_view Trim(std::string_view s, std::string_view cut) {
  return TrimRight(TrimLeft(s, cut), cut);
}

}  // namespace brenlow

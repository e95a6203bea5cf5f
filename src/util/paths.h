// Lexical path helpers with the usual slash-separated semantics. They never
// touch the file system. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow::paths {

// The shortest path equivalent to p by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." removes the element before it
// (and is dropped right after the root), and no trailing slash remains.
// The empty path becomes ".".
std::string Clean(std::string_view p);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);

// a and b joined with one slash, cleaned; an empty side is left out.
std::string Join(std::string_view a, std::string_view b);

}  // namespace brenlow::paths

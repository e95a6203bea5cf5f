// Lexical path helpers with the usual slash-separated semantics. They never
// touch the file system. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::paths {

// The shortest path equivalent to p by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." removes the element before it
// (and is dropped right after the root), and no trailing slash remains.
// The empty path becomes ".".
std::string Clean(std::string_view p);

// Returns the indexes of the elements of `p` (the texts between its
// slashes, counted from 0; a rooted path's element 0 is the empty text
// before its first slash) that Clean keeps, in order: empty and "."
// elements go, and ".." removes the kept element before it. A ".." with
// nothing before it to remove is dropped when `rooted` (nothing is above
// the root) and kept otherwise. For callers that show the elements in a
// form of their own (decoded, some hidden) but must resolve them as Clean.
std::vector<size_t> KeptElements(std::string_view p, bool rooted);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);

// a and b joined with one slash, cleaned; an empty side is left out.
std::string Join(std::string_view a, std::string_view b);

}  // namespace brenlow::paths

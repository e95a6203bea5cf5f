/*
 * Resolves paths by their text alone. Elements splits a path at every slash, and Kept walks those
 * pieces, keeping the indexes of the elements that survive "." and ".." handling. Clean, Dir and
 * Join all build their result from those indexes through Clean.
 */
#include "util/paths.h"

namespace brenlow::paths {
namespace {

// The texts between the slashes of `p`, empty ones included.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Works as a stack of indexes. For "a/./b/../../c" it keeps a, then b, pops b and a, and ends with
// c. A ".." that finds nothing to pop, or only another "..", is kept unless rooted, so "../a/.."
// gives "..".
std::vector<size_t> Kept(const std::vector<std::string_view>& elems, bool rooted) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string_view e = elems[i];
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && elems[kept.back()] != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(i);
      }
      continue;
    }
    kept.push_back(i);
  }
  return kept;
}

}  // namespace

std::vector<size_t> KeptElements(std::string_view p, bool rooted) {
  return Kept(Elements(p), rooted);
}

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  const std::vector<std::string_view> elems = Elements(p);
  std::string out = rooted ? "/" : "";
  out.reserve(p.size());
  bool first = true;
  for (size_t i : Kept(elems, rooted)) {
    if (!first) out += '/';
    out += elems[i];
    first = false;
  }
  // A relative path whose elements all drop, as "a/..", leaves nothing; a rooted one still holds
  // "/".
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(p.substr(0, slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty sides give "", not the "." that Clean would give.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

}  // namespace brenlow::paths

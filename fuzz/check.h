// The failure path shared by the fuzz targets: a broken invariant prints
// what broke, with the values involved quoted, and aborts, which libFuzzer
// reports as a crash and saves the input for. Stateless; thread-safe.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/quote.h"

namespace brenlow::fuzz {

[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Broken(what, detail);
}

// "name: <quoted value>" lines for a report.
inline std::string Show(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + Quote(value) + "\n";
}

}  // namespace brenlow::fuzz

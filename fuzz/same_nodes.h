// Comparison of two registries for the fuzz targets that write records and
// read them back; a difference aborts with both records and the file text.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "registry/node.h"
#include "registry/node_fields.h"
#include "util/overloaded.h"
#include "util/timeval.h"

namespace brenlow::fuzz {

inline std::string ShowTime(const Time& t) {
  return FormatRFC3339Nano(t) + " (" + std::to_string(t.unix_seconds) + "s " +
         std::to_string(t.nanos) + "ns " + std::to_string(t.offset_seconds) + "s east)";
}

inline std::string ShowNode(const Node& n) {
  std::string out;
  for (const NodeField& f : kNodeFields) {
    const Overloaded show{
        [&](TextMember m) { out += Show(f.key, n.*m.member); },
        [&](SecretMember m) { out += Show(f.key, n.*m.member); },
        [&](TimeMember m) { out += std::string(f.key) + ": " + ShowTime(n.*m.member) + "\n"; },
        [&](OptionalTimeMember m) {
          const std::optional<Time>& t = n.*m.member;
          if (t) out += std::string(f.key) + ": " + ShowTime(*t) + "\n";
        },
    };
    std::visit(show, f.member);
  }
  return out;
}

// Aborts unless `got` holds exactly the records of `want`, in order;
// `context` (the texts involved) goes into the report.
inline void CheckSameNodes(const std::vector<Node>& want, const std::vector<Node>& got,
                           std::string_view what, std::string_view context) {
  if (want.size() != got.size()) {
    Broken(what, "want " + std::to_string(want.size()) + " records, got " +
                     std::to_string(got.size()) + "\n" + std::string(context));
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == got[i]) continue;
    Broken(what, "record " + std::to_string(i) + " differs\nwant:\n" + ShowNode(want[i]) +
                     "got:\n" + ShowNode(got[i]) + std::string(context));
  }
}

}  // namespace brenlow::fuzz

// Comparison of two registries for the fuzz targets that write records and
// read them back; a difference aborts with both records and the file text.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "registry/node.h"
#include "util/timeval.h"

namespace brenlow::fuzz {

inline std::string ShowTime(const Time& t) {
  return FormatRFC3339Nano(t) + " (" + std::to_string(t.unix_seconds) + "s " +
         std::to_string(t.nanos) + "ns " + std::to_string(t.offset_seconds) + "s east)";
}

inline std::string ShowNode(const Node& n) {
  std::string out = Show("id", n.ID) + Show("name", n.Name) + Show("hostname", n.Hostname) +
                    Show("ip", n.IP) + Show("district", n.District) + Show("venue", n.Venue) +
                    Show("gpu", n.GPU) + Show("os", n.OS) + Show("status", n.Status) +
                    Show("token", n.Token) + "created_at: " + ShowTime(n.CreatedAt) + "\n";
  if (n.ApprovedAt) out += "approved_at: " + ShowTime(*n.ApprovedAt) + "\n";
  if (n.LastSeen) out += "last_seen: " + ShowTime(*n.LastSeen) + "\n";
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

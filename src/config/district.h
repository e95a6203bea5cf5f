// The configured districts of an installation and the venues in each, as read
// from the configuration file and shown by the service. Absent lists and
// empty lists are kept apart (std::nullopt vs. an empty vector). Values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brenlow::config {

struct Venue {
  std::string Name;
  std::string Label;
};

struct District {
  std::string Name;
  std::string Label;
  std::string CenterIP;
  std::string Dashboard;
  std::optional<std::vector<Venue>> Venues;
};

using Districts = std::optional<std::vector<District>>;

}  // namespace brenlow::config

// The nodes.yaml format: reading any YAML text of the registry's shape into
// records, and writing records in the one exact form the registry saves.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry/node.h"
#include "util/error.h"

namespace brenlow {

// Reads the records of a registry file. Accepts any YAML of the right shape:
// block or flow style, any quoting and indentation, comments, anchors,
// aliases and merge keys; only the first document counts. An empty document,
// a top-level mapping without "nodes" and a null "nodes" give no records.
// Unknown keys are ignored. Fails, with a message naming the line, on YAML
// syntax errors, a record key or "nodes" given twice in one mapping, a value
// of the wrong shape, a time field that is not a timestamp, and on documents
// whose aliases expand beyond a fixed budget.
[[nodiscard]] Result<std::vector<Node>> ParseNodesYaml(std::string_view text);

// Returns the registry file text for `nodes` in the written form. Fails only
// when a text field is not valid UTF-8.
[[nodiscard]] Result<std::string> WriteNodesYaml(const std::vector<Node>& nodes);

}  // namespace brenlow

// The nodes.yaml format: reading any YAML text of the registry's shape into
// records, and writing records in the one exact form the registry saves.
// Pure functions; thread-safe.
#pragma once

#include <functional>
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

// Fails when a text field of `nodes` is not valid UTF-8, which the file
// cannot carry; every other registry can be written.
[[nodiscard]] Status CheckNodesWritable(const std::vector<Node>& nodes);

// Returns the registry file text for `nodes` in the written form. Fails as
// CheckNodesWritable does.
[[nodiscard]] Result<std::string> WriteNodesYaml(const std::vector<Node>& nodes);

// Receives the text of a registry piece by piece, in order.
using ChunkSink = std::function<Status(std::string_view)>;

// Writes the same text as above to `sink` in pieces of a few hundred KiB, so
// that a large registry is not held in memory twice. `nodes` must have
// passed CheckNodesWritable. Returns the first error of `sink`.
[[nodiscard]] Status WriteNodesYaml(const std::vector<Node>& nodes, const ChunkSink& sink);

}  // namespace brenlow

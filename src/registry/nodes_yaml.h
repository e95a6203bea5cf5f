// The nodes.yaml format: reading any YAML text of the registry's shape into
// records, and writing records in the one exact form the registry saves.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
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

// The written form of a registry and where each record's text ends in it,
// kept by a save so that the next save copies the text of every record that
// did not change instead of writing it anew.
struct RegistryText {
  std::string text;
  std::vector<size_t> ends;  // for each record, the offset just past its text
};

// Returns the text WriteNodesYaml gives for `nodes`, with its record
// boundaries. When `before` holds the text written for `before_nodes`, a
// record equal to one of those is copied from it; the result is the same
// either way, only cheaper when few records changed. Fails as
// CheckNodesWritable does.
[[nodiscard]] Result<RegistryText> EncodeNodesYaml(const std::vector<Node>& nodes,
                                                   const std::vector<Node>* before_nodes = nullptr,
                                                   const RegistryText* before = nullptr);

}  // namespace brenlow

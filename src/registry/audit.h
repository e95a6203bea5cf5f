// The audit trail: audit.log beside nodes.yaml, one JSON line per change to
// the registry, appended and synced by Update under the registry's lock
// right after the save it belongs to. Append-only; rotation copies and
// truncates it, so readers take a cut last line as absent. Pure functions
// over files; thread-safe as far as the file system is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/timeval.h"

namespace brenlow {

// Who asks for a change: "api", "web", "node" (an enrollment), or
// "cli:<unix user>"; with the client's address for requests over HTTP.
struct Actor {
  std::string who;
  std::string remote;
};

// One line of the trail.
struct AuditEntry {
  Time time;           // written in UTC with milliseconds
  std::string action;  // "enroll", "approve", "deny" or "remove"
  std::string node;    // the node's ID
  std::string name;    // the node's name when the change was made
  Actor actor;
};

// Returns the path of the trail that belongs to the registry at `nodesPath`.
[[nodiscard]] std::string AuditPath(const std::string& nodesPath);

// Returns the JSON line of `e`, newline included:
// {"time","action","node","name","actor"[,"remote"]}. C1 controls (NEL
// among them), U+2028 and U+2029 are written as \u escapes, so that the
// line holds no character that any reader takes for a line end.
[[nodiscard]] std::string AuditLine(const AuditEntry& e);

// Returns the entry of one line of the trail (without its line feed), or
// nullopt for a line that is not one: not a JSON object, or without any of
// the string members time (RFC 3339), action, node, name and actor. Texts
// read the same whether those characters stand escaped or, as in older
// lines, raw. When `time_text` is not null it receives the time as the line
// writes it.
[[nodiscard]] std::optional<AuditEntry> ParseAuditLine(std::string_view line,
                                                       std::string* time_text = nullptr);

// Appends the lines of `entries` to the trail at `path` and syncs it,
// creating the file with mode 0640 (before the umask). Errors:
// "writing audit log: <cause>".
[[nodiscard]] Status AppendAudit(const std::string& path, const std::vector<AuditEntry>& entries);

// Returns the trail at `path`, oldest first, or only the lines of node
// `node` when it is not empty; a missing file is an empty trail. A line that
// is not an entry (a last line cut by a crash or by rotation, a line edited
// by hand) is skipped. The file is read piece by piece, so a long trail
// costs time, not memory. Errors: "reading audit log: <cause>".
[[nodiscard]] Result<std::vector<AuditEntry>> ReadAudit(const std::string& path,
                                                        std::string_view node = {});

// The local name of the user running this process, for "cli:<user>": the
// account of the real user ID, or the number when it has no name.
[[nodiscard]] std::string UnixUserName();

}  // namespace brenlow

// The node's memory of its enrollment (join.json): server, token, ID and
// verification code, so that a second `brenlow join` waits on the same
// enrollment instead of making another. Thread-safe: calls share nothing
// but the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/error.h"

namespace brenlow::join {

struct JoinState {
  std::string server;  // the server's base URL, as the enrollment used it
  std::string token;
  std::string id;
  std::string code;

  friend bool operator==(const JoinState&, const JoinState&) = default;
};

// The largest state file read: this program writes a few hundred bytes.
inline constexpr size_t kMaxStateFileBytes = size_t{64} << 10;

// Returns the enrollment kept in the file at `path`, or nullopt when there
// is no such file. Only a regular file (or a link to one) of at most
// kMaxStateFileBytes is read, without blocking on a FIFO. Errors, all as
// "reading state file: <cause>": "open <path>: <reason>" (kIo), "<path>: not
// a regular file" or "<path>: larger than 65536 bytes" (kInvalidState), or
// "<path>: <why>" (kParse) for a file that is not one this program wrote.
[[nodiscard]] Result<std::optional<JoinState>> LoadJoinState(const std::string& path);

// Creates the directory of the state file `path` owner-only (0700) when it
// is missing, so that a node is not enrolled with nowhere to keep the
// enrollment. Errors (kIo): "mkdir <dir>: <reason>".
[[nodiscard]] Status MakeStateDir(const std::string& path);

// Writes `state` to `path` as a whole or not at all, readable by its owner
// alone (0600); a missing directory is created owner-only (0700). Whatever
// stood at `path` (a link, a FIFO) is replaced, never opened. Errors
// (kIo): "mkdir <dir>: <reason>", or the replacement's own.
[[nodiscard]] Status SaveJoinState(const std::string& path, const JoinState& state);

}  // namespace brenlow::join

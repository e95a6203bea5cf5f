// The brenlow command line: the command tree (version, nodes, init, serve, join,
// plus help and completion), the persistent --config flag and the rule that
// finds the configuration file, the data directory and the registry from it.
// The command line runs on one thread; none of this is synchronised.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "registry/store.h"
#include "util/error.h"

namespace brenlow::cli {

// Stores the version that `brenlow version` prints (initially "dev").
void SetVersion(std::string version);

// Builds a fresh command tree. Its flags are bound to the process-wide
// variables (--config and the serve flags), which it resets to their
// defaults.
std::unique_ptr<Command> NewRootCommand();

// Builds the tree and runs it on argv[1..argc) with standard output and
// standard error. Returns the exit status: 0, or 1 when the arguments select
// no command or the command failed (the error is already printed).
int Execute(int argc, char** argv);

// Runs a fresh tree on `args` with the given streams; the exit status as
// for Execute.
int Execute(const std::vector<std::string>& args, const Streams& io);

// The configuration file path, computed afresh on every call: --config when
// non-empty, else $BRENLOW_CONFIG when non-empty, else
// $HOME/.brenlow/config.yaml. Relative paths stay relative. Fails with
// "cannot determine home directory: $HOME is not defined" (kEnvironment,
// which the command tree reports without the usage text) when the home
// directory is needed and $HOME is unset or empty.
[[nodiscard]] Result<std::string> getConfigPath();

// The directory holding the configuration file: "." for a bare file name.
// Fails as getConfigPath does.
[[nodiscard]] Result<std::string> getDataDir();

// The registry's path: nodes.yaml in the data directory. Fails as
// getConfigPath does.
[[nodiscard]] Result<std::string> NodesFilePath();

// The registry nodes.yaml in the data directory, loaded; the errors of
// getConfigPath and of Store::Load unchanged.
[[nodiscard]] Result<Store> loadNodesStore();

// The longest duration a flag takes, about 31 years.
inline constexpr long long kMaxDurationSeconds = 1'000'000'000;

// Reads the duration value of `flag`: whole numbers with a unit each (s, m,
// h, d), as 90s, 10m, 1h30m or 7d. Fails with "invalid <flag> <quoted
// text>: want a duration such as 90s, 10m or 1h" (kInvalidArgument) for
// anything else, zero, or more than kMaxDurationSeconds.
[[nodiscard]] Result<std::chrono::seconds> ParseDuration(std::string_view flag,
                                                         std::string_view text);

// The commands below the root, each built fresh.
std::unique_ptr<Command> NewVersionCommand();
std::unique_ptr<Command> NewNodesCommand();
std::unique_ptr<Command> NewInitCommand();
std::unique_ptr<Command> NewServeCommand();
std::unique_ptr<Command> NewJoinCommand();
std::unique_ptr<Command> NewAuditCommand();

}  // namespace brenlow::cli

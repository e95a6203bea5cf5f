/*
 * Builds the brenlow command tree, binds the persistent --config flag to a process-wide string,
 * and resolves file locations from it. NodesFilePath calls getDataDir, which calls getConfigPath,
 * so a failure there passes up unchanged.
 */
#include "cli/root.h"

#include <cstdlib>

#include "util/paths.h"

namespace brenlow::cli {
namespace {

// Value of --config; empty when the flag is absent or given empty. Never
// freed, as it lives as long as the process.
std::string& ConfigFile() {
  static auto* value = new std::string();
  return *value;
}

std::string NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>(
      "brenlow", "Render node fleet management for Zelvane's Tessary infrastructure",
      "Brenlow manages enrollment and configuration of render nodes (Tessary Bodies) from a web "
      "dashboard.");
  root->AddCommand(NewVersionCommand());
  root->AddCommand(NewNodesCommand());
  root->AddCommand(NewAuditCommand());
  // Persistent, so --config is accepted after any subcommand and writes the same string
  // getConfigPath reads.
  root->PersistentFlags()
      .String(&ConfigFile(), "config", '\0', "",
              "path to config.yaml (default: $BRENLOW_CONFIG or ~/.brenlow/config.yaml)")
      .completes_files = true;
  root->AddCommand(NewInitCommand());
  root->AddCommand(NewServeCommand());
  root->AddCommand(NewJoinCommand());
  return root;
}

int Execute(const std::vector<std::string>& args, const Streams& io) {
  // Each call builds a fresh tree, so flag values bound to it start from their defaults.
  return NewRootCommand()->Execute(args, io);
}

int Execute(int argc, char** argv) {
  FdWriter out(1, "/dev/stdout");
  FdWriter err(2, "/dev/stderr");
  // Skips argv[0] when present; argc 0 yields no arguments.
  return Execute(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), {out, err});
}

Result<std::string> getConfigPath() {
  if (!ConfigFile().empty()) return ConfigFile();
  // A set but empty $BRENLOW_CONFIG falls through to $HOME, like an unset one.
  if (std::string env = NonEmptyEnv("BRENLOW_CONFIG"); !env.empty()) return env;
  const std::string home = NonEmptyEnv("HOME");
  if (home.empty()) {
    return Fail("cannot determine home directory: $HOME is not defined", ErrorKind::kEnvironment);
  }
  // For example, HOME=/home/a gives /home/a/.brenlow/config.yaml.
  return paths::Join(home, ".brenlow/config.yaml");
}

Result<std::string> getDataDir() {
  Result<std::string> config = getConfigPath();
  if (!config) return config;
  // --config app.yaml gives ".", so the registry is ./nodes.yaml.
  return paths::Dir(*config);
}

Result<std::string> NodesFilePath() {
  Result<std::string> dir = getDataDir();
  if (!dir) return dir;
  return paths::Join(*dir, "nodes.yaml");
}

}  // namespace brenlow::cli

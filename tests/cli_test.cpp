// Tests of the command line. Most run the built program with a private HOME
// and registry and compare standard output, standard error and the exit
// status byte for byte; the parser's flag handling is also driven in-process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "cli/command.h"
#include "cli/root.h"
#include "config/config.h"
#include "dev_server.h"
#include "json/json.h"
#include "process.h"
#include "registry/audit.h"
#include "registry/verification.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::StdoutMode;

// ---- Helpers ---------------------------------------------------------------

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  // mkdtemp swaps the six X's in `tmpl` for a unique suffix and creates the directory with
  // owner-only permissions, writing through data() into the string's own buffer. If creation
  // fails, the whole test binary aborts, because no test in this file can run without its
  // directory.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brenlow-cli-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  // The error_code overload keeps remove_all from throwing inside a destructor. A directory that
  // cannot be deleted is left behind without any report.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins by plain concatenation with a single slash and no normalisation. For example, a
  // directory ending in "brenlow-cli-AbC123" combined with "a/nodes.yaml" gives
  // ".../brenlow-cli-AbC123/a/nodes.yaml". A `rel` with a leading slash would produce a double
  // slash.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  // Set once in the constructor. It stays the root that the destructor deletes recursively.
  std::string path_;
};

// Returns nullopt only when the file cannot be opened, so a missing file differs from an empty
// one. Comparing the result with a string is false for nullopt, which lets the tests check
// unchanged registries directly. Binary mode keeps the bytes exactly as written.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent directories are created first, so fixtures can sit at nested places such as
// ".brenlow/nodes.yaml". The temporary stream is flushed and closed at the end of the statement,
// before any later process reads the file. Write failures are not reported.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The environment of a run: HOME and PATH, plus `extra` entries. A HOME of
// std::nullopt leaves it unset.
std::vector<std::string> Env(std::optional<std::string> home, std::vector<std::string> extra = {}) {
  // PATH is fixed and nothing else is inherited from the test runner. A run therefore sees only
  // what the test passes.
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  // An engaged but empty `home` yields "HOME=" (set, but empty). ConfigPathTest relies on this
  // differing from an unset HOME.
  if (home) env.push_back("HOME=" + *home);
  // `extra` comes after HOME and PATH, so a test can add BRENLOW_CONFIG or similar without
  // touching the fixed entries.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs the built program, whose path BRENLOW_BINARY names, with exactly the given arguments and
// environment. `mode` chooses how standard output is connected: kCapture collects it into `out`,
// while the other modes make writes fail.
ProcessResult RunBrenlow(std::vector<std::string> args, std::vector<std::string> env,
                         std::string cwd = "", StdoutMode mode = StdoutMode::kCapture) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  options.stdout_mode = mode;
  Result<ProcessResult> r = RunProcess(BRENLOW_BINARY, options);
  // If the program cannot be started, a non-fatal failure is recorded and a default ProcessResult
  // is returned. The caller's own comparisons then fail instead of dereferencing an error.
  if (!r) {
    ADD_FAILURE() << "cannot run " << BRENLOW_BINARY << ": " << r.error().message();
    return {};
  }
  return *r;
}

// Only used to label SCOPED_TRACE output. A separator goes in only once `out` is non-empty, so
// {"version", "--config="} gives "version --config=", while a leading empty word adds nothing at
// all.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Uses three EXPECTs rather than ASSERTs, so a single run reports mismatches in output, error and
// status together.
void ExpectResult(const ProcessResult& r, const std::string& out, const std::string& err,
                  int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.exit_status, status);
}

// ---- Expected texts --------------------------------------------------------

const std::string kConfigFlag =
    "      --config string   path to config.yaml (default: $BRENLOW_CONFIG or "
    "~/.brenlow/config.yaml)\n";
// The inherited-flag block that subcommand help prints. The root instead lists --config under its
// own "Flags:", so kRootCommands appends kConfigFlag directly.
const std::string kGlobalFlags = "\nGlobal Flags:\n" + kConfigFlag;

// The root's command list, alphabetical, followed by the start of its flag block. It is shared by
// the full root help and by the usage printed after a root error or an unknown help topic.
const std::string kRootCommands =
    "Usage:\n"
    "  brenlow [command]\n"
    "\n"
    "Available Commands:\n"
    "  audit       Print the audit trail of changes to the registry\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  init        Write a starter configuration with a fresh admin token\n"
    "  join        Enroll this machine with a Brenlow server and wait for approval\n"
    "  nodes       Manage enrolled nodes\n"
    "  serve       Start the Brenlow web server\n"
    "  version     Print Brenlow version\n"
    "\n"
    "Flags:\n" +
    kConfigFlag;
// Footer printed under any usage that lists subcommands. kNodesHelp and kCompletionHelp spell out
// their own versions with their command path.
const std::string kRootFooter =
    "\nUse \"brenlow [command] --help\" for more information about a command.\n";
// The root's --help line sits between the flag block and the footer. UnknownTopicPrintsRootUsage
// leaves it out, so the pieces stay separate.
const std::string kRootUsage =
    kRootCommands + "  -h, --help            help for brenlow\n" + kRootFooter;
// Full help is the long description, a blank line, then the usage. The usage alone is what follows
// "Error:" lines.
const std::string kRootHelp =
    "Brenlow manages enrollment and configuration of render nodes (Tessary Bodies) from a web "
    "dashboard.\n\n" +
    kRootUsage;

// Shown for "nodes" alone, for "nodes --help" and for an unknown nodes subcommand; each case exits
// 0.
const std::string kNodesHelp =
    "Manage enrolled nodes\n"
    "\n"
    "Usage:\n"
    "  brenlow nodes [command]\n"
    "\n"
    "Available Commands:\n"
    "  approve     Approve a pending node enrollment\n"
    "  deny        Deny a pending node enrollment\n"
    "  list        List all nodes\n"
    "  remove      Remove a node from the store\n"
    "  show        Show every field of one node and its history\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for nodes\n" +
    kGlobalFlags +
    "\n"
    "Use \"brenlow nodes [command] --help\" for more information about a command.\n";

// Usage of a leaf command whose only own flag is --help.
std::string LeafUsage(const std::string& use_line, const std::string& name) {
  // For example, LeafUsage("brenlow version", "version") yields "Usage:\n  brenlow version
  // [flags]\n\nFlags:\n  -h, --help   help for version\n" followed by the global flag block. The
  // three spaces after --help align with a flag set that has no typed flag.
  return "Usage:\n  " + use_line + " [flags]\n\nFlags:\n  -h, --help   help for " + name + "\n" +
         kGlobalFlags;
}

// Usage of approve and deny, which also decide every pending node at once.
std::string DecideUsage(const std::string& name) {
  // Descriptions are aligned to the widest entry, "--district string", which is why the --help
  // line is padded further here than in LeafUsage.
  return "Usage:\n  brenlow nodes " + name +
         " <id> [flags]\n\nFlags:\n"
         "      --all-pending       every pending node (of --district)\n"
         "      --district string   with --all-pending: only this district\n"
         "  -h, --help              help for " +
         name +
         "\n"
         "  -y, --yes               with --all-pending: do not ask for confirmation\n" +
         kGlobalFlags;
}

// Approve is the only decide command whose full help is compared. Deny's usage appears only after
// errors.
const std::string kApproveUsage = DecideUsage("approve");
const std::string kApproveHelp = "Approve a pending node enrollment\n\n" + kApproveUsage;
const std::string kDenyUsage = DecideUsage("deny");
// `remove` takes an ID but has no flag of its own besides --help, so the generic leaf form fits.
const std::string kRemoveUsage = LeafUsage("brenlow nodes remove <id>", "remove");
// Lists flags alphabetically by long name. -o sits between -h and --status because ordering
// ignores the shorthand.
const std::string kListUsage =
    "Usage:\n  brenlow nodes list [flags]\n\nFlags:\n"
    "      --district string   only nodes of this district\n"
    "  -h, --help              help for list\n"
    "  -o, --output string     output format: table, wide, json or yaml (default \"table\")\n"
    "      --status string     only nodes with one of these statuses (comma-separated)\n" +
    kGlobalFlags;
// Compared after "Print Brenlow version\n\n" for help, and alone after an unknown-flag error.
const std::string kVersionUsage = LeafUsage("brenlow version", "version");

// The --listen default is part of the description text, not a flag-default suffix, so no `(default
// "…")` form appears.
const std::string kServeUsage =
    "Usage:\n"
    "  brenlow serve [flags]\n"
    "\n"
    "Flags:\n"
    "      --dev             run in development mode (plain HTTP)\n"
    "  -h, --help            help for serve\n"
    "      --listen string   listen address for dev mode (default :8080)\n" +
    kGlobalFlags;
// Expected for "serve --help", "serve --dev -h" and "help serve": a flag given before -h does not
// change the help.
const std::string kServeHelp = "Start the Brenlow web server\n\n" + kServeUsage;

// Lists every join flag. CollectOffered later checks that completion offers each of them too.
const std::string kJoinUsage =
    "Usage:\n"
    "  brenlow join URL [flags]\n"
    "\n"
    "Flags:\n"
    "      --cacert string     CA certificates (PEM) to trust for https URLs\n"
    "      --district string   district to enroll into (required)\n"
    "      --gpu string        GPU model (default: the first display adapter)\n"
    "  -h, --help              help for join\n"
    "      --hostname string   fully qualified host name (default: detected)\n"
    "      --ip string         node address (default: the one that reaches the server)\n"
    "      --name string       node name (default: the short host name)\n"
    "      --no-wait           enroll and exit without waiting\n"
    "      --os string         operating system (default: PRETTY_NAME of /etc/os-release)\n"
    "  -o, --output string     output format: json prints one object at the end\n"
    "      --state string      file that keeps the enrollment (default: ~/.brenlow/join.json)\n"
    "      --venue string      venue within the district\n"
    "      --wait string       stop waiting after this long, as 90s, 10m or 1h (default: no "
    "limit)\n" +
    kGlobalFlags;
// Long description, wrapped at fixed points, in place of the one-line summary that the command
// list shows. It states the exit statuses 0 to 3.
const std::string kJoinHelp =
    "Enroll this machine as a render node with the Brenlow server at URL (https://host or\n"
    "http://host:port), then wait until an administrator approves or denies it.\n"
    "\n"
    "Values not given are detected: the name is the short host name, the host name the\n"
    "fully qualified one, the address the one this machine reaches the server from, the\n"
    "operating system the PRETTY_NAME of /etc/os-release and the GPU the first display\n"
    "adapter. The district has no default.\n"
    "\n"
    "The enrollment is kept in the state file. Run again with the same server, join\n"
    "waits on that enrollment instead of enrolling again.\n"
    "\n"
    "Exit status: 0 approved (or enrolled, with --no-wait), 1 failed, 2 denied, 3 still\n"
    "pending when --wait ran out.\n"
    "\n" +
    kJoinUsage;

// The built-in help command's help. It has the generic leaf usage with "[command]" as its
// argument.
const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type brenlow help [path to command] for full details.\n\n" +
    LeafUsage("brenlow help [command]", "help");

// Only the four shell subcommands are listed. `__complete` is never shown, matching the completion
// tests.
const std::string kCompletionHelp =
    "Generate the autocompletion script for brenlow for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  brenlow completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n" +
    kGlobalFlags +
    "\n"
    "Use \"brenlow completion [command] --help\" for more information about a command.\n";

// Unlike LeafUsage, the usage line has no " [flags]" suffix. Its flag column is wider because of
// --no-descriptions.
const std::string kBashUsage =
    "Usage:\n"
    "  brenlow completion bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n" +
    kGlobalFlags;

// ---- Registry fixtures -----------------------------------------------------

const char kPendingNode[] =
    "    - id: node-3fa91c07\n"
    "      name: body-001\n"
    "      hostname: body-001\n"
    "      ip: 10.0.1.10\n"
    "      district: north\n"
    "      venue: hall-a\n"
    "      gpu: RTX 5090\n"
    "      os: Ubuntu 24.04\n"
    "      status: pending\n"
    "      token: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
    "      created_at: 2026-02-11T14:03:27.518204331+01:00\n";

// A longer name, no venue, approved, created in UTC.
const char kApprovedNode[] =
    "    - id: node-0b7e22d4\n"
    "      name: render-body-long-02\n"
    "      hostname: rb-02\n"
    "      ip: 10.0.12.200\n"
    "      district: south\n"
    "      venue: \"\"\n"
    "      gpu: RTX 4090\n"
    "      os: Debian 12\n"
    "      status: approved\n"
    "      token: fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210\n"
    "      created_at: 2026-02-12T08:30:59Z\n"
    "      approved_at: 2026-02-12T09:00:00Z\n";

// Characters outside ASCII in the name; denied; a negative offset.
const char kDeniedNode[] =
    "    - id: node-c0ffee00\n"
    "      name: kör-ü\n"
    "      hostname: kor\n"
    "      ip: 10.0.1.7\n"
    "      district: north\n"
    "      venue: hall-b\n"
    "      gpu: RTX 3060\n"
    "      os: Fedora 41\n"
    "      status: denied\n"
    "      token: 00000000000000000000000000000000000000000000000000000000000000aa\n"
    "      created_at: 2026-01-31T23:59:00-05:00\n";

// Texts that would steer a terminal printed raw: an ID ending in a carriage
// return, a name that climbs a row and erases it, an address that starts a
// forged row and a venue wrapped in an OSC 8 hyperlink.
const char kHostileNode[] =
    "    - id: \"node-66\\r\"\n"
    "      name: \"\\e[1A\\e[2Kbody-001\\u0085x\"\n"
    "      hostname: h\n"
    "      ip: \"10.0.1.9\\nnode-forged  evil\"\n"
    "      district: north\n"
    "      venue: \"\\e]8;;http://evil\\e\\\\hall\\e]8;;\\e\\\\\"\n"
    "      gpu: RTX 3060\n"
    "      os: Fedora 41\n"
    "      status: pending\n"
    "      token: 00000000000000000000000000000000000000000000000000000000000000bb\n"
    "      created_at: 2026-02-11T14:03:27+01:00\n";

// Texts that reorder or break the text a terminal shows after them: a name
// with a right-to-left override and a line separator, a venue with an
// isolate.
const char kBidiNode[] =
    "    - id: node-5eed0001\n"
    "      name: \"body-\\u202Eexe.1\\u2028forged\"\n"
    "      hostname: h\n"
    "      ip: 10.0.1.10\n"
    "      district: north\n"
    "      venue: \"hall-\\u2066a\\u2069\"\n"
    "      gpu: RTX 3060\n"
    "      os: Fedora 41\n"
    "      status: pending\n"
    "      token: 00000000000000000000000000000000000000000000000000000000000000cc\n"
    "      created_at: 2026-02-11T14:03:27+01:00\n";

// Concatenates fixtures under one "nodes:" key. Each fixture starts with a four-space "- " item,
// so they form a single YAML sequence in the order given. An empty list yields just "nodes:\n".
std::string Registry(std::initializer_list<const char*> nodes) {
  std::string out = "nodes:\n";
  for (const char* n : nodes) out += n;
  return out;
}

// A home directory with the registry at its default place.
struct Home {
  // Serves as the HOME of the run, so the directory and everything the program wrote there are
  // removed with the Home.
  TempDir dir;
  // The registry's default location: nodes.yaml in the same .brenlow directory as the default
  // config.yaml.
  std::string registry() const { return dir / ".brenlow/nodes.yaml"; }
  // An environment with HOME set to the temporary directory and no BRENLOW_CONFIG, so the default
  // path rule applies.
  std::vector<std::string> env() const { return Env(dir.path()); }
};

// ---- version ---------------------------------------------------------------

TEST(VersionTest, PrintsBuildVersionAndIgnoresArguments) {
  // Extra words, a config path that does not exist, an empty --config and words after "--" must
  // all leave the output unchanged. version reads no configuration.
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"version", "extra", "words"},
      {"--config", "/nonexistent/config.yaml", "version"},
      {"version", "--config="},
      {"version", "--", "--not-a-flag"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Join(args));
    // Runs with no HOME at all, which shows version never resolves the configuration path. The
    // expected text is the version the test build sets.
    ExpectResult(RunBrenlow(args, Env(std::nullopt)), "brenlow v0.5.0\n", "", 0);
  }
}

// In-process, no build version is set, so Execute prints "dev". This runs the same tree without
// spawning the binary.
TEST(VersionTest, SaysDevWhenNoVersionWasSet) {
  // Collects the command's standard output and error as text for exact comparison.
  cli::StringWriter out, err;
  EXPECT_EQ(cli::Execute({"version"}, {out, err}), 0);
  EXPECT_EQ(out.text(), "brenlow dev\n");
  EXPECT_EQ(err.text(), "");
}

// ---- help ------------------------------------------------------------------

TEST(HelpTest, PrintsHelpOnStdout) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Besides the help flags, this covers a bare root, a bare --config, a bare "nodes" and an
  // unknown nodes subcommand, all printing help with status 0. A --help after extra positional
  // words still wins over the argument check.
  const std::vector<Case> cases = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"--config", "x.yaml"}, kRootHelp},
      {{"nodes"}, kNodesHelp},
      {{"nodes", "--help"}, kNodesHelp},
      {{"nodes", "no-such-command"}, kNodesHelp},
      {{"help", "nodes"}, kNodesHelp},
      {{"nodes", "approve", "--help"}, kApproveHelp},
      {{"nodes", "approve", "-h"}, kApproveHelp},
      {{"nodes", "approve", "a", "b", "--help"}, kApproveHelp},
      {{"--config=c.yaml", "nodes", "approve", "-h"}, kApproveHelp},
      {{"help", "nodes", "approve"}, kApproveHelp},
      {{"serve", "--help"}, kServeHelp},
      {{"serve", "--dev", "-h"}, kServeHelp},
      {{"help", "serve"}, kServeHelp},
      {{"join", "--help"}, kJoinHelp},
      {{"version", "--help"}, "Print Brenlow version\n\n" + kVersionUsage},
      {{"help", "help"}, kHelpHelp},
      {{"completion"}, kCompletionHelp},
      {{"completion", "--help"}, kCompletionHelp},
  };
  // Each case is labelled with its joined arguments, so a failing comparison names the command
  // line.
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    // No HOME: help never needs the configuration path.
    ExpectResult(RunBrenlow(c.args, Env(std::nullopt)), c.out, "", 0);
  }
}

TEST(HelpTest, UnknownTopicPrintsRootUsage) {
  // The root's own --help line is missing here: the root did not run.
  const std::string usage = kRootCommands + kRootFooter;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Topics are normally quoted with backticks. A topic that contains a backtick is shown in double
  // quotes instead, as the third case expects.
  const std::vector<Case> cases = {
      {{"help", "nope"}, "Unknown help topic [`nope`]\n" + usage},
      {{"help", "nope", "again"}, "Unknown help topic [`nope` `again`]\n" + usage},
      {{"help", "no`pe"}, "Unknown help topic [\"no`pe\"]\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    // An unknown topic still exits 0 and writes only to standard error.
    ExpectResult(RunBrenlow(c.args, Env(std::nullopt)), "", c.err, 0);
  }
}

// ---- init ------------------------------------------------------------------

// The admin token of a configuration `init` wrote, as serve reads it.
std::string TokenOf(const std::string& text) {
  // Parses the file with the same function serve uses. This checks that what init writes is
  // loadable, not only that it looks right.
  Result<config::serverConfig> cfg = config::ParseServerConfig(text);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
  // Returns "" when parsing fails, after recording the failure. A following EXPECT_FALSE(empty)
  // then fails as well.
  return cfg ? cfg->Server.AdminToken : "";
}

TEST(InitTest, WritesAPrivateConfigThatServeReads) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string domain;
    std::vector<std::string> districts;
  };
  // --district may be repeated, in the spaced or the "=" form, and the names keep their order. An
  // empty `domain` means none was given.
  const std::vector<Case> cases = {
      {"bare", {}, "", {}},
      {"domain", {"--domain", "fleet.example.com"}, "fleet.example.com", {}},
      {"districts",
       {"--district", "north", "--district=south-2", "--domain=a.example"},
       "a.example",
       {"north", "south-2"}},
  };
  // 64 lowercase hex digits. regex_match requires the whole token to fit, with nothing before or
  // after.
  const std::regex hex64("[0-9a-f]{64}");
  // Collects the token from each case. Its final size proves that no two init runs produced the
  // same token.
  std::set<std::string> tokens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // A directory that does not exist yet: init makes it, owner-only.
    const std::string config = home / "etc/brenlow/config.yaml";
    // Flags come after --config, so the config path is always the third word.
    std::vector<std::string> args = {"init", "--config", config};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ProcessResult r = RunBrenlow(args, Env(home.path()));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Searched as substrings, because init's output holds more text than these lines.
    EXPECT_NE(r.out.find("Wrote " + config + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("brenlow serve --dev --config " + config + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("/admin"), std::string::npos);

    // Masking with 07777 also catches setuid, setgid and sticky bits, so the file must be exactly
    // 0600. The directory is masked with 0077, which only requires that group and others have no
    // access.
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((home / "etc/brenlow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // value_or("") turns a missing file into a parse failure on the next line instead of an
    // exception.
    const std::string text = ReadFile(config).value_or("");
    Result<config::serverConfig> cfg = config::ParseServerConfig(text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message() << "\n" << text;
    const std::string& token = cfg->Server.AdminToken;
    EXPECT_TRUE(std::regex_match(token, hex64)) << token;
    // The terminal learns where the token is, never the token.
    EXPECT_EQ(r.out.find(token), std::string::npos);
    tokens.insert(token);
    EXPECT_EQ(cfg->Server.Domain, c.domain);
    std::vector<std::string> districts;
    // Districts is absent when none were given. `districts` then stays empty and matches the {}
    // expectation.
    if (cfg->Districts) {
      for (const config::District& d : *cfg->Districts) {
        districts.push_back(d.Name);
        // Each written district carries an explicit, empty venues list rather than leaving the key
        // out.
        EXPECT_TRUE(d.Venues && d.Venues->empty()) << "venues: [] as written";
      }
    }
    EXPECT_EQ(districts, c.districts);
    // The limits are shown, commented, with the values serve uses without them.
    EXPECT_NE(text.find("#   max_pending: 1000\n"), std::string::npos) << text;
    // A default-constructed Limits holds the values serve uses when the file sets none. The
    // commented-out block must leave them unchanged.
    const config::Limits defaults;
    EXPECT_EQ(cfg->Server.Limits.MaxPending, defaults.MaxPending);
  }
  // One token per case: a repeated token would collapse in the set and lower its size.
  EXPECT_EQ(tokens.size(), cases.size()) << "every init draws a token of its own";
}

TEST(InitTest, FollowsTheConfigPathRule) {
  TempDir home;
  // BRENLOW_CONFIG is used when no --config is given. This writes env/c.yaml inside HOME.
  const ProcessResult byEnv =
      RunBrenlow({"init"}, Env(home.path(), {"BRENLOW_CONFIG=" + (home / "env/c.yaml")}));
  EXPECT_EQ(byEnv.exit_status, 0) << byEnv.err;
  EXPECT_FALSE(TokenOf(ReadFile(home / "env/c.yaml").value_or("")).empty());
  // The same HOME without BRENLOW_CONFIG falls back to HOME/.brenlow/config.yaml. The first run
  // wrote elsewhere, so this one is not refused as overwriting.
  const ProcessResult byHome = RunBrenlow({"init"}, Env(home.path()));
  EXPECT_EQ(byHome.exit_status, 0) << byHome.err;
  EXPECT_FALSE(TokenOf(ReadFile(home / ".brenlow/config.yaml").value_or("")).empty());
}

TEST(InitTest, RefusesWhatItMustNotWrite) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool existing;
    std::string err;  // the start of standard error
  };
  // Every refusal exits 1. Case by case, an existing file is refused even when valid flags come
  // with it, invalid district or domain values are rejected, a repeated district is rejected, and
  // a stray argument is rejected.
  const std::vector<Case> cases = {
      {"existing file", {}, true, "Error: refusing to overwrite "},
      {"existing file with flags", {"--district", "north"}, true, "Error: refusing to overwrite "},
      {"empty district", {"--district", ""}, false, "Error: invalid --district \"\""},
      {"district with a space",
       {"--district", "north east"},
       false,
       "Error: invalid --district \"north east\""},
      {"district that is YAML", {"--district", "a: b"}, false, "Error: invalid --district"},
      {"district twice",
       {"--district", "n", "--district", "n"},
       false,
       "Error: --district \"n\" given twice"},
      {"domain with a slash", {"--domain", "a/b"}, false, "Error: invalid --domain \"a/b\""},
      {"argument", {"extra"}, false, "Error: unknown command \"extra\" for \"brenlow init\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string config = home / "config.yaml";
    const std::string before = "server:\n  admin_token: \"kept\"\n";
    if (c.existing) {
      // The existing file gets mode 0640 rather than 0600. Checking that mode afterwards proves
      // init neither rewrote the file nor changed its permissions.
      WriteFile(config, before);
      ::chmod(config.c_str(), 0640);
    }
    std::vector<std::string> args = {"init", "--config", config};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const ProcessResult r = RunBrenlow(args, Env(home.path()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // rfind(prefix, 0) == 0 is a starts-with check. Only the start of the message is fixed.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.existing) {
      EXPECT_NE(r.err.find(config), std::string::npos) << "the error names the file";
      EXPECT_EQ(ReadFile(config), before);
      struct stat st {};
      ASSERT_EQ(::stat(config.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      // When arguments are invalid, the check happens before anything is written, so no file
      // appears.
      EXPECT_FALSE(fs::exists(config));
    }
    // No temporary is left beside it.
    size_t entries = 0;
    // The config sits directly in the temporary directory. One entry (the pre-existing file) or
    // none proves no temporary or partial file was left.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.path())) ++entries;
    EXPECT_EQ(entries, c.existing ? 1u : 0u);
  }
}

// Starts a server on the config that init just wrote and waits up to twenty seconds for it to
// become ready. Its log must never contain the admin token.
TEST(InitTest, ServeStartsOnWhatInitWrote) {
  TempDir home;
  const std::string config = home / "srv/config.yaml";
  const ProcessResult r =
      RunBrenlow({"init", "--config", config, "--district", "north"}, Env(home.path()));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  testing::DevServer server(config, home.path(), home / "serve.log");
  ASSERT_TRUE(server.WaitReady(std::chrono::seconds(20))) << server.Log();
  const std::string token = TokenOf(ReadFile(config).value_or(""));
  EXPECT_EQ(server.Log().find(token), std::string::npos) << "the log never shows the token";
}

// ---- failures --------------------------------------------------------------

TEST(FailureTest, ReportsErrorWithUsageOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  // The cases cover a missing argument, unknown long and shorthand flags (including "-hx", where
  // the -h is consumed and x fails), a triple dash, value flags at the end of the line, invalid
  // bool values and an extra word under a leaf command.
  const std::vector<Case> cases = {
      {{"nodes", "approve"}, "accepts 1 arg(s), received 0", kApproveUsage},
      {{"nodes", "deny"}, "accepts 1 arg(s), received 0", kDenyUsage},
      {{"nodes", "list", "--bogus"}, "unknown flag: --bogus", kListUsage},
      {{"nodes", "list", "--bogus=1"}, "unknown flag: --bogus", kListUsage},
      {{"nodes", "list", "-x"}, "unknown shorthand flag: 'x' in -x", kListUsage},
      {{"nodes", "list", "-hx"}, "unknown shorthand flag: 'x' in -x", kListUsage},
      {{"nodes", "list", "---x"}, "bad flag syntax: ---x", kListUsage},
      {{"nodes", "list", "--config"}, "flag needs an argument: --config", kListUsage},
      {{"nodes", "approve", "id", "--config"}, "flag needs an argument: --config", kApproveUsage},
      {{"version", "--bogus"}, "unknown flag: --bogus", kVersionUsage},
      {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
      {{"serve", "--dev=maybe"},
       "invalid argument \"maybe\" for \"--dev\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax",
       kServeUsage},
      {{"serve", "--help=yes"},
       "invalid argument \"yes\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax",
       kServeUsage},
      {{"serve", "--listen"}, "flag needs an argument: --listen", kServeUsage},
      {{"join"}, "accepts 1 arg(s), received 0", kJoinUsage},
      {{"join", "http://a", "http://b"}, "accepts 1 arg(s), received 2", kJoinUsage},
      {{"join", "http://a", "--wait"}, "flag needs an argument: --wait", kJoinUsage},
      {{"completion", "bash", "extra"},
       "unknown command \"extra\" for \"brenlow completion bash\"",
       kBashUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    // Every failure prints "Error: <message>", the failing command's usage and a blank line, all
    // on standard error, with empty standard output and status 1.
    ExpectResult(RunBrenlow(c.args, Env(std::nullopt)), "",
                 "Error: " + c.message + "\n" + c.usage + "\n", 1);
  }
}

TEST(FailureTest, UnknownCommandSuggestsSimilarOnes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The closing hint for unknown commands. Usage is not printed for them.
  const std::string run_help = "Run 'brenlow --help' for usage.\n";
  // Matching ignores case ("NODES"), and a prefix ("ver") suggests "version". A single letter gets
  // no suggestion. "list" is only a nodes subcommand, so at the root it is unknown.
  const std::vector<Case> cases = {
      {{"nods"},
       "Error: unknown command \"nods\" for \"brenlow\"\n\nDid you mean this?\n\tnodes\n\n" +
           run_help},
      {{"NODES"},
       "Error: unknown command \"NODES\" for \"brenlow\"\n\nDid you mean this?\n\tnodes\n\n" +
           run_help},
      {{"ver"},
       "Error: unknown command \"ver\" for \"brenlow\"\n\nDid you mean this?\n\tversion\n\n" +
           run_help},
      {{"w"}, "Error: unknown command \"w\" for \"brenlow\"\n" + run_help},
      // The help command itself is never suggested.
      {{"hel"}, "Error: unknown command \"hel\" for \"brenlow\"\n" + run_help},
      {{"w", "--help"}, "Error: unknown command \"w\" for \"brenlow\"\n" + run_help},
      {{"list"}, "Error: unknown command \"list\" for \"brenlow\"\n" + run_help},
      // A flag the root does not know is taken to hold the next word.
      {{"--bogus", "nodes", "list"},
       "Error: unknown command \"list\" for \"brenlow\"\n" + run_help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    // The unknown-command error exits 1 even with --help present.
    ExpectResult(RunBrenlow(c.args, Env(std::nullopt)), "", c.err, 1);
  }
}

// ---- configuration path ----------------------------------------------------

TEST(ConfigPathTest, FindsRegistryBesideTheConfigFile) {
  // Each place holds a registry with one node named after the place.
  auto registry_named = [](const std::string& name) {
    // Replaces the 14 characters of "name: body-001" with the place's name. The listed name then
    // shows which registry file was read.
    std::string node = kPendingNode;
    node.replace(node.find("name: body-001"), 14, "name: " + name);
    return Registry({node.c_str()});
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "@" stands for the temporary directory
    std::vector<std::string> env;
    std::string expected_place;
  };
  // Order of precedence, case by case: a non-empty flag beats the environment; an empty flag value
  // falls back to the environment; an empty flag word or empty environment falls back to HOME. A
  // relative path resolves against the working directory, and a bare file name means the working
  // directory itself.
  const std::vector<Case> cases = {
      {"flag with =", {"--config=@/a/config.yaml", "nodes", "list"}, {}, "a"},
      {"flag first", {"--config", "@/a/config.yaml", "nodes", "list"}, {}, "a"},
      {"flag between", {"nodes", "--config", "@/a/config.yaml", "list"}, {}, "a"},
      {"flag last", {"nodes", "list", "--config", "@/a/config.yaml"}, {}, "a"},
      {"environment", {"nodes", "list"}, {"BRENLOW_CONFIG=@/b/config.yaml"}, "b"},
      {"flag over environment",
       {"nodes", "list", "--config=@/a/config.yaml"},
       {"BRENLOW_CONFIG=@/b/config.yaml"},
       "a"},
      {"empty flag", {"nodes", "list", "--config="}, {"BRENLOW_CONFIG=@/b/config.yaml"}, "b"},
      {"empty flag word", {"nodes", "list", "--config", ""}, {}, "home"},
      {"empty environment", {"nodes", "list"}, {"BRENLOW_CONFIG="}, "home"},
      {"home", {"nodes", "list"}, {}, "home"},
      {"relative directory", {"nodes", "list", "--config=./conf/config.yaml"}, {}, "conf"},
      {"bare file name", {"nodes", "list", "--config=config.yaml"}, {}, "cwd"},
      {"bare file name in environment", {"nodes", "list"}, {"BRENLOW_CONFIG=config.yaml"}, "cwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The registry is always nodes.yaml beside the chosen config.yaml. For example,
    // @/a/config.yaml selects a/nodes.yaml, and HOME tmp/home selects
    // tmp/home/.brenlow/nodes.yaml.
    const std::map<std::string, std::string> places = {
        {"a", tmp / "a/nodes.yaml"},
        {"b", tmp / "b/nodes.yaml"},
        {"home", tmp / "home/.brenlow/nodes.yaml"},
        {"conf", tmp / "work/conf/nodes.yaml"},
        {"cwd", tmp / "work/nodes.yaml"},
    };
    // All five places hold a registry, so only the path rule can decide which name appears.
    for (const auto& [place, path] : places) WriteFile(path, registry_named("at-" + place));
    // Replaces the first '@' in each word with the temporary directory. Words without '@' are
    // unchanged.
    auto expand = [&](std::vector<std::string> words) {
      for (std::string& w : words) {
        if (size_t at = w.find('@'); at != std::string::npos) w.replace(at, 1, tmp.path());
      }
      return words;
    };
    // HOME is tmp/home and the working directory is tmp/work, so relative config paths resolve
    // under work.
    const ProcessResult r =
        RunBrenlow(expand(c.args), Env(tmp / "home", expand(c.env)), tmp / "work");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    // The spaces on both sides match the table's column gaps, so only a whole NAME cell matches.
    EXPECT_NE(r.out.find(" at-" + c.expected_place + " "), std::string::npos) << r.out;
  }
}

TEST(ConfigPathTest, MissingHomeFailsOnlyWhereThePathIsNeeded) {
  // Printed without usage. An empty HOME gives the same message as a missing one.
  const std::string home_error = "Error: cannot determine home directory: $HOME is not defined\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> home;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  // Commands that need the config path fail without HOME. version, completion and any run whose
  // path is given explicitly succeed, even when that path does not exist.
  const std::vector<Case> cases = {
      {{"nodes", "list"}, std::nullopt, {}, 1, home_error},
      {{"nodes", "list"}, "", {}, 1, home_error},
      {{"nodes", "list"}, std::nullopt, {"BRENLOW_CONFIG="}, 1, home_error},
      {{"nodes", "approve", "node-3fa91c07"}, std::nullopt, {}, 1, home_error},
      {{"nodes", "remove", "node-3fa91c07"}, "", {}, 1, home_error},
      {{"join", "http://127.0.0.1:9", "--district", "north"}, std::nullopt, {}, 1, home_error},
      {{"version"}, std::nullopt, {}, 0, ""},
      {{"completion", "bash"}, std::nullopt, {}, 0, ""},
      {{"nodes", "list", "--config=/nonexistent/config.yaml"}, std::nullopt, {}, 0, ""},
      {{"nodes", "list"}, std::nullopt, {"BRENLOW_CONFIG=/nonexistent/config.yaml"}, 0, ""},
  };
  for (const Case& c : cases) {
    // Every case with an engaged `home` uses "", so "with empty HOME" describes each of them.
    SCOPED_TRACE(Join(c.args) + (c.home ? " with empty HOME" : " without HOME"));
    const ProcessResult r = RunBrenlow(c.args, Env(c.home, c.env));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    // Standard output is checked only on failure. Successful list runs print whatever the missing
    // registry yields.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- nodes list ------------------------------------------------------------

TEST(ListTest, PrintsAlignedTable) {
  struct Case {
    std::string name;
    std::optional<std::string> registry;  // nullopt: no file
    std::string out;
  };
  // Columns are as wide as the longest cell plus two spaces. Times are shown as stored, with
  // seconds dropped, so a 23:59 stamp with offset -05:00 stays 23:59. "kör-ü" pads as 5 columns,
  // not its 7 bytes.
  const std::vector<Case> cases = {
      {"missing registry", std::nullopt, "No nodes enrolled.\n"},
      {"empty list", "nodes: []\n", "No nodes enrolled.\n"},
      {"one node", Registry({kPendingNode}),
       "ID             NAME      IP         VENUE   STATUS   CREATED\n"
       "node-3fa91c07  body-001  10.0.1.10  hall-a  pending  2026-02-11 14:03\n"},
      {"names of different length and an empty venue",
       Registry({kPendingNode, kApprovedNode, kDeniedNode}),
       "ID             NAME                 IP           VENUE   STATUS    CREATED\n"
       "node-3fa91c07  body-001             10.0.1.10    hall-a  pending   2026-02-11 14:03\n"
       "node-0b7e22d4  render-body-long-02  10.0.12.200          approved  2026-02-12 08:30\n"
       "node-c0ffee00  kör-ü                10.0.1.7     hall-b  denied    2026-01-31 23:59\n"},
      {"control characters escaped and counted as printed", Registry({kPendingNode, kHostileNode}),
       "ID             NAME                           IP                           VENUE"
       "                                      STATUS   CREATED\n"
       "node-3fa91c07  body-001                       10.0.1.10                    hall-a"
       "                                     pending  2026-02-11 14:03\n"
       "node-66\\r      \\x1b[1A\\x1b[2Kbody-001\\u0085x  10.0.1.9\\nnode-forged  evil  "
       "\\x1b]8;;http://evil\\x1b\\hall\\x1b]8;;\\x1b\\  pending  2026-02-11 14:03\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // With no registry, the file is never written, and list reports no nodes instead of failing.
    if (c.registry) WriteFile(home.registry(), *c.registry);
    ExpectResult(RunBrenlow({"nodes", "list"}, home.env()), c.out, "", 0);
  }
}

TEST(ListTest, ReportsUnreadableRegistryAndFailedWrites) {
  {
    SCOPED_TRACE("registry that does not parse");
    Home home;
    // An unclosed flow sequence makes the YAML fail to parse. The error prefix and the list usage
    // surround the parser's own message, which is not compared.
    WriteFile(home.registry(), "nodes: [unclosed\n");
    const ProcessResult r = RunBrenlow({"nodes", "list"}, home.env());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: parsing nodes file: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + kListUsage + "\n")) << r.err;
    EXPECT_EQ(r.exit_status, 1);
  }
  struct Case {
    StdoutMode mode;
    std::string reason;
  };
  // Standard output that accepts no bytes, and standard output that is closed. In both cases the
  // write error names /dev/stdout.
  const std::vector<Case> cases = {
      {StdoutMode::kDevFull, "no space left on device"},
      {StdoutMode::kClosed, "bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Home home;
    WriteFile(home.registry(), Registry({kPendingNode}));
    const ProcessResult r = RunBrenlow({"nodes", "list"}, home.env(), "", c.mode);
    // The failing write becomes the command's error, with usage and status 1.
    EXPECT_EQ(r.err, "Error: write /dev/stdout: " + c.reason + "\n" + kListUsage + "\n");
    EXPECT_EQ(r.exit_status, 1);
  }
}

// ---- nodes approve, deny, remove -------------------------------------------

TEST(ChangeTest, ChangesOneNodeAndSaves) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string listed;  // `nodes list` afterwards, data rows only
  };
  // Each case starts from the same pending and approved pair. Removing the approved node narrows
  // the table, because the long name no longer sets the NAME width.
  const std::vector<Case> cases = {
      {{"nodes", "approve", "node-3fa91c07"},
       "Approved node body-001 (node-3fa91c07)\n",
       "node-3fa91c07  body-001             10.0.1.10    hall-a  approved  2026-02-11 14:03\n"
       "node-0b7e22d4  render-body-long-02  10.0.12.200          approved  2026-02-12 08:30\n"},
      {{"nodes", "deny", "node-3fa91c07"},
       "Denied node body-001 (node-3fa91c07)\n",
       "node-3fa91c07  body-001             10.0.1.10    hall-a  denied    2026-02-11 14:03\n"
       "node-0b7e22d4  render-body-long-02  10.0.12.200          approved  2026-02-12 08:30\n"},
      {{"nodes", "remove", "node-3fa91c07"},
       "Removed node node-3fa91c07\n",
       "node-0b7e22d4  render-body-long-02  10.0.12.200         approved  2026-02-12 08:30\n"},
      {{"nodes", "remove", "node-0b7e22d4"},
       "Removed node node-0b7e22d4\n",
       "node-3fa91c07  body-001  10.0.1.10  hall-a  pending  2026-02-11 14:03\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Home home;
    WriteFile(home.registry(), Registry({kPendingNode, kApprovedNode}));
    ExpectResult(RunBrenlow(c.args, home.env()), c.out, "", 0);
    const ProcessResult list = RunBrenlow({"nodes", "list"}, home.env());
    // Drops everything up to the first newline, which is the header row, so only data rows are
    // compared.
    EXPECT_EQ(list.out.substr(list.out.find('\n') + 1), c.listed);
  }
}

TEST(ChangeTest, MessagesEscapeControlCharacters) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The ID argument holds a real carriage return and matches the stored "node-66\r". Names and IDs
  // in the messages are escaped just as in the table.
  const std::vector<Case> cases = {
      {{"nodes", "approve", "node-66\r"},
       "Approved node \\x1b[1A\\x1b[2Kbody-001\\u0085x (node-66\\r)\n"},
      {{"nodes", "deny", "node-66\r"},
       "Denied node \\x1b[1A\\x1b[2Kbody-001\\u0085x (node-66\\r)\n"},
      {{"nodes", "remove", "node-66\r"}, "Removed node node-66\\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Home home;
    WriteFile(home.registry(), Registry({kHostileNode}));
    ExpectResult(RunBrenlow(c.args, home.env()), c.out, "", 0);
  }
}

// Every view of a record escapes what would reorder or break the terminal's
// text; JSON escapes it inside its strings, which still read back as
// stored, and the trail on disk holds no line break but its line feeds.
TEST(ChangeTest, ViewsEscapeLayoutControls) {
  // The raw bytes that kBidiNode's name holds after YAML unescaping. JSON must decode back to
  // exactly this.
  const std::string name =
      "body-\xE2\x80\xAE"
      "exe.1\xE2\x80\xA8"
      "forged";
  const std::string shown_name = "body-\\u202eexe.1\\u2028forged";
  Home home;
  WriteFile(home.registry(), Registry({kBidiNode}));
  // Approving first gives the node a history entry and the audit trail a line, both of which the
  // later views show.
  ExpectResult(RunBrenlow({"nodes", "approve", "node-5eed0001"}, home.env()),
               "Approved node " + shown_name + " (node-5eed0001)\n", "", 0);
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // a part of the output
  };
  const std::vector<Case> cases = {
      {{"nodes", "list"}, "node-5eed0001  " + shown_name + "  10.0.1.10  hall-\\u2066a\\u2069  "},
      {{"nodes", "list", "-o", "wide"}, shown_name},
      {{"nodes", "show", "node-5eed0001"}, "Name:               " + shown_name + "\n"},
      {{"audit"}, "  node-5eed0001  " + shown_name + "  cli:"},
  };
  // True if any of the four raw control encodings that kBidiNode carries, two in the name and two
  // in the venue, reaches the output unescaped.
  auto raw = [](const std::string& text) {
    for (const char* c : {"\xE2\x80\xAE", "\xE2\x80\xA8", "\xE2\x81\xA6", "\xE2\x81\xA9"}) {
      if (text.find(c) != std::string::npos) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    const ProcessResult r = RunBrenlow(c.args, home.env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_FALSE(raw(r.out)) << r.out;
  }
  struct JsonCase {
    std::vector<std::string> args;
    bool listed;  // an array of objects rather than one object
  };
  // The JSON views must also avoid the raw bytes, yet decode to the stored text. The escaping is
  // lossless.
  const std::vector<JsonCase> json_cases = {
      {{"nodes", "list", "-o", "json"}, true},
      {{"nodes", "show", "node-5eed0001", "-o", "json"}, false},
      {{"audit", "-o", "json"}, true},
  };
  for (const JsonCase& c : json_cases) {
    SCOPED_TRACE(Join(c.args));
    const ProcessResult r = RunBrenlow(c.args, home.env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(raw(r.out)) << r.out;
    EXPECT_NE(r.out.find(shown_name), std::string::npos) << r.out;
    // Uses the error_code overload, so malformed output fails the assertion instead of throwing.
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(r.out, ec);
    ASSERT_FALSE(ec) << r.out;
    // The node list and the audit trail are arrays. Their first element is this node or its one
    // audit record, and both carry "name".
    const boost::json::value& record = c.listed ? v.as_array().at(0) : v;
    EXPECT_EQ(record.at("name").as_string(), name);
  }
  // The trail is audit.log in the same directory as the registry.
  const std::string trail = ReadFile(home.dir / ".brenlow/audit.log").value_or("");
  // The line separator is escaped on disk, so each record stays on a single line.
  EXPECT_EQ(trail.find("\xE2\x80\xA8"), std::string::npos) << trail;
  EXPECT_NE(trail.find("\"name\":\"body-\xE2\x80\xAE"
                       "exe.1\\u2028forged\""),
            std::string::npos)
      << trail;
}

TEST(ChangeTest, ApprovalIsStampedInTheFile) {
  Home home;
  WriteFile(home.registry(), Registry({kPendingNode}));
  ExpectResult(RunBrenlow({"nodes", "approve", "node-3fa91c07"}, home.env()),
               "Approved node body-001 (node-3fa91c07)\n", "", 0);
  const std::string saved = ReadFile(home.registry()).value_or("");
  // Approving stores the new status and adds an approved_at stamp, which the pending fixture
  // lacked.
  EXPECT_NE(saved.find("status: approved\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("approved_at: "), std::string::npos) << saved;
}

TEST(ChangeTest, FailedChangeWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"nodes", "approve", "node-unknown"}, "node \"node-unknown\" not found", kApproveUsage},
      {{"nodes", "approve", "node-0b7e22d4"},
       "node \"node-0b7e22d4\" is approved, not pending",
       kApproveUsage},
      {{"nodes", "deny", "node-c0ffee00"},
       "node \"node-c0ffee00\" is denied, not pending",
       kDenyUsage},
      {{"nodes", "deny", "NODE-3FA91C07"}, "node \"NODE-3FA91C07\" not found", kDenyUsage},
      {{"nodes", "remove", "node-3fa91c07 "}, "node \"node-3fa91c07 \" not found", kRemoveUsage},
      {{"nodes", "remove", "node-\x1b[2J\r\xc2\x9b"},
       "node \"node-\\x1b[2J\\r\\u009b\" not found",
       kRemoveUsage},
      {{"nodes", "approve"}, "accepts 1 arg(s), received 0", kApproveUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Home home;
    // Hand-written layout that a save would normalise: any write shows.
    const std::string original =
        "# edited by hand\n" + Registry({kPendingNode, kApprovedNode, kDeniedNode});
    WriteFile(home.registry(), original);
    ExpectResult(RunBrenlow(c.args, home.env()), "", "Error: " + c.message + "\n" + c.usage + "\n",
                 1);
    // Byte-for-byte equality, including the hand-written comment line, shows that no save took
    // place.
    EXPECT_EQ(ReadFile(home.registry()), original);
  }
}

// The machine-readable listings carry the admin API's members and the
// verification code; filters combine; the default table is as before.
TEST(ListTest, OutputFormatsAndFilters) {
  // Codes are computed from the same tokens that the fixtures store. The test does not fix their
  // value, only where they appear.
  const std::string approvedCode =
      VerificationCode("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
  const std::string pendingCode =
      VerificationCode("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const std::string deniedCode =
      VerificationCode("00000000000000000000000000000000000000000000000000000000000000aa");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // JSON carries no token. Members follow a fixed order, and approved_at appears only when set.
  // YAML quotes the timestamps. The wide table adds the hostname, district, GPU, OS and code
  // columns. Filters combine, and --status takes a comma list.
  const std::vector<Case> cases = {
      {{"nodes", "list", "-o", "json", "--status", "approved"},
       "[{\"id\":\"node-0b7e22d4\",\"name\":\"render-body-long-02\",\"hostname\":\"rb-02\","
       "\"ip\":\"10.0.12.200\",\"district\":\"south\",\"venue\":\"\",\"gpu\":\"RTX 4090\","
       "\"os\":\"Debian 12\",\"status\":\"approved\",\"created_at\":\"2026-02-12T08:30:59Z\","
       "\"approved_at\":\"2026-02-12T09:00:00Z\",\"code\":\"" +
           approvedCode + "\"}]\n"},
      {{"nodes", "list", "--output=yaml", "--district", "south"},
       "- id: node-0b7e22d4\n  name: render-body-long-02\n  hostname: rb-02\n  ip: 10.0.12.200\n"
       "  district: south\n  venue: \"\"\n  gpu: RTX 4090\n  os: Debian 12\n  status: approved\n"
       "  created_at: \"2026-02-12T08:30:59Z\"\n  approved_at: \"2026-02-12T09:00:00Z\"\n"
       "  code: " +
           approvedCode + "\n"},
      {{"nodes", "list", "-o", "wide", "--status", "pending,denied", "--district", "north"},
       "ID             NAME      HOSTNAME  IP         DISTRICT  VENUE   GPU       OS            "
       "STATUS   CREATED           CODE\n"
       "node-3fa91c07  body-001  body-001  10.0.1.10  north     hall-a  RTX 5090  Ubuntu 24.04  "
       "pending  2026-02-11 14:03  " +
           pendingCode +
           "\n"
           "node-c0ffee00  k\xc3\xb6r-\xc3\xbc     kor       10.0.1.7   north     hall-b  RTX 3060 "
           " "
           "Fedora 41     denied   2026-01-31 23:59  " +
           deniedCode + "\n"},
      {{"nodes", "list", "--status", "pending", "--district", "south"}, "No nodes match.\n"},
      {{"nodes", "list", "-o", "json", "--status", "online"}, "[]\n"},
      {{"nodes", "list", "-o", "yaml", "--status", "online"}, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Home home;
    WriteFile(home.registry(), Registry({kPendingNode, kApprovedNode, kDeniedNode}));
    ExpectResult(RunBrenlow(c.args, home.env()), c.out, "", 0);
  }
  Home home;
  WriteFile(home.registry(), Registry({kPendingNode}));
  // An unknown format is rejected before any output, with the list usage.
  ExpectResult(
      RunBrenlow({"nodes", "list", "-o", "xml"}, home.env()), "",
      "Error: invalid --output \"xml\": want table, wide, json or yaml\n" + kListUsage + "\n", 1);
}

// Several IDs are changed in one save: each gets its line, the successes
// are saved, and any failure makes the exit status 1.
TEST(ChangeTest, SeveralIDsInOneSave) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::vector<std::string> statuses;  // of the pending, approved and denied node afterwards
  };
  // IDs are handled in argument order. Each success prints on stdout, each refusal prints its own
  // "Error:" line on stderr, and the exit status is 1 if any ID failed. The denied fixture stays
  // denied in every case.
  const std::vector<Case> cases = {
      {{"nodes", "approve", "node-3fa91c07", "node-missing", "node-0b7e22d4"},
       "Approved node body-001 (node-3fa91c07)\n",
       "Error: node \"node-missing\" not found\n"
       "Error: node \"node-0b7e22d4\" is approved, not pending\n",
       1,
       {"approved", "approved", "denied"}},
      {{"nodes", "remove", "node-c0ffee00", "node-3fa91c07"},
       "Removed node node-c0ffee00\nRemoved node node-3fa91c07\n",
       "",
       0,
       {"approved"}},
      {{"nodes", "deny", "node-missing", "node-0b7e22d4"},
       "",
       "Error: node \"node-missing\" not found\n"
       "Error: node \"node-0b7e22d4\" is approved, not pending\n",
       1,
       {"pending", "approved", "denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Home home;
    const std::string original = Registry({kPendingNode, kApprovedNode, kDeniedNode});
    WriteFile(home.registry(), original);
    ExpectResult(RunBrenlow(c.args, home.env()), c.out, c.err, c.status);
    // Reloads through the store itself. List keeps the file order, so statuses line up with the
    // pending, approved and denied fixtures.
    Result<Store> after = Store::Load(home.registry());
    ASSERT_TRUE(after.has_value());
    std::vector<std::string> statuses;
    for (const Node& n : after->List()) statuses.push_back(n.Status);
    EXPECT_EQ(statuses, c.statuses);
    // Nothing to save when every ID was refused: the file is untouched.
    if (c.out.empty()) {
      EXPECT_EQ(ReadFile(home.registry()), original);
    }
  }
}

// --all-pending decides every pending node of --district; off a terminal
// only with --yes.
TEST(ChangeTest, AllPendingAtOnce) {
  // The hostile fixture is also pending in district north, so denying north's pending nodes also
  // prints its escaped line.
  const std::string hostileLine = "Denied node \\x1b[1A\\x1b[2Kbody-001\\u0085x (node-66\\r)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    size_t pending;  // pending nodes afterwards
  };
  // Without --yes the run here is not on a terminal, so it is refused. North has two pending nodes
  // and south has none. IDs together with --all-pending, or --district without it, are usage
  // errors.
  const std::vector<Case> cases = {
      {{"nodes", "approve", "--all-pending"},
       "",
       "Error: --all-pending needs --yes when not run on a terminal\n" + kApproveUsage + "\n",
       1,
       2},
      {{"nodes", "deny", "--all-pending", "--district", "north", "-y"},
       "Denied node body-001 (node-3fa91c07)\n" + hostileLine,
       "",
       0,
       0},
      {{"nodes", "approve", "--all-pending", "--district", "south", "--yes"},
       "No pending nodes.\n",
       "",
       0,
       2},
      {{"nodes", "approve", "--all-pending", "--yes", "node-3fa91c07"},
       "",
       "Error: --all-pending takes no IDs\n" + kApproveUsage + "\n",
       1,
       2},
      {{"nodes", "approve", "--district", "north", "node-3fa91c07"},
       "",
       "Error: --district goes with --all-pending\n" + kApproveUsage + "\n",
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Home home;
    WriteFile(home.registry(), Registry({kPendingNode, kApprovedNode, kHostileNode}));
    ExpectResult(RunBrenlow(c.args, home.env()), c.out, c.err, c.status);
    Result<Store> after = Store::Load(home.registry());
    ASSERT_TRUE(after.has_value());
    // Counts pending nodes after the run: 2 when nothing was decided, 0 after north was denied.
    EXPECT_EQ(after->ListPending().size(), c.pending);
  }
}

// show: every field in its stored form, then the node's history; audit:
// the trail the commands left, with the unix user who ran them.
TEST(ChangeTest, ShowAndAuditTellWhoChangedWhat) {
  Home home;
  WriteFile(home.registry(), Registry({kPendingNode, kDeniedNode}));
  // Before any change, the trail is empty and audit says so.
  ExpectResult(RunBrenlow({"audit"}, home.env()), "No changes recorded.\n", "", 0);
  ASSERT_EQ(RunBrenlow({"nodes", "approve", "node-3fa91c07"}, home.env()).exit_status, 0);
  ASSERT_EQ(RunBrenlow({"nodes", "remove", "node-c0ffee00"}, home.env()).exit_status, 0);
  // Each entry records its actor as "cli:" followed by the unix user who ran the command.
  const std::string actor = "cli:" + UnixUserName();

  const ProcessResult shown = RunBrenlow({"nodes", "show", "node-3fa91c07"}, home.env());
  EXPECT_EQ(shown.exit_status, 0) << shown.err;
  // Labels are padded so that values start in a fixed column.
  EXPECT_TRUE(
      shown.out.starts_with("ID:                 node-3fa91c07\n"
                            "Name:               body-001\n"))
      << shown.out;
  // The creation time is printed exactly as stored, with nanoseconds and offset, unlike the
  // table's shortened form.
  EXPECT_NE(shown.out.find("Created:            2026-02-11T14:03:27.518204331+01:00\n"),
            std::string::npos);
  // The verification code is the last field, followed by a blank line and the history.
  EXPECT_NE(shown.out.find("Verification code:  " +
                           VerificationCode("0123456789abcdef0123456789abcdef0123456789abcdef"
                                            "0123456789abcdef") +
                           "\n\nHistory:\n  "),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("  approve  " + actor + "\n"), std::string::npos) << shown.out;
  // No field or label mentions the token.
  EXPECT_EQ(shown.out.find("token"), std::string::npos) << "the token is the node's secret";

  const ProcessResult json =
      RunBrenlow({"nodes", "show", "node-3fa91c07", "-o", "json"}, home.env());
  // JSON keeps id and name first, ends with a history array, and closes with one newline.
  EXPECT_TRUE(json.out.starts_with("{\"id\":\"node-3fa91c07\",\"name\":\"body-001\",")) << json.out;
  EXPECT_NE(json.out.find(",\"history\":[{\"time\":\""), std::string::npos) << json.out;
  EXPECT_TRUE(json.out.ends_with("\"action\":\"approve\",\"actor\":\"" + actor + "\"}]}\n"))
      << json.out;
  // The removed node is gone. The expected usage is taken from "show --help" minus its description
  // paragraph, so the show usage is not restated here.
  ExpectResult(
      RunBrenlow({"nodes", "show", "node-c0ffee00"}, home.env()), "",
      "Error: node \"node-c0ffee00\" not found\n" +
          RunBrenlow({"nodes", "show", "--help"}, home.env())
              .out.substr(std::string("Show every field of one node and its history\n\n").size()) +
          "\n",
      1);

  // Reads the trail directly: one entry for the approval and one for the removal.
  const std::vector<AuditEntry> trail =
      ReadAudit(home.registry().substr(0, home.registry().rfind('/')) + "/audit.log").value();
  ASSERT_EQ(trail.size(), 2u);
  struct Case {
    std::vector<std::string> args;
    size_t lines;  // lines of output
  };
  // Only line counts are checked. Two entries give three lines, one matching entry gives two, and
  // no matching entry gives one. Both changes fall within --since 1h.
  const std::vector<Case> cases = {
      {{"audit"}, 3},
      {{"audit", "--node", "node-c0ffee00"}, 2},
      {{"audit", "--since", "1h"}, 3},
      {{"audit", "--node", "node-unknown"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    const ProcessResult r = RunBrenlow(c.args, home.env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines) << r.out;
  }
  const ProcessResult all = RunBrenlow({"audit", "-o", "json"}, home.env());
  EXPECT_TRUE(all.out.starts_with("[{\"time\":\"")) << all.out;
  // The removal record keeps the removed node's name, with its non-ASCII letters, and lists
  // action, node, name and actor in that order.
  EXPECT_NE(all.out.find("\"action\":\"remove\",\"node\":\"node-c0ffee00\",\"name\":\"k\xc3\xb6r-"
                         "\xc3\xbc\",\"actor\":\"" +
                         actor + "\"}]\n"),
            std::string::npos)
      << all.out;
  // A --since that is not a duration is rejected with status 1. Only the start of the error text
  // is fixed.
  const ProcessResult bad = RunBrenlow({"audit", "--since", "yesterday"}, home.env());
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_TRUE(bad.err.starts_with(
      "Error: invalid --since \"yesterday\": want a duration such as 90s, 10m or 1h\n"))
      << bad.err;
}

TEST(ChangeTest, MissingRegistryIsNotCreated) {
  const std::vector<std::vector<std::string>> cases = {
      {"nodes", "approve", "node-3fa91c07"},
      {"nodes", "deny", "node-3fa91c07"},
      {"nodes", "remove", "node-3fa91c07"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Join(args));
    Home home;
    // Every change to a node in a missing registry reports "not found". Only the first line of the
    // error is fixed.
    const ProcessResult r = RunBrenlow(args, home.env());
    EXPECT_EQ(r.err.rfind("Error: node \"node-3fa91c07\" not found\n", 0), 0u) << r.err;
    EXPECT_EQ(r.exit_status, 1);
    // Failing on a missing registry must not create the .brenlow directory.
    EXPECT_FALSE(fs::exists(home.dir / ".brenlow"));
  }
}

// ---- the parser, in-process ------------------------------------------------

// A one-level tree whose leaf records what it was given.
struct Probe {
  // Set only by the leaf's --flag/-f.
  bool flag = false;
  std::string text;
  // Set by the root's persistent --global/-g, which the leaf inherits.
  std::string global;
  // The leaf's positional arguments after flag parsing.
  std::vector<std::string> args;
  // Stays false when parsing fails before the leaf runs.
  bool ran = false;
};

// The run callback captures `p` by reference, so `p` must outlive the returned tree. Each case
// builds a fresh Probe and tree.
std::unique_ptr<cli::Command> ProbeTree(Probe& p) {
  auto root = std::make_unique<cli::Command>("tool", "A tool");
  root->PersistentFlags().String(&p.global, "global", 'g', "", "a persistent text");
  auto leaf = std::make_unique<cli::Command>("leaf [args]", "A leaf");
  leaf->Flags().Bool(&p.flag, "flag", 'f', false, "a switch");
  leaf->Flags().String(&p.text, "text", 't', "", "a text");
  leaf->SetRun([&p](cli::Command&, const std::vector<std::string>& args, const cli::Streams&) {
    p.ran = true;
    p.args = args;
    return Status{};
  });
  root->AddCommand(std::move(leaf));
  return root;
}

TEST(ParserTest, ReadsFlagValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    bool flag;
    std::string text;
    std::string global;
    std::vector<std::string> positional;
  };
  // Bool flags accept 1, 0, t, F, TRUE and False, and a later --text replaces an earlier one. A
  // string flag takes the next word even if it starts with "--". In "-ftv", f is a switch and t
  // takes the rest. Persistent flags work before the command or after positional words. "--" ends
  // flag parsing.
  const std::vector<Case> cases = {
      {{"leaf"}, false, "", "", {}},
      {{"leaf", "--flag"}, true, "", "", {}},
      {{"leaf", "-f"}, true, "", "", {}},
      {{"leaf", "--flag=false"}, false, "", "", {}},
      {{"leaf", "--flag=1"}, true, "", "", {}},
      {{"leaf", "--flag=0"}, false, "", "", {}},
      {{"leaf", "--flag=t"}, true, "", "", {}},
      {{"leaf", "--flag=F"}, false, "", "", {}},
      {{"leaf", "--flag=TRUE"}, true, "", "", {}},
      {{"leaf", "--flag=False"}, false, "", "", {}},
      {{"leaf", "-f=true"}, true, "", "", {}},
      // A bool flag never takes the next word.
      {{"leaf", "--flag", "false"}, true, "", "", {"false"}},
      {{"leaf", "--text", "v"}, false, "v", "", {}},
      {{"leaf", "--text=v=w"}, false, "v=w", "", {}},
      {{"leaf", "--text", "--flag"}, false, "--flag", "", {}},
      {{"leaf", "-t", "v"}, false, "v", "", {}},
      {{"leaf", "-tv"}, false, "v", "", {}},
      {{"leaf", "-t=v"}, false, "v", "", {}},
      {{"leaf", "-ft", "v"}, true, "v", "", {}},
      {{"leaf", "-ftv"}, true, "v", "", {}},
      {{"leaf", "--text=a", "--text=b"}, false, "b", "", {}},
      {{"-g", "x", "leaf"}, false, "", "x", {}},
      {{"--global", "leaf", "leaf"}, false, "", "leaf", {}},
      {{"leaf", "a", "--global=x", "b"}, false, "", "x", {"a", "b"}},
      {{"leaf", "a", "--", "--flag", "-t"}, false, "", "", {"a", "--flag", "-t"}},
      {{"leaf", "-", ""}, false, "", "", {"-", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Probe p;
    cli::StringWriter out, err;
    // A non-zero status prints what the parser wrote to its error stream.
    EXPECT_EQ(ProbeTree(p)->Execute(c.args, {out, err}), 0) << err.text();
    EXPECT_TRUE(p.ran);
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.global, c.global);
    EXPECT_EQ(p.args, c.positional);
  }
}

TEST(ParserTest, RejectsMalformedFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Bool flags reject "yes" and the empty string. A shorthand flag with no value names the letter
  // in its error. A quote character is escaped in the error text. A flag name starting with "=" is
  // bad syntax.
  const std::vector<Case> cases = {
      {{"leaf", "--flag=yes"},
       "invalid argument \"yes\" for \"-f, --flag\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{"leaf", "--flag="},
       "invalid argument \"\" for \"-f, --flag\" flag: strconv.ParseBool: parsing \"\": invalid "
       "syntax"},
      {{"leaf", "--text"}, "flag needs an argument: --text"},
      {{"leaf", "-t"}, "flag needs an argument: 't' in -t"},
      {{"leaf", "-ft"}, "flag needs an argument: 't' in -t"},
      {{"leaf", "-fz"}, "unknown shorthand flag: 'z' in -z"},
      {{"leaf", "-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"leaf", "--=x"}, "bad flag syntax: --=x"},
      {{"leaf", "--nope"}, "unknown flag: --nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args));
    Probe p;
    auto root = ProbeTree(p);
    cli::StringWriter out, err;
    // Status 1, with the leaf never run and nothing on standard output.
    EXPECT_EQ(root->Execute(c.args, {out, err}), 1);
    EXPECT_FALSE(p.ran);
    EXPECT_EQ(out.text(), "");
    // Only the first error line is compared. The leaf's usage follows it.
    EXPECT_EQ(err.text().substr(0, err.text().find('\n')), "Error: " + c.message);
  }
}

// ---- completion ------------------------------------------------------------

// The environment of a completing shell, whose HOME is `home`. The scripts
// run the program named on the command line, so the built one comes first
// on PATH.
std::vector<std::string> ShellEnv(const std::string& home) {
  // The scripts call "brenlow" by name, so the built binary's directory comes first on PATH.
  return {
      "PATH=" + fs::path(BRENLOW_BINARY).parent_path().string() + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home};
}

// The lines `interpreter args...` prints, up to a tab on each, sorted:
// the candidates a completion script offered.
std::vector<std::string> Candidates(const std::string& interpreter, std::vector<std::string> args,
                                    const std::string& cwd) {
  // Uses `cwd` as both the working directory and HOME of the shell.
  ProcessOptions options;
  options.args = std::move(args);
  options.env = ShellEnv(cwd);
  options.cwd = cwd;
  Result<ProcessResult> r = RunProcess(interpreter, options);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_status, 0);
  std::vector<std::string> out;
  std::istringstream in(r->out);
  for (std::string l; std::getline(in, l);) {
    // Cuts each non-empty line at its first tab, dropping descriptions. Sorting makes the
    // comparison independent of the shell's order.
    if (!l.empty()) out.push_back(l.substr(0, l.find('\t')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One input line and the sorted candidates every shell must offer for it.
struct CompletionCase {
  std::string line;
  std::vector<std::string> candidates;
};

// What the scripts run: `brenlow __complete <words>` prints the candidates
// for the last word, with their descriptions, and a directive line.
TEST(CompletionTest, CompleteCommandResolvesWordsAsTheParser) {
  // Candidate lines are "word<TAB>description". The last line is a directive after ':', where ":0"
  // follows plain words and ":1" accompanies file-name values.
  const std::string kConfig =
      "--config\tpath to config.yaml (default: $BRENLOW_CONFIG or ~/.brenlow/config.yaml)\n";
  const std::string kRoot =
      "audit\tPrint the audit trail of changes to the registry\n"
      "completion\tGenerate the autocompletion script for the specified shell\n"
      "help\tHelp about any command\n"
      "init\tWrite a starter configuration with a fresh admin token\n"
      "join\tEnroll this machine with a Brenlow server and wait for approval\n"
      "nodes\tManage enrolled nodes\n"
      "serve\tStart the Brenlow web server\n"
      "version\tPrint Brenlow version\n:0\n";
  const std::string kNodes =
      "approve\tApprove a pending node enrollment\n"
      "deny\tDeny a pending node enrollment\n"
      "list\tList all nodes\n"
      "remove\tRemove a node from the store\n"
      "show\tShow every field of one node and its history\n:0\n";
  // A prefix narrows the commands, so "l" under nodes leaves only list.
  const std::string kList = "list\tList all nodes\n:0\n";
  const std::string kListen = "--listen\tlisten address for dev mode (default :8080)\n";
  const std::string kNothing = ":0\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // Cases are grouped by the comments below. For "--config=con" the directive line also carries
  // the "--config=" prefix after a tab, so the shell can keep it in front of the file name.
  const std::vector<Case> cases = {
      // Commands; the hidden __complete is never offered.
      {{}, kRoot},
      {{""}, kRoot},
      {{"__"}, kNothing},
      {{"nodes", ""}, kNodes},
      {{"nodes", "l"}, kList},
      {{"completion", "p"}, "powershell\tGenerate the autocompletion script for powershell\n:0\n"},
      {{"nodes", "list", ""}, kNothing},
      // Flags and their values, wherever they stand, do not hide commands;
      // the help flag takes no value.
      {{"--config", "x.yaml", "nodes", "--config=y.yaml", "l"}, kList},
      {{"nodes", "-h", "l"}, kList},
      {{"-h", "--help", "nodes", "l"}, kList},
      // A flag the command does not declare takes the next word, as when the
      // parser resolves the command: --listen belongs to serve.
      {{"--listen", ":80", "serve", "--l"}, kListen + kNothing},
      {{"--bogus", "no"}, kNothing},
      // Help topics, from the root down.
      {{"help", ""}, kRoot},
      {{"help", "nodes", "l"}, kList},
      {{"help", "bogus", ""}, kNothing},
      // Flags, inherited ones and the help flag included; flag words reach
      // the completion instead of being read by __complete itself.
      {{"serve", "-"},
       kConfig +
           "--dev\trun in development mode (plain HTTP)\n--help\thelp for serve\n"
           "-h\thelp for serve\n" +
           kListen + kNothing},
      {{"--help"}, "--help\thelp for brenlow\n:0\n"},
      {{"completion", "zsh", "--no"}, "--no-descriptions\tdisable completion descriptions\n:0\n"},
      {{"nodes", "--x"}, kNothing},
      // Flag values: file names for --config, in either form; nothing else.
      {{"--config", ""}, ":1\n"},
      {{"nodes", "list", "--config", "con"}, ":1\n"},
      {{"nodes", "list", "--config=con"}, ":1\t--config=\n"},
      {{"serve", "--listen", ""}, kNothing},
      {{"serve", "--listen="}, kNothing},
      {{"serve", "--dev="}, kNothing},
      {{"join", "--state", ""}, ":1\n"},
      {{"join", "--cacert=ca"}, ":1\t--cacert=\n"},
      {{"join", "--wait", ""}, kNothing},
      {{"join", "--no"}, "--no-wait\tenroll and exit without waiting\n:0\n"},
      {{"nodes", "approve", "--all"}, "--all-pending\tevery pending node (of --district)\n:0\n"},
      {{"audit", "--s"}, "--since\tonly changes within this long ago (90m, 24h, 7d)\n:0\n"},
      // After "--" every word is an argument.
      {{"--", "no"}, kNothing},
      {{"serve", "--", "--l"}, kNothing},
      // An unknown command ends the resolution.
      {{"bogus", ""}, kNothing},
      {{"bogus", "nodes", ""}, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + Join(c.words) + "]");
    std::vector<std::string> args = c.words;
    // The words follow the hidden command, exactly as the scripts pass them.
    args.insert(args.begin(), "__complete");
    // Completion needs no HOME, since no case reads the configuration.
    ExpectResult(RunBrenlow(args, Env(std::nullopt)), c.out, "", 0);
  }
}

// Lines and what every shell should offer for them. The completing shell
// runs in a directory holding config.yaml and the script.
const std::vector<CompletionCase> kCompletionCases = {
    {"brenlow no", {"nodes"}},
    {"brenlow ", {"audit", "completion", "help", "init", "join", "nodes", "serve", "version"}},
    {"brenlow init --d", {"--district", "--domain"}},
    {"brenlow nodes a", {"approve"}},
    {"brenlow nodes ", {"approve", "deny", "list", "remove", "show"}},
    {"brenlow nodes list --o", {"--output"}},
    {"brenlow nodes list --c", {"--config"}},
    {"brenlow --config x.yaml no", {"nodes"}},
    {"brenlow nodes --config x.yaml l", {"list"}},
    {"brenlow serve --", {"--config", "--dev", "--help", "--listen"}},
    {"brenlow completion ", {"bash", "fish", "powershell", "zsh"}},
    {"brenlow help no", {"nodes"}},
    {"brenlow help nodes ", {"approve", "deny", "list", "remove", "show"}},
    {"brenlow nodes approve ", {}},
    {"brenlow --config conf", {"config.yaml"}},
    {"brenlow nodes list --config=conf", {"--config=config.yaml"}},
    {"brenlow join --st", {"--state"}},
    {"brenlow join http://a --state conf", {"config.yaml"}},
    {"brenlow -- no", {}},
};

// Drivers that load a script (first argument) and print what it offers for
// a line (second argument), each candidate on a line of its own.
//
// bash: sets up the variables bash gives a completion function and calls
// the function registered for brenlow.
const char kBashDriver[] = R"sh(
source "$1" || exit 1
registered=$(complete -p brenlow) || exit 1
fn=${registered#*-F }
fn=${fn%% *}
line=$2
read -ra COMP_WORDS <<< "$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE=$line
COMP_POINT=${#line}
"$fn" brenlow "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
(( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
)sh";

// zsh: outside a completion widget `words`, `CURRENT`, `PREFIX` and
// `IPREFIX` are plain variables, so the function runs with the completion
// system's builtins replaced by stand-ins that print the matches for the
// current word.
const char kZshDriver[] = R"sh(
_describe() {
  local it
  for it in "${(@P)4}"; do
    [[ ${it%%:*} == "$PREFIX"* ]] && print -r -- "${it%%:*}"
  done
}
_files() { local f; for f in "$PREFIX"*(N); do print -r -- "$IPREFIX$f"; done }
compset() {
  [[ $1 == -P && $PREFIX == ${~2}* ]] || return 1
  IPREFIX+=${(M)PREFIX#${~2}}
  PREFIX=${PREFIX#${~2}}
}
compdef() { : }
source "$1" || exit 1
words=(${(z)2})
[[ $2 == *' ' ]] && words+=('')
CURRENT=${#words}
PREFIX=${words[CURRENT]}
IPREFIX=
_brenlow
exit 0
)sh";

// fish: asks fish itself what it would complete.
const char kFishDriver[] = "source $argv[1]; and complete -C $argv[2]";

// Each shell loads the generated script and answers the shared cases plus its own. Bash's extra
// cases split "=" into a word of its own.
TEST(CompletionTest, ScriptsCompleteTheTree) {
  struct Shell {
    std::string name;
    std::string interpreter;
    std::vector<std::string> args;  // before the script path and the line
    std::vector<CompletionCase> extra;
  };
  const std::vector<Shell> shells = {
      // "=" is a word of its own in bash's COMP_WORDS.
      {"bash",
       "/bin/bash",
       {"-c", kBashDriver, "bash"},
       {{"brenlow nodes list --config = conf", {"config.yaml"}}, {"brenlow serve --dev = ", {}}}},
      {"zsh", "/usr/bin/zsh", {"-c", kZshDriver, "zsh"}, {}},
      {"fish", "/usr/bin/fish", {"-c", kFishDriver}, {}},
  };
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.name);
    // A shell that is not installed is skipped with a note on standard error, not failed.
    if (::access(shell.interpreter.c_str(), X_OK) != 0) {
      std::cerr << shell.interpreter << " is not installed; " << shell.name << " not tried\n";
      continue;
    }
    TempDir tmp;
    const ProcessResult gen = RunBrenlow({"completion", shell.name}, Env(std::nullopt));
    ASSERT_EQ(gen.exit_status, 0) << gen.err;
    WriteFile(tmp / "script", gen.out);
    // The empty config.yaml is the one file that starts with "conf", so file-name completion must
    // offer exactly it.
    WriteFile(tmp / "config.yaml", "");
    // Copies the shared cases, so adding one shell's extras leaves the others unaffected.
    std::vector<CompletionCase> cases = kCompletionCases;
    cases.insert(cases.end(), shell.extra.begin(), shell.extra.end());
    for (const CompletionCase& c : cases) {
      SCOPED_TRACE(c.line);
      std::vector<std::string> args = shell.args;
      args.push_back(tmp / "script");
      args.push_back(c.line);
      EXPECT_EQ(Candidates(shell.interpreter, args, tmp.path()), c.candidates);
    }
  }
}

TEST(CompletionTest, OtherScriptsAreValidSyntax) {
  struct Case {
    std::string shell;
    std::string interpreter;
    std::vector<std::string> check;  // arguments before the script path
  };
  // "-n" only parses for bash, zsh and fish. pwsh runs the script as a file without a profile and
  // must print no error.
  const std::vector<Case> cases = {
      {"zsh", "/usr/bin/zsh", {"-n"}},
      {"fish", "/usr/bin/fish", {"-n"}},
      {"bash", "/bin/bash", {"-n"}},
      {"powershell", "/usr/bin/pwsh", {"-NoLogo", "-NoProfile", "-NonInteractive", "-File"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    if (::access(c.interpreter.c_str(), X_OK) != 0) {
      std::cerr << c.interpreter << " is not installed; " << c.shell << " not checked\n";
      continue;
    }
    // Each script is checked with and without --no-descriptions, since the flag changes the
    // generated text.
    for (const std::string& flag : {std::string(), std::string("--no-descriptions")}) {
      SCOPED_TRACE(flag);
      std::vector<std::string> args = {"completion", c.shell};
      if (!flag.empty()) args.push_back(flag);
      const ProcessResult gen = RunBrenlow(args, Env(std::nullopt));
      ASSERT_EQ(gen.exit_status, 0) << gen.err;
      TempDir tmp;
      WriteFile(tmp / "script", gen.out);
      ProcessOptions options;
      options.args = c.check;
      options.args.push_back(tmp / "script");
      options.env = Env(tmp.path());
      Result<ProcessResult> r = RunProcess(c.interpreter, options);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->err, "");
      EXPECT_EQ(r->exit_status, 0);
    }
  }
}

// The words `brenlow __complete <words>` offers, without descriptions.
std::vector<std::string> Offered(std::vector<std::string> words) {
  // Runs the program's own completion and keeps every line not starting with ':', which drops the
  // directive line. Descriptions after the tab are cut.
  words.insert(words.begin(), "__complete");
  const ProcessResult r = RunBrenlow(words, Env(std::nullopt));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(':', 0) != 0) out.push_back(l.substr(0, l.find('\t')));
  }
  return out;
}

// Every command and flag below `path` (help topics aside), as offered.
void CollectOffered(const std::vector<std::string>& path, std::set<std::string>& offered) {
  // Under `path`, "-" lists its flags and "" its subcommands. Recursion descends into each child
  // and ends at commands whose "" offers nothing. help is skipped because its topics repeat the
  // tree.
  std::vector<std::string> words = path;
  words.push_back("-");
  for (const std::string& flag : Offered(words)) offered.insert(flag);
  words.back() = "";
  for (const std::string& child : Offered(words)) {
    offered.insert(child);
    if (child == "help") continue;  // its words are topics: the tree again
    std::vector<std::string> below = path;
    below.push_back(child);
    CollectOffered(below, offered);
  }
}

TEST(CompletionTest, ScriptsOfferEveryCommandAndFlag) {
  // The scripts name no command: they hand the words to the program, whose
  // __complete must offer each command and flag where it applies.
  const std::vector<std::string> shells = {"bash", "zsh", "fish", "powershell"};
  // Each generated script must call __complete, and generation must succeed without HOME.
  for (const std::string& shell : shells) {
    SCOPED_TRACE(shell);
    const ProcessResult gen = RunBrenlow({"completion", shell}, Env(std::nullopt));
    EXPECT_EQ(gen.exit_status, 0);
    EXPECT_EQ(gen.err, "");
    EXPECT_NE(gen.out.find(" __complete "), std::string::npos);
  }
  std::set<std::string> offered;
  CollectOffered({}, offered);
  // All of these must be offered somewhere in the tree. A set entry counts once, however many
  // commands offer it.
  for (const char* word : {"approve",    "deny",
                           "list",       "remove",
                           "nodes",      "serve",
                           "version",    "--config",
                           "--dev",      "--listen",
                           "--help",     "-h",
                           "help",       "--no-descriptions",
                           "join",       "--name",
                           "--hostname", "--ip",
                           "--district", "--venue",
                           "--gpu",      "--os",
                           "--state",    "--wait",
                           "--no-wait",  "--cacert",
                           "--output",   "-o",
                           "init",       "--domain"}) {
    EXPECT_EQ(offered.count(word), 1u) << word;
  }
  // A script that cannot be written is the command's error.
  const ProcessResult full =
      RunBrenlow({"completion", "zsh"}, Env(std::nullopt), "", StdoutMode::kDevFull);
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err.rfind("Error: write /dev/stdout: no space left on device\n", 0), 0u);
}

}  // namespace
}  // namespace brenlow

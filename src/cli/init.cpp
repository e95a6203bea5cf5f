// `brenlow init`: a starter configuration with a fresh admin token, so that
// a first installation needs no hand-written YAML and no token made up by a
// person. The file is created whole or not at all, and never over another.

#include <string>
#include <string_view>
#include <vector>

#include "cli/root.h"
#include "config/config.h"
#include "config/limits.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/paths.h"
#include "util/quote.h"
#include "util/random.h"

namespace brenlow::cli {
namespace {

// 32 bytes: 256 bits, far beyond guessing at any rate of sign-ins.
constexpr size_t kTokenBytes = 32;
// District names end up in URLs, nodes.yaml and the `join --district` flag;
// a short plain word stays unambiguous in all of them.
constexpr size_t kMaxDistrictName = 64;

struct InitFlags {
  std::string domain;
  std::vector<std::string> districts;
};

// Values of the init flags; never freed.
InitFlags& init_flags() {
  static auto* value = new InitFlags();
  return *value;
}

bool DistrictChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Refuses a district name that is empty, too long, not made of letters,
// digits, '-', '_' and '.', or given twice (kInvalidArgument).
Status CheckDistricts(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    bool plain = !n.empty() && n.size() <= kMaxDistrictName && n.front() != '-' && n.front() != '.';
    for (char c : n) plain = plain && DistrictChar(c);
    if (!plain) {
      return Fail("invalid --district " + Quote(n) + ": want up to " +
                      std::to_string(kMaxDistrictName) +
                      " letters, digits, '-', '_' or '.', starting with a letter or digit",
                  ErrorKind::kInvalidArgument);
    }
    for (size_t j = 0; j < i; ++j) {
      if (names[j] == n) {
        return Fail("--district " + Quote(n) + " given twice", ErrorKind::kInvalidArgument);
      }
    }
  }
  return {};
}

// Refuses a domain that is not a plain host name: it is written into YAML
// unquoted and later asked of a certificate authority.
Status CheckDomain(const std::string& domain) {
  bool plain = domain.size() <= 253;
  for (char c : domain) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.');
  }
  if (!plain || domain.front() == '-' || domain.front() == '.') {
    return Fail(
        "invalid --domain " + Quote(domain) + ": want a host name such as fleet.example.com",
        ErrorKind::kInvalidArgument);
  }
  return {};
}

// `word` as one shell word: bare when nothing in it is special to a shell,
// else in single quotes.
std::string ShellWord(const std::string& word) {
  bool bare = !word.empty();
  for (char c : word) {
    bare = bare && (DistrictChar(c) || c == '/' || c == '+' || c == ':' || c == '@');
  }
  if (bare) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string StarterConfig(const std::string& token, const InitFlags& f) {
  std::string out =
      "# Made by 'brenlow init'. The admin token signs in to the dashboard and the API:\n"
      "# keep this file private (mode 0600).\n"
      "server:\n";
  if (!f.domain.empty()) {
    out += "  domain: " + f.domain + "\n";
  } else {
    out += "  # domain: fleet.example.com   # required by 'brenlow serve' without --dev\n";
  }
  out += "  admin_token: \"" + token + "\"\n";
  out +=
      "  # limits:\n"
      "  #   max_field_bytes: " +
      std::to_string(config::kDefaultMaxFieldBytes) +
      "\n"
      "  #   max_pending: " +
      std::to_string(config::kDefaultMaxPending) +
      "\n"
      "  #   auth_failures_per_minute: " +
      std::to_string(config::kDefaultAuthFailuresPerMinute) +
      "\n"
      "  #   enrollments_per_minute: " +
      std::to_string(config::kDefaultEnrollmentsPerMinute) +
      "\n"
      "  #   max_connections:   # default: three quarters of the open-file limit\n"
      "  #   max_connections_per_address: " +
      std::to_string(config::kDefaultMaxConnectionsPerAddress) +
      "\n"
      "  # trusted_proxies: [127.0.0.1]   # reverse proxies whose X-Forwarded-For is believed\n";
  if (f.districts.empty()) {
    out +=
        "# districts:\n"
        "#   - name: north\n"
        "#     venues: []\n";
  } else {
    out += "districts:\n";
    for (const std::string& d : f.districts) out += "  - name: " + d + "\n    venues: []\n";
  }
  return out;
}

Status RunInit(const Streams& io) {
  const InitFlags& f = init_flags();
  if (!f.domain.empty()) {
    if (Status s = CheckDomain(f.domain); !s) return s;
  }
  if (Status s = CheckDistricts(f.districts); !s) return s;
  Result<std::string> path = getConfigPath();
  if (!path) return Fail(path.error());

  unsigned char raw[kTokenBytes];
  if (Status s = SystemRandom(raw); !s) return s;
  const std::string text = StarterConfig(HexEncode(raw), f);
  // What is written must be what serve reads; a failure here is this
  // program's mistake, caught before anything reaches the disk.
  if (Result<config::serverConfig> parsed = config::ParseServerConfig(text); !parsed) {
    return Fail(Error::Wrap("starter configuration", parsed.error()));
  }

  const std::string dir = paths::Dir(*path);
  if (Status s = MakeDirs(dir, 0700); !s) {
    return Fail(Error(s.error().message(), ErrorKind::kEnvironment));
  }
  if (Status s = ReplaceFileContent(
          *path, text, {.new_file_mode = 0600, .keep_existing = false, .overwrite = false});
      !s) {
    // Neither failure is a mistake of usage: the usage text would only bury
    // the one line that says what to do.
    if (s.error().kind() == ErrorKind::kConflict) {
      return Fail("refusing to overwrite " + *path +
                      ": it exists already (remove it, or choose another file with --config)",
                  ErrorKind::kEnvironment);
    }
    return Fail(Error(s.error().message(), ErrorKind::kEnvironment));
  }

  const std::string config = ShellWord(*path);
  std::string next = "Wrote " + *path +
                     "\n"
                     "\n"
                     "Next steps:\n"
                     "  brenlow serve --dev --config " +
                     config +
                     "\n"
                     "      starts the server on http://localhost:8080\n"
                     "  Dashboard: http://localhost:8080/admin\n"
                     "      sign in with the admin token, kept in " +
                     *path +
                     "\n"
                     "      (server.admin_token); show it with: grep admin_token " +
                     config + "\n";
  if (f.domain.empty()) {
    next += "  For production (HTTPS on :443) set server.domain, then run brenlow serve.\n";
  }
  (void)io.out.Write(next);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewInitCommand() {
  auto cmd = std::make_unique<Command>(
      "init", "Write a starter configuration with a fresh admin token",
      "Writes a starter configuration at the configuration path (--config, else $BRENLOW_CONFIG,\n"
      "else ~/.brenlow/config.yaml) with a fresh random admin token, readable only by its owner.\n"
      "An existing file is never overwritten.");
  InitFlags& f = init_flags();
  cmd->Flags().String(&f.domain, "domain", '\0', "", "the host name served in production");
  cmd->Flags().Strings(&f.districts, "district", '\0', "a district's name (repeat for more)");
  cmd->SetArgs(NoArgs());
  cmd->SetRun([](Command&, const std::vector<std::string>&, const Streams& io) -> Status {
    return RunInit(io);
  });
  return cmd;
}

}  // namespace brenlow::cli

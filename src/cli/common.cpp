/*
 * Keeps the program's version string and prints it through a `version` command, and parses
 * duration flag values. SetVersion hands the version to metrics and stores it where the version
 * command reads it at run time. ParseDuration is a standalone parser that returns either seconds
 * or an invalid-argument error.
 */
#include <memory>
#include <string>

#include "cli/root.h"
#include "metrics/metrics.h"
#include "util/quote.h"

namespace brenlow::cli {
namespace {

// Set once by main before the tree runs; never freed.
std::string& Version() {
  static auto* value = new std::string("dev");
  return *value;
}

}  // namespace

// The version goes to metrics before it is moved into storage, because the move empties `version`.
void SetVersion(std::string version) {
  metrics::SetBuildVersion(version);
  Version() = std::move(version);
}

// Reads number-and-unit pairs and sums them: "90s" is 90, "1h30m" is 3600 + 1800 = 5400 and "2d"
// is 172800. The units are s, m, h and d, and no sign, space or fraction is accepted.
Result<std::chrono::seconds> ParseDuration(std::string_view flag, std::string_view text) {
  auto invalid = [&] {
    return Fail("invalid " + std::string(flag) + " " + Quote(text) +
                    ": want a duration such as 90s, 10m or 1h",
                ErrorKind::kInvalidArgument);
  };
  long long total = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t digits = i;
    long long n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i++] - '0');
      // The bound is checked digit by digit, so a long run of digits fails before `n` can
      // overflow.
      if (n > kMaxDurationSeconds) return invalid();
    }
    // A number must be followed by a unit, so "90" and "m5" both fail here.
    if (i == digits || i == text.size()) return invalid();
    switch (text[i++]) {
      case 's':
        break;
      case 'm':
        n *= 60;
        break;
      case 'h':
        n *= 3600;
        break;
      case 'd':
        n *= 86400;
        break;
      default:
        return invalid();
    }
    total += n;
    if (total > kMaxDurationSeconds) return invalid();
  }
  // Empty text, "0s" and "0h0m" all sum to zero and are refused.
  if (total == 0) return invalid();
  return std::chrono::seconds(total);
}

std::unique_ptr<Command> NewVersionCommand() {
  auto cmd = std::make_unique<Command>("version", "Print Brenlow version");
  cmd->SetRun([](Command&, const std::vector<std::string>&, const Streams& io) {
    // The version line is all this command does; a stream that refuses it
    // has no better place to report to.
    (void)io.out.Write("brenlow " + Version() + "\n");
    return Status{};
  });
  return cmd;
}

}  // namespace brenlow::cli

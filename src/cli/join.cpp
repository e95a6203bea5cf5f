#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

#include "cli/root.h"
#include "join/client.h"
#include "join/detect.h"
#include "join/state.h"
#include "join/wait.h"
#include "registry/verification.h"
#include "util/paths.h"
#include "util/quote.h"

namespace brenlow::cli {
namespace {

using std::chrono::seconds;

// The exit statuses of `join` beyond 0 (approved) and 1 (failed).
constexpr int kExitDenied = 2;
constexpr int kExitStillPending = 3;
// A wait ended by a signal exits as a shell reports a process it killed.
constexpr int kExitSignalBase = 128;

// Values of the join flags; never freed.
struct JoinFlags {
  std::string name;
  std::string hostname;
  std::string ip;
  std::string district;
  std::string venue;
  std::string gpu;
  std::string os;
  std::string state;
  std::string wait;
  std::string cacert;
  std::string output;
  bool no_wait = false;
};

JoinFlags& join_flags() {
  static auto* value = new JoinFlags();
  return *value;
}

// The signal that asked the wait to end; 0 while none has.
volatile std::sig_atomic_t caught_signal = 0;

void OnSignal(int sig) { caught_signal = sig; }

// Turns SIGINT and SIGTERM into a request to end the wait while it lives,
// so that the terminal's line is finished and the state file stays as it
// is; the previous handlers come back when it goes.
class SignalCatcher {
 public:
  SignalCatcher() {
    caught_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~SignalCatcher() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  int Caught() const { return caught_signal; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// "m:ss", or "h:mm:ss" from an hour on.
std::string FormatElapsed(seconds elapsed) {
  const long long s = elapsed.count();
  char buf[64];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

// $HOME/.brenlow/join.json; fails as getConfigPath does without a home.
Result<std::string> DefaultStatePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail("cannot determine home directory: $HOME is not defined", ErrorKind::kEnvironment);
  }
  return paths::Join(home, ".brenlow/join.json");
}

// The enrollment's fields: those given as flags, the others detected.
Result<join::NodeInfo> DescribeNode(const join::ServerURL& server) {
  const JoinFlags& f = join_flags();
  join::NodeInfo node;
  node.name = !f.name.empty() ? f.name : join::ShortHostName();
  if (node.name.empty()) {
    return Fail("this machine has no host name; name the node with --name",
                ErrorKind::kEnvironment);
  }
  node.hostname = !f.hostname.empty() ? f.hostname : join::FullHostName();
  if (!f.ip.empty()) {
    node.ip = f.ip;
  } else {
    Result<std::string> ip = join::LocalAddressFor(server.host, server.port);
    if (!ip) {
      return Fail(Error::Wrap(
          "finding the address this node reaches " + server.host + " from (give it with --ip)",
          ip.error()));
    }
    node.ip = *ip;
  }
  node.district = f.district;
  node.venue = f.venue;
  node.gpu = !f.gpu.empty() ? f.gpu : join::GPUName("/");
  node.os = !f.os.empty() ? f.os : join::OSName("/");
  return node;
}

// Everything `join` prints: plain lines, the elapsed time on a line of its
// own that a terminal rewrites, or with -o json one object at the end.
class Reporter final : public join::WaitObserver {
 public:
  Reporter(const Streams& io, bool json, const SignalCatcher& signals)
      : io_(io), json_(json), live_(!json && io.out.IsTerminal()), signals_(signals) {}

  void Enrolled(const join::JoinState& state, bool resumed, const std::string& state_path) {
    if (json_) return;
    if (resumed) {
      Out("Already enrolled as " + EscapeControls(state.id) + ", verification code " +
          EscapeControls(state.code) + " (kept in " + state_path + ")\n");
    } else {
      Out("Enrolled as " + EscapeControls(state.id) + ", verification code " +
          EscapeControls(state.code) + "\n");
    }
  }

  void StartWaiting() {
    if (json_) return;
    if (!live_) {
      Out("Waiting for approval...\n");
      return;
    }
    waiting_ = true;
    Show(seconds(0));
  }

  void Waiting(std::chrono::steady_clock::duration elapsed) override {
    if (!waiting_) return;
    const seconds whole = std::chrono::floor<seconds>(elapsed);
    if (whole != shown_) Show(whole);
  }

  void Retrying(const Error& why, seconds) override {
    // One line for each run of failures, not one per retry: the pauses
    // reach thirty seconds and the server may stay away for hours.
    if (retrying_) return;
    retrying_ = true;
    EndLine();
    Err(why.message() + "; retrying until the server answers\n");
    if (waiting_) Show(shown_);
  }

  void Answered() override {
    if (!retrying_) return;
    retrying_ = false;
    if (waiting_) Show(shown_);
  }

  bool Interrupted() override { return signals_.Caught() != 0; }

  // The last word, once the wait is over: a line, or with -o json the object.
  void Outcome(const join::JoinState& state, std::string_view status, std::string_view line) {
    EndLine();
    if (!json_) {
      if (!line.empty()) Out(std::string(line) + "\n");
      return;
    }
    boost::json::object o;
    o["id"] = state.id;
    o["code"] = state.code;
    o["status"] = status;
    o["server"] = state.server;
    // The server chose the ID and the code: JSON lets them carry controls
    // that a terminal acts on.
    Out(EscapeInJson(boost::json::serialize(o), JsonEscapes::kTerminal) + "\n");
  }

  // Prints a failure as the command line prints its errors, without the
  // usage text, which no other words would mend; returns the exit status.
  int Failed(const Error& e) {
    EndLine();
    Err("Error: " + e.message() + "\n");
    return 1;
  }

  // Ends the rewritten line, so what follows starts on one of its own.
  void EndLine() {
    if (!waiting_ || !line_open_) return;
    Out("\n");
    line_open_ = false;
  }

 private:
  void Show(seconds elapsed) {
    shown_ = elapsed;
    std::string line = "Waiting for approval... " + FormatElapsed(elapsed);
    if (retrying_) line += " (retrying)";
    const size_t width = line.size();
    // Spaces cover what a longer line before left on the screen.
    if (width < shown_width_) line.append(shown_width_ - width, ' ');
    shown_width_ = width;
    Out("\r" + line);
    line_open_ = true;
  }

  // Progress has nowhere better to report a failed write to.
  void Out(const std::string& text) { (void)io_.out.Write(text); }
  void Err(const std::string& text) { (void)io_.err.Write(text); }

  const Streams& io_;
  const bool json_;
  const bool live_;  // a terminal, where the elapsed time is rewritten
  const SignalCatcher& signals_;
  bool waiting_ = false;
  bool line_open_ = false;
  bool retrying_ = false;
  seconds shown_{-1};
  size_t shown_width_ = 0;
};

// The message for an enrollment the server no longer knows, with the way
// out.
Error Forgotten(const join::JoinState& state, const std::string& state_path) {
  return Error("the server no longer knows enrollment " + EscapeControls(state.id) +
                   " (was it removed?); delete " + state_path + " to enroll again",
               ErrorKind::kNotFound);
}

// Enrolls, or finds the kept enrollment, and waits. Returns the exit status
// once the outcome is printed; errors are the command line's, shown with
// the usage text.
Result<int> RunJoin(const std::string& url, const Streams& io) {
  const JoinFlags& f = join_flags();
  if (!f.output.empty() && f.output != "json") {
    return Fail("unknown output format " + Quote(f.output) + " (only json is known)",
                ErrorKind::kInvalidArgument);
  }
  std::optional<seconds> limit;
  if (!f.wait.empty()) {
    Result<seconds> parsed = ParseDuration("--wait", f.wait);
    if (!parsed) return Fail(parsed.error());
    limit = *parsed;
  }
  Result<join::ServerURL> server = join::ParseServerURL(url);
  if (!server) return Fail(server.error());
  Result<std::string> state_path = f.state.empty() ? DefaultStatePath() : f.state;
  if (!state_path) return Fail(state_path.error());

  SignalCatcher signals;
  Reporter report(io, f.output == "json", signals);
  Result<std::optional<join::JoinState>> kept = join::LoadJoinState(*state_path);
  if (!kept) return report.Failed(kept.error());
  if (*kept && (*kept)->server != server->base) {
    return report.Failed(Error(*state_path + " holds enrollment " + EscapeControls((*kept)->id) +
                                   " with " + EscapeControls((*kept)->server) +
                                   "; to enroll with " + server->base +
                                   ", delete it or name another file with --state",
                               ErrorKind::kInvalidState));
  }

  join::Client client({server->base, f.cacert});
  join::JoinState state;
  const bool resumed = kept->has_value();
  if (resumed) {
    state = std::move(**kept);
  } else {
    if (f.district.empty()) {
      return Fail("--district is required", ErrorKind::kInvalidArgument);
    }
    Result<join::NodeInfo> node = DescribeNode(*server);
    if (!node) return report.Failed(node.error());
    if (Status dir = join::MakeStateDir(*state_path); !dir) return report.Failed(dir.error());
    // Detection may take a while (a slow resolver); an interrupt meanwhile
    // stops the command before anything is sent. Past this point it waits
    // for the enrollment to be kept.
    if (signals.Caught() != 0) return kExitSignalBase + signals.Caught();
    Result<join::Enrollment> enrolled = client.Enroll(*node);
    if (!enrolled) return report.Failed(enrolled.error());
    state.server = server->base;
    state.token = enrolled->token;
    state.id = enrolled->id;
    // Older servers send no code; the node's own has the same definition.
    state.code = !enrolled->code.empty() ? enrolled->code : VerificationCode(state.token);
    if (Status saved = join::SaveJoinState(*state_path, state); !saved) {
      return report.Failed(Error::Wrap("enrolled as " + EscapeControls(state.id) +
                                           " (verification code " + EscapeControls(state.code) +
                                           "), but cannot keep the enrollment",
                                       saved.error()));
    }
  }
  report.Enrolled(state, resumed, *state_path);

  auto interrupted = [&]() -> int {
    report.Outcome(state, "pending", "");
    // The exit status says it all should standard error be gone.
    (void)io.err.Write("Interrupted; enrollment " + EscapeControls(state.id) + " is kept in " +
                       *state_path + "\n");
    return kExitSignalBase + signals.Caught();
  };
  if (signals.Caught() != 0) return interrupted();

  std::optional<join::Decision> decision;
  if (f.no_wait) {
    if (!resumed) {
      report.Outcome(state, "pending", "");
      return 0;
    }
    // A kept enrollment may have been decided on since.
    Result<std::string> status = client.Status(state.token, seconds(0), std::chrono::seconds(30),
                                               [&] { return signals.Caught() == 0; });
    if (signals.Caught() != 0) return interrupted();
    if (!status) {
      if (status.error().kind() == ErrorKind::kNotFound) {
        return report.Failed(Forgotten(state, *state_path));
      }
      return report.Failed(status.error());
    }
    if (*status == "pending") {
      report.Outcome(state, "pending", "Still pending.");
      return 0;
    }
    decision = *status == "approved" ? join::Decision::kApproved : join::Decision::kDenied;
  } else {
    report.StartWaiting();
    join::WaitOptions options;
    options.limit = limit;
    options.ask_at_once = resumed;
    Result<join::Decision> waited = join::WaitForDecision(client, state.token, options, report);
    if (!waited) {
      if (waited.error().kind() == ErrorKind::kNotFound) {
        return report.Failed(Forgotten(state, *state_path));
      }
      return report.Failed(waited.error());
    }
    decision = *waited;
  }
  switch (*decision) {
    case join::Decision::kApproved:
      report.Outcome(state, "approved", "Approved.");
      return 0;
    case join::Decision::kDenied:
      report.Outcome(state, "denied", "Denied.");
      return kExitDenied;
    case join::Decision::kStillPending:
      report.Outcome(state, "pending", "Still pending after " + f.wait + ".");
      return kExitStillPending;
    case join::Decision::kInterrupted:
      break;
  }
  return interrupted();
}

}  // namespace

std::unique_ptr<Command> NewJoinCommand() {
  auto cmd = std::make_unique<Command>(
      "join URL", "Enroll this machine with a Brenlow server and wait for approval",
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
      "pending when --wait ran out.");
  JoinFlags& f = join_flags();
  FlagSet& flags = cmd->Flags();
  flags.String(&f.name, "name", '\0', "", "node name (default: the short host name)");
  flags.String(&f.hostname, "hostname", '\0', "", "fully qualified host name (default: detected)");
  flags.String(&f.ip, "ip", '\0', "", "node address (default: the one that reaches the server)");
  flags.String(&f.district, "district", '\0', "", "district to enroll into (required)");
  flags.String(&f.venue, "venue", '\0', "", "venue within the district");
  flags.String(&f.gpu, "gpu", '\0', "", "GPU model (default: the first display adapter)");
  flags.String(&f.os, "os", '\0', "", "operating system (default: PRETTY_NAME of /etc/os-release)");
  Flag& state = flags.String(&f.state, "state", '\0', "",
                             "file that keeps the enrollment (default: ~/.brenlow/join.json)");
  state.completes_files = true;
  flags.String(&f.wait, "wait", '\0', "",
               "stop waiting after this long, as 90s, 10m or 1h (default: no limit)");
  flags.Bool(&f.no_wait, "no-wait", '\0', false, "enroll and exit without waiting");
  Flag& cacert =
      flags.String(&f.cacert, "cacert", '\0', "", "CA certificates (PEM) to trust for https URLs");
  cacert.completes_files = true;
  flags.String(&f.output, "output", 'o', "", "output format: json prints one object at the end");
  cmd->SetArgs(ExactArgs(1));
  cmd->SetRun([](Command& self, const std::vector<std::string>& args, const Streams& io) {
    Result<int> status = RunJoin(args[0], io);
    if (!status) return Status(Fail(status.error()));
    self.SetExitStatus(*status);
    return Status{};
  });
  return cmd;
}

}  // namespace brenlow::cli

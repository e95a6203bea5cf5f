#include "join/wait.h"

#include <algorithm>
#include <thread>

namespace brenlow::join {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A server that ignores the wait answers a pending status at once; the
// polls still come no closer together than this.
constexpr seconds kMinPollInterval{1};
// What each poll asks the server to hold its reply for.
constexpr seconds kLongPoll{30};
// How long past the asked wait a poll may take before it is given up.
constexpr seconds kReplyMargin{15};
constexpr seconds kFirstPause{1};
constexpr seconds kMaxPause{30};
// How often the observer hears from a sleeping wait.
constexpr milliseconds kTick{100};

// Sleeps until `until`, asking `keep_going` every tick; false when it said
// to stop.
bool SleepUntil(Clock::time_point until, const std::function<bool()>& keep_going) {
  for (;;) {
    if (!keep_going()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kTick));
  }
}

// Failures that may pass by themselves: the server unreachable, failing
// (5xx) or asking to slow down (429).
bool MayPass(ErrorKind kind) {
  return kind == ErrorKind::kIo || kind == ErrorKind::kInternal || kind == ErrorKind::kLimitReached;
}

}  // namespace

Result<Decision> WaitForDecision(Client& client, const std::string& token,
                                 const WaitOptions& options, WaitObserver& observer) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      options.limit ? start + *options.limit : Clock::time_point::max();
  const std::function<bool()> keep_going = [&] {
    observer.Waiting(Clock::now() - start);
    return !observer.Interrupted();
  };
  seconds pause = kFirstPause;
  Clock::time_point next = start;
  bool first = true;
  for (;;) {
    if (!SleepUntil(std::min(next, deadline), keep_going)) return Decision::kInterrupted;
    const Clock::time_point sent = Clock::now();
    if (sent >= deadline) return Decision::kStillPending;
    seconds wait = first && options.ask_at_once ? seconds(0) : kLongPoll;
    milliseconds limit = wait + kReplyMargin;
    if (options.limit) {
      // Within a second of the limit, so that a server that holds the reply
      // for the whole wait still answers before the poll is given up.
      const auto remaining = deadline - sent;
      wait = std::min(wait, std::chrono::ceil<seconds>(remaining));
      limit = std::min(limit, std::chrono::ceil<milliseconds>(remaining) + milliseconds(1500));
    }
    first = false;
    Result<std::string> status = client.Status(token, wait, limit, keep_going);
    if (observer.Interrupted()) return Decision::kInterrupted;
    if (status) {
      if (*status == "approved") return Decision::kApproved;
      if (*status == "denied") return Decision::kDenied;
      observer.Answered();
      pause = kFirstPause;
      next = sent + kMinPollInterval;
      continue;
    }
    if (!MayPass(status.error().kind())) return Fail(status.error());
    if (Clock::now() >= deadline) return Decision::kStillPending;
    observer.Retrying(status.error(), pause);
    next = Clock::now() + pause;
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace brenlow::join

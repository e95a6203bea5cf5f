// Waiting for an administrator's decision: long-polls of the status, never
// more than one a second whatever the server does, and failures that may
// pass retried after a pause doubling from 1 s to 30 s. Blocks the calling
// thread, on which the observer is called.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "join/client.h"
#include "util/error.h"

namespace brenlow::join {

enum class Decision {
  kApproved,
  kDenied,
  kStillPending,  // the time allowed passed first
  kInterrupted,   // the observer asked to stop
};

class WaitObserver {
 public:
  virtual ~WaitObserver() = default;
  // Called several times a second with the time waited so far.
  virtual void Waiting(std::chrono::steady_clock::duration elapsed) = 0;
  // A poll failed with `why`, which may pass (the server unreachable or
  // failing); the next one is sent after `pause`.
  virtual void Retrying(const Error& why, std::chrono::seconds pause) = 0;
  // A poll was answered: the enrollment is still pending.
  virtual void Answered() = 0;
  // Whether to stop waiting now, asked as often as Waiting is called.
  virtual bool Interrupted() = 0;
};

struct WaitOptions {
  // How long to wait at most; nullopt: until a decision.
  std::optional<std::chrono::steady_clock::duration> limit;
  // Send the first poll without asking the server to hold it, for a
  // decision that may already have been made.
  bool ask_at_once = false;
};

// Polls the status of enrollment `token` through `client` until the
// administrator decides, the limit passes or `observer` interrupts, and
// returns which. Errors: the poll's own when no retry can mend it, kNotFound
// among them when the server no longer knows the token.
[[nodiscard]] Result<Decision> WaitForDecision(Client& client, const std::string& token,
                                               const WaitOptions& options, WaitObserver& observer);

}  // namespace brenlow::join

// The webhook: every change to the registry, by this server or by a nodes
// command beside it, posted as a signed JSON event to one URL, in the order
// of the audit trail, off the request path. Thread-safe: a Webhook runs two
// threads of its own (one reads the trail, one posts) and is stopped from
// the thread that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "notify/event.h"
#include "registry/registry.h"
#include "util/error.h"

namespace brenlow::notify {

// How many events wait for delivery at most, so a receiver that is down
// costs bounded memory. Past it, enrollments are dropped before decisions,
// the oldest first (queue.h).
inline constexpr size_t kMaxQueuedEvents = 1000;
// Tries per event, for connection failures and 5xx replies; the pause
// before each retry doubles from kFirstRetryDelay (1, 2, 4, 8, 16 s).
inline constexpr int kMaxTries = 6;
inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
inline constexpr std::chrono::seconds kTryTimeout{10};
// How long a stopping server goes on posting what is queued.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

struct WebhookOptions {
  std::string url;         // http:// or https://, checked by the configuration; logged
                           // as its scheme, host and port, user information hidden
  std::string secret;      // signs each body when not empty; never logged
  Registry* registry = nullptr;  // whose audit trail is followed; outlives the Webhook
  NodeEncoder encode_node;
};

// What the process's webhooks have done since it started.
struct Deliveries {
  uint64_t ok = 0;       // events the receiver took (2xx)
  uint64_t failed = 0;   // refused (4xx, another status) or out of tries
  uint64_t dropped = 0;  // not sent: the queue was full, or the server stopped
};

// Returns the counts as they are now. Thread-safe.
[[nodiscard]] Deliveries DeliveryCounts();

// The header value that signs `body`: "sha256=" and the lower-case hex
// HMAC-SHA256 of its bytes under `secret`.
[[nodiscard]] std::string Signature(std::string_view secret, std::string_view body);

class Webhook {
 public:
  // Starts following the trail of options.registry from its present end,
  // and posting each new line's event. Changes are noticed through the
  // registry's notices (this process's saves, and other
  // processes' when a RegistryWatch runs), and by a look at the trail every
  // second besides. Each POST carries Content-Type: application/json,
  // X-Brenlow-Event (the event's name), X-Brenlow-Delivery (its delivery
  // ID, also in the body) and, with a secret, X-Brenlow-Signature. Errors:
  // "starting webhook: cannot load libcurl: ..." (kEnvironment).
  [[nodiscard]] static Result<std::unique_ptr<Webhook>> Start(WebhookOptions options);

  // Stops as Stop does.
  ~Webhook();
  Webhook(const Webhook&) = delete;
  Webhook& operator=(const Webhook&) = delete;

  // Reads the trail once more, then gives each queued event (and one
  // waiting for a retry) one more try, for kDrainLimit at most: a failed
  // try counts as failed, what is left after it as dropped, both logged.
  // Returns once both threads have ended; later calls do nothing.
  void Stop();

 private:
  struct Impl;
  explicit Webhook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenlow::notify

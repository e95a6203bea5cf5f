#include "notify/webhook.h"

#include <algorithm>
#include <array>
#include <map>
#include <thread>

#include "curl/client.h"
#include "metrics/metrics.h"
#include "notify/queue.h"
#include "registry/audit.h"
#include "registry/registry.h"
#include "util/digest.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/url.h"

namespace brenlow::notify {
namespace {

using Clock = std::chrono::steady_clock;

// A nodes command appends to the trail just after its save, and the watch
// may give its notice in between; a look every second finds the line then.
constexpr std::chrono::seconds kLookEvery{1};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr const char* kUserAgent = "brenlow-webhook/1";

constexpr std::array<metrics::WebhookEvent, 4> kCountedEvents = {
    metrics::WebhookEvent::kEnrolled, metrics::WebhookEvent::kApproved,
    metrics::WebhookEvent::kDenied, metrics::WebhookEvent::kRemoved};

metrics::WebhookEvent Counted(const Event& e) {
  if (e.name == "node.approved") return metrics::WebhookEvent::kApproved;
  if (e.name == "node.denied") return metrics::WebhookEvent::kDenied;
  if (e.name == "node.removed") return metrics::WebhookEvent::kRemoved;
  return metrics::WebhookEvent::kEnrolled;
}

// The scheme, host and port of `url`, for the log: a receiver's path or
// query may itself be a credential, and so may its user information.
std::string Origin(const std::string& url) {
  const std::string shown = RedactUserInfo(url);
  const size_t scheme = shown.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return shown.substr(0, shown.find_first_of("/?", start));
}

struct Outcome {
  bool ok = false;
  bool retry = false;  // a connection failure or a 5xx: worth another try
  std::string why;
};

std::string Seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

}  // namespace

Deliveries DeliveryCounts() {
  Deliveries d{metrics::WebhookDeliveryCount(metrics::Delivery::kOk),
               metrics::WebhookDeliveryCount(metrics::Delivery::kFailed), 0};
  for (metrics::WebhookEvent e : kCountedEvents) d.dropped += metrics::WebhookDroppedCount(e);
  return d;
}

std::string Signature(std::string_view secret, std::string_view body) {
  return "sha256=" + HMACSHA256Hex(secret, body);
}

struct Webhook::Impl {
  Impl(WebhookOptions o, curl::Client c)
      : options(std::move(o)),
        http(std::move(c)),
        follower(options.registry->audit_path()),
        queue(kMaxQueuedEvents) {}

  // The reader's thread: a look at the trail on each notice, and every
  // kLookEvery besides; a last look once stopping.
  void Follow() {
    for (;;) {
      bool last = false;
      {
        MutexLock lock(mu);
        const auto until = Clock::now() + kLookEvery;
        while (!noticed && !stop_reading && wake_reader.WaitUntil(mu, until)) {
        }
        noticed = false;
        last = stop_reading;
      }
      Look();
      if (last) return;
    }
  }

  void Look() {
    Result<std::vector<std::string>> lines = follower.ReadNew();
    if (!lines) {
      // Once per distinct failure, not once a second.
      if (lines.error().message() != read_error) {
        read_error = lines.error().message();
        log::Printf("webhook: " + read_error);
      }
      return;
    }
    read_error.clear();
    if (lines->empty()) return;
    Result<std::shared_ptr<const RegistrySnapshot>> snapshot = options.registry->Read();
    const Store* registry = snapshot ? &(*snapshot)->store() : nullptr;
    for (const std::string& line : *lines) {
      Result<std::string> id = NewDeliveryID();
      std::optional<Event> e =
          EventFromAuditLine(line, registry, options.encode_node, id ? *id : std::string());
      if (!e) continue;
      if (!id) {
        metrics::WebhookDropped(Counted(*e));
        log::Printf("webhook: " + e->name + " of " + e->node +
                    " is dropped: " + id.error().message());
        continue;
      }
      Enqueue(std::move(*e));
    }
  }

  // A full queue drops an event for each one that comes (queue.h says
  // which). The first enrollment and the first decision dropped are logged
  // as they go, the rest counted and told once the queue has room again.
  void Enqueue(Event e) {
    std::vector<std::string> notes;
    {
      MutexLock lock(mu);
      if (queue.size() < kMaxQueuedEvents && !dropped_by_name.empty()) {
        notes.push_back(DroppedSummary());
        dropped_by_name.clear();
      }
      if (std::optional<Event> dropped = queue.Push(std::move(e))) {
        metrics::WebhookDropped(Counted(*dropped));
        const bool told = std::any_of(
            dropped_by_name.begin(), dropped_by_name.end(),
            [&](const auto& d) { return (d.first != "node.enrolled") == dropped->decision; });
        ++dropped_by_name[dropped->name];
        if (!told) notes.push_back(DroppedNote(*dropped));
      }
      wake_poster.Signal();
    }
    for (const std::string& note : notes) log::Printf(note);
  }

  static std::string DroppedNote(const Event& dropped) {
    return "webhook: " + std::to_string(kMaxQueuedEvents) + " events wait already" +
           (dropped.decision ? ", all of them decisions; " : "; ") + dropped.name + " of " +
           dropped.node +
           (dropped.decision ? " is dropped, the oldest decision waiting,"
                             : " is dropped, enrollments making room first, the oldest first,") +
           " as are more until the queue drains";
  }

  std::string DroppedSummary() REQUIRES(mu) {
    uint64_t all = 0;
    std::string each;
    for (const auto& [name, n] : dropped_by_name) {
      all += n;
      each += (each.empty() ? " " : ", ") + std::to_string(n) + " " + name;
    }
    return "webhook: " + std::to_string(all) +
           " events were dropped while the queue was full:" + each;
  }

  // The poster's thread: one event at a time, so they arrive in order.
  void Post() {
    for (;;) {
      std::optional<Event> e;
      {
        MutexLock lock(mu);
        while (queue.empty() && !stop_posting) wake_poster.Wait(mu);
        if (queue.empty()) return;
        if (stop_posting && Clock::now() >= deadline) {
          const std::vector<Event> left = queue.TakeAll();
          lock.Unlock();
          for (const Event& dropped : left) metrics::WebhookDropped(Counted(dropped));
          log::Printf("webhook: stopping with " + std::to_string(left.size()) +
                      " events not delivered");
          return;
        }
        e = queue.Pop();
      }
      Deliver(*e);
    }
  }

  void Deliver(const Event& e) {
    const std::string what = "webhook: " + e.name + " of " + e.node;
    std::chrono::milliseconds pause = kFirstRetryDelay;
    for (int attempt = 1;; ++attempt) {
      const Outcome o = PostOnce(e);
      if (o.ok) {
        metrics::WebhookDeliveries(metrics::Delivery::kOk);
        return;
      }
      if (!o.retry) {
        metrics::WebhookDeliveries(metrics::Delivery::kFailed);
        log::Printf(what + " not delivered: " + o.why + ", not retried");
        return;
      }
      if (attempt == kMaxTries) {
        metrics::WebhookDeliveries(metrics::Delivery::kFailed);
        log::Printf(what + " not delivered after " + std::to_string(kMaxTries) +
                    " tries: " + o.why);
        return;
      }
      MutexLock lock(mu);
      if (stop_posting) {
        // A stopping server makes one try per event, no more.
        metrics::WebhookDeliveries(metrics::Delivery::kFailed);
        lock.Unlock();
        log::Printf(what + " not delivered: " + o.why + "; the server is stopping");
        return;
      }
      lock.Unlock();
      log::Printf(what + ": try " + std::to_string(attempt) + " of " + std::to_string(kMaxTries) +
                  " failed: " + o.why + "; trying again in " + Seconds(pause));
      lock.Lock();
      const auto until = Clock::now() + pause;
      while (!stop_posting && wake_poster.WaitUntil(mu, until)) {
      }
      pause *= 2;
    }
  }

  Outcome PostOnce(const Event& e) {
    std::chrono::milliseconds limit = kTryTimeout;
    {
      MutexLock lock(mu);
      if (stop_posting) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        limit = std::clamp(left, std::chrono::milliseconds(1), limit);
      }
    }
    curl::Request request;
    request.method = curl::Method::kPost;
    request.url = options.url;
    request.user_agent = kUserAgent;
    request.timeout = limit;
    request.connect_timeout = kConnectTimeout;
    // The receiver's reply body is not read; only its status counts.
    request.discard_body = true;
    request.body = e.body;
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("X-Brenlow-Event: " + e.name);
    request.headers.push_back("X-Brenlow-Delivery: " + e.delivery);
    if (!options.secret.empty()) {
      request.headers.push_back("X-Brenlow-Signature: " + Signature(options.secret, e.body));
    }
    const curl::Response reply = http.Perform(request);
    Outcome o;
    if (reply.code != CURLE_OK) {
      o.retry = true;
      o.why = reply.detail;
      return o;
    }
    const long status = reply.status;
    o.ok = status >= 200 && status < 300;
    o.retry = status >= 500;
    o.why = "HTTP status " + std::to_string(status);
    return o;
  }

  const WebhookOptions options;
  curl::Client http;       // the poster's thread only
  AuditFollower follower;  // the reader's thread only
  std::string read_error;  // the reader's thread only
  RegistrySubscription subscription;

  Mutex mu;
  CondVar wake_reader;
  CondVar wake_poster;
  bool noticed GUARDED_BY(mu) = false;
  bool stop_reading GUARDED_BY(mu) = false;
  bool stop_posting GUARDED_BY(mu) = false;
  Clock::time_point deadline GUARDED_BY(mu);  // of the drain, once stop_posting
  EventQueue queue GUARDED_BY(mu);
  // Events dropped, by name, since the queue last had room.
  std::map<std::string, uint64_t> dropped_by_name GUARDED_BY(mu);

  std::thread reader;
  std::thread poster;
  bool stopped = false;  // the owner's thread only
};

Result<std::unique_ptr<Webhook>> Webhook::Start(WebhookOptions options) {
  // Opened before the threads start, so libcurl is initialised before
  // either runs.
  Result<curl::Client> http = curl::Client::Open();
  if (!http) return Fail(Error::Wrap("starting webhook", http.error()));
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*http));
  impl->follower.SkipToEnd();
  Impl* self = impl.get();
  impl->subscription = self->options.registry->Subscribe([self] {
    MutexLock lock(self->mu);
    self->noticed = true;
    self->wake_reader.Signal();
  });
  impl->reader = std::thread([self] { self->Follow(); });
  impl->poster = std::thread([self] { self->Post(); });
  log::Printf("Webhook: " + Origin(self->options.url) +
              (self->options.secret.empty() ? ", unsigned" : ", signed"));
  return std::unique_ptr<Webhook>(new Webhook(std::move(impl)));
}

Webhook::Webhook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Webhook::~Webhook() { Stop(); }

void Webhook::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->subscription.Reset();
  {
    MutexLock lock(impl_->mu);
    impl_->stop_reading = true;
    impl_->wake_reader.Signal();
  }
  impl_->reader.join();
  {
    MutexLock lock(impl_->mu);
    impl_->stop_posting = true;
    impl_->deadline = Clock::now() + kDrainLimit;
    impl_->wake_poster.Signal();
  }
  impl_->poster.join();
}

}  // namespace brenlow::notify

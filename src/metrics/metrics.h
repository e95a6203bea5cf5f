// The process's counters, gauges and histograms, and the Prometheus text
// exposition (format 0.0.4) that /metrics is written in. Every instrument is
// thread-safe: counters are atomics, histograms and labelled families lock
// their own mutex. An Exposition is a value filled by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenlow::metrics {

// Label names and values of one sample, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A count that only grows.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Observations counted into buckets by upper bound (each bucket holds the
// observations at most its bound), with their sum and count.
class Histogram {
 public:
  // `bounds` ascending, finite, without +Inf, which every histogram has.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    // Observations per bucket, cumulative: counts[i] are those <= bounds[i].
    std::vector<uint64_t> cumulative;
    double sum = 0;
    uint64_t count = 0;  // also the +Inf bucket
  };
  // Returns the histogram as it is now, its parts consistent with each other.
  [[nodiscard]] Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> buckets_;  // not cumulative; guarded by mu_
  double sum_ = 0;                 // guarded by mu_
  uint64_t count_ = 0;             // guarded by mu_
};

// The bucket bounds of request and registry timings, in seconds: from a
// millisecond to ten seconds.
[[nodiscard]] std::vector<double> LatencyBuckets();

// Adds the seconds from its construction to its end to a histogram: for
// timing a scope whatever way it is left.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// Returns the seconds since `start` on the steady clock.
[[nodiscard]] double SecondsSince(std::chrono::steady_clock::time_point start);

// Returns `v` escaped for a label value: backslash, double quote and line
// feed as \\, \" and \n.
[[nodiscard]] std::string EscapeLabelValue(std::string_view v);
// Returns `v` escaped for a HELP line: backslash and line feed.
[[nodiscard]] std::string EscapeHelp(std::string_view v);
// Returns a sample value as the format writes it: whole numbers without a
// fraction or exponent, "+Inf", "-Inf", "NaN", others in the shortest form
// that reads back as the same double.
[[nodiscard]] std::string FormatValue(double v);

// The exposition text, family by family.
class Exposition {
 public:
  // Starts a family: its HELP and TYPE lines. `type` is "counter", "gauge"
  // or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line: name, labels (none: no braces), value.
  void Sample(std::string_view name, const Labels& labels, double value);
  // The lines of one histogram of the current family: the _bucket lines,
  // cumulative and ending with le="+Inf", then _sum and _count.
  void HistogramSamples(std::string_view name, const Labels& labels,
                        const Histogram::Snapshot& histogram);

  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  void Line(std::string_view name, const Labels& labels, std::string_view extra_name,
            std::string_view extra_value, std::string_view value);
  std::string text_;
};

// The Content-Type of the exposition text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// ---------------------------------------------------------------------------
// The process-wide instruments, made on first use and never destroyed.

// Seconds spent parsing the registry file in the cache's read path.
[[nodiscard]] Histogram& RegistryLoadSeconds();
// Seconds spent in Store::Save, whatever its outcome.
[[nodiscard]] Histogram& RegistrySaveSeconds();

// How an enrollment request ended: 201, 409, 400, 429.
enum class Enrollment { kCreated, kConflict, kInvalid, kRefused };
void CountEnrollment(Enrollment result);

// How a webhook delivery ended.
enum class Delivery { kOk, kFailed };
// Counts one delivery: brenlow_webhook_deliveries_total{result="ok|failed"}.
void WebhookDeliveries(Delivery result);
// Returns how many deliveries have ended with `result` so far.
[[nodiscard]] uint64_t WebhookDeliveryCount(Delivery result);

// The webhook's events, for counting those dropped before delivery.
enum class WebhookEvent { kEnrolled, kApproved, kDenied, kRemoved };
// Counts one event dropped (the queue was full, or the server stopped):
// brenlow_webhook_dropped_total{event="node.enrolled|node.approved|
// node.denied|node.removed"}.
void WebhookDropped(WebhookEvent event);
// Returns how many events of that kind have been dropped so far.
[[nodiscard]] uint64_t WebhookDroppedCount(WebhookEvent event);

// Counts one HTTP request by the pattern of its route (empty: one the router
// answered itself, counted as "unmatched") and reply status, and its
// duration in seconds.
void ObserveRequest(std::string_view route, int status, double seconds);

// The label value of requests without a route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// Sets the version brenlow_build_info carries ("dev" until set).
void SetBuildVersion(std::string version);

// A certificate's domain and the Unix time its validity ends.
struct CertificateExpiry {
  std::string domain;
  double not_after = 0;
};
// Asked at each scrape for the certificates in use; empty, or returning
// none, leaves brenlow_certificate_expiry_timestamp_seconds out. Called
// from scraping threads: it must be thread-safe.
using CertificateSource = std::function<std::vector<CertificateExpiry>()>;
void SetCertificateSource(CertificateSource source);

// Appends the families of every instrument above: requests and their
// durations, registry timings, enrollments, webhook deliveries and dropped
// webhook events (each result and event present, zeros included), build
// information and certificate expiry.
void AppendInstruments(Exposition& out);

// Appends the standard process families read from /proc/self:
// process_cpu_seconds_total, process_start_time_seconds,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds and process_max_fds. A value that cannot be read is left
// out rather than guessed.
void AppendProcess(Exposition& out);

}  // namespace brenlow::metrics

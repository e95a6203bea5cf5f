#include "metrics/metrics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

namespace brenlow::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(bounds_.size(), 0) {}

void Histogram::Observe(double value) {
  // The first bound not below the value: the bucket it falls in, none (only
  // +Inf) past the last.
  const auto it = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  const size_t i = static_cast<size_t>(it - bounds_.begin());
  std::lock_guard<std::mutex> lock(mu_);
  if (i < buckets_.size()) ++buckets_[i];
  sum_ += value;
  ++count_;
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size());
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t running = 0;
  for (uint64_t n : buckets_) {
    running += n;
    s.cumulative.push_back(running);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ScopedTimer::~ScopedTimer() { histogram_.Observe(SecondsSince(start_)); }

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are exact in a double: written as integers, so
  // that counts and timestamps read as counts and timestamps.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(v));
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += EscapeHelp(help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::Line(std::string_view name, const Labels& labels, std::string_view extra_name,
                      std::string_view extra_value, std::string_view value) {
  text_ += name;
  if (!labels.empty() || !extra_name.empty()) {
    text_ += '{';
    bool first = true;
    auto label = [&](std::string_view n, std::string_view v) {
      if (!first) text_ += ',';
      first = false;
      text_ += n;
      text_ += "=\"";
      text_ += EscapeLabelValue(v);
      text_ += '"';
    };
    for (const auto& [n, v] : labels) label(n, v);
    if (!extra_name.empty()) label(extra_name, extra_value);
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  Line(name, labels, {}, {}, FormatValue(value));
}

void Exposition::HistogramSamples(std::string_view name, const Labels& labels,
                                  const Histogram::Snapshot& histogram) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < histogram.bounds.size(); ++i) {
    Line(bucket, labels, "le", FormatValue(histogram.bounds[i]),
         std::to_string(histogram.cumulative[i]));
  }
  Line(bucket, labels, "le", "+Inf", std::to_string(histogram.count));
  Line(std::string(name) + "_sum", labels, {}, {}, FormatValue(histogram.sum));
  Line(std::string(name) + "_count", labels, {}, {}, std::to_string(histogram.count));
}

namespace {

// Requests by route and status, and their durations by route. Routes are
// the router's patterns, so the maps stay as small as the route table.
struct Requests {
  std::mutex mu;
  std::map<std::string, std::map<int, uint64_t>, std::less<>> counts;  // guarded by mu
  std::map<std::string, Histogram, std::less<>> durations;             // guarded by mu
};

Requests& RequestStats() {
  static auto* requests = new Requests();
  return *requests;
}

constexpr std::array<std::string_view, 4> kEnrollmentResults = {"created", "conflict", "invalid",
                                                                "refused"};
std::array<Counter, 4>& EnrollmentCounters() {
  static auto* counters = new std::array<Counter, 4>();
  return *counters;
}

constexpr std::array<std::string_view, 2> kDeliveryResults = {"ok", "failed"};
std::array<Counter, 2>& DeliveryCounters() {
  static auto* counters = new std::array<Counter, 2>();
  return *counters;
}

constexpr std::array<std::string_view, 4> kWebhookEvents = {"node.enrolled", "node.approved",
                                                            "node.denied", "node.removed"};
std::array<Counter, 4>& DroppedCounters() {
  static auto* counters = new std::array<Counter, 4>();
  return *counters;
}

struct Settings {
  std::mutex mu;
  std::string version = "dev";     // guarded by mu
  CertificateSource certificates;  // guarded by mu
};

Settings& ProcessSettings() {
  static auto* settings = new Settings();
  return *settings;
}

}  // namespace

void SetBuildVersion(std::string version) {
  std::lock_guard<std::mutex> lock(ProcessSettings().mu);
  ProcessSettings().version = std::move(version);
}

void SetCertificateSource(CertificateSource source) {
  std::lock_guard<std::mutex> lock(ProcessSettings().mu);
  ProcessSettings().certificates = std::move(source);
}

Histogram& RegistryLoadSeconds() {
  static auto* histogram = new Histogram(LatencyBuckets());
  return *histogram;
}

Histogram& RegistrySaveSeconds() {
  static auto* histogram = new Histogram(LatencyBuckets());
  return *histogram;
}

void CountEnrollment(Enrollment result) { EnrollmentCounters()[static_cast<size_t>(result)].Add(); }

void WebhookDeliveries(Delivery result) { DeliveryCounters()[static_cast<size_t>(result)].Add(); }

uint64_t WebhookDeliveryCount(Delivery result) {
  return DeliveryCounters()[static_cast<size_t>(result)].Value();
}

void WebhookDropped(WebhookEvent event) { DroppedCounters()[static_cast<size_t>(event)].Add(); }

uint64_t WebhookDroppedCount(WebhookEvent event) {
  return DroppedCounters()[static_cast<size_t>(event)].Value();
}

void ObserveRequest(std::string_view route, int status, double seconds) {
  if (route.empty()) route = kUnmatchedRoute;
  Requests& r = RequestStats();
  std::lock_guard<std::mutex> lock(r.mu);
  auto by_route = r.counts.find(route);
  if (by_route == r.counts.end()) by_route = r.counts.try_emplace(std::string(route)).first;
  ++by_route->second[status];
  auto duration = r.durations.find(route);
  if (duration == r.durations.end()) {
    duration = r.durations.try_emplace(std::string(route), LatencyBuckets()).first;
  }
  duration->second.Observe(seconds);
}

void AppendInstruments(Exposition& out) {
  {
    Requests& r = RequestStats();
    std::lock_guard<std::mutex> lock(r.mu);
    out.Family("brenlow_http_requests_total", "counter",
               "HTTP requests by route pattern and reply status.");
    for (const auto& [route, by_status] : r.counts) {
      for (const auto& [status, n] : by_status) {
        out.Sample("brenlow_http_requests_total",
                   {{"route", route}, {"code", std::to_string(status)}}, static_cast<double>(n));
      }
    }
    out.Family("brenlow_http_request_duration_seconds", "histogram",
               "Time from a whole request to its reply, by route pattern.");
    for (const auto& [route, histogram] : r.durations) {
      out.HistogramSamples("brenlow_http_request_duration_seconds", {{"route", route}},
                           histogram.Read());
    }
  }
  out.Family("brenlow_registry_load_seconds", "histogram",
             "Time spent parsing the registry file when it changed.");
  out.HistogramSamples("brenlow_registry_load_seconds", {}, RegistryLoadSeconds().Read());
  out.Family("brenlow_registry_save_seconds", "histogram",
             "Time spent writing the registry file, fsyncs included.");
  out.HistogramSamples("brenlow_registry_save_seconds", {}, RegistrySaveSeconds().Read());

  out.Family("brenlow_enrollments_total", "counter", "Enrollment requests by outcome.");
  for (size_t i = 0; i < kEnrollmentResults.size(); ++i) {
    out.Sample("brenlow_enrollments_total", {{"result", std::string(kEnrollmentResults[i])}},
               static_cast<double>(EnrollmentCounters()[i].Value()));
  }
  out.Family("brenlow_webhook_deliveries_total", "counter", "Webhook deliveries by outcome.");
  for (size_t i = 0; i < kDeliveryResults.size(); ++i) {
    out.Sample("brenlow_webhook_deliveries_total", {{"result", std::string(kDeliveryResults[i])}},
               static_cast<double>(DeliveryCounters()[i].Value()));
  }
  out.Family("brenlow_webhook_dropped_total", "counter",
             "Webhook events dropped before delivery, by event: the queue was full, or the "
             "server stopped.");
  for (size_t i = 0; i < kWebhookEvents.size(); ++i) {
    out.Sample("brenlow_webhook_dropped_total", {{"event", std::string(kWebhookEvents[i])}},
               static_cast<double>(DroppedCounters()[i].Value()));
  }

  std::string version;
  CertificateSource certificates;
  {
    std::lock_guard<std::mutex> lock(ProcessSettings().mu);
    version = ProcessSettings().version;
    certificates = ProcessSettings().certificates;
  }
  out.Family("brenlow_build_info", "gauge", "Always 1; the version of the running program.");
  out.Sample("brenlow_build_info", {{"version", version}}, 1);
  // Asked without the lock held: the source may take locks of its own.
  const std::vector<CertificateExpiry> certs =
      certificates ? certificates() : std::vector<CertificateExpiry>();
  if (!certs.empty()) {
    out.Family("brenlow_certificate_expiry_timestamp_seconds", "gauge",
               "When the TLS certificate in use expires, in Unix seconds.");
    for (const CertificateExpiry& c : certs) {
      out.Sample("brenlow_certificate_expiry_timestamp_seconds", {{"domain", c.domain}},
                 c.not_after);
    }
  }
}

}  // namespace brenlow::metrics

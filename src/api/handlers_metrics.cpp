// GET /metrics: the registry's state at the scrape and the process's
// instruments (metrics/metrics.h) in the Prometheus text format.

#include <optional>
#include <string>

#include "api/server.h"
#include "metrics/metrics.h"
#include "util/log.h"

namespace brenlow::api {
namespace {

// What the scrape reports of one registry, made once per snapshot.
struct NodeGauges {
  double pending = 0;
  double approved = 0;
  double denied = 0;
  std::optional<Time> oldest_pending;
};

const SnapshotKey<NodeGauges> kNodeGauges{"metrics node gauges"};

NodeGauges CountNodes(const Store& store) {
  NodeGauges g;
  for (const Node& n : store.List()) {
    if (n.Status == kStatusPending) {
      ++g.pending;
      const bool older = !g.oldest_pending ||
                         n.CreatedAt.unix_seconds < g.oldest_pending->unix_seconds ||
                         (n.CreatedAt.unix_seconds == g.oldest_pending->unix_seconds &&
                          n.CreatedAt.nanos < g.oldest_pending->nanos);
      if (older) g.oldest_pending = n.CreatedAt;
    } else if (n.Status == kStatusApproved) {
      ++g.approved;
    } else if (n.Status == kStatusDenied) {
      ++g.denied;
    }
  }
  return g;
}

void AppendNodes(metrics::Exposition& out, const NodeGauges& g) {
  out.Family("brenlow_nodes", "gauge", "Registered nodes by status.");
  out.Sample("brenlow_nodes", {{"status", std::string(kStatusPending)}}, g.pending);
  out.Sample("brenlow_nodes", {{"status", std::string(kStatusApproved)}}, g.approved);
  out.Sample("brenlow_nodes", {{"status", std::string(kStatusDenied)}}, g.denied);
  if (g.oldest_pending) {
    out.Family("brenlow_oldest_pending_created_timestamp_seconds", "gauge",
               "When the longest-waiting pending node enrolled, in Unix seconds.");
    out.Sample("brenlow_oldest_pending_created_timestamp_seconds", {},
               static_cast<double>(g.oldest_pending->unix_seconds) +
                   static_cast<double>(g.oldest_pending->nanos) / 1e9);
  }
}

}  // namespace

http::Response Server::handleMetrics(http::Request&) const {
  metrics::Exposition out;
  // A registry that cannot be read leaves its gauges out, so that alerts on
  // them see no data, while the rest of the scrape still tells why.
  if (Result<std::shared_ptr<const RegistrySnapshot>> reg = loadStore(); reg) {
    AppendNodes(out, *(*reg)->Derived(kNodeGauges, CountNodes));
  } else {
    log::Printf("metrics: reading the registry: " + reg.error().message());
  }
  metrics::AppendInstruments(out);
  metrics::AppendProcess(out);
  http::Response resp;
  resp.Set("Content-Type", std::string(metrics::kContentType));
  resp.body = out.Text();
  return resp;
}

void ObserveForMetrics(const http::Request& r, const http::Response& resp) {
  metrics::ObserveRequest(r.route, resp.status, metrics::SecondsSince(r.received_at));
}

}  // namespace brenlow::api

// The configuration file of `serve`: the served domain, the admin token, the
// certificate cache, the limits on clients, the districts and the webhook
// that hears of registry changes. Parsing is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/district.h"
#include "config/limits.h"
#include "util/error.h"
#include "util/ip_network.h"

namespace brenlow::config {

struct TLSConfig {
  bool AutoCert = false;  // kept as read; production always uses ACME
  std::string CertCache;  // empty: "certs" in the data directory
};

struct ServerSection {
  std::string Domain;
  std::string AdminToken;
  TLSConfig TLS;
  config::Limits Limits;  // server.limits; absent keys keep their defaults
  // server.trusted_proxies: the reverse proxies whose X-Forwarded-* headers
  // name the client (http/forwarded.h); empty when absent or null.
  std::vector<IPNetwork> TrustedProxies;
};

// Where registry changes are posted (notify/webhook.h). An empty URL, as
// when `notify` is absent or null, posts nothing.
struct NotifySection {
  std::string WebhookURL;  // an http:// or https:// URL with a host
  std::string Secret;      // signs each body when set; never logged
};

struct serverConfig {
  ServerSection Server;
  config::Districts Districts;  // std::nullopt when the key is absent or null
  NotifySection Notify;
};

// Parses config.yaml text. Unknown keys are ignored at every level; every
// key may be absent (an empty text gives the defaults). Fails, with a
// message naming the line, on YAML errors, a value of the wrong type for
// its key (a mapping where a text belongs, a non-boolean autocert, a limit
// that is not a non-negative integer, ...), an entry of
// server.trusted_proxies that is not an IP address or CIDR network (the
// error quotes it), a notify.webhook_url that is not
// an http:// or https:// URL with a host, a notify.secret without a URL, and
// a known key given twice in one mapping. The caller adds "parsing config: ".
[[nodiscard]] Result<serverConfig> ParseServerConfig(std::string_view text);

}  // namespace brenlow::config

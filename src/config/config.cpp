/*
 * Turns the text of the configuration file into a serverConfig by pulling YAML events one at a
 * time from the single yaml::Reader held in a Context. Each mapping of the file has a Fields
 * struct, and a field's number f is its index in kKeys. Given such a struct, DecodeMapping reads a
 * mapping into its Value: Find maps a key to f, Decode reads the value for f, and Move carries
 * field f across from a merged mapping. Decode either reads one scalar (ReadText, ReadBool,
 * ReadCount) or pulls the events of a nested section, list or network list from the same reader.
 * The list readers read through the sequence's end event before they return. ParseServerConfig
 * starts at the root event and reads one event past it.
 */
#include "config/config.h"

#include <charconv>
#include <utility>

#include "util/url.h"
#include "yaml/decode.h"
#include "yaml/events.h"

namespace brenlow::config {
namespace {

using yaml::DecodeMapping;
using yaml::Event;
using yaml::EventKind;
using yaml::LinePrefix;
using yaml::WrongKind;

// Passed to every nested read so that all of them advance one reader through the text in document
// order.
struct Context {
  explicit Context(std::string_view text) : reader(text) {}
  yaml::Reader reader;
};

// A text field takes any scalar as written; null leaves it empty.
Status ReadText(const Event& value, std::string_view key, std::string& out) {
  // A mapping or list is refused here, while a number or boolean scalar is kept as its text, so
  // `domain: 443` gives "443".
  if (value.kind != EventKind::kScalar) return WrongKind(value, key, "a text");
  if (yaml::IsNull(value)) {
    out.clear();
  } else {
    out.assign(value.value);
  }
  return {};
}

// Booleans: true and false in their three spellings when unquoted, and the
// older y/yes/on and n/no/off words however they are written.
Status ReadBool(const Event& value, std::string_view key, bool& out) {
  if (value.kind != EventKind::kScalar) return WrongKind(value, key, "a boolean");
  // Null gives false rather than keeping the value already in out, unlike ReadCount, which keeps
  // the default.
  if (yaml::IsNull(value)) {
    out = false;
    return {};
  }
  auto one_of = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (value.value == w) return true;
    }
    return false;
  };
  // Quoting turns off only the true/false spellings, so `'true'` is refused while `'yes'` still
  // gives true.
  const bool plain = !yaml::IsExplicitText(value);
  if ((plain && one_of({"true", "True", "TRUE"})) ||
      one_of({"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    out = true;
    return {};
  }
  if ((plain && one_of({"false", "False", "FALSE"})) ||
      one_of({"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    out = false;
    return {};
  }
  // Anything else, such as `1` or `enabled`, fails with the key and the quoted value.
  return Fail(
      LinePrefix(value.line) + std::string(key) + ": " + Quote(value.value) + " is not a boolean",
      ErrorKind::kParse);
}

// Limits: a plain decimal integer, 0 or more; null keeps the default. A
// quoted number is a text, refused like any other text.
Status ReadCount(const Event& value, std::string_view key, uint64_t& out) {
  constexpr std::string_view kWant = "a non-negative integer";
  if (value.kind != EventKind::kScalar) return WrongKind(value, key, kWant);
  if (yaml::IsNull(value)) return {};
  const std::string_view text = value.value;
  uint64_t n = 0;
  // from_chars for an unsigned type takes no sign, so `-1` fails with invalid_argument. For `1e3`
  // it stops at the `e`, which the end check catches, and a value past 2^64-1 gives
  // result_out_of_range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (yaml::IsExplicitText(value) || text.empty() || ec != std::errc() ||
      end != text.data() + text.size()) {
    return Fail(LinePrefix(value.line) + std::string(key) + ": " + Quote(value.value) + " is not " +
                    std::string(kWant),
                ErrorKind::kParse);
  }
  // out is written only on success, so a refused value leaves the default untouched.
  out = n;
  return {};
}

// Reads a list of mappings into out, consuming events through the sequence's end. Null sets out to
// nullopt, and any list, even an empty one, to a vector, so `venues: []` and a null venues stay
// apart. A null item still adds a default-built element. Any other item is decoded into the newest
// element.
template <class Fields, class Item>
Status ReadList(Context& cx, const Event& value, std::string_view key,
                std::optional<std::vector<Item>>& out) {
  if (yaml::IsNull(value)) {
    out.reset();
    return {};
  }
  if (value.kind != EventKind::kSequenceStart) return WrongKind(value, key, "a list");
  out.emplace();
  for (;;) {
    Result<Event> item = cx.reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == EventKind::kSequenceEnd) return {};
    out->emplace_back();
    if (yaml::IsNull(*item)) continue;
    if (item->kind != EventKind::kMappingStart) {
      return Fail(LinePrefix(item->line) + "an item of " + Quote(key) +
                      " must be a mapping, not a " + std::string(yaml::NodeKindName(*item)),
                  ErrorKind::kParse);
    }
    uint32_t set = 0;
    if (Status s = DecodeMapping<Fields>(cx, out->back(), set, 0); !s) return s;
  }
}

// Field tables: the keys of each mapping of the file, in the order of its
// record, with how each value is read and moved from a merged mapping.
template <class V, size_t N>
struct Table {
  using Value = V;
  // A linear search over the table's keys. It returns the key's index, which is the field number
  // f, or -1 for a key not in the table.
  static int Find(const std::string_view (&keys)[N], std::string_view key) {
    for (size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
};

struct VenueFields {
  using Value = Venue;
  static constexpr std::string_view kKeys[] = {"name", "label"};
  static int Find(std::string_view key) { return Table<Value, 2>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  // Index 0 is name, and every other f gives Label.
  static std::string Value::*Member(int f) { return f == 0 ? &Value::Name : &Value::Label; }
  static Status Decode(Context&, int f, const Event& v, Value& out) {
    return ReadText(v, Key(f), out.*Member(f));
  }
  static void Move(int f, Value& from, Value& to) { to.*Member(f) = std::move(from.*Member(f)); }
};

struct DistrictFields {
  using Value = District;
  static constexpr std::string_view kKeys[] = {"name", "label", "center_ip", "dashboard", "venues"};
  static int Find(std::string_view key) { return Table<Value, 5>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  // Covers only the four text fields. Decode and Move test f == 4 (venues) before calling it,
  // because index 4 is past the end of kMembers.
  static std::string Value::*Member(int f) {
    static std::string Value::*const kMembers[] = {&Value::Name, &Value::Label, &Value::CenterIP,
                                                   &Value::Dashboard};
    return kMembers[f];
  }
  static Status Decode(Context& cx, int f, const Event& v, Value& out) {
    if (f == 4) return ReadList<VenueFields>(cx, v, Key(f), out.Venues);
    return ReadText(v, Key(f), out.*Member(f));
  }
  static void Move(int f, Value& from, Value& to) {
    if (f == 4) {
      to.Venues = std::move(from.Venues);
    } else {
      to.*Member(f) = std::move(from.*Member(f));
    }
  }
};

struct TLSFields {
  using Value = TLSConfig;
  static constexpr std::string_view kKeys[] = {"autocert", "cert_cache"};
  static int Find(std::string_view key) { return Table<Value, 2>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  static Status Decode(Context&, int f, const Event& v, Value& out) {
    return f == 0 ? ReadBool(v, Key(f), out.AutoCert) : ReadText(v, Key(f), out.CertCache);
  }
  static void Move(int f, Value& from, Value& to) {
    if (f == 0) {
      // A bool has nothing to move, so it is copied.
      to.AutoCert = from.AutoCert;
    } else {
      to.CertCache = std::move(from.CertCache);
    }
  }
};

struct LimitsFields {
  using Value = Limits;
  static constexpr std::string_view kKeys[] = {
      "max_field_bytes", "max_pending",     "auth_failures_per_minute", "enrollments_per_minute",
      "max_connections", "max_connections_per_address"};
  static int Find(std::string_view key) { return Table<Value, 6>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  static uint64_t Value::*Member(int f) {
    // Must stay in the order of kKeys, because both are indexed by the same f.
    static uint64_t Value::*const kMembers[] = {
        &Value::MaxFieldBytes,  &Value::MaxPending,       &Value::AuthFailuresPerMinute,
        &Value::EnrollmentsPerMinute, &Value::MaxConnections, &Value::MaxConnectionsPerAddress};
    return kMembers[f];
  }
  static Status Decode(Context&, int f, const Event& v, Value& out) {
    return ReadCount(v, Key(f), out.*Member(f));
  }
  static void Move(int f, Value& from, Value& to) { to.*Member(f) = from.*Member(f); }
};

// A webhook's URL, checked here so that a typo stops `serve` at start
// rather than failing every delivery later: http or https (any case), a
// host, an optional port of 1 to 65535, no fragment, and nothing a request
// line cannot carry (spaces, control characters, bytes past ASCII). A
// refusal shows the URL without its user information, which may hold a
// password.
Status CheckWebhookURL(const Event& value, std::string_view key, std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return Fail(LinePrefix(value.line) + std::string(key) + ": " + Quote(RedactUserInfo(url)) +
                    " " + std::string(why),
                ErrorKind::kParse);
  };
  // Runs before anything else, so later steps see only printable ASCII. A trailing newline or a
  // tab is refused here.
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7f) return refuse("holds spaces, control characters or non-ASCII bytes");
  }
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  std::string_view rest;
  if (starts("https://")) {
    rest = url.substr(8);
  } else if (starts("http://")) {
    rest = url.substr(7);
  } else {
    return refuse("is not an http:// or https:// URL");
  }
  if (url.find('#') != std::string_view::npos) return refuse("has a fragment");
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) {
    return refuse("holds a user name or password; the signature of notify.secret is the check");
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its own colons: `[::1]:8080` gives host `::1` and port `8080`.
  // Text after `]` that is not a colon, as in `[::1]x`, is reported as having no host.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("has no host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("has no host");
      port = after.substr(1);
      if (port.empty()) return refuse("has an empty port");
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return refuse("has an empty port");
  }
  if (host.empty()) return refuse("has no host");
  if (!port.empty()) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars takes no sign, so `+80`, `80a`, `0` and `65536` are all refused alike.
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
      return refuse("has a port that is not a number from 1 to 65535");
    }
  }
  return {};
}

struct NotifyFields {
  using Value = NotifySection;
  static constexpr std::string_view kKeys[] = {"webhook_url", "secret"};
  static int Find(std::string_view key) { return Table<Value, 2>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  static std::string Value::*Member(int f) { return f == 0 ? &Value::WebhookURL : &Value::Secret; }
  static Status Decode(Context&, int f, const Event& v, Value& out) {
    // The text is stored first, and only a non-empty URL is checked, so a null or empty
    // webhook_url passes. The dotted key makes the message name notify.webhook_url.
    if (Status s = ReadText(v, Key(f), out.*Member(f)); !s) return s;
    if (f == 0 && !out.WebhookURL.empty()) {
      return CheckWebhookURL(v, "notify.webhook_url", out.WebhookURL);
    }
    return {};
  }
  static void Move(int f, Value& from, Value& to) { to.*Member(f) = std::move(from.*Member(f)); }
};

// server.trusted_proxies: a list of addresses and CIDR networks, each
// checked here so that a typo stops `serve` at start rather than trusting
// nobody, or the wrong network, in silence.
Status ReadNetworks(Context& cx, const Event& value, std::string_view key,
                    std::vector<IPNetwork>& out) {
  // Cleared before the null test, so a null value leaves no networks, just as an absent key does.
  out.clear();
  if (yaml::IsNull(value)) return {};
  if (value.kind != EventKind::kSequenceStart) return WrongKind(value, key, "a list");
  for (;;) {
    Result<Event> item = cx.reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == EventKind::kSequenceEnd) return {};
    if (item->kind != EventKind::kScalar) {
      return WrongKind(*item, key, "a list of IP addresses and networks");
    }
    // The first entry that ParseIPNetwork rejects stops the read, and its message gets the line
    // and key in front.
    Result<IPNetwork> net = ParseIPNetwork(item->value);
    if (!net) {
      return Fail(LinePrefix(item->line) + std::string(key) + ": " + net.error().message(),
                  ErrorKind::kParse);
    }
    out.push_back(*net);
  }
}

// A mapping value that may also be null (the defaults).
template <class Fields>
Status ReadSection(Context& cx, const Event& v, std::string_view key, typename Fields::Value& out) {
  // A null section leaves out as it was, keeping its defaults. A mapping is decoded over those
  // defaults.
  if (yaml::IsNull(v)) return {};
  if (v.kind != EventKind::kMappingStart) return WrongKind(v, key, "a mapping");
  uint32_t set = 0;
  return DecodeMapping<Fields>(cx, out, set, 0);
}

struct ServerFields {
  using Value = ServerSection;
  static constexpr std::string_view kKeys[] = {"domain", "admin_token", "tls", "limits",
                                               "trusted_proxies"};
  static int Find(std::string_view key) { return Table<Value, 5>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  static Status Decode(Context& cx, int f, const Event& v, Value& out) {
    switch (f) {
      case 0:
        return ReadText(v, Key(f), out.Domain);
      case 1:
        return ReadText(v, Key(f), out.AdminToken);
      case 2:
        return ReadSection<TLSFields>(cx, v, Key(f), out.TLS);
      case 3:
        return ReadSection<LimitsFields>(cx, v, Key(f), out.Limits);
      default:
        // Index 4, trusted_proxies, gets its full dotted key so that its errors name
        // server.trusted_proxies.
        return ReadNetworks(cx, v, "server.trusted_proxies", out.TrustedProxies);
    }
  }
  static void Move(int f, Value& from, Value& to) {
    switch (f) {
      case 0:
        to.Domain = std::move(from.Domain);
        break;
      case 1:
        to.AdminToken = std::move(from.AdminToken);
        break;
      case 2:
        to.TLS = std::move(from.TLS);
        break;
      case 3:
        // Limits holds only integers, so it is copied.
        to.Limits = from.Limits;
        break;
      default:
        to.TrustedProxies = std::move(from.TrustedProxies);
    }
  }
};

// `notify`: a secret with no URL would sign nothing, which is more likely a
// URL forgotten than meant, so it is refused.
Status ReadNotify(Context& cx, const Event& v, std::string_view key, NotifySection& out) {
  if (Status s = ReadSection<NotifyFields>(cx, v, key, out); !s) return s;
  // Checked only after the whole section is read, so the order of secret and webhook_url in the
  // file does not matter. The error points at the line of the notify value.
  if (out.WebhookURL.empty() && !out.Secret.empty()) {
    return Fail(LinePrefix(v.line) + "notify: a secret needs a webhook_url", ErrorKind::kParse);
  }
  return {};
}

struct TopFields {
  using Value = serverConfig;
  static constexpr std::string_view kKeys[] = {"server", "districts", "notify"};
  static int Find(std::string_view key) { return Table<Value, 3>::Find(kKeys, key); }
  static std::string_view Key(int f) { return kKeys[f]; }
  static Status Decode(Context& cx, int f, const Event& v, Value& out) {
    if (f == 0) return ReadSection<ServerFields>(cx, v, Key(f), out.Server);
    if (f == 2) return ReadNotify(cx, v, Key(f), out.Notify);
    // Index 1, districts, is the only case left.
    return ReadList<DistrictFields>(cx, v, Key(f), out.Districts);
  }
  static void Move(int f, Value& from, Value& to) {
    if (f == 0) {
      to.Server = std::move(from.Server);
    } else if (f == 2) {
      to.Notify = std::move(from.Notify);
    } else {
      to.Districts = std::move(from.Districts);
    }
  }
};

}  // namespace

Result<serverConfig> ParseServerConfig(std::string_view text) {
  Context cx(text);
  serverConfig config;
  Result<Event> root = cx.reader.Next();
  if (!root) return Fail(root.error());
  // An empty text yields only the document's end, which gives the defaults.
  if (root->kind == EventKind::kDocumentEnd) return config;
  if (root->kind == EventKind::kMappingStart) {
    uint32_t set = 0;
    if (Status s = DecodeMapping<TopFields>(cx, config, set, 0); !s) return Fail(s.error());
  } else if (!yaml::IsNull(*root)) {
    return Fail(LinePrefix(root->line) + "the top level must be a mapping, not a " +
                    std::string(yaml::NodeKindName(*root)),
                ErrorKind::kParse);
  }
  // Reading on to the document's end surfaces syntax errors after the root.
  Result<Event> end = cx.reader.Next();
  if (!end) return Fail(end.error());
  return config;
}

}  // namespace brenlow::config

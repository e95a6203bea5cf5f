#include <gtest/gtest.h>

#include "config/config.h"

namespace brenlow::config {
namespace {

TEST(ConfigTest, ReadsEveryKeyAndKeepsAbsentListsApart) {
  Result<serverConfig> c = ParseServerConfig(R"(
server:
  domain: fleet.example.com
  admin_token: s3cret
  extra: ignored
  tls:
    autocert: true
    cert_cache: /var/cache/brenlow
    unknown: {a: [1, 2]}
districts:
  - name: north
    label: North Hall
    center_ip: 10.0.0.1
    dashboard: https://north.example.com
    venues:
      - name: hall-a
        label: Hall A
        seats: 12
      - {name: hall-b, label: Hall B}
  - name: south
    venues: []
  - name: east
    venues: ~
other: [1, 2, 3]
)");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Server.Domain, "fleet.example.com");
  EXPECT_EQ(c->Server.AdminToken, "s3cret");
  EXPECT_TRUE(c->Server.TLS.AutoCert);
  EXPECT_EQ(c->Server.TLS.CertCache, "/var/cache/brenlow");
  ASSERT_TRUE(c->Districts.has_value());
  ASSERT_EQ(c->Districts->size(), 3u);
  const District& north = (*c->Districts)[0];
  EXPECT_EQ(north.Label, "North Hall");
  EXPECT_EQ(north.CenterIP, "10.0.0.1");
  EXPECT_EQ(north.Dashboard, "https://north.example.com");
  ASSERT_TRUE(north.Venues.has_value());
  ASSERT_EQ(north.Venues->size(), 2u);
  EXPECT_EQ((*north.Venues)[1].Label, "Hall B");
  ASSERT_TRUE((*c->Districts)[1].Venues.has_value());
  EXPECT_TRUE((*c->Districts)[1].Venues->empty());
  EXPECT_FALSE((*c->Districts)[2].Venues.has_value());
  EXPECT_EQ((*c->Districts)[2].CenterIP, "");
}

TEST(ConfigTest, DefaultsAndListForms) {
  struct Case {
    std::string text;
    bool has_districts;
    size_t count;
  } cases[] = {
      {"", false, 0},
      {"# nothing\n", false, 0},
      {"server:\n", false, 0},
      {"districts:\n", false, 0},
      {"districts: null\n", false, 0},
      {"districts: []\n", true, 0},
      {"districts:\n  - name: a\n", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Districts.has_value(), c.has_districts);
    if (c.has_districts) {
      EXPECT_EQ(cfg->Districts->size(), c.count);
    }
    EXPECT_EQ(cfg->Server.AdminToken, "");
    EXPECT_FALSE(cfg->Server.TLS.AutoCert);
  }
}

TEST(ConfigTest, ScalarsAndBooleans) {
  struct Case {
    std::string tls;
    bool ok;
    bool autocert;
  } cases[] = {
      {"autocert: true", true, true},       {"autocert: False", true, false},
      {"autocert: yes", true, true},        {"autocert: \"on\"", true, true},
      {"autocert: off", true, false},       {"autocert: ~", true, false},
      {"autocert: \"true\"", false, false}, {"autocert: 1", false, false},
      {"autocert: maybe", false, false},    {"autocert: [true]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls);
    Result<serverConfig> cfg = ParseServerConfig("server:\n  tls:\n    " + c.tls + "\n");
    ASSERT_EQ(cfg.has_value(), c.ok) << (cfg ? "" : cfg.error().message());
    if (c.ok) {
      EXPECT_EQ(cfg->Server.TLS.AutoCert, c.autocert);
    } else {
      EXPECT_NE(cfg.error().message().find("line 3"), std::string::npos);
    }
  }
  // Texts take any scalar as written.
  Result<serverConfig> cfg = ParseServerConfig("server:\n  admin_token: 12345\n  domain: true\n");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Server.AdminToken, "12345");
  EXPECT_EQ(cfg->Server.Domain, "true");
}

TEST(ConfigTest, WrongShapesFailNamingTheLine) {
  struct Case {
    std::string text;
    std::string want;  // a part of the message
  } cases[] = {
      {"server: [a]\n", "line 1"},
      {"server:\n  admin_token: {a: b}\n", "line 2"},
      {"districts: north\n", "line 1"},
      {"districts:\n  - north\n", "line 2"},
      {"districts:\n  - name: a\n    venues: {name: x}\n", "line 3"},
      {"server:\n  domain: a\n  domain: b\n", "line 3"},
      {"- a\n", "line 1"},
      {"server: {\n", "line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos) << cfg.error().message();
  }
}

TEST(ConfigTest, AnchorsAndMerges) {
  Result<serverConfig> cfg = ParseServerConfig(R"(
common: &venues
  - {name: hall-a, label: Hall A}
base: &base
  label: Shared
  center_ip: 10.9.9.9
districts:
  - <<: *base
    name: north
    venues: *venues
  - <<: *base
    name: south
    label: South
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_EQ(cfg->Districts->size(), 2u);
  EXPECT_EQ((*cfg->Districts)[0].Label, "Shared");
  EXPECT_EQ((*cfg->Districts)[0].Venues->size(), 1u);
  EXPECT_EQ((*cfg->Districts)[1].Label, "South");
  EXPECT_EQ((*cfg->Districts)[1].CenterIP, "10.9.9.9");
}

TEST(ConfigTest, LimitsTakeDefaultsAndNonNegativeIntegers) {
  struct Case {
    std::string text;
    Limits want;
  } cases[] = {
      {"", {}},
      {"server:\n  limits:\n", {}},
      {"server:\n  limits: {max_pending: 5}\n",
       {kDefaultMaxFieldBytes, 5, kDefaultAuthFailuresPerMinute, kDefaultEnrollmentsPerMinute}},
      {"server:\n  limits:\n    max_field_bytes: 0\n    max_pending: 0\n"
       "    auth_failures_per_minute: 0\n    enrollments_per_minute: 0\n",
       {0, 0, 0, 0}},
      {"server:\n  limits:\n    max_field_bytes: 64\n    auth_failures_per_minute: 3\n"
       "    later: x\n",
       {64, kDefaultMaxPending, 3, kDefaultEnrollmentsPerMinute}},
      {"server:\n  limits:\n    enrollments_per_minute: 600\n",
       {kDefaultMaxFieldBytes, kDefaultMaxPending, kDefaultAuthFailuresPerMinute, 600}},
      {"server:\n  limits:\n    max_pending: ~\n", {}},
      {"server:\n  limits:\n    max_pending: 18446744073709551615\n",
       {kDefaultMaxFieldBytes, UINT64_MAX, kDefaultAuthFailuresPerMinute,
        kDefaultEnrollmentsPerMinute}},
      {"server:\n  limits:\n    max_connections: 100\n    max_connections_per_address: 0\n",
       {kDefaultMaxFieldBytes, kDefaultMaxPending, kDefaultAuthFailuresPerMinute,
        kDefaultEnrollmentsPerMinute, 100, 0}},
      {"server:\n  limits:\n    max_connections: 0\n    max_connections_per_address: 8\n",
       {kDefaultMaxFieldBytes, kDefaultMaxPending, kDefaultAuthFailuresPerMinute,
        kDefaultEnrollmentsPerMinute, 0, 8}},
      {"server:\n  limits:\n    max_connections: ~\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Server.Limits.MaxFieldBytes, c.want.MaxFieldBytes);
    EXPECT_EQ(cfg->Server.Limits.MaxPending, c.want.MaxPending);
    EXPECT_EQ(cfg->Server.Limits.AuthFailuresPerMinute, c.want.AuthFailuresPerMinute);
    EXPECT_EQ(cfg->Server.Limits.EnrollmentsPerMinute, c.want.EnrollmentsPerMinute);
    EXPECT_EQ(cfg->Server.Limits.MaxConnections, c.want.MaxConnections);
    EXPECT_EQ(cfg->Server.Limits.MaxConnectionsPerAddress, c.want.MaxConnectionsPerAddress);
  }
  // Unset, the total is taken from the open-file limit when serve starts.
  EXPECT_EQ(Limits{}.MaxConnections, kMaxConnectionsFromFileLimit);
  EXPECT_EQ(Limits{}.MaxConnectionsPerAddress, 256u);
}

TEST(ConfigTest, LimitsOfTheWrongTypeFailNamingTheLine) {
  struct Case {
    std::string text;
    std::string want;  // the whole message
  } cases[] = {
      {"server:\n  limits: 5\n", R"(line 2: "limits" must be a mapping, not a text)"},
      {"server:\n  limits:\n    max_pending: -1\n",
       R"(line 3: max_pending: "-1" is not a non-negative integer)"},
      {"server:\n  limits:\n    max_field_bytes: 1.5\n",
       R"(line 3: max_field_bytes: "1.5" is not a non-negative integer)"},
      {"server:\n  limits:\n    auth_failures_per_minute: lots\n",
       R"(line 3: auth_failures_per_minute: "lots" is not a non-negative integer)"},
      {"server:\n  limits:\n    enrollments_per_minute: -5\n",
       R"(line 3: enrollments_per_minute: "-5" is not a non-negative integer)"},
      {"server:\n  limits:\n    max_connections: -5\n",
       R"(line 3: max_connections: "-5" is not a non-negative integer)"},
      {"server:\n  limits:\n    max_connections_per_address: many\n",
       R"(line 3: max_connections_per_address: "many" is not a non-negative integer)"},
      {"server:\n  limits:\n    max_pending: \"10\"\n",
       R"(line 3: max_pending: "10" is not a non-negative integer)"},
      {"server:\n  limits:\n    max_pending: 18446744073709551616\n",
       R"(line 3: max_pending: "18446744073709551616" is not a non-negative integer)"},
      {"server:\n  limits:\n    max_pending: [1]\n",
       R"(line 3: "max_pending" must be a non-negative integer, not a list)"},
      {"server:\n  limits:\n    max_pending: 1\n    max_pending: 2\n",
       R"(line 4: key "max_pending" repeated in the same mapping (first at line 3))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

TEST(ConfigTest, TrustedProxiesAreAddressesAndNetworks) {
  struct Case {
    std::string text;
    size_t networks;
  } cases[] = {
      {"server: {}\n", 0},
      {"server:\n  trusted_proxies:\n", 0},
      {"server:\n  trusted_proxies: []\n", 0},
      {"server:\n  trusted_proxies: [127.0.0.1, \"::1\"]\n", 2},
      {"server:\n  trusted_proxies:\n    - 10.0.0.0/8\n    - 192.0.2.7\n"
       "    - 2001:db8::/32\n    - fd00::1\n",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Server.TrustedProxies.size(), c.networks);
  }
  Result<serverConfig> cfg =
      ParseServerConfig("server:\n  trusted_proxies: [10.1.2.3/8, 2001:db8::1]\n");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->Server.TrustedProxies[0].Contains(*ParseIPAddress("10.200.0.1")));
  EXPECT_FALSE(cfg->Server.TrustedProxies[0].Contains(*ParseIPAddress("11.0.0.1")));
  EXPECT_TRUE(cfg->Server.TrustedProxies[1].Contains(*ParseIPAddress("2001:db8::1")));
  EXPECT_FALSE(cfg->Server.TrustedProxies[1].Contains(*ParseIPAddress("2001:db8::2")));
}

TEST(ConfigTest, BadTrustedProxiesFailNamingTheEntry) {
  struct Case {
    std::string text;
    std::string want;  // the whole message
  } cases[] = {
      {"server:\n  trusted_proxies:\n    - 10.0.0.0/8\n    - 10.0.0.300\n",
       R"(line 4: server.trusted_proxies: "10.0.0.300" is not an IP address or network (CIDR))"},
      {"server:\n  trusted_proxies: [proxy.example.com]\n",
       R"(line 2: server.trusted_proxies: "proxy.example.com" is not an IP address or network (CIDR))"},
      {"server:\n  trusted_proxies: [10.0.0.0/33]\n",
       R"(line 2: server.trusted_proxies: "10.0.0.0/33" has a prefix length out of range (0 to 32))"},
      {"server:\n  trusted_proxies: [\"::/200\"]\n",
       R"(line 2: server.trusted_proxies: "::/200" has a prefix length out of range (0 to 128))"},
      {"server:\n  trusted_proxies: [\"10.0.0.1 \"]\n",
       R"(line 2: server.trusted_proxies: "10.0.0.1 " is not an IP address or network (CIDR))"},
      {"server:\n  trusted_proxies: 10.0.0.1\n",
       R"(line 2: "server.trusted_proxies" must be a list, not a text)"},
      {"server:\n  trusted_proxies:\n    - [10.0.0.1]\n",
       R"(line 3: "server.trusted_proxies" must be a list of IP addresses and networks, not a list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

TEST(ConfigTest, NotifyTakesAWebhookURLAndAnOptionalSecret) {
  struct Case {
    std::string text;
    std::string url;
    std::string secret;
  } cases[] = {
      {"", "", ""},
      {"notify:\n", "", ""},
      {"notify: ~\n", "", ""},
      {"notify:\n  webhook_url: https://hooks.example.com/brenlow\n",
       "https://hooks.example.com/brenlow", ""},
      {"notify:\n  webhook_url: http://127.0.0.1:9000/hook?team=render\n"
       "  secret: \"a shared secret\"\n  later: x\n",
       "http://127.0.0.1:9000/hook?team=render", "a shared secret"},
      {"notify: {webhook_url: 'HTTPS://[::1]:443', secret: s}\n", "HTTPS://[::1]:443", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Notify.WebhookURL, c.url);
    EXPECT_EQ(cfg->Notify.Secret, c.secret);
  }
}

TEST(ConfigTest, NotifyRefusesWhatCannotBePostedToNamingTheLine) {
  struct Case {
    std::string text;
    std::string want;  // the whole message
  } cases[] = {
      {"notify: https://x\n", R"(line 1: "notify" must be a mapping, not a text)"},
      {"notify:\n  webhook_url: [a]\n", R"(line 2: "webhook_url" must be a text, not a list)"},
      {"notify:\n  webhook_url: ftp://hooks.example.com\n",
       R"(line 2: notify.webhook_url: "ftp://hooks.example.com" is not an http:// or https:// URL)"},
      {"notify:\n  webhook_url: hooks.example.com/brenlow\n",
       R"(line 2: notify.webhook_url: "hooks.example.com/brenlow" is not an http:// or https:// URL)"},
      {"notify:\n  webhook_url: https:///brenlow\n",
       R"(line 2: notify.webhook_url: "https:///brenlow" has no host)"},
      {"notify:\n  webhook_url: http://:8080/\n",
       R"(line 2: notify.webhook_url: "http://:8080/" has no host)"},
      {"notify:\n  webhook_url: http://h:99999/\n",
       R"(line 2: notify.webhook_url: "http://h:99999/" has a port that is not a number from 1 to 65535)"},
      {"notify:\n  webhook_url: http://h:/\n",
       R"(line 2: notify.webhook_url: "http://h:/" has an empty port)"},
      {"notify:\n  webhook_url: \"http://h/a b\"\n",
       R"(line 2: notify.webhook_url: "http://h/a b" holds spaces, control characters or non-ASCII bytes)"},
      {"notify:\n  webhook_url: http://h/#top\n",
       R"(line 2: notify.webhook_url: "http://h/#top" has a fragment)"},
      {"notify:\n  webhook_url: http://user:pw@h/\n",
       R"(line 2: notify.webhook_url: "http://***@h/" holds a user name or password; the signature of notify.secret is the check)"},
      {"notify:\n  webhook_url: http://user:pw@h:0/\n",
       R"(line 2: notify.webhook_url: "http://***@h:0/" holds a user name or password; the signature of notify.secret is the check)"},
      {"notify:\n  webhook_url: ftp://user:pw@h/\n",
       R"(line 2: notify.webhook_url: "ftp://***@h/" is not an http:// or https:// URL)"},
      {"notify:\n  webhook_url: \"https://user:p w@h/\"\n",
       R"(line 2: notify.webhook_url: "https://***@h/" holds spaces, control characters or non-ASCII bytes)"},
      {"notify:\n  webhook_url: https://user:pa/ss@h/\n",
       R"(line 2: notify.webhook_url: "https://***@h/" has a port that is not a number from 1 to 65535)"},
      {"notify:\n  secret: s\n", R"(line 2: notify: a secret needs a webhook_url)"},
      {"notify:\n  webhook_url: http://a/\n  webhook_url: http://b/\n",
       R"(line 3: key "webhook_url" repeated in the same mapping (first at line 2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<serverConfig> cfg = ParseServerConfig(c.text);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

}  // namespace
}  // namespace brenlow::config

// Routing as clients see it, over the service's own route table, plus the
// message helpers the router and handlers share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/forwarded.h"
#include "http/message.h"
#include "http/origin.h"
#include "http/router.h"
#include "util/ip_network.h"

namespace brenlow::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

const char* const kServiceRoutes[] = {
    "GET /",
    "GET /login",
    "POST /login",
    "POST /logout",
    "GET /admin",
    "GET /admin/nodes/{id}",
    "POST /admin/nodes/{id}/approve",
    "POST /admin/nodes/{id}/deny",
    "POST /admin/nodes/{id}/delete",
    "GET /enroll",
    "GET /api/v1/health",
    "POST /api/v1/enroll",
    "GET /api/v1/enroll/{token}/status",
    "GET /api/v1/nodes",
    "GET /api/v1/nodes/{id}",
    "POST /api/v1/nodes/{id}/approve",
    "GET /api/v1/districts",
};

// Registers every pattern with a handler that returns a default Response, so a test can tell which
// route matched but nothing a handler did. A malformed or conflicting pattern makes Handle die
// with "bad route pattern" or "conflicts", which is how RefusesBadPatterns uses this helper.
Router RouterWith(const std::vector<std::string>& patterns) {
  Router router;
  for (const std::string& p : patterns) {
    router.Handle(p, [](Request&) { return Response{}; });
  }
  return router;
}

// Copies the C array into the vector that RouterWith takes. Each call builds a fresh Router, so
// tests share no routing state.
Router ServiceRouter() {
  return RouterWith(std::vector<std::string>(std::begin(kServiceRoutes), std::end(kServiceRoutes)));
}

// Every other field stays at its default: no headers, no peer, no params, empty route. Tests that
// need those set them afterwards.
Request MakeRequest(std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  return req;
}

// What a client would learn from routing one request.
struct Routed {
  // Exactly one of pattern and status is filled, as RouteOf shows. A route match leaves status at
  // 0. A router reply leaves pattern empty.
  std::string pattern;  // the route that took it, or empty for a router reply
  int status = 0;       // the router's reply status, or 0
  // Filled only for router replies. Each is empty when the reply lacks that header, because
  // HeaderValue returns "" for a missing name.
  std::string allow, location;
  Params params;
};

// Expectation for a route match. status, allow and location stay empty, just as RouteOf leaves
// them when a handler is found.
Routed Pat(std::string pattern, Params params = {}) {
  Routed r;
  r.pattern = std::move(pattern);
  r.params = std::move(params);
  return r;
}

// Expectation for a reply with no telling header. For example, Reply(400) is the router's answer
// to "OPTIONS *".
Routed Reply(int status) {
  Routed r;
  r.status = status;
  return r;
}

// A cleaning redirect is always a 301 in these tables. location holds the target, with its query
// kept.
Routed Redirected(std::string location) {
  Routed r = Reply(301);
  r.location = std::move(location);
  return r;
}

// Expectation for a 405. allow is the Allow header as a whole string, for example "GET, HEAD,
// POST".
Routed NotAllowed(std::string allow) {
  Routed r = Reply(405);
  r.allow = std::move(allow);
  return r;
}

// Find both returns a Match and writes into the request, so the request is kept to read the params
// from. The routers here are built only with Handle, so a route match shows up as a non-null
// handler.
Routed RouteOf(const Router& router, const std::string& method, const std::string& target) {
  Request req = MakeRequest(method, target);
  Router::Match m = router.Find(req);
  Routed r;
  if (m.handler != nullptr) {
    // The pattern is copied into a string that Routed owns, so it outlives the Match.
    r.pattern = std::string(m.pattern);
    // Wildcard values are read from the request rather than from the Match, because Find decodes
    // them into req.params.
    r.params = req.params;
  } else {
    r.status = m.reply.status;
    // Allow and Location are both read for any reply. A 404 simply leaves both empty.
    r.allow = std::string(m.reply.HeaderValue("Allow"));
    r.location = std::string(m.reply.HeaderValue("Location"));
  }
  return r;
}

// The table shows several rules. The catch-all "GET /" matches every path, so Allow on any path
// starts with "GET, HEAD". For example, DELETE /api/v1/enroll also sees the POST route and gets
// "GET, HEAD, POST". Methods and literals compare case-sensitively, so "get" gets a 405 and
// "/Admin" falls to the catch-all. A trailing slash is a different path and is not redirected.
TEST(RouterTest, ServiceRouteTable) {
  struct Case {
    std::string method, target;
    Routed want;
  } cases[] = {
      // Each route by its own method and path.
      {"GET", "/", Pat("GET /")},
      {"GET", "/login", Pat("GET /login")},
      {"POST", "/login", Pat("POST /login")},
      {"POST", "/logout", Pat("POST /logout")},
      {"GET", "/admin", Pat("GET /admin")},
      {"GET", "/admin/nodes/node-1", Pat("GET /admin/nodes/{id}", {{"id", "node-1"}})},
      {"POST", "/admin/nodes/n7/approve", Pat("POST /admin/nodes/{id}/approve", {{"id", "n7"}})},
      {"POST", "/admin/nodes/n7/deny", Pat("POST /admin/nodes/{id}/deny", {{"id", "n7"}})},
      {"POST", "/admin/nodes/n7/delete", Pat("POST /admin/nodes/{id}/delete", {{"id", "n7"}})},
      {"GET", "/enroll", Pat("GET /enroll")},
      {"GET", "/api/v1/health", Pat("GET /api/v1/health")},
      {"POST", "/api/v1/enroll", Pat("POST /api/v1/enroll")},
      {"GET", "/api/v1/enroll/tok-9/status",
       Pat("GET /api/v1/enroll/{token}/status", {{"token", "tok-9"}})},
      {"GET", "/api/v1/nodes", Pat("GET /api/v1/nodes")},
      {"GET", "/api/v1/nodes/n1", Pat("GET /api/v1/nodes/{id}", {{"id", "n1"}})},
      {"POST", "/api/v1/nodes/n1/approve", Pat("POST /api/v1/nodes/{id}/approve", {{"id", "n1"}})},
      {"GET", "/api/v1/districts", Pat("GET /api/v1/districts")},

      // GET routes serve HEAD.
      {"HEAD", "/api/v1/health", Pat("GET /api/v1/health")},
      {"HEAD", "/admin/nodes/x", Pat("GET /admin/nodes/{id}", {{"id", "x"}})},
      {"HEAD", "/nowhere", Pat("GET /")},

      // The query and the host take no part.
      {"GET", "/api/v1/health?verbose=1", Pat("GET /api/v1/health")},
      {"GET", "http://example.com/admin", Pat("GET /admin")},

      // The catch-all takes every GET nothing else claims.
      {"GET", "/api/v1/nodes/", Pat("GET /")},
      {"GET", "/admin/", Pat("GET /")},
      {"GET", "/admin/nodes", Pat("GET /")},
      {"GET", "/admin/nodes/", Pat("GET /")},
      {"GET", "/admin/nodes/x/extra", Pat("GET /")},
      {"GET", "/api/v1/nodes/n1/approve", Pat("GET /")},
      {"GET", "/api/v1/enroll", Pat("GET /")},
      {"GET", "/logout", Pat("GET /")},
      {"GET", "/favicon.ico", Pat("GET /")},
      {"GET", "/Admin", Pat("GET /")},
      {"GET", "/API/v1/health", Pat("GET /")},
      {"GET", "/api/v1/health/", Pat("GET /")},

      // Wildcards hold the decoded segment; an escaped slash stays inside it.
      {"GET", "/admin/nodes/node%2D1", Pat("GET /admin/nodes/{id}", {{"id", "node-1"}})},
      {"GET", "/admin/nodes/a%2Fb", Pat("GET /admin/nodes/{id}", {{"id", "a/b"}})},
      {"GET", "/api/v1/nodes/a%2fb", Pat("GET /api/v1/nodes/{id}", {{"id", "a/b"}})},
      {"GET", "/admin/nodes/%20", Pat("GET /admin/nodes/{id}", {{"id", " "}})},
      // A malformed escape is kept as sent (the server refuses such targets
      // before routing; this is the router's answer on its own).
      {"GET", "/admin/nodes/%zz", Pat("GET /admin/nodes/{id}", {{"id", "%zz"}})},
      // Literals compare with the decoded segment.
      {"GET", "/%61dmin", Pat("GET /admin")},

      // Unclean paths are redirected, whatever the method, keeping the query.
      {"GET", "/admin//nodes", Redirected("/admin/nodes")},
      {"GET", "//admin", Redirected("/admin")},
      {"GET", "/a/./b/../c?x=1", Redirected("/a/c?x=1")},
      {"GET", "/admin/.", Redirected("/admin")},
      {"GET", "/admin/./", Redirected("/admin/")},
      {"GET", "/a//b/?q=1&r", Redirected("/a/b/?q=1&r")},
      {"GET", "/..", Redirected("/")},
      {"GET", "/api/v1/../v1/health", Redirected("/api/v1/health")},
      {"GET", "/admin//nodes?", Redirected("/admin/nodes")},
      {"POST", "/api//v1/enroll", Redirected("/api/v1/enroll")},
      {"DELETE", "/x//y", Redirected("/x/y")},
      {"HEAD", "/admin//", Redirected("/admin/")},
      {"GET", "http://example.com", Redirected("/")},

      // Known paths under other methods.
      {"POST", "/api/v1/health", NotAllowed("GET, HEAD")},
      {"DELETE", "/api/v1/enroll", NotAllowed("GET, HEAD, POST")},
      {"POST", "/admin/nodes/x", NotAllowed("GET, HEAD")},
      {"PUT", "/admin/nodes/x/approve", NotAllowed("GET, HEAD, POST")},
      {"POST", "/", NotAllowed("GET, HEAD")},
      {"PUT", "/favicon.ico", NotAllowed("GET, HEAD")},
      {"DELETE", "/login", NotAllowed("GET, HEAD, POST")},
      {"get", "/admin", NotAllowed("GET, HEAD")},
      {"POST", "/api/v1/nodes/", NotAllowed("GET, HEAD")},

      // "OPTIONS *" asks about the server itself.
      {"OPTIONS", "*", Reply(400)},
  };
  // One router serves every case. Find takes a const Router here (see RouteOf), so earlier cases
  // cannot change later ones.
  Router router = ServiceRouter();
  for (const Case& c : cases) {
    // Labels each failure with the method and target that caused it, since all cases share one
    // test.
    SCOPED_TRACE(c.method + " " + c.target);
    Routed got = RouteOf(router, c.method, c.target);
    // All five fields are compared. A case fails on a stray param or header even when the right
    // route matched.
    EXPECT_EQ(got.pattern, c.want.pattern);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.allow, c.want.allow);
    EXPECT_EQ(got.location, c.want.location);
    EXPECT_EQ(got.params, c.want.params);
  }
}

// DELETE /api/v1/enroll matches no route, but its path is known. The reply is built like
// TextError's: the status text plus a newline, a plain-text type and nosniff. Allow joins the POST
// route with GET and HEAD from the catch-all.
TEST(RouterTest, MethodNotAllowedReply) {
  Router router = ServiceRouter();
  Request req = MakeRequest("DELETE", "/api/v1/enroll");
  Router::Match m = router.Find(req);
  ASSERT_EQ(m.handler, nullptr);
  EXPECT_EQ(m.reply.status, 405);
  EXPECT_EQ(m.reply.body, "Method Not Allowed\n");
  EXPECT_EQ(m.reply.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(m.reply.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(m.reply.HeaderValue("Allow"), "GET, HEAD, POST");
}

// The same unclean target is sent under each method. GET and HEAD get an HTML link whose '&' is
// escaped as &amp;. Other methods get no body and no Content-Type. Location keeps the raw query,
// "a=1&b", in every case.
TEST(RouterTest, CleaningRedirectReply) {
  struct Case {
    std::string method;
    std::string content_type, body;
  } cases[] = {
      {"GET", "text/html; charset=utf-8",
       "<a href=\"/admin/nodes?a=1&amp;b\">Moved Permanently</a>.\n\n"},
      {"HEAD", "text/html; charset=utf-8",
       "<a href=\"/admin/nodes?a=1&amp;b\">Moved Permanently</a>.\n\n"},
      {"POST", "", ""},
      {"DELETE", "", ""},
  };
  Router router = ServiceRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request req = MakeRequest(c.method, "/admin//nodes?a=1&b");
    Router::Match m = router.Find(req);
    ASSERT_EQ(m.handler, nullptr);
    EXPECT_EQ(m.reply.status, 301);
    EXPECT_EQ(m.reply.HeaderValue("Location"), "/admin/nodes?a=1&b");
    EXPECT_EQ(m.reply.HeaderValue("Content-Type"), c.content_type);
    EXPECT_EQ(m.reply.body, c.body);
  }
}

// A browser reads "/\host" as "//host": a redirect that kept the backslash
// would send it to another site.
TEST(RouterTest, BackslashesInRedirectsAreEscaped) {
  // Each target is unclean, so the router redirects it. Every backslash, in the path or the query,
  // becomes %5C in Location. Bytes outside ASCII are percent-encoded with lowercase hex, as in
  // caf%c3%a9.
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/\\evil.example/.", "/%5Cevil.example"},
      {"HEAD", "/\\evil.example/.", "/%5Cevil.example"},
      {"POST", "/\\evil.example/.", "/%5Cevil.example"},
      {"GET", "//\\evil.example", "/%5Cevil.example"},
      {"GET", "/./\\\\evil.example", "/%5C%5Cevil.example"},
      {"GET", "/\\/evil.example//", "/%5C/evil.example/"},
      {"GET", "/a/../\\evil.example?next=\\x", "/%5Cevil.example?next=%5Cx"},
      {"GET", "/admin//\\caf\xC3\xA9", "/admin/%5Ccaf%c3%a9"},
  };
  // The service table is used, so "/\evil.example" would otherwise land on the catch-all. Only the
  // cleaning step is tested here.
  Router router = ServiceRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = MakeRequest(c.method, c.target);
    Router::Match m = router.Find(req);
    // A cleaning redirect never reaches a handler, so handler must be null before the reply is
    // read.
    ASSERT_EQ(m.handler, nullptr);
    EXPECT_EQ(m.reply.status, 301);
    EXPECT_EQ(m.reply.HeaderValue("Location"), c.location);
    // The body's link is followed by browsers that show it.
    EXPECT_EQ(m.reply.body.find('\\'), std::string::npos);
  }
  // Handlers' own redirects, relative ones resolved first.
  Response r = Redirect(MakeRequest("GET", "/a/x"), "\\evil.example", 303);
  // The relative "\evil.example" resolves against the directory of /a/x, giving /a/. The link in
  // the body uses the same escaped form as the header.
  EXPECT_EQ(r.HeaderValue("Location"), "/a/%5Cevil.example");
  EXPECT_EQ(r.body, "<a href=\"/a/%5Cevil.example\">See Other</a>.\n\n");
  // An absolute path that starts "/\" would read as "//" in a browser. The backslash is escaped
  // even though no cleaning happened.
  r = Redirect(MakeRequest("GET", "/"), "/\\evil.example", 303);
  EXPECT_EQ(r.HeaderValue("Location"), "/%5Cevil.example");
}

// The pattern is what metrics label a request by: it must follow every
// request, including one that reuses the Request of the one before, and be
// empty whenever the router answered itself.
TEST(RouterTest, RequestCarriesTheMatchedPattern) {
  const Router router = ServiceRouter();
  const struct {
    const char* method;
    const char* target;
    const char* route;
  } cases[] = {
      {"GET", "/api/v1/nodes/node-1a2b3c4d", "GET /api/v1/nodes/{id}"},
      {"GET", "/api/v1/health?x=1", "GET /api/v1/health"},
      {"HEAD", "/api/v1/nodes", "GET /api/v1/nodes"},
      {"GET", "/api/v1/enroll/s3cr3t/status", "GET /api/v1/enroll/{token}/status"},
      {"DELETE", "/api/v1/nodes", ""},  // 405
      {"GET", "/api//v1/health", ""},   // 301 to the clean path
      {"GET", "/unknown/page", "GET /"},
      {"POST", "/api/v1/enroll", "POST /api/v1/enroll"},
      {"OPTIONS", "*", ""},  // 400
  };
  // One Request is reused across all cases, and only method and target are reset. A route left
  // behind by the case before would show up unless Find overwrites it every time.
  Request req;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    req.method = c.method;
    req.target = c.target;
    (void)router.Find(req);
    EXPECT_EQ(req.route, c.route);
  }
  // A router without a catch-all answers 404 for an unknown path. The route preset to "stale" must
  // still come back empty.
  Router bare = RouterWith({"GET /only"});
  req = MakeRequest("GET", "/other");
  req.route = "stale";
  EXPECT_EQ(bare.Find(req).reply.status, 404);
  EXPECT_EQ(req.route, "");
}

// With no "GET /" route, an unknown path gets a 404 in the TextError style. GET /b/x matches only
// POST /b/{id}, so Allow is just "POST": HEAD is offered only alongside a GET route. GET /b/ is a
// 404 because a wildcard does not take an empty segment.
TEST(RouterTest, NotFoundWithoutCatchAll) {
  Router router = RouterWith({"GET /a", "POST /b/{id}"});
  Request req = MakeRequest("GET", "/nowhere");
  Router::Match m = router.Find(req);
  ASSERT_EQ(m.handler, nullptr);
  EXPECT_EQ(m.reply.status, 404);
  EXPECT_EQ(m.reply.body, "404 page not found\n");
  EXPECT_EQ(m.reply.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(m.reply.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(RouteOf(router, "GET", "/b/x").allow, "POST");
  EXPECT_EQ(RouteOf(router, "GET", "/b/").status, 404);
}

// At one position a literal segment beats a wildcard. /x/lit/y fits three patterns and goes to the
// all-literal one. A pattern ending in '/' takes its whole subtree. Its path without the slash is
// redirected there, keeping the query. An explicit HEAD route is preferred over serving HEAD from
// GET.
TEST(RouterTest, SpecificityAndSubtrees) {
  struct Case {
    std::string method, target;
    Routed want;
  } cases[] = {
      {"GET", "/x/a/y", Pat("GET /x/{p}/y", {{"p", "a"}})},
      {"GET", "/x/lit/y", Pat("GET /x/lit/y")},
      {"GET", "/x/lit/z", Pat("GET /x/lit/{q}", {{"q", "z"}})},
      {"GET", "/x/other/z", Pat("GET /")},
      {"GET", "/docs/", Pat("GET /docs/")},
      {"GET", "/docs/a/b", Pat("GET /docs/")},
      {"GET", "/docs", Redirected("/docs/")},
      {"GET", "/docs?page=2", Redirected("/docs/?page=2")},
      {"POST", "/docs", NotAllowed("GET, HEAD")},
      {"HEAD", "/h", Pat("HEAD /h")},
      {"GET", "/h", Pat("GET /h")},
  };
  // "GET /docs/" ends in a slash, so it claims /docs/a/b and causes the /docs redirect. "GET /"
  // still catches paths like /x/other/z.
  Router router = RouterWith({"GET /", "GET /x/{p}/y", "GET /x/lit/y", "GET /x/lit/{q}",
                              "GET /docs/", "GET /h", "HEAD /h"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Routed got = RouteOf(router, c.method, c.target);
    EXPECT_EQ(got.pattern, c.want.pattern);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.allow, c.want.allow);
    EXPECT_EQ(got.location, c.want.location);
    EXPECT_EQ(got.params, c.want.params);
  }
}

// Find replaces params rather than appending to them. Param returns "" for a name the route did
// not bind.
TEST(RouterTest, FindReplacesEarlierParams) {
  Router router = ServiceRouter();
  Request req = MakeRequest("GET", "/admin/nodes/n1");
  req.params = {{"stale", "value"}};
  router.Find(req);
  EXPECT_EQ(req.params, (Params{{"id", "n1"}}));
  EXPECT_EQ(req.Param("id"), "n1");
  EXPECT_EQ(req.Param("token"), "");
  // Matching /admin, a route with no wildcards, leaves params empty, not holding the earlier id.
  req.target = "/admin";
  router.Find(req);
  EXPECT_TRUE(req.params.empty());
}

// Handle's optional third argument sets the lane. A route registered without it reports
// Lane::kInline.
TEST(RouterTest, LanesAndHandlersComeFromTheRoute) {
  Router router;
  router.Handle("GET /inline", [](Request&) { return TextError(200, "inline"); });
  router.Handle(
      "POST /blocking/{id}", [](Request& r) { return TextError(200, std::string(r.Param("id"))); },
      Lane::kBlocking);
  Request a = MakeRequest("GET", "/inline");
  Router::Match ma = router.Find(a);
  ASSERT_NE(ma.handler, nullptr);
  EXPECT_EQ(ma.lane, Lane::kInline);
  // TextError adds a trailing newline to the text, so "inline" comes back as "inline\n".
  EXPECT_EQ((*ma.handler)(a).body, "inline\n");
  // %31 is decoded before the handler sees it, so Param("id") is "s1".
  Request b = MakeRequest("POST", "/blocking/s%31");
  Router::Match mb = router.Find(b);
  ASSERT_NE(mb.handler, nullptr);
  EXPECT_EQ(mb.lane, Lane::kBlocking);
  EXPECT_EQ((*mb.handler)(b).body, "s1\n");
}

// Each string breaks one rule, and Handle dies on each. The rules: a method and an absolute path
// must both be present, with no empty segments. A wildcard must be a whole segment with a
// non-empty name that does not start with a digit. Names must not repeat, and the method must be a
// plain token.
TEST(RouterDeathTest, RefusesBadPatterns) {
  const char* bad[] = {"GET",          "/x",        "GET x",       "GET /a//b",    "GET /a/{id",
                       "GET /a/x{id}", "GET /a/{}", "GET /a/{1x}", "GET /{a}/{a}", "G(T /x"};
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    EXPECT_DEATH(RouterWith({pattern}), "bad route pattern");
  }
  // Identical patterns conflict. So do patterns that differ only in wildcard names, since both
  // would match the same requests.
  EXPECT_DEATH(RouterWith({"GET /x", "GET /x"}), "conflicts");
  EXPECT_DEATH(RouterWith({"GET /n/{a}", "GET /n/{b}"}), "conflicts");
}

// ---- Message helpers ----

TEST(MessageTest, RedirectHelper) {
  // Redirect resolves a relative location against the directory of the request path, like "b" from
  // /a/x giving /a/b. It leaves absolute and scheme-relative URLs as given, with "/../" not
  // cleaned. Only GET gets a body in these cases. Location percent-encodes non-ASCII bytes but
  // keeps quotes and angle brackets. The href HTML-escapes them instead and keeps the raw bytes.
  struct Case {
    std::string method, request_target, location;
    int status;
    std::string want_location, want_body;
  } cases[] = {
      {"GET", "/admin", "/login", 303, "/login", "<a href=\"/login\">See Other</a>.\n\n"},
      {"POST", "/admin/nodes/x/approve", "/login", 303, "/login", ""},
      {"GET", "/a/x", "b", 302, "/a/b", "<a href=\"/a/b\">Found</a>.\n\n"},
      {"GET", "/a/x/", "../c/", 302, "/a/c/", "<a href=\"/a/c/\">Found</a>.\n\n"},
      {"GET", "/", "/p?q=\"<x>\"&r", 302, "/p?q=\"<x>\"&r",
       "<a href=\"/p?q=&#34;&lt;x&gt;&#34;&amp;r\">Found</a>.\n\n"},
      {"GET", "/", "/caf\xC3\xA9", 302, "/caf%c3%a9", "<a href=\"/caf\xC3\xA9\">Found</a>.\n\n"},
      {"GET", "/", "https://example.com/a/../b", 301, "https://example.com/a/../b",
       "<a href=\"https://example.com/a/../b\">Moved Permanently</a>.\n\n"},
      {"PUT", "/", "//other.example/x", 307, "//other.example/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Response r = Redirect(MakeRequest(c.method, c.request_target), c.location, c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.HeaderValue("Location"), c.want_location);
    EXPECT_EQ(r.body, c.want_body);
    // Content-Type is set only when there is a body to describe. Bodiless redirects have none.
    EXPECT_EQ(r.HeaderValue("Content-Type"), c.want_body.empty() ? "" : "text/html; charset=utf-8");
  }
}

// Cleaning is purely textual. Empty input becomes ".", a trailing slash is dropped, and ".." above
// the root is discarded for rooted paths but kept for relative ones. Percent-encoded dots are not
// decoded, so "%2E%2E" is an ordinary segment.
TEST(MessageTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"a//b", "a/b"},
      {"/./", "/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"/a/%2E%2E/b", "/a/%2E%2E/b"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// PercentDecode reports failure instead of guessing. '+' stays '+', and either case of hex is
// accepted. %00 yields a real NUL byte inside the string.
TEST(MessageTest, PercentDecode) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", true, "plain"},
      {"a%2Fb", true, "a/b"},
      {"a%2fb", true, "a/b"},
      {"%41%42", true, "AB"},
      {"a+b", true, "a+b"},
      {"%", false, ""},
      {"%4", false, ""},
      {"%zz", false, ""},
      {"%g1", false, ""},
      {"", true, ""},
      {"%00", true, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The sentinel shows that a failed decode leaves the output as it was, with no partial write.
    std::string out = "untouched";
    EXPECT_EQ(PercentDecode(c.in, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.want : "untouched");
  }
}

// Dispatch is the server's two steps without a socket; for a route that
// answers later, the caller waits for the answer, from whichever thread
// it comes.
TEST(RouterTest, DispatchWaitsForAnAsyncAnswer) {
  // A HandleAsync route gets a Responder. Here the handler answers 20 ms later from a detached
  // thread. Dispatch must block until done is called, and only then run the observer once with the
  // final response.
  Router router;
  router.HandleAsync("GET /later/{n}", [](Request& req, Responder done) {
    // The parameter is copied into a string the thread owns, since the thread runs after the
    // handler has returned. done is captured by value for the same reason.
    std::thread([done, n = std::string(req.Param("n"))] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Response r;
      r.body = "answer " + n;
      done(std::move(r));
    }).detach();
  });
  std::vector<std::string> observed;
  router.SetObserver([&observed](const Request& req, const Response& resp) {
    observed.push_back(req.target + " " + resp.body);
  });
  Request req = MakeRequest("GET", "/later/7");
  Response resp = Dispatch(router, req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "answer 7");
  EXPECT_EQ(observed, std::vector<std::string>{"/later/7 answer 7"});

  // HEAD is served by the async GET route just as for ordinary routes. Find reports it through
  // async with handler left null, and pattern names the GET route.
  Request head = MakeRequest("HEAD", "/later/8");
  Router::Match m = router.Find(head);
  EXPECT_EQ(m.handler, nullptr);
  ASSERT_NE(m.async, nullptr);
  EXPECT_EQ(m.pattern, "GET /later/{n}");
}

// Codes the table does not know, such as 299, give an empty string rather than a generic phrase.
TEST(MessageTest, StatusText) {
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {200, "OK"},
      {201, "Created"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {299, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusText(c.status), c.want);
  }
}

// Only ASCII letters fold. The two-byte accented pair differs in one byte and stays unequal.
TEST(MessageTest, EqualFoldIsASCIIOnly) {
  EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // é and É
}

TEST(MessageTest, RequestParts) {
  struct Case {
    std::string target, path, query;
  } cases[] = {
      {"/a/b?x=1&y", "/a/b", "x=1&y"},  {"/a", "/a", ""},     {"/?", "/", ""},
      {"http://h:8080/p?q", "/p", "q"}, {"http://h", "", ""}, {"*", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = MakeRequest("GET", c.target);
    EXPECT_EQ(req.RawPath(), c.path);
    EXPECT_EQ(req.RawQuery(), c.query);
  }
  // HeaderValue matches names case-insensitively and returns the first of repeated headers. A
  // missing header gives "".
  Request req = MakeRequest("GET", "/");
  req.headers = {{"Cookie", "a=1"}, {"cookie", "b=2"}};
  EXPECT_EQ(req.HeaderValue("COOKIE"), "a=1");
  EXPECT_EQ(req.HeaderValue("Authorization"), "");
}

// Add appends even when the name is already present. Set replaces the value of the first match in
// place and removes the later ones. So after it there are two headers, with Set-Cookie still
// first.
TEST(MessageTest, ResponseHeaders) {
  Response r;
  r.Add("Set-Cookie", "a=1");
  r.Add("X-One", "1");
  r.Add("set-cookie", "b=2");
  EXPECT_EQ(r.HeaderValue("SET-COOKIE"), "a=1");
  r.Set("Set-Cookie", "c=3");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "Set-Cookie");
  EXPECT_EQ(r.headers[0].value, "c=3");
  EXPECT_EQ(r.headers[1].name, "X-One");
  r.Set("Content-Type", "application/json");
  EXPECT_EQ(r.HeaderValue("content-type"), "application/json");
}

// Error replies carry the text plus a newline, a plain-text UTF-8 type and nosniff. NotFound
// builds the same kind of reply for 404.
TEST(MessageTest, TextErrorAndNotFound) {
  Response r = TextError(500, "internal error");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_EQ(r.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(NotFound().body, "404 page not found\n");
  EXPECT_EQ(NotFound().status, 404);
}

// The format is the fixed-length GMT form used in HTTP date headers. The cases include the epoch
// and a leap day, 29 Feb 2024.
TEST(MessageTest, FormatHTTPDate) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    long long unix_seconds;
    std::string want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(c.unix_seconds))), c.want);
  }
  // Fractions of a second are dropped, never rounded up.
  EXPECT_EQ(
      FormatHTTPDate(system_clock::time_point(seconds(784111777)) + std::chrono::milliseconds(999)),
      "Sun, 06 Nov 1994 08:49:37 GMT");
}

// ---------------------------------------------------------------------------
// Trusted proxies

TEST(IPNetworkTest, ParsesAddressesAndNetworksOfBothFamilies) {
  struct Case {
    std::string text;
    std::vector<std::string> in, out;
  } cases[] = {
      {"192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8", "2001:db8::1"}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"11.0.0.1"}},
      {"172.16.0.0/12", {"172.31.255.255", "172.16.0.1"}, {"172.32.0.0", "172.15.255.255"}},
      {"192.0.2.128/25", {"192.0.2.200"}, {"192.0.2.127"}},
      {"0.0.0.0/0", {"203.0.113.1", "127.0.0.1"}, {"::1", "2001:db8::1"}},
      {"::1", {"::1", "0:0:0:0:0:0:0:1"}, {"::2", "127.0.0.1"}},
      {"2001:DB8::/32", {"2001:db8::1", "2001:db8:ffff::1"}, {"2001:db9::1", "192.0.2.1"}},
      {"fd00::/8", {"fdff::1"}, {"fe00::1"}},
      {"::/0", {"2001:db8::1", "192.0.2.1"}, {}},
      {"::ffff:192.0.2.0/120", {"192.0.2.9"}, {"192.0.3.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IPNetwork> net = ParseIPNetwork(c.text);
    ASSERT_TRUE(net.has_value()) << net.error().message();
    for (const std::string& a : c.in) {
      SCOPED_TRACE(a);
      ASSERT_TRUE(ParseIPAddress(a).has_value());
      EXPECT_TRUE(net->Contains(*ParseIPAddress(a)));
    }
    for (const std::string& a : c.out) {
      SCOPED_TRACE(a);
      ASSERT_TRUE(ParseIPAddress(a).has_value());
      EXPECT_FALSE(net->Contains(*ParseIPAddress(a)));
    }
  }
  // Rejected texts include: leading zeros, signs or junk around the prefix, out-of-range prefixes,
  // zones, brackets, ports, surrounding blanks and host names.
  const std::string bad[] = {"",
                             "10.0.0",
                             "10.0.0.256",
                             "010.0.0.1",
                             "10.0.0.1/",
                             "10.0.0.1/33",
                             "10.0.0.1/-1",
                             "10.0.0.1/+8",
                             "10.0.0.1/8/8",
                             "::1/129",
                             "fe80::1%eth0",
                             "[::1]",
                             "10.0.0.1:80",
                             " 10.0.0.1",
                             "example.com",
                             "10.0.0.0/8x"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIPNetwork(text).has_value());
  }
  // Mapped addresses print as dotted IPv4. IPv6 prints lowercase with the longest zero run
  // compressed.
  EXPECT_EQ(IPAddressText(*ParseIPAddress("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(IPAddressText(*ParseIPAddress("2001:DB8:0:0::1")), "2001:db8::1");
}

// EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. A bad entry
// records a failure and is left out of the list.
TrustedProxies Proxies(std::initializer_list<std::string_view> entries) {
  std::vector<IPNetwork> nets;
  for (std::string_view e : entries) {
    Result<IPNetwork> n = ParseIPNetwork(e);
    EXPECT_TRUE(n.has_value()) << e;
    if (n) nets.push_back(*n);
  }
  return TrustedProxies(std::move(nets));
}

// What a handler sees of a request from `peer` with `headers`: its peer,
// forwarded scheme and forwarded host, joined by '|'.
std::string SeenBy(const Router& router, std::string peer, std::vector<Header> headers) {
  // Dispatch, not Find, is used so that the proxy step and the handler both run. The body then
  // shows the fields as the router left them.
  Request req = MakeRequest("GET", "/who");
  req.peer = std::move(peer);
  req.headers = std::move(headers);
  return Dispatch(router, req).body;
}

Router WhoRouter() {
  Router router;
  // The handler echoes peer, scheme and host, so an empty field means the router did not believe
  // the corresponding header.
  router.Handle("GET /who", [](Request& r) {
    Response resp;
    resp.body = r.peer + "|" + r.forwarded_proto + "|" + r.forwarded_host;
    return resp;
  });
  return router;
}

TEST(TrustedProxiesTest, TheRightmostHopNotOnTheListIsTheClient) {
  Router router = WhoRouter();
  router.SetTrustedProxies(Proxies({"10.0.0.0/8", "192.0.2.1", "2001:db8:ffff::/48"}));
  using H = std::vector<Header>;
  auto xff = [](std::string v) { return Header{"X-Forwarded-For", std::move(v)}; };
  struct Case {
    std::string name, peer;
    H headers;
    std::string seen;
  } cases[] = {
      {"untrusted peer: header ignored", "203.0.113.9", {xff("198.51.100.7")}, "203.0.113.9||"},
      {"next address to a trusted one", "192.0.2.2", {xff("198.51.100.7")}, "192.0.2.2||"},
      {"trusted peer without header", "10.0.0.1", {}, "10.0.0.1||"},
      {"one hop", "10.0.0.1", {xff("198.51.100.7")}, "198.51.100.7||"},
      {"exact address trusted", "192.0.2.1", {xff("198.51.100.7")}, "198.51.100.7||"},
      {"what the client wrote is left of it",
       "10.0.0.1",
       {xff("1.2.3.4, 198.51.100.7")},
       "198.51.100.7||"},
      {"inner proxies skipped",
       "10.0.0.1",
       {xff("198.51.100.7, 10.9.9.9,10.0.0.2")},
       "198.51.100.7||"},
      {"headers combined in order",
       "10.0.0.1",
       {xff("198.51.100.7"), xff("10.0.0.2")},
       "198.51.100.7||"},
      {"later header is nearer",
       "10.0.0.1",
       {xff("10.0.0.2"), xff("198.51.100.7")},
       "198.51.100.7||"},
      {"every hop trusted: the farthest", "10.0.0.1", {xff("10.0.0.3, 10.0.0.2")}, "10.0.0.3||"},
      {"garbage beyond the client", "10.0.0.1", {xff("<script>, 198.51.100.7")}, "198.51.100.7||"},
      {"malformed nearest hop", "10.0.0.1", {xff("198.51.100.7, unknown")}, "10.0.0.1||"},
      {"address with a port", "10.0.0.1", {xff("198.51.100.7:4711")}, "10.0.0.1||"},
      {"bracketed IPv6", "10.0.0.1", {xff("[2001:db8::1]")}, "10.0.0.1||"},
      {"empty header", "10.0.0.1", {xff("")}, "10.0.0.1||"},
      {"empty element", "10.0.0.1", {xff("198.51.100.7,")}, "10.0.0.1||"},
      {"blanks around", "10.0.0.1", {xff(" \t198.51.100.7 ")}, "198.51.100.7||"},
      {"IPv6 written long", "2001:db8:ffff::1", {xff("2001:DB8:1:0:0:0:0:5")}, "2001:db8:1::5||"},
      {"IPv4-mapped", "10.0.0.1", {xff("::ffff:198.51.100.7")}, "198.51.100.7||"},
      {"zone on the peer", "2001:db8:ffff::1%eth0", {xff("198.51.100.7")}, "198.51.100.7||"},
      {"header name in any case",
       "10.0.0.1",
       {{"x-forwarded-for", "198.51.100.7"}},
       "198.51.100.7||"},
  };
  // The peer is compared in normalized form: a zone is dropped before the list check, and the
  // result is printed in canonical text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SeenBy(router, c.peer, c.headers), c.seen);
  }
}

// X-Forwarded-Proto and X-Forwarded-Host count only when the peer is on the list. In a comma list
// the last element, from the nearest proxy, wins. The scheme is lowercased and must be http or
// https. The host must be a bare host with an optional port and no path.
TEST(TrustedProxiesTest, SchemeAndHostOnlyFromATrustedProxy) {
  Router router = WhoRouter();
  router.SetTrustedProxies(Proxies({"10.0.0.0/8"}));
  auto proto = [](std::string v) { return Header{"X-Forwarded-Proto", std::move(v)}; };
  auto host = [](std::string v) { return Header{"X-Forwarded-Host", std::move(v)}; };
  struct Case {
    std::string name, peer;
    std::vector<Header> headers;
    std::string seen;
  } cases[] = {
      {"trusted",
       "10.0.0.1",
       {proto("https"), host("fleet.example.com")},
       "10.0.0.1|https|fleet.example.com"},
      {"untrusted", "203.0.113.9", {proto("https"), host("fleet.example.com")}, "203.0.113.9||"},
      {"scheme in capitals", "10.0.0.1", {proto("HTTPS")}, "10.0.0.1|https|"},
      {"nearest proxy's word",
       "10.0.0.1",
       {proto("http, https"), host("evil.example, fleet:8443")},
       "10.0.0.1|https|fleet:8443"},
      {"not a web scheme", "10.0.0.1", {proto("ftp")}, "10.0.0.1||"},
      {"not a host", "10.0.0.1", {host("fleet.example.com/path")}, "10.0.0.1||"},
      {"bracketed IPv6 host",
       "10.0.0.1",
       {host("[2001:db8::1]:8443")},
       "10.0.0.1||[2001:db8::1]:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SeenBy(router, c.peer, c.headers), c.seen);
  }
  // Without a list nothing is believed, whoever sends it.
  EXPECT_EQ(SeenBy(WhoRouter(), "10.0.0.1",
                   {{"X-Forwarded-For", "198.51.100.7"}, proto("https"), host("fleet")}),
            "10.0.0.1||");
  // IsTrustedProxy takes address text. An empty string is not an address and is never trusted.
  EXPECT_TRUE(router.trusted_proxies().IsTrustedProxy("10.1.2.3"));
  EXPECT_FALSE(router.trusted_proxies().IsTrustedProxy("198.51.100.7"));
  EXPECT_FALSE(router.trusted_proxies().IsTrustedProxy(""));
}

TEST(OriginTest, AForwardedSchemeAndHostAreTheRequestsOwn) {
  struct Case {
    std::string name;
    bool secure;
    std::string host, forwarded_proto, forwarded_host, origin;
    bool cross;
  } cases[] = {
      {"direct, same", true, "fleet.example.com", "", "", "https://fleet.example.com", false},
      {"behind TLS proxy, unforwarded", false, "10.0.0.5:8080", "", "", "https://fleet.example.com",
       true},
      {"behind TLS proxy, forwarded", false, "10.0.0.5:8080", "https", "fleet.example.com",
       "https://fleet.example.com", false},
      {"forwarded scheme only", false, "fleet.example.com", "https", "",
       "https://fleet.example.com", false},
      {"forwarded host with port", false, "internal", "https", "fleet.example.com:8443",
       "https://fleet.example.com:8443", false},
      {"forwarded, other site", false, "10.0.0.5:8080", "https", "fleet.example.com",
       "https://evil.example", true},
      {"forwarded http, origin https", true, "fleet.example.com", "http", "",
       "https://fleet.example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeRequest("POST", "/login");
    // A forwarded "http" overrides secure=true, which makes the last case cross-site even though
    // its host matches.
    r.secure = c.secure;
    r.headers = {{"Host", c.host}, {"Origin", c.origin}};
    r.forwarded_proto = c.forwarded_proto;
    r.forwarded_host = c.forwarded_host;
    EXPECT_EQ(IsCrossSite(r), c.cross);
  }
}

}  // namespace
}  // namespace brenlow::http

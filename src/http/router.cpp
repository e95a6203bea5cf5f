#include "http/router.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "util/ascii.h"
#include "util/mutex.h"

namespace brenlow::http {
namespace {

struct Segment {
  std::string text;  // a literal (percent-decoded) or a wildcard's name
  bool wildcard = false;
};

// Ranks of what a route has at one position of the path; where two routes
// both match, the first position at which they differ decides.
enum Rank { kRest = 0, kWildcard = 1, kLiteral = 2 };

// A percent-decoded segment. A malformed escape leaves the segment as sent:
// such a path can still reach the catch-all, and the server refuses it
// before routing anyway.
std::string DecodeLeniently(std::string_view raw) {
  std::string out;
  if (!PercentDecode(raw, out)) out.assign(raw);
  return out;
}

// The path as routed: rooted, cleaned, and with the trailing slash of the
// original kept, since "/admin/" and "/admin" are different routes.
std::string RoutingPath(std::string_view raw) {
  if (raw.empty()) return "/";
  std::string rooted = raw.starts_with('/') ? std::string(raw) : "/" + std::string(raw);
  std::string clean = CleanPath(rooted);
  if (rooted.ends_with('/') && clean != "/") clean += '/';
  return clean;
}

// The segments of a routing path, still percent-encoded, so that "%2F" does
// not split one. A trailing slash shows as a final empty segment; "/" is
// one empty segment.
struct PathSegments {
  explicit PathSegments(std::string_view path) {
    path.remove_prefix(1);
    for (;;) {
      size_t slash = path.find('/');
      raw.push_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    decoded.reserve(raw.size());
    for (std::string_view seg : raw) decoded.push_back(DecodeLeniently(seg));
  }
  std::vector<std::string_view> raw;
  std::vector<std::string> decoded;
};

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http: bad route pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace

struct Router::Route {
  std::string pattern;
  std::string method;
  std::vector<Segment> segments;
  // The pattern's path ends in '/': it also matches every path below it.
  // "/" is such a pattern with no segments, hence the catch-all.
  bool subtree = false;
  Handler handler;
  AsyncHandler async;  // set instead of `handler` by HandleAsync
  Lane lane = Lane::kInline;

  // Points `m` at this route's handler.
  void Fill(Match& m) const {
    if (async) {
      m.async = &async;
    } else {
      m.handler = &handler;
    }
    m.lane = lane;
    m.pattern = pattern;
  }

  // Rank of this route at path position `i`, for a path it matches.
  Rank RankAt(size_t i) const {
    if (i >= segments.size()) return kRest;
    return segments[i].wildcard ? kWildcard : kLiteral;
  }

  bool Matches(const PathSegments& path) const {
    size_t n = path.raw.size();
    if (subtree ? n <= segments.size() : n != segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      // A wildcard takes one segment that has text: never the empty one that
      // stands for a trailing slash.
      if (s.wildcard ? path.raw[i].empty() : s.text != path.decoded[i]) return false;
    }
    return true;
  }

  // True when this route, matching `path`, matched all of it rather than a
  // prefix: a subtree route matches exactly only the path that names it.
  bool MatchesExactly(const PathSegments& path) const {
    return !subtree || (path.raw.size() == segments.size() + 1 && path.raw.back().empty());
  }

  bool SameShape(const Route& o) const {
    if (method != o.method || subtree != o.subtree || segments.size() != o.segments.size()) {
      return false;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].wildcard != o.segments[i].wildcard) return false;
      if (!segments[i].wildcard && segments[i].text != o.segments[i].text) return false;
    }
    return true;
  }

  using List = std::vector<std::shared_ptr<const Route>>;

  // True when `a` is more specific than `b` for a path of `n` segments that
  // both match: a literal beats a wildcard, which beats the open end of a
  // subtree pattern, comparing from the left.
  static bool MoreSpecific(const Route& a, const Route& b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Rank ra = a.RankAt(i), rb = b.RankAt(i);
      if (ra != rb) return ra > rb;
    }
    return false;
  }

  static const Route* Best(const List& routes, std::string_view method, const PathSegments& path) {
    const Route* best = nullptr;
    for (const auto& r : routes) {
      if (r->method != method || !r->Matches(path)) continue;
      if (best == nullptr || MoreSpecific(*r, *best, path.raw.size())) best = r.get();
    }
    return best;
  }

  // The route for `method` and `path`; a GET route serves HEAD when no route
  // is registered for HEAD itself.
  static const Route* Lookup(const List& routes, std::string_view method,
                             const PathSegments& path) {
    const Route* r = Best(routes, method, path);
    if (r == nullptr && method == "HEAD") r = Best(routes, "GET", path);
    return r;
  }

  static void CollectMethods(const List& routes, const PathSegments& path,
                             std::set<std::string>& methods) {
    for (const auto& r : routes) {
      if (r->Matches(path)) methods.insert(r->method);
    }
  }
};

void Router::Handle(std::string_view pattern, Handler handler, Lane lane) {
  auto route = std::make_shared<Route>();
  route->handler = std::move(handler);
  route->lane = lane;
  Add(pattern, std::move(route));
}

void Router::HandleAsync(std::string_view pattern, AsyncHandler handler, Lane lane) {
  auto route = std::make_shared<Route>();
  route->async = std::move(handler);
  route->lane = lane;
  Add(pattern, std::move(route));
}

void Router::Add(std::string_view pattern, std::shared_ptr<Route> route) {
  route->pattern = std::string(pattern);

  size_t space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0) BadPattern(pattern, "no method");
  route->method = std::string(pattern.substr(0, space));
  for (char c : route->method) {
    if (!IsTokenChar(c)) BadPattern(pattern, "bad method");
  }
  std::string_view path = pattern.substr(space + 1);
  if (!path.starts_with('/')) BadPattern(pattern, "path must begin with '/'");
  path.remove_prefix(1);
  if (path.ends_with('/') || path.empty()) {
    route->subtree = true;
    if (!path.empty()) path.remove_suffix(1);
  }
  std::set<std::string, std::less<>> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty()) BadPattern(pattern, "empty segment");
    Segment s;
    if (seg.starts_with('{')) {
      if (!seg.ends_with('}')) BadPattern(pattern, "unclosed wildcard");
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
      if (!IsIdentifier(s.text)) BadPattern(pattern, "wildcard name must be an identifier");
      if (!names.insert(s.text).second) BadPattern(pattern, "duplicate wildcard name");
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        BadPattern(pattern, "a wildcard must be a whole segment");
      }
      s.text = DecodeLeniently(seg);
    }
    route->segments.push_back(std::move(s));
  }
  for (const auto& existing : routes_) {
    if (existing->SameShape(*route)) {
      BadPattern(pattern, "conflicts with \"" + existing->pattern + "\"");
    }
  }
  if (route->method == "HEAD") head_routes_ = true;
  const bool literal =
      !route->subtree && std::none_of(route->segments.begin(), route->segments.end(),
                                      [](const Segment& s) { return s.wildcard; });
  if (literal && pattern.find('%') == std::string_view::npos) {
    exact_.emplace(std::string(pattern), route);
  }
  routes_.push_back(std::move(route));
}

namespace {

// A path the router would not change or decode: no escapes, no empty, "."
// or ".." segments, no trailing slash.
bool PlainCleanPath(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  if (p.find('%') != std::string_view::npos || p.find("//") != std::string_view::npos) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/' || i + 1 >= p.size() || p[i + 1] != '.') continue;
    const size_t end = p.find('/', i + 1);
    const std::string_view seg = p.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace

void Router::HandleAll(Handler handler) {
  routes_.clear();
  exact_.clear();
  auto route = std::make_shared<Route>();
  route->pattern = "*";
  route->handler = std::move(handler);
  all_ = std::move(route);
}

Router::Match Router::Find(Request& req) const {
  trusted_proxies_.Apply(req);
  Match m = FindRoute(req);
  req.route = m.pattern;
  return m;
}

Router::Match Router::FindRoute(Request& req) const {
  req.params.clear();
  Match m;
  if (all_) {
    m.handler = &all_->handler;
    m.pattern = all_->pattern;
    return m;
  }
  if (const std::string_view raw = req.RawPath(); !exact_.empty() && PlainCleanPath(raw)) {
    std::string key = req.method;
    key += ' ';
    key += raw;
    auto it = exact_.find(key);
    if (it == exact_.end() && req.method == "HEAD" && !head_routes_) {
      it = exact_.find("GET " + std::string(raw));
    }
    if (it != exact_.end()) {
      it->second->Fill(m);
      return m;
    }
  }
  // "OPTIONS *" names the server, not a resource; no route can serve it.
  if (req.target == "*") {
    m.reply.status = 400;
    m.reply.Set("Connection", "close");
    return m;
  }
  std::string_view raw = req.RawPath();
  std::string path = RoutingPath(raw);
  std::string query(req.RawQuery());
  auto with_query = [&query](std::string p) {
    if (!query.empty()) p += "?" + query;
    return p;
  };

  PathSegments segs(path);
  const Route* route = Route::Lookup(routes_, req.method, segs);

  // A subtree pattern named without its slash ("/docs" for "GET /docs/")
  // sends the client to the slashed form, as a browser would want.
  if ((route == nullptr || !route->MatchesExactly(segs)) && !path.ends_with('/')) {
    PathSegments slashed(path + "/");
    const Route* r2 = Route::Lookup(routes_, req.method, slashed);
    if (r2 != nullptr && r2->MatchesExactly(slashed)) {
      m.reply = Redirect(req, with_query(path + "/"), 301);
      return m;
    }
  }
  if (path != raw) {
    m.reply = Redirect(req, with_query(path), 301);
    return m;
  }
  if (route == nullptr) {
    std::set<std::string> methods;
    Route::CollectMethods(routes_, segs, methods);
    if (!path.ends_with('/')) Route::CollectMethods(routes_, PathSegments(path + "/"), methods);
    if (methods.empty()) {
      m.reply = NotFound();
      return m;
    }
    if (methods.contains("GET")) methods.insert("HEAD");
    std::string allow;
    for (const std::string& method : methods) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    m.reply = TextError(405, "Method Not Allowed");
    m.reply.Set("Allow", std::move(allow));
    return m;
  }

  for (size_t i = 0; i < route->segments.size(); ++i) {
    if (route->segments[i].wildcard) {
      req.params.emplace_back(route->segments[i].text, segs.decoded[i]);
    }
  }
  route->Fill(m);
  return m;
}

void Observe(const Router& router, const Request& req, const Response& resp) {
  if (router.observer()) router.observer()(req, resp);
}

struct Responder::Answer {
  Answer(Deliver d, std::shared_ptr<const std::atomic<bool>> g)
      : deliver(std::move(d)), gone(std::move(g)) {}
  ~Answer() {
    if (!answered.test_and_set()) deliver(TextError(500, "Internal Server Error"));
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  Deliver deliver;
  std::atomic_flag answered;
  const std::shared_ptr<const std::atomic<bool>> gone;  // null: never gone
};

Responder::Responder(Deliver deliver, std::shared_ptr<const std::atomic<bool>> gone)
    : answer_(std::make_shared<Answer>(std::move(deliver), std::move(gone))) {}

void Responder::operator()(Response resp) const {
  if (!answer_->answered.test_and_set()) answer_->deliver(std::move(resp));
}

bool Responder::ClientGone() const { return answer_->gone && answer_->gone->load(); }

Responder Responder::Before(std::function<void(Response&)> edit) const {
  return Responder(
      [then = *this, edit = std::move(edit)](Response resp) {
        edit(resp);
        then(std::move(resp));
      },
      answer_->gone);
}

namespace {

// Calls an async handler and waits on the calling thread for its answer.
Response AwaitAnswer(const AsyncHandler& handler, Request& req) {
  struct Waiting {
    Mutex mu;
    CondVar given;
    std::optional<Response> resp GUARDED_BY(mu);
  };
  auto waiting = std::make_shared<Waiting>();
  handler(req, Responder([waiting](Response resp) {
            MutexLock lock(waiting->mu);
            waiting->resp = std::move(resp);
            waiting->given.SignalAll();
          }));
  MutexLock lock(waiting->mu);
  while (!waiting->resp) waiting->given.Wait(waiting->mu);
  return std::move(*waiting->resp);
}

}  // namespace

Response Respond(const Router& router, Router::Match& match, Request& req) {
  Response resp = match.handler != nullptr ? (*match.handler)(req)
                  : match.async != nullptr ? AwaitAnswer(*match.async, req)
                                           : std::move(match.reply);
  Observe(router, req, resp);
  return resp;
}

Response Dispatch(const Router& router, Request& req) {
  Router::Match match = router.Find(req);
  return Respond(router, match, req);
}

}  // namespace brenlow::http

// Request targets reach the router as clients send them. Over the service's
// real route table: routing never crashes, a redirect leads to a path that is
// served without another redirect, a route's wildcards are never empty, and
// an enrollment token that reaches its route, directly or by a redirect, is
// hidden in the request log, where no control character gets in either. The
// path helpers the router stands on keep their own promises: cleaning is
// idempotent and agrees with the file path cleaner, and percent-decoding
// undoes percent-encoding.
//
// Input: "METHOD TARGET"; without a space the whole input is a GET target.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/middleware.h"
#include "api/server.h"
#include "check.h"
#include "http/message.h"
#include "http/router.h"
#include "util/paths.h"

namespace brenlow::fuzz {
namespace {

constexpr std::string_view kTokenRoute = "GET /api/v1/enroll/{token}/status";

const http::Router& ServiceRouter() {
  // Find never reaches the registry or the pages, so the server needs no
  // files and no templates.
  static Registry registry("/nonexistent/brenlow-fuzz/nodes.yaml");
  static const std::unique_ptr<api::Server> server =
      api::NewServer(registry, "fuzz-admin-token", std::nullopt);
  static const http::Router router = server->Handler();
  return router;
}

// Whether the router handed the request to a route (the status poll's is
// an async one) rather than answering it itself.
bool Routed(const http::Router::Match& m) { return m.handler != nullptr || m.async != nullptr; }

std::string Describe(const http::Request& req) {
  return Show("method", req.method) + Show("target", req.target);
}

// The segments of a raw path as the request log shows them: each
// percent-decoded where it can be, control characters escaped again.
std::vector<std::string> LoggedSegments(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t slash = raw.find('/', start);
    const std::string_view seg = raw.substr(start, slash - start);
    std::string decoded;
    if (!http::PercentDecode(seg, decoded)) decoded.assign(seg);
    std::string shown;
    for (char c : decoded) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        shown += '%';
        shown += kHex[u >> 4];
        shown += kHex[u & 0xF];
      } else {
        shown += c;
      }
    }
    out.push_back(std::move(shown));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The logged path of a request that the router sends on to the token route
// must be its decoded path with the one segment that the router's cleaning
// puts in the token's place replaced by "{token}". That segment is found
// here as the router finds it: dot segments are resolved on the raw path,
// before any decoding.
void CheckTokenHidden(const http::Request& sent) {
  const std::string_view raw = sent.RawPath();
  std::vector<size_t> kept;  // indexes of the raw segments left after cleaning
  size_t index = 0;
  for (size_t start = 0;; ++index) {
    const size_t slash = raw.find('/', start);
    const std::string_view seg = raw.substr(start, slash - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(index);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string logged = api::LoggedPath(sent);
  const std::vector<std::string> segs = LoggedSegments(raw);
  Check(kept.size() == 5, "the token route took a path of another length",
        Describe(sent) + Show("logged", logged));
  std::string want;
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) want += '/';
    want += k == kept[3] ? std::string("{token}") : segs[k];
  }
  Check(logged == want, "an enrollment token reaches the request log",
        Describe(sent) + Show("logged", logged) + Show("want", want));
}

void CheckMatch(const http::Request& req, const http::Router::Match& m) {
  if (!Routed(m)) {
    Check(m.pattern.empty(), "a router reply names a pattern", Describe(req));
    const int s = m.reply.status;
    Check(s == 301 || s == 400 || s == 404 || s == 405, "unexpected router reply",
          Describe(req) + "status " + std::to_string(s));
    Check(s != 400 || req.target == "*", "400 for a target other than *", Describe(req));
    if (s == 405) {
      const std::string allow(m.reply.HeaderValue("Allow"));
      Check(!allow.empty(), "405 without Allow", Describe(req));
      Check((", " + allow + ",").find(", " + req.method + ",") == std::string::npos,
            "405 that allows the method it refuses", Describe(req) + Show("allow", allow));
    }
    return;
  }
  Check(!m.pattern.empty(), "a handler without its pattern", Describe(req));
  const std::string_view method = m.pattern.substr(0, m.pattern.find(' '));
  Check(method == req.method || (req.method == "HEAD" && method == "GET"),
        "a route of another method took the request", Describe(req) + Show("pattern", m.pattern));
  for (const auto& [name, value] : req.params) {
    Check(!value.empty(), "an empty wildcard", Describe(req) + Show("param", name));
  }
}

void CheckRouting(const std::string& method, const std::string& target) {
  const http::Router& router = ServiceRouter();
  http::Request req;
  req.method = method;
  req.target = target;
  const http::Router::Match m = router.Find(req);
  CheckMatch(req, m);
  // No route is registered for HEAD: every request is answered as GET is.
  if (method == "GET" || method == "HEAD") {
    http::Request other = req;
    other.method = method == "GET" ? "HEAD" : "GET";
    const http::Router::Match o = router.Find(other);
    Check(o.pattern == m.pattern && o.reply.status == m.reply.status &&
              o.reply.HeaderValue("Location") == m.reply.HeaderValue("Location") &&
              other.params == req.params,
          "HEAD and GET are routed apart", Describe(req));
  }
  // A line break decoded into the log would let a client write a log line
  // of its own.
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::none_of(target.begin(), target.end(), control)) {
    const std::string logged = api::LoggedPath(req);
    Check(std::none_of(logged.begin(), logged.end(), control),
          "a control character reaches the request log", Describe(req) + Show("logged", logged));
  }
  if (Routed(m)) {
    if (m.pattern == kTokenRoute) {
      const std::string logged = api::LoggedPath(req);
      Check(logged == "/api/v1/enroll/{token}/status", "the token route logs another path",
            Describe(req) + Show("logged", logged));
    }
    return;
  }
  if (m.reply.status != 301) return;

  const std::string location(m.reply.HeaderValue("Location"));
  Check(location.starts_with('/') && !location.starts_with("//"), "a redirect leaves the service",
        Describe(req) + Show("location", location));
  Check(std::all_of(location.begin(), location.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }),
        "a redirect's location is not ASCII", Describe(req) + Show("location", location));
  http::Request next;
  next.method = method;
  next.target = location;
  const http::Router::Match m2 = router.Find(next);
  CheckMatch(next, m2);
  Check(
      Routed(m2) || m2.reply.status != 301, "a redirect leads to another redirect",
      Describe(req) + Show("location", location) + Show("then", m2.reply.HeaderValue("Location")));
  if (Routed(m2) && m2.pattern == kTokenRoute) {
    CheckTokenHidden(req);
  }
}

bool Rooted(std::string_view p) { return !p.empty() && p.front() == '/'; }

void CheckCleanPath(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  const std::string detail = Show("path", path) + Show("clean", clean);
  Check(!clean.empty(), "a cleaned path is empty", detail);
  Check(http::CleanPath(clean) == clean, "cleaning is not idempotent", detail);
  Check(clean == paths::Clean(path), "the two path cleaners disagree",
        detail + Show("paths::Clean", paths::Clean(path)));
  Check(Rooted(clean) == Rooted(path), "cleaning changes whether a path is rooted", detail);
  Check(clean.find("//") == std::string::npos, "a cleaned path holds \"//\"", detail);
  Check(clean == "/" || !clean.ends_with('/'), "a cleaned path ends in '/'", detail);
  if (Rooted(clean)) {
    const std::string slashed = clean + "/";
    Check(slashed.find("/./") == std::string::npos && slashed.find("/../") == std::string::npos,
          "a rooted cleaned path keeps a dot segment", detail);
  }
}

void CheckPercentDecode(std::string_view in) {
  // Both cases of hex digit, as clients send either.
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string encoded;
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    const char* hex = (b & 1) ? kUpper : kLower;
    encoded += '%';
    encoded += hex[b >> 4];
    encoded += hex[b & 0xF];
  }
  std::string decoded = "unchanged";
  Check(http::PercentDecode(encoded, decoded) && decoded == in,
        "percent-decoding does not undo percent-encoding", Show("text", in));

  std::string out = "unchanged";
  if (!http::PercentDecode(in, out)) {
    Check(out == "unchanged", "a failed decode changed its output", Show("text", in));
    return;
  }
  size_t escapes = 0;
  for (char c : in) escapes += c == '%';
  Check(out.size() + 2 * escapes == in.size(), "a decode gives the wrong length",
        Show("text", in) + Show("decoded", out));
}

}  // namespace
}  // namespace brenlow::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t space = input.find(' ');
  std::string method = "GET";
  std::string_view target = input;
  if (space != std::string_view::npos) {
    method = std::string(input.substr(0, space));
    target = input.substr(space + 1);
  }
  CheckRouting(method, std::string(target));
  CheckCleanPath(target);
  CheckPercentDecode(target);
  return 0;
}

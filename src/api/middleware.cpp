#include "api/middleware.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "api/server.h"
#include "http/origin.h"
#include "util/ascii.h"
#include "util/digest.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/form.h"
#include "web/pages.h"
#include "web/site.h"

namespace brenlow::api {
namespace {

// Appends v / 10^prec: the integer part, then a point and the fraction
// digits without trailing zeros, the point only when a digit follows.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::string frac(static_cast<size_t>(prec), '0');
  uint64_t f = v % scale;
  for (int i = prec - 1; i >= 0; --i) {
    frac[static_cast<size_t>(i)] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

}  // namespace

http::Response JSONReply(int status, std::string body) {
  http::Response resp;
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  body += '\n';
  resp.body = std::move(body);
  return resp;
}

http::Response writeError(int status, std::string_view msg) {
  return writeJSON(status, wire::ErrorResponse{std::string(msg)});
}

http::Response BodyTooLargeReply() { return writeError(413, "request body too large"); }

namespace {

// `path` cut to kMaxLoggedPathBytes at most, with the number of bytes left
// out after it; never inside a UTF-8 sequence or a %XX escape.
std::string CutForLog(std::string path) {
  if (path.size() <= kMaxLoggedPathBytes) return path;
  size_t keep = kMaxLoggedPathBytes;
  // A sequence has at most three continuation bytes; stray ones beyond
  // those belong to no character.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(path[keep]) & 0xC0) == 0x80; ++i) --keep;
  if (path[keep - 1] == '%') {
    keep -= 1;
  } else if (path[keep - 2] == '%') {
    keep -= 2;
  }
  const size_t cut = path.size() - keep;
  path.resize(keep);
  path += "...(cut " + std::to_string(cut) + " bytes)";
  return path;
}

}  // namespace

std::string LoggedPath(const http::Request& r) {
  const std::string_view raw = r.RawPath();
  // Most paths hold no escape and no enrollment token: nothing to do.
  if (raw.find('%') == std::string_view::npos && raw.find("enroll") == std::string_view::npos) {
    return CutForLog(std::string(raw));
  }
  std::vector<std::string> segments;
  for (size_t start = 0;;) {
    const size_t slash = raw.find('/', start);
    const std::string_view seg = raw.substr(start, slash - start);
    std::string decoded;
    if (!http::PercentDecode(seg, decoded)) decoded.assign(seg);
    segments.push_back(std::move(decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Resolve the path as the router's cleaning would, remembering where each
  // remaining segment came from, so that the token is found in unclean
  // variants too (//api/v1/enroll/T/status, .../T/status/, /x/../api/...).
  // The router cleans before it decodes: an escaped dot ("%2e") is a
  // segment like any other to it, so it must be one here too. It roots the
  // path first, so nothing is above the first segment.
  const std::vector<size_t> kept = paths::KeptElements(raw, /*rooted=*/true);
  if (kept.size() >= 4 && segments[kept[0]] == "api" && segments[kept[1]] == "v1" &&
      segments[kept[2]] == "enroll") {
    segments[kept[3]] = "{token}";
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    // A decoded control character ("%0A") would let a client start a log
    // line of its own: those stay escaped.
    for (char c : segments[i]) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        AppendPercentEscape(out, u);
      } else {
        out += c;
      }
    }
  }
  return CutForLog(std::move(out));
}

std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  constexpr int64_t kMs = 1'000'000;
  const int64_t n = d.count();
  const int64_t half = n >= 0 ? kMs / 2 : -kMs / 2;
  return std::chrono::nanoseconds((n + half) / kMs * kMs);
}

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  std::string out;
  if (n < 0) out += '-';
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1'000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    AppendFraction(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1'000'000'000) {
    AppendFraction(out, u, 6);
    out += "ms";
  } else {
    const uint64_t seconds = u / 1'000'000'000;
    const uint64_t minutes = seconds / 60;
    const uint64_t hours = minutes / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (minutes > 0) out += std::to_string(minutes % 60) + "m";
    AppendFraction(out, (seconds % 60) * 1'000'000'000 + u % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

void logRequest(const http::Request& r, const http::Response&) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - r.received_at);
  log::Printf(r.method + " " + LoggedPath(r) + " " + DurationText(RoundToMillisecond(elapsed)));
}

Server::Credential Server::AuthenticatedBy(const http::Request& r) const {
  std::string_view auth = r.HeaderValue("Authorization");
  if (!auth.empty()) {
    if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
    if (ConstantTimeEqual(auth, adminToken_)) return Credential::kToken;
  }
  const std::optional<std::string> session = web::FirstCookie(r, web::kSessionCookie);
  if (session.has_value() && ConstantTimeEqual(*session, admin_digest_)) return Credential::kSession;
  return Credential::kNone;
}

Server::Admission Server::Admit(const http::Request& r) const {
  // A browser that is simply not signed in sends neither; only a request
  // that offers a credential is an attempt that can fail.
  const bool attempt = !r.HeaderValue("Authorization").empty() ||
                       web::FirstCookie(r, web::kSessionCookie).has_value();
  // Compared in constant time whether or not the answer is used, so a
  // client that is turned away learns nothing from how long it took.
  const Credential credential = AuthenticatedBy(r);
  const bool passes = token_passes_throttle_ && credential != Credential::kNone;
  if (attempt && !passes) {
    if (const std::chrono::seconds wait = sign_in_failures_.RetryAfter(r.peer); wait.count() > 0) {
      return {Admission::kThrottled, wait};
    }
  }
  switch (credential) {
    case Credential::kToken:
      return {Admission::kAdmin, {}};
    case Credential::kSession:
      // The browser adds the cookie to requests that pages of other sites
      // start (SameSite=Lax still lets a sibling host or another port on
      // this one through); the token is never sent unless asked for.
      if (http::IsUnsafeMethod(r.method) && http::IsCrossSite(r)) {
        return {Admission::kCrossSite, {}};
      }
      return {Admission::kAdmin, {}};
    case Credential::kNone:
      break;
  }
  if (attempt) sign_in_failures_.Record(r.peer);
  return {Admission::kRefused, {}};
}

std::chrono::seconds Server::SignInWait(const http::Request& r) const {
  if (token_passes_throttle_ && ConstantTimeEqual(web::RequestFormValue(r, "token"), adminToken_)) {
    return std::chrono::seconds(0);
  }
  return sign_in_failures_.RetryAfter(r.peer);
}

namespace {

constexpr std::string_view kCrossSiteRefused = "cross-site request refused";

http::Response APIRefusal(const http::Request&) { return writeError(401, "unauthorized"); }

http::Response APIThrottled(std::chrono::seconds retry_after) {
  http::Response resp = writeError(429, "too many failed attempts");
  resp.Set("Retry-After", std::to_string(retry_after.count()));
  return resp;
}

http::Response APICrossSite() { return writeError(403, kCrossSiteRefused); }

http::Response PageRefusal(const http::Request& r) { return http::Redirect(r, "/login", 303); }

http::Response PageCrossSite() { return web::PlainError(403, kCrossSiteRefused); }

}  // namespace

http::Response Server::Refusal(const Admission& a, const Refusals& refusals,
                               const http::Request& r) {
  switch (a.verdict) {
    case Admission::kThrottled:
      return refusals.throttled(a.retry_after);
    case Admission::kCrossSite:
      return refusals.cross_site();
    case Admission::kAdmin:
    case Admission::kRefused:
      break;
  }
  return refusals.refused(r);
}

http::Handler Server::guard(http::Handler next, Refusals refusals) const {
  return [this, next = std::move(next), refusals](http::Request& r) {
    const Admission a = Admit(r);
    http::Response resp = a.verdict == Admission::kAdmin ? next(r) : Refusal(a, refusals, r);
    http::NoStore(resp);
    return resp;
  };
}

http::Handler Server::requireAuth(http::Handler next) const {
  return guard(std::move(next), {APIRefusal, APIThrottled, APICrossSite});
}

http::Handler Server::requireWebAuth(http::Handler next) const {
  return guard(std::move(next), {PageRefusal, web::TooManyAttemptsPage, PageCrossSite});
}

http::AsyncHandler Server::requireWebAuth(http::AsyncHandler next) const {
  const Refusals refusals{PageRefusal, web::TooManyAttemptsPage, PageCrossSite};
  return [this, next = std::move(next), refusals](http::Request& r, http::Responder done) {
    const Admission a = Admit(r);
    if (a.verdict != Admission::kAdmin) {
      http::Response resp = Refusal(a, refusals, r);
      http::NoStore(resp);
      done(std::move(resp));
      return;
    }
    next(r, done.Before([](http::Response& resp) { http::NoStore(resp); }));
  };
}

http::Handler Server::requireSameOrigin(http::Handler next) const {
  return [next = std::move(next)](http::Request& r) {
    if (http::IsCrossSite(r)) {
      http::Response resp = PageCrossSite();
      http::NoStore(resp);
      return resp;
    }
    return next(r);
  };
}

}  // namespace brenlow::api

/*
 * Builds and reads the HTTP messages that handlers see. Request's accessors look up headers,
 * parameters and the parts of the target; Response's Set and Add edit its ordered header list,
 * which the reply helpers below use. Redirect resolves a relative location against the request's
 * path, cleans and escapes it for the Location header and, for GET and HEAD, adds a small HTML
 * body. The decoders, TakeFormPair, StatusText and FormatHTTPDate are free functions; their only
 * state is the per-thread date cache.
 */
#include "http/message.h"

#include <cstdio>
#include <ctime>

#include "util/hex.h"

namespace brenlow::http {
namespace {

// True when `location` names its own scheme or host ("https://x/", "//x/"):
// such a target is sent as given, never resolved against the request.
bool HasSchemeOrHost(std::string_view location) {
  if (location.starts_with("//")) return true;
  for (size_t i = 0; i < location.size(); ++i) {
    char c = location[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (alpha) continue;
    if (i > 0 && (digit || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Bytes below 0x80 pass through unchanged, existing "%xx" escapes included; each byte of a
    // multi-byte character such as "é" becomes its own escape.
    if (b < 0x80) {
      out += c;
      continue;
    }
    AppendPercentEscape(out, b, kHexLower);
  }
  return out;
}

// Browsers read a backslash in a URL as a slash, so "/\evil.example" would
// take them to another host; "%5C" means the same path to this server.
std::string EscapeBackslashes(std::string s) {
  // The search resumes three characters on, past the "%5C" just written, so two backslashes in a
  // row become "%5C%5C".
  for (size_t at = s.find('\\'); at != std::string::npos; at = s.find('\\', at + 3)) {
    s.replace(at, 1, "%5C");
  }
  return s;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Both quote characters become numeric references, so the location can sit inside the
      // double-quoted href of Redirect's body.
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    // Names compare without case, and the first match wins; an absent header and an empty one both
    // give an empty view.
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    // Names compare exactly, and the first of repeated names wins.
    if (key == name) return value;
  }
  return {};
}

std::string_view Request::RawPath() const {
  std::string_view t = target;
  // The query is cut off first, so "/a?b=/c" routes as "/a".
  t = t.substr(0, t.find('?'));
  // An absolute-form target ("http://host/path") names its host in front of
  // the path; only the path takes part in routing.
  if (!t.starts_with('/')) {
    size_t scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos) {
      size_t path_start = t.find('/', scheme_end + 3);
      return path_start == std::string_view::npos ? std::string_view() : t.substr(path_start);
    }
  }
  return t;
}

std::string_view Request::RawQuery() const {
  size_t q = target.find('?');
  // Everything after the first '?', without the '?' itself; the result is empty when there is no
  // '?' and also when the '?' ends the target.
  if (q == std::string::npos) return {};
  return std::string_view(target).substr(q + 1);
}

void Response::Set(std::string_view name, std::string value) {
  // The first header of that name keeps its place so that header order stays
  // stable for callers that Set after Add.
  bool replaced = false;
  // Example: with headers A, B, a, Set("A", "x") leaves A: x, B, and the later "a" is erased. With
  // no header of that name, the new one is appended.
  for (auto it = headers.begin(); it != headers.end();) {
    if (!EqualFold(it->name, name)) {
      ++it;
    } else if (!replaced) {
      it->value = std::move(value);
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.push_back({std::string(name), std::move(value)});
}

void Response::Add(std::string name, std::string value) {
  // No existing header of the same name is touched, so repeated names keep their order.
  headers.push_back({std::move(name), std::move(value)});
}

std::string_view Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

namespace {

bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  // Decoding goes into a local string, so `out` keeps its old value when the input is malformed.
  std::string decoded;
  decoded.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      // '+' becomes a space only in form decoding; an escaped "%2B" still decodes to '+', since
      // escapes never reach this test.
      decoded += plus_is_space && in[i] == '+' ? ' ' : in[i];
      continue;
    }
    // An escape needs two hex digits after '%': a "%4" at the end, or "%zz", fails the whole
    // input. Any byte, "%00" included, may result.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out = std::move(decoded);
  return true;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out) { return Unescape(in, false, out); }

bool FormDecode(std::string_view in, std::string& out) { return Unescape(in, true, out); }

FormPair TakeFormPair(std::string_view& encoded) {
  // Example: from "a=1&b", the pair has text "a=1", name "a" and value "1", and `encoded` becomes
  // "b"; the next call gives name "b" with no value set. Name and value stay encoded, for
  // FormDecode.
  const size_t amp = encoded.find('&');
  FormPair pair;
  pair.text = encoded.substr(0, amp);
  encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
  const size_t eq = pair.text.find('=');
  pair.name = pair.text.substr(0, eq);
  if (eq != std::string_view::npos) pair.value = pair.text.substr(eq + 1);
  return pair;
}

std::string_view StatusText(int status) {
  // Codes not listed give an empty text.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Response Redirect(const Request& req, std::string location, int status) {
  // A location with its own scheme or host keeps its text; only backslash and non-ASCII escaping
  // apply to it.
  if (!HasSchemeOrHost(location)) {
    // A relative location is joined to the directory of the request's path: "c" after "/a/b"
    // becomes "/a/c", and after an empty path it follows "/".
    if (!location.starts_with('/')) {
      std::string_view old_path = req.RawPath();
      if (old_path.empty()) old_path = "/";
      location.insert(0, old_path.substr(0, old_path.rfind('/') + 1));
    }
    std::string query;
    // The query is held aside so that CleanPath sees only the path, then put back unchanged.
    if (size_t q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
    }
    bool trailing = location.ends_with('/');
    location = CleanPath(location);
    // A trailing slash is restored when CleanPath's result lacks one, so "/a/b/" still names a
    // directory.
    if (trailing && !location.ends_with('/')) location += '/';
    location += query;
  }
  location = EscapeBackslashes(std::move(location));
  Response resp;
  resp.status = status;
  // The body below uses the location from before this escaping, HTML-escaped instead.
  resp.Set("Location", HexEscapeNonASCII(location));
  // Browsers show this body only when they do not follow the redirect; other
  // methods get none, since their clients never display one.
  if (req.method == "GET" || req.method == "HEAD") {
    resp.Set("Content-Type", "text/html; charset=utf-8");
    // A status with no known text leaves the link's text empty.
    resp.body =
        "<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
  return resp;
}

void NoStore(Response& resp) { resp.Set("Cache-Control", "no-store"); }

Response TextError(int status, std::string_view message) {
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  // Without this a browser may guess HTML from text that echoes user input.
  resp.Set("X-Content-Type-Options", "nosniff");
  // The message is sent with a trailing newline added.
  resp.body.reserve(message.size() + 1);
  resp.body.append(message);
  resp.body += '\n';
  return resp;
}

Response NotFound() { return TextError(404, "404 page not found"); }

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to whole seconds lets every time within the same second hit the cache.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  // Every reply carries the date; formatting it once a second per thread
  // keeps it off the per-request cost.
  thread_local std::time_t cached_secs = -1;
  thread_local std::string cached;
  // The cache is per thread, so threads never share these strings; each caller gets its own copy.
  if (secs == cached_secs) return cached;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // The result has the fixed form "Day, DD Mon YYYY HH:MM:SS GMT" in UTC, 29 characters, which
  // fits the 40-byte buffer.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  cached_secs = secs;
  cached = buf;
  return cached;
}

}  // namespace brenlow::http

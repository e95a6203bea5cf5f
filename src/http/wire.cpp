#include "http/wire.h"

#include <algorithm>
#include <chrono>

#include "util/ascii.h"

namespace brenlow::http {
namespace {

// "content-type" goes out as "Content-Type", the spelling clients log and
// compare against; a name that is not a valid token is left as written.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  // A handler's value must not be able to start a header of its own.
  value = Trim(value, kSpaceTab);
  out += name;
  out += ": ";
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out += value;
  } else {
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  out += "\r\n";
}

}  // namespace

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string ResponseHead(const Response& resp, const WireOptions& opt) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  std::string_view reason = StatusText(resp.status);
  out += reason.empty() ? "status code " + std::to_string(resp.status) : std::string(reason);
  out += "\r\n";
  bool has_type = false, has_date = false, has_nosniff = false;
  for (const Header& h : resp.headers) {
    // Framing is the server's business: its own values replace any given.
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding") ||
        EqualFold(h.name, "Connection") || h.name.empty() ||
        !std::all_of(h.name.begin(), h.name.end(), IsTokenChar)) {
      continue;
    }
    has_type = has_type || EqualFold(h.name, "Content-Type");
    has_date = has_date || EqualFold(h.name, "Date");
    has_nosniff = has_nosniff || EqualFold(h.name, kNoSniffHeader);
    AppendHeader(out, CanonicalHeaderKey(h.name), h.value);
  }
  if (!has_date) AppendHeader(out, "Date", FormatHTTPDate(std::chrono::system_clock::now()));
  // Every reply, not only pages: a browser that guessed HTML in a JSON
  // reply or a redirect's body that echoes a client's text would run it.
  if (!has_nosniff) AppendHeader(out, kNoSniffHeader, "nosniff");
  if (StatusHasBody(resp.status)) {
    AppendHeader(out, "Content-Length", std::to_string(resp.Body().size()));
    if (!has_type && !resp.Body().empty()) {
      AppendHeader(out, "Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (opt.close) {
    AppendHeader(out, "Connection", "close");
  } else if (opt.keep_alive_10) {
    AppendHeader(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

bool ValidTarget(const Request& req) {
  if (req.target == "*") return true;
  if (!req.target.starts_with('/') && req.target.find("://") == std::string::npos) return false;
  std::string ignored;
  return PercentDecode(req.RawPath(), ignored);
}

std::string_view HostProblem(const Request& req, unsigned version) {
  int hosts = 0;
  for (const Header& h : req.headers) hosts += EqualFold(h.name, "Host") ? 1 : 0;
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && version >= 11 && req.method != "CONNECT") return "missing required Host header";
  return {};
}

Response ServerError(int status, std::string_view problem) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  if (!problem.empty()) text += ": " + std::string(problem);
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(text);
  return resp;
}

}  // namespace brenlow::http

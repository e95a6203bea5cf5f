// What every route of the web service shares: JSON replies, the request log
// line, and the pieces of the admin check (the guards themselves are members
// of Server). Pure functions except logRequest, which writes to the process
// logger; all thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/wire.h"
#include "http/message.h"

namespace brenlow::api {

// Returns a reply with `status`, Content-Type "application/json" and the
// compact JSON text `body` followed by one newline.
http::Response JSONReply(int status, std::string body);

// Returns the JSON reply of any value wire::Append accepts.
template <class T>
http::Response writeJSON(int status, const T& v) {
  return JSONReply(status, wire::Encode(v));
}

// Returns the JSON failure reply {"error":msg} with `status`.
http::Response writeError(int status, std::string_view msg);

// Returns the reply for a request whose body exceeds the server's limit:
// 413 {"error":"request body too large"}.
http::Response BodyTooLargeReply();

// The router's observer: logs "<method> <path> <elapsed>" once the reply
// exists. The path is decoded and uncleaned, as the client sent it, except
// that an enrollment token in it is replaced by "{token}": tokens are the
// enrolling side's only credential and must not sit in log files.
void logRequest(const http::Request& r, const http::Response& resp);

// Counts `r` and its reply for /metrics by the pattern of its route
// (handlers_metrics.cpp). Thread-safe.
void ObserveForMetrics(const http::Request& r, const http::Response& resp);

// The longest path a request log line holds; a line per request must not
// grow with whatever a client sends.
inline constexpr size_t kMaxLoggedPathBytes = 2 << 10;

// Returns the path that logRequest writes for `r`: percent-decoded, except
// control characters, with an enrollment token replaced by "{token}". A
// longer path than kMaxLoggedPathBytes is cut, never inside a character or
// an escape, and "...(cut <n> bytes)" follows it.
std::string LoggedPath(const http::Request& r);

// Returns `d` rounded to the nearest millisecond, halves away from zero.
std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d);

// Returns the usual text of a duration: "0s", "1.5µs", "3ms", "1.254s",
// "2m3.5s", "1h0m0s"; the largest unit first, trailing zeros dropped.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace brenlow::api

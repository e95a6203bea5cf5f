// The objects an ACME CA sends (RFC 8555 section 7.1): the directory,
// orders, authorizations with their challenges, and problem documents
// (RFC 7807), read from JSON into plain values. Any JSON is accepted as
// input: what is missing or of the wrong type reads as empty. Pure
// functions; thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace brenlow::acme {

struct Problem {
  std::string type;
  std::string detail;
  // "type: detail", or "" when both are empty.
  std::string Text() const;
};

struct Directory {
  std::string new_nonce, new_account, new_order;
};

struct Order {
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  Problem error;
};

struct Challenge {
  std::string type, url, token, status;
  Problem error;
};

struct Authorization {
  std::string status;
  std::vector<Challenge> challenges;
  // The first challenge of `type`, or nullptr.
  const Challenge* Find(std::string_view type) const;
};

// Each fails with "malformed reply from the CA (not a JSON object)" when the
// text is not a JSON object; ParseDirectory also when a URL it needs is
// missing ("directory lacks newOrder").
[[nodiscard]] Result<Directory> ParseDirectory(std::string_view body);
[[nodiscard]] Result<Order> ParseOrder(std::string_view body);
[[nodiscard]] Result<Authorization> ParseAuthorization(std::string_view body);
// The status member alone (of an order or an authorization being polled).
[[nodiscard]] Result<std::string> ParseStatus(std::string_view body);

// The problem document in `body`, or nullopt when it is not one.
std::optional<Problem> ParseProblem(std::string_view body);

// A Retry-After value (RFC 9110: seconds, or an HTTP date) as the wait
// from `now`; nullopt when it is malformed. Dates in the past give zero;
// waits are capped at a day.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

}  // namespace brenlow::acme

// The reply to a change of the registry that Update could not make, one
// function for the pages and the JSON API alike, so that both classify a
// failure by its step and kind the same way and log what the client is not
// told. Pure apart from the log line it writes; thread-safe.
#pragma once

#include <string_view>

#include "http/message.h"
#include "registry/registry.h"

namespace brenlow::web {

// How a handler answers and words a failed Update.
struct UpdateFailureStyle {
  // Makes the reply from a status and the text for the client: the pages'
  // PlainError, or the API's JSON error.
  http::Response (*reply)(int status, std::string_view message) = nullptr;
  // The log line's words for a change that failed on the server's side
  // ("error removing node").
  std::string_view change;
  // The log line's words for a save that failed.
  std::string_view save = "error saving store";
  // The status of a refusal by the change (an error of a kind that
  // http::IsClientError calls the client's): 0 for the one of its kind
  // (http::StatusFor). A form, which has no way to show a 404 or a 409
  // apart from another refusal, gives 400.
  int refusal_status = 0;
  // Whether a refusal is logged as well, under `change`.
  bool log_refusal = false;
};

// Returns the reply to `failed`: a refusal by the change with its own
// message; anything else (the load, the save, a change that failed on the
// server's side) as 500 "internal error", its cause logged as
// "error loading store: <message>", "<save>: <message>" or
// "<change>: <message>".
[[nodiscard]] http::Response UpdateFailureReply(const UpdateError& failed,
                                                const UpdateFailureStyle& style);

}  // namespace brenlow::web

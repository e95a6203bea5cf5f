/*
 * Turns a failed Update into a reply. A change's refusal of a client-error kind goes back with its
 * own message; a failed load, a failed save or a server-side change failure is logged and answered
 * with 500.
 */
#include "web/update_failure.h"

#include <string>

#include "http/status.h"
#include "util/log.h"

namespace brenlow::web {

http::Response UpdateFailureReply(const UpdateError& failed, const UpdateFailureStyle& style) {
  const Error& e = failed.error;
  std::string_view words = "error loading store";
  switch (failed.step) {
    case UpdateStep::kLoad:
      break;
    case UpdateStep::kChange:
      if (http::IsClientError(e.kind())) {
        if (style.log_refusal) log::Printf(std::string(style.change) + ": " + e.message());
        // A nonzero refusal_status wins; at 0 the status comes from the error's kind.
        const int status =
            style.refusal_status != 0 ? style.refusal_status : http::StatusFor(e.kind());
        return style.reply(status, e.message());
      }
      words = style.change;
      break;
    case UpdateStep::kSave:
      words = style.save;
      break;
  }
  log::Printf(std::string(words) + ": " + e.message());
  return style.reply(500, "internal error");
}

}  // namespace brenlow::web

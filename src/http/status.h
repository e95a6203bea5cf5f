// The one mapping from an error's kind to the HTTP status that reports it.
// Handlers decide statuses here and nowhere else, so rewording a message
// never changes a status. Pure functions; thread-safe.
#pragma once

#include "util/error.h"

namespace brenlow::http {

// Returns 404 for kNotFound, 409 for kConflict, 400 for kInvalidState and
// kInvalidArgument, 429 for kLimitReached, and 500 for every failure of the server itself (kIo,
// kParse, kInternal, kEnvironment).
constexpr int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kInvalidState:
    case ErrorKind::kInvalidArgument:
      return 400;
    case ErrorKind::kLimitReached:
      return 429;
    case ErrorKind::kIo:
    case ErrorKind::kParse:
    case ErrorKind::kInternal:
    case ErrorKind::kEnvironment:
      break;
  }
  return 500;
}

// Returns whether an error of `kind` is the client's doing, so its message
// is the client's to read; otherwise the cause is logged and the client
// learns only "internal error".
constexpr bool IsClientError(ErrorKind kind) { return StatusFor(kind) < 500; }

}  // namespace brenlow::http

// Errors as values. An Error carries a kind, a message and, when it wraps a
// lower layer's failure, that cause, so callers can inspect the chain (for
// example the OS error number behind "writing nodes file: ..."). Callers
// decide what to do from the kind, never from the wording of the message.
// Errors are immutable and cheap to copy; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace brenlow {

// What went wrong, as far as a caller needs to tell failures apart. The
// kind is set where the error is made and kept by every wrapper.
enum class ErrorKind {
  kInternal,         // a failure of this program or its environment
  kNotFound,         // the named thing does not exist
  kConflict,         // the request clashes with what already exists
  kInvalidState,     // the thing exists but is not in a state that allows this
  kInvalidArgument,  // the caller's input is malformed or refused
  kIo,               // a system call on a file or device failed
  kParse,            // stored or received text is not what it must be
  kEnvironment,      // the process lacks what it needs to run (a home directory)
  kLimitReached,     // allowed in itself, but over a limit for now; asking later may work
};

class Error {
 public:
  // Every error says what it is: there is no default kind, so a new error
  // cannot silently become kInternal (a 500) where it is the caller's fault.
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  // Returns an error whose message is prefix + ": " + cause.message(), with
  // `cause` kept as the wrapped error and its kind.
  static Error Wrap(std::string_view prefix, Error cause);
  // The same, with `kind` in place of the cause's: for a layer that knows
  // better what the failure means to its callers (text that does not parse
  // is a kParse to the reader of a file, whatever the scanner called it).
  static Error Wrap(std::string_view prefix, Error cause, ErrorKind kind);

  // Returns an error of kind kIo for a failed system call on `path`, worded
  // as "<op> <path>: <reason>", e.g. "open /srv/nodes.yaml: permission
  // denied".
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped cause, or nullptr when this error is not a wrapper.
  const Error* cause() const { return cause_.get(); }
  // The OS error number of the innermost error that has one, or 0.
  int sys_errno() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Returns the failure `Error(message, kind)`, for `return Fail(...)`.
inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The lower-case text of an OS error number ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace brenlow

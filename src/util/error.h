// Errors as values. An Error carries a message and, when it wraps a lower
// layer's failure, that cause, so callers can inspect the chain (for example
// the OS error number behind "writing nodes file: ...").
// Errors are immutable and cheap to copy; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace brenlow {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Returns an error whose message is prefix + ": " + cause.message(), with
  // `cause` kept as the wrapped error.
  static Error Wrap(std::string_view prefix, Error cause);

  // Returns an error for a failed system call on `path`, worded as
  // "<op> <path>: <reason>", e.g. "open /srv/nodes.yaml: permission denied".
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);

  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr when this error is not a wrapper.
  const Error* cause() const { return cause_.get(); }
  // The OS error number of the innermost error that has one, or 0.
  int sys_errno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The lower-case text of an OS error number ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace brenlow

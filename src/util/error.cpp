#include "util/error.h"

#include <cctype>
#include <cstring>

namespace brenlow {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.message(), cause.kind());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  Error e(std::move(msg), ErrorKind::kIo);
  e.errno_ = errnum;
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause, ErrorKind kind) {
  Error e = Wrap(prefix, std::move(cause));
  e.kind_ = kind;
  return e;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s(text);
  // glibc capitalises ("Permission denied"); messages here continue a
  // sentence, so the first letter is lowered unless it starts an acronym.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace brenlow

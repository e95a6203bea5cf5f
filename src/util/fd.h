// A file descriptor owned by a scope: closed when the scope ends, or earlier
// with Close() where the result of close() matters (after writes). Not
// synchronised; one owner.
#pragma once

#include <unistd.h>

namespace brenlow {

class Fd {
 public:
  Fd() : fd_(-1) {}
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  explicit operator bool() const { return fd_ >= 0; }

  // The descriptor, or -1 when the open failed or it was closed.
  int get() const { return fd_; }
  // Closes now and returns what close() returned (0, or -1 with errno set).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace brenlow

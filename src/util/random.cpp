/*
 * Fills the buffer with getrandom calls, looping because one call may return fewer bytes than
 * asked, and retrying when a signal interrupts it.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>

namespace brenlow {

Status SystemRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom", "(system random source)"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace brenlow

#include "util/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace brenlow::log {
namespace {

std::atomic<int> output_fd{2};

}  // namespace

void SetOutputFd(int fd) { output_fd.store(fd); }

void Printf(std::string_view line) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The stamp changes once a second; a busy server logs thousands of lines
  // in between, so each thread keeps the last one it made.
  thread_local time_t cached_secs = -1;
  thread_local char stamp[32];
  thread_local int n = 0;
  if (ts.tv_sec != cached_secs) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_secs = ts.tv_sec;
  }
  std::string out;
  out.reserve(static_cast<size_t>(n) + line.size() + 1);
  out.append(stamp, static_cast<size_t>(n));
  out.append(line);
  out += '\n';
  const int fd = output_fd.load();
  for (std::string_view rest = out; !rest.empty();) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace brenlow::log

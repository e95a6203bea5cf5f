#include "util/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "util/mutex.h"

namespace brenlow::log {
namespace {

std::atomic<int> output_fd{2};

// Lines deferred by the calling thread's DeferLines scopes.
thread_local int defer_depth = 0;

// What the writer thread shares with the threads that log. Never freed:
// threads that log while the process exits may still use it.
struct Shared {
  // Held while lines are written, so that batches reach the output in the
  // order they were taken.
  Mutex write_mu ACQUIRED_BEFORE(mu);
  std::string batch GUARDED_BY(write_mu);  // the lines being written

  Mutex mu;
  CondVar wake;
  std::string pending GUARDED_BY(mu);  // deferred lines not yet taken
  // Started by the first deferred line; joined by StopWriter.
  std::thread writer GUARDED_BY(mu);
  // Set by StopWriter: lines are written by the threads that log them.
  bool stopped GUARDED_BY(mu) = false;
  // The writer sleeps until a line arrives; only then does a deferred line
  // cost its thread a wake-up call.
  bool writer_idle GUARDED_BY(mu) = false;
};

Shared& State() {
  static auto* shared = new Shared();
  return *shared;
}

void WriteAll(int fd, std::string_view out) {
  while (!out.empty()) {
    ssize_t w = ::write(fd, out.data(), out.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    out.remove_prefix(static_cast<size_t>(w));
  }
}

// Writes the deferred lines, then `line` (which may be empty), in one write
// when the output takes it whole.
void WriteOut(std::string_view line) {
  Shared& s = State();
  MutexLock writing(s.write_mu);
  {
    MutexLock lock(s.mu);
    // The two buffers trade places, so neither is allocated again.
    s.batch.clear();
    s.batch.swap(s.pending);
  }
  if (s.batch.empty()) {
    WriteAll(output_fd.load(), line);
    return;
  }
  s.batch.append(line);
  WriteAll(output_fd.load(), s.batch);
}

void WriterLoop() {
  Shared& s = State();
  MutexLock lock(s.mu);
  while (!s.stopped) {
    if (s.pending.empty()) {
      s.writer_idle = true;
      while (s.pending.empty() && !s.stopped) s.wake.Wait(s.mu);
      s.writer_idle = false;
      continue;
    }
    // Lines that follow within the delay go out in the same write; nothing
    // but a stop wakes the writer early, so a busy server pays for no
    // wake-ups.
    const auto until = std::chrono::steady_clock::now() + kDeferredLineDelay;
    while (!s.stopped && s.wake.WaitUntil(s.mu, until)) {
    }
    lock.Unlock();
    WriteOut({});
    lock.Lock();
  }
}

void FlushAtExit() { Flush(); }

// The date and time that starts a line, for this second.
std::string_view Stamp() {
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
  return std::string_view(stamp, static_cast<size_t>(n));
}

// Hands the line to the writer thread; false when it must be written now.
bool Defer(std::string_view stamp, std::string_view line) {
  Shared& s = State();
  bool wake = false;
  {
    MutexLock lock(s.mu);
    if (s.stopped) return false;
    if (s.pending.size() + stamp.size() + line.size() + 1 > kDeferredBytesMax) return false;
    if (!s.writer.joinable()) {
      try {
        s.writer = std::thread(WriterLoop);
      } catch (const std::system_error&) {
        return false;  // no thread to be had: the line is written as before
      }
      std::atexit(FlushAtExit);
    }
    s.pending.append(stamp).append(line).push_back('\n');
    wake = s.writer_idle;
    s.writer_idle = false;
  }
  if (wake) s.wake.Signal();
  return true;
}

}  // namespace

void SetOutputFd(int fd) {
  Flush();
  output_fd.store(fd);
}

void Flush() { WriteOut({}); }

void StopWriter() {
  Shared& s = State();
  std::thread writer;
  {
    MutexLock lock(s.mu);
    s.stopped = true;
    writer = std::move(s.writer);
  }
  s.wake.Signal();
  if (writer.joinable()) writer.join();
  Flush();
}

void Printf(std::string_view line) {
  const std::string_view stamp = Stamp();
  if (defer_depth > 0 && Defer(stamp, line)) return;
  std::string out;
  out.reserve(stamp.size() + line.size() + 1);
  out.append(stamp).append(line).push_back('\n');
  WriteOut(out);
}

DeferLines::DeferLines() { ++defer_depth; }

DeferLines::~DeferLines() { --defer_depth; }

}  // namespace brenlow::log

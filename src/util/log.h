// The process logger: whole lines on standard error, each starting with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Safe from any thread. Lines
// reach the output whole and in the order they were logged: every write
// carries whole lines only, and one write is in progress at a time.
//
// A line is written before Printf returns, unless the calling thread is
// inside a DeferLines scope: the server's I/O threads log their requests so,
// and a writer thread of the logger's own puts those lines out together,
// within kDeferredLineDelay, so that serving a request never waits for the
// log's file, pipe or journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace brenlow::log {

// How long a deferred line may wait for the lines that follow it, so that
// a busy server writes many lines at once.
inline constexpr std::chrono::milliseconds kDeferredLineDelay{2};
// Deferred lines held at most; a thread that would go past it writes the
// held lines itself, as if it had not deferred, so a log that cannot keep
// up slows the server down rather than growing without bound.
inline constexpr size_t kDeferredBytesMax = size_t{1} << 20;

// Writes "<date> <time> " + line + "\n".
void Printf(std::string_view line);

// Writes every deferred line now, before returning.
void Flush();

// Writes every deferred line and ends the writer thread, joining it; lines
// logged later are written before Printf returns, deferred or not. For a
// process that stops: it leaves no thread of the logger's running.
void StopWriter();

// Sends lines to `fd` instead of standard error (tests). Deferred lines go
// to the output they were logged for.
void SetOutputFd(int fd);

// While one lives, lines the constructing thread logs may be written up to
// kDeferredLineDelay after Printf returns. Nests; must end on the thread
// that made it.
class DeferLines {
 public:
  DeferLines();
  ~DeferLines();
  DeferLines(const DeferLines&) = delete;
  DeferLines& operator=(const DeferLines&) = delete;
};

}  // namespace brenlow::log

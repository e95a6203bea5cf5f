// The process logger: whole lines on standard error, each starting with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Safe from any thread; every
// line is written with one write so lines never interleave.
#pragma once

#include <string_view>

namespace brenlow::log {

// Writes "<date> <time> " + line + "\n".
void Printf(std::string_view line);

// Sends lines to `fd` instead of standard error (tests).
void SetOutputFd(int fd);

}  // namespace brenlow::log

// Test helper: runs a program to completion with chosen arguments,
// environment and working directory, capturing what it writes and how it
// ended. Each call is independent; safe to use from one test thread.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace brenlow::testing {

// Where the child's standard output goes.
enum class StdoutMode {
  kCapture,  // a pipe read into ProcessResult::out
  kClosed,   // file descriptor 1 closed
  kDevFull,  // /dev/full, where every write fails with ENOSPC
};

struct ProcessOptions {
  std::vector<std::string> args;  // without the program name
  // The whole environment, as NAME=value entries; nothing is inherited.
  std::vector<std::string> env;
  std::string cwd;  // empty: the current directory
  StdoutMode stdout_mode = StdoutMode::kCapture;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when the process ended by a signal
};

// Runs `program` (a path, not looked up in PATH) and waits for it. Errors
// when the process cannot be started or its output cannot be read.
[[nodiscard]] Result<ProcessResult> RunProcess(const std::string& program,
                                               const ProcessOptions& options);

}  // namespace brenlow::testing

// Reading small files whole. Thread-safe.
#pragma once

#include <string>

#include "util/error.h"

namespace brenlow {

// The whole content of the file at `path`. Errors carry the OS reason, as
// "open <path>: no such file or directory" or "read <path>: is a directory".
[[nodiscard]] Result<std::string> ReadFileToString(const std::string& path);

}  // namespace brenlow

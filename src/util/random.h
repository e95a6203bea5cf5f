// Random bytes fit for secrets (tokens, IDs, temporary file names), from the
// operating system. Thread-safe.
#pragma once

#include <span>

#include "util/error.h"

namespace brenlow {

// Fills `out` from the operating system's CSPRNG (getrandom), waiting for it
// to be seeded at boot. Errors (kIo): "getrandom (system random source):
// <reason>".
[[nodiscard]] Status SystemRandom(std::span<unsigned char> out);

}  // namespace brenlow

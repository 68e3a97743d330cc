// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace platform {

// Fills `n` bytes at `out` (getrandom, interrupted calls retried). A failure is
// "getrandom: <strerror>".
base::Status RandomBytes(void* out, size_t n);

}  // namespace platform

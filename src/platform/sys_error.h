// The error of a failed system call, in the system's own words (strerror).
#pragma once

#include <string_view>

#include "base/error.h"

namespace platform {

// "<call>: <strerror(err)>" ("pipe: Too many open files").
base::Error SysError(std::string_view call, int err);

// "<call> <path>: <strerror(err)>" ("open /x: Permission denied").
base::Error SysError(std::string_view call, std::string_view path, int err);

}  // namespace platform

// Opens a page in the user's browser through the desktop's URL handler (xdg-open).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

inline constexpr std::chrono::seconds kOpenURLTimeout{5};

// Runs `xdg-open` with the URL as its one argument (no shell) and waits at most
// kOpenURLTimeout for it to exit. A failure (cannot start, non-zero exit) is
// "open external url: %w: %s" with the cause and the program's output, trimmed. An opener
// still running at the time limit is a browser in the foreground: a success, left running.
base::Status OpenExternalURL(const std::string& url);

// The same with another opener program and time limit (tests).
base::Status openURLWith(const std::string& program, const std::string& url,
                         std::chrono::steady_clock::duration timeout);

}  // namespace platform

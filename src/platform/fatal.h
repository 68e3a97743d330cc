// Reporting fatal start-up errors: one diagnostic line, a message dialog when the desktop half
// is loaded and a display exists, then exit code 1. Here, below both halves, so that the
// executable and the desktop module each link it (each keeps its own dialog setting).
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

// The caption of the fatal message dialog.
inline constexpr std::string_view kFatalCaption = "Dozerezad Odududa";

// Writes one diagnostic line: "dozerezad-odududa: " followed by the message.
void reportFatalToStderr(std::string_view message);

// Logs the message, then shows it in a modal dialog when one can be shown.
void showFatal(std::string_view message);

// A dialog shown by showFatal; the desktop half installs one once it is loaded.
using FatalDialog = void (*)(std::string_view caption, std::string_view message);
void SetFatalDialog(FatalDialog dialog);

// Formats, shows and ends the process with exit code 1 without any clean-up.
[[noreturn]] void fatalMessage(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalMessage(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace platform

/*
 * A fatal message is logged first and then shown if a dialog is set, so the log line exists before
 * anything modal can block.
 */
#include "platform/fatal.h"

#include <unistd.h>

#include "base/log.h"

namespace platform {
namespace {
// Null means log only.
FatalDialog fatalDialog = nullptr;
}

void SetFatalDialog(FatalDialog dialog) {
  fatalDialog = dialog;
}

void reportFatalToStderr(std::string_view message) {
  base::log::Line(fmt::format("dozerezad-odududa: {}", message), base::log::Level::Error);
}

void showFatal(std::string_view message) {
  reportFatalToStderr(message);
  if (fatalDialog) fatalDialog(kFatalCaption, message);
}

void fatalMessage(std::string_view message) {
  showFatal(message);
  ::_exit(1);
}

}  // namespace platform

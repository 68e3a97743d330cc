/*
 * Holds one process-wide hook pointer and passes it point names, either directly or through a
 * callback that turns each replace step into text.
 */
#include "toolkit/fs/write_steps.h"

#include <atomic>
#include <string>

namespace toolkit::fs {
namespace {

std::atomic<WriteStepHook> hook{nullptr};

std::string_view stepName(platform::ReplaceStep step) {
  switch (step) {
    case platform::ReplaceStep::Open:
      return "open";
    case platform::ReplaceStep::Write:
      return "write";
    case platform::ReplaceStep::Chmod:
      return "chmod";
    case platform::ReplaceStep::Sync:
      return "sync";
    case platform::ReplaceStep::Close:
      return "close";
    case platform::ReplaceStep::Cancelled:
      return "cancelled";
    case platform::ReplaceStep::Rename:
      return "rename";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

}  // namespace

void SetWriteStepHook(WriteStepHook h) {
  hook.store(h, std::memory_order_relaxed);
}

void ReachWriteStep(std::string_view point) {
  if (WriteStepHook h = hook.load(std::memory_order_relaxed)) h(point);
}

std::function<void(platform::ReplaceStep)> ReplaceSteps(std::string_view what) {
  // The hook is read once and captured, so installing another later does not affect callbacks
  // already made.
  WriteStepHook h = hook.load(std::memory_order_relaxed);
  if (!h) return {};
  // `what` is copied because the callback may outlive the viewed text.
  return [h, what = std::string(what)](platform::ReplaceStep step) {
    h(what + ": " + std::string(stepName(step)));
  };
}

}  // namespace toolkit::fs

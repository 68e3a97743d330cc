/*
 * Turns the end of a worker into the state and text stored for its call. The wait outcome alone
 * chooses the stream: success takes standard output, failure takes standard error, and whatever
 * the other stream held is left out of the result.
 */
#include "node/exec/executor_result_payload.h"

#include <fmt/format.h>

#include "base/json.h"
#include "platform/process.h"

namespace node {

std::string captureNote() {
  return fmt::format("\n[output truncated: capture limit {} bytes]", platform::kCaptureLimit);
}

WorkerResult workerResult(const base::Status& outcome, Process& process) {
  bool succeeded = outcome.has_value() || base::Is(outcome.error(), platform::ErrWaitDelay);
  if (succeeded) {
    std::string out = base::ToValidUtf8(process.Output());
    if (out.empty()) return {std::string(nodeproto::StateSucceeded), std::string(kPayloadOK)};
    // Added after the conversion, so the stored text may exceed the capture limit.
    if (process.OutputTruncated()) out += captureNote();
    return {std::string(nodeproto::StateSucceeded), std::move(out)};
  }
  std::string err = base::ToValidUtf8(process.ErrOutput());
  if (err.empty()) {
    return {std::string(nodeproto::StateFailed), "error: " + outcome.error().message()};
  }
  if (process.ErrOutputTruncated()) err += captureNote();
  return {std::string(nodeproto::StateFailed), std::move(err)};
}

}  // namespace node

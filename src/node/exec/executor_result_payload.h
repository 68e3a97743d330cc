// What the executor stores as a call's result: the worker's outcome and captured output turned
// into a terminal state and payload, and the fixed texts of the results it stores itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "node/exec/interfaces.h"
#include "nodeproto/protocol.h"

namespace node {

inline constexpr std::string_view kPayloadOK = "ok";
inline constexpr std::string_view kPayloadStorageFailed = "result storage failed";
inline constexpr std::string_view kPayloadSpawnError = "spawn error";
inline constexpr std::string_view kPayloadBudgetExpired = "max_runtime budget expired";
inline constexpr std::string_view kPayloadDisabledBeforeSpawn =
    "cancelled: tools disabled before spawn";
inline constexpr std::string_view kPayloadCancelledBeforeStart = "cancelled before start";

struct WorkerResult {
  nodeproto::LocalState State;
  std::string Payload;
};

// "\n[output truncated: capture limit 8388608 bytes]"
std::string captureNote();

// The result of a worker that has been waited for with `outcome`. Exit code 0 (or the
// wait-delay outcome) is "succeeded" with standard output, "ok" when there was none; any other
// outcome is "failed" with standard error, "error: <outcome>" when there was none. A captured
// stream that went over the limit gets the capture note. The output is stored as text: bytes that
// are not UTF-8 become U+FFFD, as in the call.result that carries it, so that the stored payload,
// its digest and every (re-)sent result agree.
WorkerResult workerResult(const base::Status& outcome, Process& process);

}  // namespace node

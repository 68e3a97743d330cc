// Texts of the ways a child process can end or fail to start.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The system's description of an errno value, lower-cased in front: "no such file or directory".
std::string errnoText(int err);
// "<call>: <errnoText>", for a failed system call.
base::Error sysError(std::string_view call, int err);

// "exit status 3"; codes of 65,536 or more in lowercase hexadecimal: "exit status 0x10000".
std::string exitStatusText(uint64_t code);
// "signal: killed", "signal: terminated", "signal: 42" for a signal without a name; with
// " (core dumped)" appended when the child dumped core.
std::string signalText(int sig, bool coreDumped);

// The outcome of a wait: Ok for exit code 0 with the pipes closed normally, ErrWaitDelay for
// exit code 0 with the pipes closed by force, otherwise the exit status or signal text.
base::Status waitOutcome(const siginfo_t& info, bool pipesForced);

}  // namespace platform

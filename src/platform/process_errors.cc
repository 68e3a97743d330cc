/*
 * Turns errno values, exit codes and signal numbers into error texts. sysError builds on
 * errnoText, while waitOutcome chooses between exitStatusText and signalText by the si_code of a
 * finished wait. The two sentinels are the only shared objects; code elsewhere recognises them
 * with base::Is, not by their text.
 */
#include "platform/process_errors.h"

#include <string.h>

#include <cctype>

#include "platform/process.h"

namespace platform {

const base::Error& ErrAlreadyExited = base::Error::Sentinel("process already exited");
const base::Error& ErrWaitDelay = base::Error::Sentinel("wait delay expired before I/O complete");

namespace {

std::string lowerFirst(const char* text) {
  std::string s(text);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string errnoText(int err) {
  // strerrordesc_np returns a constant English text and is safe from any thread.
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return fmt::format("errno {}", err);
  return lowerFirst(desc);
}

base::Error sysError(std::string_view call, int err) {
  return base::Errorf("{}: {}", call, errnoText(err));
}

std::string exitStatusText(uint64_t code) {
  if (code >= 65536) return fmt::format("exit status 0x{:x}", code);
  return fmt::format("exit status {}", code);
}

std::string signalText(int sig, bool coreDumped) {
  const char* desc = ::sigdescr_np(sig);
  std::string text =
      desc != nullptr ? "signal: " + lowerFirst(desc) : fmt::format("signal: {}", sig);
  if (coreDumped) text += " (core dumped)";
  return text;
}

base::Status waitOutcome(const siginfo_t& info, bool pipesForced) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status != 0) {
        // Going through uint32_t stops sign extension: a status of -1 prints as 0xffffffff, not as
        // sixteen f digits.
        return base::Fail(base::Error(exitStatusText(static_cast<uint32_t>(info.si_status))));
      }
      // Tested after the exit code, so a child that exits with 3 reports that even when its pipes
      // were forced shut.
      if (pipesForced) return base::Fail(ErrWaitDelay);
      return base::Ok();
    case CLD_KILLED:
    case CLD_DUMPED:
      return base::Fail(base::Error(signalText(info.si_status, info.si_code == CLD_DUMPED)));
    default:
      return base::Fail(base::Errorf("unexpected wait status (code {}, status {})", info.si_code,
                                     info.si_status));
  }
}

}  // namespace platform

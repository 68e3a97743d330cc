// Test support: a process's peak resident memory as the kernel counts it (VmHWM of
// /proc/<pid>/status), for tests that an operation's memory stays flat whatever its size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace dztest {

// Whether a peak says what the program's own code holds: under the sanitizers the allocator keeps
// freed blocks in a quarantine of its own (hundreds of MB), so the peak grows with what was
// freed, and a bound on it measures the sanitizer, not the program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPeakIsTheProgramsOwn = false;
#else
inline constexpr bool kPeakIsTheProgramsOwn = true;
#endif

// In bytes; -1 when the file cannot be read (no such process).
inline int64_t PeakResidentBytes(pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;  // "… kB"
  }
  return -1;
}

}  // namespace dztest

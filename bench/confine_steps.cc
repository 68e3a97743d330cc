// The cost of each step of the tool worker's confinement, measured inside fresh child processes
// (each step is one-way, so every run is a new child): no_new_privs, the limits, Landlock, the
// filter's program built, the filter installed (with the kernel's speculation mitigation left
// as it is, and allowed), and the whole of it. Medians in microseconds over many children.
//
// usage: bench-confine_steps [workspace] [runs]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sandbox/confine.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/limits.h"
#include "platform/sandbox/seccomp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSteps = 10;
const char* const kNames[kSteps] = {
    "no_new_privs",
    "limits",
    "landlock",
    "filter built",
    "filter installed, no flags",
    "filter installed, SPEC_ALLOW",
    "ConfineWorker whole",
    "1-instruction filter",
    "filter, kernel cache kept",
    "74 loads, no jumps",
};

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

bool install(unsigned flags, int variant = 0) {
  auto program = platform::sandbox::WorkerFilter();
  if (variant == 1) program = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  if (variant == 2) program.erase(program.begin());  // without the load that stops the cache
  if (variant == 3) {
    program.assign(73, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0));
    program[0] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8);  // the instruction pointer: no cache
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0;
}

// One child's figures for every step, each step in a child of its own.
double measure(int step, const std::string& ws) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if ((step >= 3 && step <= 5) || step >= 7) ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    auto t0 = Clock::now();
    bool ok = true;
    switch (step) {
      case 0:
        ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
        break;
      case 1:
        ok = bool(platform::sandbox::LimitWorker());
        break;
      case 2:
        ok = bool(platform::sandbox::RestrictToFolder(ws, nullptr));
        break;
      case 3:
        ok = !platform::sandbox::WorkerFilter().empty();
        break;
      case 4:
        ok = install(0);
        break;
      case 5:
        ok = install(SECCOMP_FILTER_FLAG_SPEC_ALLOW);
        break;
      case 6:
        ok = bool(platform::sandbox::ConfineWorker(ws));
        break;
      case 7:
        ok = install(0, 1);
        break;
      case 8:
        ok = install(0, 2);
        break;
      case 9:
        ok = install(0, 3);
        break;
    }
    double us = ok ? micros(t0, Clock::now()) : -1;
    (void)!::write(fds[1], &us, sizeof us);
    ::_exit(0);
  }
  ::close(fds[1]);
  double us = -1;
  (void)!::read(fds[0], &us, sizeof us);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ws = argc > 1 ? argv[1] : "/tmp";
  int runs = argc > 2 ? std::atoi(argv[2]) : 300;
  std::printf("the filter: %zu instructions\n", platform::sandbox::WorkerFilter().size());
  std::vector<std::vector<double>> t(kSteps);
  for (int r = 0; r < runs; ++r) {
    for (int s = 0; s < kSteps; ++s) t[s].push_back(measure(s, ws));
  }
  for (int s = 0; s < kSteps; ++s) {
    auto& v = t[s];
    std::sort(v.begin(), v.end());
    std::printf("%-30s median %7.1f µs   p10 %7.1f   p90 %7.1f\n", kNames[s], v[v.size() / 2],
                v[v.size() / 10], v[v.size() * 9 / 10]);
  }
  return 0;
}

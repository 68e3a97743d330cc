// The worker's filter program, run by a small classic-BPF interpreter for every call number of
// both architectures: the allow-list and the answers that look at arguments, exactly.
#include "platform/sandbox/seccomp.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

namespace platform::sandbox {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
// The 32-bit architecture that the filter's first comparison, on the arch field, has to turn away
// whatever the call number.
constexpr uint32_t kOtherArch = AUDIT_ARCH_I386;
#else
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kOtherArch = AUDIT_ARCH_ARM;
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
// EPERM fits in the low 16 bits that carry the errno, so this equals the filter's refusal value
// without the SECCOMP_RET_DATA mask.
constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;

// The filter's answer for one call, or nothing when the program does what the kernel refuses
// (an unknown instruction, a jump or load out of bounds, running off the end).
std::optional<uint32_t> run(const std::vector<sock_filter>& prog, const seccomp_data& data) {
  // The accumulator, the index register and the scratch words, all zero at the start as the kernel
  // has them.
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& f = prog[pc];
    // The operand of the ALU and jump instructions: the X register or the constant k, by the
    // instruction's source bit. Loads read f.k directly.
    const uint32_t src = BPF_SRC(f.code) == BPF_X ? x : f.k;
    switch (BPF_CLASS(f.code)) {
      case BPF_LD:
        if (f.code == (BPF_LD | BPF_W | BPF_ABS)) {
          // A load must be aligned and lie wholly inside the 64 bytes of seccomp_data: offset 60
          // passes, while 62 and 64 end the run without an answer.
          if (f.k % 4 != 0 || f.k + 4 > sizeof data) return std::nullopt;
          std::memcpy(&a, reinterpret_cast<const char*>(&data) + f.k, 4);
        } else if (f.code == (BPF_LD | BPF_IMM)) {
          a = f.k;
        } else if (f.code == (BPF_LD | BPF_MEM) && f.k < BPF_MEMWORDS) {
          a = mem[f.k];
        } else {
          return std::nullopt;
        }
        break;
      case BPF_ST:
        if (f.k >= BPF_MEMWORDS) return std::nullopt;
        mem[f.k] = a;
        break;
      case BPF_MISC:
        if (BPF_MISCOP(f.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      case BPF_ALU:
        switch (BPF_OP(f.code)) {
          case BPF_AND:
            a &= src;
            break;
          case BPF_OR:
            a |= src;
            break;
          case BPF_LSH:
            // A shift by 32 or more is undefined in C++, so it counts as an invalid program. The
            // filter masks its variable shift to 0..31 before using it.
            if (src >= 32) return std::nullopt;
            a <<= src;
            break;
          case BPF_RSH:
            if (src >= 32) return std::nullopt;
            a >>= src;
            break;
          default:
            return std::nullopt;
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(f.code) == BPF_JA) {
          // The loop's ++pc still follows, so offsets count from the next instruction, as in BPF:
          // with k = 0 execution simply goes on.
          pc += f.k;
          break;
        }
        bool yes = false;
        switch (BPF_OP(f.code)) {
          case BPF_JEQ:
            yes = a == src;
            break;
          case BPF_JGE:
            yes = a >= src;
            break;
          case BPF_JGT:
            yes = a > src;
            break;
          case BPF_JSET:
            // True when at least one bit is shared. The filter tests a single bit: call 35 is bit
            // 3 of block 1, so X holds 8.
            yes = (a & src) != 0;
            break;
          default:
            return std::nullopt;
        }
        // Both offsets are relative to the next instruction: at pc 10 with jt = 3, a true
        // comparison continues at 14. An offset beyond the program ends the loop and yields no
        // answer.
        pc += yes ? f.jt : f.jf;
        break;
      }
      case BPF_RET:
        return f.k;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

seccomp_data call(int nr, uint64_t arg0 = 0, uint32_t arch = kArch) {
  seccomp_data d{};
  d.nr = nr;
  d.arch = arch;
  // The filter loads this field first and then overwrites the accumulator with arch, so the value
  // must not influence an answer.
  d.instruction_pointer = 0x7f0000001000;
  d.args[0] = arg0;
  return d;
}

TEST(WorkerFilter, AllowsExactlyTheListedCalls) {
  const auto prog = WorkerFilter();
  ASSERT_FALSE(prog.empty());
  const auto allowed = WorkerFilterAllowed();
  // Twice the 512 numbers of the filter's bitmap, so that both the bit tests and the range check
  // in front of them are covered.
  for (int nr = 0; nr < 1024; ++nr) {
    // These have branches of their own ahead of the bitmap, and their answers are not plain
    // membership of the list; the next test covers them.
    if (nr == __NR_clone || nr == __NR_clone3 || nr == __NR_kill || nr == __NR_tgkill ||
        nr == __NR_unshare) {
      continue;
    }
    const bool listed = std::find(allowed.begin(), allowed.end(), nr) != allowed.end();
    EXPECT_EQ(run(prog, call(nr)), listed ? kAllow : kEperm) << "call " << nr;
    // The same number from the other architecture's entry point, and the x32 numbers.
    EXPECT_EQ(run(prog, call(nr, 0, kOtherArch)), kEperm) << "call " << nr << ", other arch";
    // The added bit puts the number far above 511, so even a listed call is refused by the range
    // check before its bit is looked up.
    EXPECT_EQ(run(prog, call(nr | 0x40000000)), kEperm) << "x32 call " << nr;
  }
  // The filter compares unsigned: -1 is loaded as 0xffffffff and falls to the range check like the
  // large positive numbers.
  for (int nr : {-1, 0x7fffffff, 1 << 16}) EXPECT_EQ(run(prog, call(nr)), kEperm) << nr;
}

TEST(WorkerFilter, AnswersByArgumentWhereTheCallNeedsIt) {
  const auto prog = WorkerFilter();
  // WorkerFilter builds the pid into the program, so the expected value has to come from the same
  // process.
  const uint64_t self = static_cast<uint64_t>(::getpid());
  // The filter masks these flags down to CLONE_THREAD and the namespace bits, so the sharing flags
  // do not matter, but one added namespace bit breaks the equality.
  const uint64_t thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                          CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  struct Case {
    const char* what;
    seccomp_data data;
    uint32_t want;
  };
  // The filter reads only the low word of the argument. That is why a pid with bit 32 set still
  // counts as self: kill takes a 32-bit pid, so the kernel ignores the high word too. The -1 that
  // addresses every process has the low word 0xffffffff, which differs from any pid.
  const Case cases[] = {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    {"clone a thread", call(__NR_clone, thread), kAllow},
    {"fork", call(__NR_clone, SIGCHLD), kEperm},
    {"clone a process sharing memory", call(__NR_clone, CLONE_VM | SIGCHLD), kEperm},
#endif
    {"clone a thread in a new network", call(__NR_clone, thread | CLONE_NEWNET), kEperm},
    {"clone a thread in a new user space", call(__NR_clone, thread | CLONE_NEWUSER), kEperm},
    {"clone a thread in new mounts", call(__NR_clone, thread | CLONE_NEWNS), kEperm},
    {"clone3", call(__NR_clone3), kEnosys},
    {"kill self", call(__NR_kill, self), kAllow},
    {"kill another", call(__NR_kill, self + 1), kEperm},
    {"kill every process", call(__NR_kill, static_cast<uint64_t>(-1)), kEperm},
    {"kill self, high word set", call(__NR_kill, self | (uint64_t{1} << 32)), kAllow},
    {"tgkill self", call(__NR_tgkill, self), kAllow},
    {"tgkill another", call(__NR_tgkill, 1), kEperm},
    {"kill from the other arch", call(__NR_kill, self, kOtherArch), kEperm},
    {"a descriptor table of its own", call(__NR_unshare, CLONE_FILES), kAllow},
    {"a new user space", call(__NR_unshare, CLONE_NEWUSER), kEperm},
    {"a descriptor table and new mounts", call(__NR_unshare, CLONE_FILES | CLONE_NEWNS), kEperm},
    {"unshare from the other arch", call(__NR_unshare, CLONE_FILES, kOtherArch), kEperm},
  };
  // An invalid program gives an empty optional, which equals no expected value, so it fails here
  // as well.
  for (const Case& c : cases) EXPECT_EQ(run(prog, c.data), c.want) << c.what;
}

}  // namespace
}  // namespace platform::sandbox

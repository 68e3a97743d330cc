#include "platform/sandbox/seccomp.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/sys_error.h"

namespace platform::sandbox {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the worker's system-call filter knows x86-64 and arm64"
#endif

// What the worker calls once it is confined, measured (strace -f) over every tool's cases:
// memory, files beneath its descriptors and paths, threads (grep's pool) and their ends.
// clang-format off
constexpr int kAllowed[] = {
    // memory
    __NR_brk, __NR_mmap, __NR_munmap, __NR_mremap, __NR_mprotect, __NR_madvise,
    // files, beneath descriptors and by path
    __NR_read, __NR_write, __NR_pread64, __NR_pwrite64, __NR_readv, __NR_writev, __NR_lseek,
    __NR_openat, __NR_openat2, __NR_close, __NR_fstat, __NR_newfstatat, __NR_statx, __NR_fcntl,
    __NR_getdents64, __NR_readlinkat, __NR_mkdirat, __NR_renameat2, __NR_unlinkat,
    __NR_faccessat, __NR_faccessat2, __NR_fsync, __NR_fdatasync, __NR_fchmod, __NR_ftruncate,
    __NR_getcwd, __NR_fstatfs,
#ifdef __NR_open
    __NR_open, __NR_stat, __NR_lstat, __NR_readlink, __NR_mkdir, __NR_rename, __NR_renameat,
    __NR_unlink, __NR_rmdir, __NR_access,
#endif
    // threads, time, the process's own state
    __NR_futex, __NR_set_robust_list, __NR_rseq, __NR_set_tid_address, __NR_sched_getaffinity,
    __NR_sched_yield, __NR_gettid, __NR_getpid, __NR_getuid, __NR_geteuid, __NR_getgid,
    __NR_getegid, __NR_rt_sigaction, __NR_rt_sigprocmask, __NR_rt_sigreturn, __NR_sigaltstack,
    __NR_clock_gettime, __NR_clock_getres, __NR_gettimeofday, __NR_nanosleep,
    __NR_clock_nanosleep, __NR_getrandom, __NR_prlimit64, __NR_getrlimit, __NR_restart_syscall,
    __NR_exit, __NR_exit_group,
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtime's own calls in the sanitizer builds of the tests: the leak check at
    // exit stops the threads from a tracer task (clone, ptrace, waits) and reads the maps.
    __NR_ptrace, __NR_prctl, __NR_wait4, __NR_waitid, __NR_sched_getparam, __NR_getppid,
    __NR_pipe2, __NR_dup, __NR_dup3, __NR_sched_setaffinity, __NR_uname, __NR_ioctl,
#ifdef __NR_getdents
    __NR_getdents,
#endif
#endif
};
// clang-format on

constexpr uint32_t kCloneNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                      CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

sock_filter stmt(uint16_t code, uint32_t k) {
  return BPF_STMT(code, k);
}
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;

uint32_t argLow(int n) {  // the low 32 bits of an argument, on a little-endian processor
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + n * sizeof(uint64_t));
}

// The filter's program before its jumps are resolved: a jump names its targets by label.
class Program {
 public:
  int NewLabel() {
    labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
  }
  void Place(int label) { labels_[size_t(label)] = static_cast<int>(code_.size()); }
  void Add(sock_filter insn) { code_.push_back({insn, -1, -1}); }
  // A jump on the accumulator compared with k (BPF_JGE, BPF_JEQ, BPF_JSET); its targets are
  // set later (a target of -1 is the next instruction).
  size_t Branch(uint16_t op, uint32_t k) {
    code_.push_back({jump(BPF_JMP | op | BPF_K, k, 0, 0), -1, -1});
    return code_.size() - 1;
  }
  void Targets(size_t branch, int yes, int no) {
    code_[branch].yes = yes;
    code_[branch].no = no;
  }
  // The program; empty when a jump is too far for the 8-bit offsets.
  std::vector<sock_filter> Resolve() const {
    std::vector<sock_filter> out;
    out.reserve(code_.size());
    for (size_t i = 0; i < code_.size(); ++i) {
      sock_filter f = code_[i].insn;
      for (auto [label, field] : {std::pair{code_[i].yes, &f.jt}, std::pair{code_[i].no, &f.jf}}) {
        if (label < 0) continue;
        int offset = labels_[size_t(label)] - static_cast<int>(i) - 1;
        if (offset < 0 || offset > 255) return {};
        *field = static_cast<uint8_t>(offset);
      }
      out.push_back(f);
    }
    return out;
  }

 private:
  struct Insn {
    sock_filter insn;
    int yes, no;
  };
  std::vector<Insn> code_ = reserved<Insn>();
  std::vector<int> labels_ = reserved<int>();
  template <typename T>
  static std::vector<T> reserved() {
    std::vector<T> v;
    v.reserve(256);
    return v;
  }
};

// Places `label` and the instructions that allow when the low word of argument `arg`, masked
// with `mask`, equals `want`, and refuse otherwise.
void emitArgIs(Program& p, int label, int arg, uint32_t mask, uint32_t want, int allow,
               int refuse) {
  p.Place(label);
  p.Add(stmt(BPF_LD | BPF_W | BPF_ABS, argLow(arg)));
  if (mask != ~0u) p.Add(stmt(BPF_ALU | BPF_AND | BPF_K, mask));
  p.Targets(p.Branch(BPF_JEQ, want), allow, refuse);
}

}  // namespace

std::span<const int> WorkerFilterAllowed() {
  return kAllowed;
}

std::vector<sock_filter> WorkerFilter() {
  Program p;
  const int allow = p.NewLabel(), refuse = p.NewLabel(), notImplemented = p.NewLabel();
  const int clone = p.NewLabel(), kill = p.NewLabel(), tgkill = p.NewLabel();
  const int unshare = p.NewLabel();
  // The allowed numbers as a bitmap, one 32-bit word per block of 32 numbers; the filter
  // tests the number's bit in its block's word. (A binary search over runs of numbers took 74
  // instructions; the kernel compiles the program at every start, at some 0.5 µs an
  // instruction on a virtual machine.)
  constexpr uint32_t kNumbers = 512;
  std::array<uint32_t, kNumbers / 32> blocks{};
  for (int nr : kAllowed) {
    const auto n = static_cast<uint32_t>(nr);
    blocks[n / 32] |= uint32_t{1} << (n % 32);
  }

  // When the filter is installed, the kernel builds its cache of the answers that need no
  // argument by running the filter for each of the ~900 call numbers of both architectures:
  // tens of µs, paid at every start, for a cache that would save this short run of system
  // calls far less. A first load of a field that the cache's emulation does not read (the
  // instruction pointer) makes it give up at once; the filter then runs on each call.
  p.Add(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)));
  // Another architecture's calls (the 32-bit entry points) are refused.
  p.Add(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  const int native = p.NewLabel();
  p.Targets(p.Branch(BPF_JEQ, kArch), native, refuse);
  p.Place(native);
  p.Add(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // clone3 hides its flags in memory the filter cannot read: "not implemented" makes the C
  // library fall back on clone, whose flags it can.
  p.Targets(p.Branch(BPF_JEQ, __NR_clone3), notImplemented, -1);
  p.Targets(p.Branch(BPF_JEQ, __NR_clone), clone, -1);
  p.Targets(p.Branch(BPF_JEQ, __NR_kill), kill, -1);
  p.Targets(p.Branch(BPF_JEQ, __NR_tgkill), tgkill, -1);
  p.Targets(p.Branch(BPF_JEQ, __NR_unshare), unshare, -1);
  // Numbers past the bitmap (the x32 ones, 0x40000000 and up, among them) are refused.
  p.Targets(p.Branch(BPF_JGE, kNumbers), refuse, -1);
  // X = the number's bit in its block's word, A = the block.
  p.Add(stmt(BPF_ALU | BPF_AND | BPF_K, 31));
  p.Add(stmt(BPF_MISC | BPF_TAX, 0));
  p.Add(stmt(BPF_LD | BPF_IMM, 1));
  p.Add(stmt(BPF_ALU | BPF_LSH | BPF_X, 0));
  p.Add(stmt(BPF_MISC | BPF_TAX, 0));
  p.Add(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  p.Add(stmt(BPF_ALU | BPF_RSH | BPF_K, 5));
  // Each block with an allowed number: its test; a block without one is refused.
  std::vector<std::pair<uint32_t, int>> tests;
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b] == 0) continue;
    tests.emplace_back(b, p.NewLabel());
    p.Targets(p.Branch(BPF_JEQ, b), tests.back().second, -1);
  }
  p.Add(stmt(BPF_RET | BPF_K, kRefuse));
  for (auto [b, label] : tests) {
    p.Place(label);
    p.Add(stmt(BPF_MISC | BPF_TXA, 0));
    p.Targets(p.Branch(BPF_JSET, blocks[b]), allow, refuse);
  }

  // clone: a thread of this process, in its namespaces; a new process is refused. (In the
  // sanitizer builds their runtime's tracer task is let through: it shares the memory.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  emitArgIs(p, clone, 0, CLONE_VM | kCloneNamespaces, CLONE_VM, allow, refuse);
#else
  emitArgIs(p, clone, 0, CLONE_THREAD | kCloneNamespaces, CLONE_THREAD, allow, refuse);
#endif
  // Signals to this process only (abort's, and the thread pool's).
  const auto self = static_cast<uint32_t>(::getpid());
  emitArgIs(p, kill, 0, ~0u, self, allow, refuse);
  emitArgIs(p, tgkill, 0, ~0u, self, allow, refuse);
  // unshare: only a descriptor table of its own (grep's searching threads, so that they do not
  // contend for the process's one table); any namespace is refused.
  emitArgIs(p, unshare, 0, ~0u, CLONE_FILES, allow, refuse);
  // The answers, after every jump to them.
  p.Place(allow);
  p.Add(stmt(BPF_RET | BPF_K, kAllow));
  p.Place(refuse);
  p.Add(stmt(BPF_RET | BPF_K, kRefuse));
  p.Place(notImplemented);
  p.Add(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  return p.Resolve();
}

base::Status InstallWorkerFilter() {
  std::vector<sock_filter> program = WorkerFilter();
  if (program.empty()) return base::Fail(base::Error("seccomp: the filter's jumps are too far"));
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  // Left to itself, a kernel booted with spec_store_bypass_disable=seccomp (the default before
  // 5.16) turns the speculative-store-bypass mitigation on for a task that installs a filter:
  // every later load of the worker runs slower (some 5% of its whole start, measured with the
  // mitigation forced). It guards memory against code that runs in the same process and
  // steers speculation to read what it may not: a script engine's sandboxed code, say. The
  // worker runs only our own compiled code over the agent's data and holds nothing the agent
  // may not read anyway (its arguments and the workspace); other processes are apart by their
  // own address spaces. So the flag keeps the task's setting as it was; kernels before 4.17
  // do not know it and get the filter without it.
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &prog);
  if (rc != 0 && errno == EINVAL) rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  if (rc != 0) return base::Fail(SysError("seccomp", errno));
  return base::Ok();
}

}  // namespace platform::sandbox

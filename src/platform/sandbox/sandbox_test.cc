// Each layer of the worker's confinement alone, on the running kernel: a child process applies
// it and then tries, with raw system calls, what a hostile tool would. Where the kernel lacks a
// layer its case is skipped, saying why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sandbox/confine.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/limits.h"
#include "platform/sandbox/seccomp.h"
#include "toolkit/testing/files.h"

namespace platform::sandbox {
namespace {

using toolkit::testing::ReadFile;
using toolkit::testing::TempDir;
using toolkit::testing::WriteFile;

// What each attempt in the child gave: 0 for success, else its errno.
using Outcomes = std::map<std::string, int>;

// Runs `body` in a child process and collects the outcomes it records.
Outcomes inChild(const std::function<void(std::function<void(const char*, long)>)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Confinement cannot be lifted once applied, so it happens in a fork and the test process stays
  // free for the next test.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    // A negative rc means the attempt failed and errno still holds its cause, so nothing may touch
    // errno between the attempt and this call.
    body([out](const char* what, long rc) {
      char line[256];
      // Names must keep the line under 256 bytes: snprintf returns the untruncated length, and
      // that is the count written.
      int n = std::snprintf(line, sizeof line, "%s=%d\n", what, rc < 0 ? errno : 0);
      (void)!::write(out, line, static_cast<size_t>(n));
    });
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit. End
  // of file arrives because the parent has closed its own write end.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Outcomes got;
  // For "landlock=0\n", eq is 8 and nl is 10, so the key is the first 8 characters, the number is
  // 1 character long and the next line starts at 11. A name must not contain '=', and a name
  // recorded twice keeps its last value.
  for (size_t at = 0; at < text.size();) {
    size_t eq = text.find('=', at), nl = text.find('\n', at);
    got[text.substr(at, eq - at)] = std::stoi(text.substr(eq + 1, nl - eq - 1));
    at = nl + 1;
  }
  return got;
}

// Also opens folders, which is how the tests try to list one. The descriptor is left open until
// the child exits; the descriptor-limit test counts on that.
long openRead(const std::string& path) {
  return ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
}
// O_EXCL refuses an existing file, so success means that a new entry was made.
long create(const std::string& path) {
  return ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   0600);
}

// A TCP listener on loopback and its port.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port; getsockname below writes it back into
    // addr, where the child finds it.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing calls accept: the kernel completes a connection into the backlog by itself, which is
    // all that connect needs to succeed.
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  ~Listener() { ::close(fd); }
};

// Passing on a refused socket call keeps the two layers apart: under Landlock alone the socket is
// made and connect gives EACCES, while under the filter the socket call itself gives EPERM.
long connectTcp(const sockaddr_in& addr) {
  long s = ::syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return s;
  return ::syscall(SYS_connect, s, &addr, sizeof addr);
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is a subfolder of dir, so outside.txt lies next to it and is not covered by a
    // rule for ws.
    ws = dir / "ws";
    WriteFile(ws + "/inside.txt", "inside\n");
    WriteFile(dir / "outside.txt", "secret\n");
  }
  void needLandlock(int abi, const char* layer) {
    if (LandlockAbi() < abi) {
      GTEST_SKIP() << "this kernel (Landlock ABI " << LandlockAbi() << ") has no " << layer
                   << ": it needs ABI " << abi;
    }
  }
  // no_new_privs and Landlock beneath the workspace, nothing else.
  static void landlockOnly(const std::string& ws, const std::function<void(const char*, long)>& r) {
    r("no_new_privs", ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    // A failed Result becomes -1 with EINVAL, the form the recorder reads; the number carries no
    // cause. Success is also what a kernel without Landlock gives, so the proof of confinement is
    // in the refusals recorded afterwards.
    r("landlock", RestrictToFolder(ws) ? 0 : (errno = EINVAL, -1));
  }

  TempDir dir;
  std::string ws;
  // Built with the fixture, before any fork, so it names the parent's pid even when the child uses
  // it.
  const std::string parentEnviron = "/proc/" + std::to_string(::getpid()) + "/environ";
};

// Expects nothing; it prints which layers this kernel offers, so that skipped or failing cases can
// be read against it.
TEST_F(SandboxTest, ThisMachine) {
  utsname u{};
  ::uname(&u);
  std::printf("kernel %s, Landlock ABI %d; %s\n", u.release, LandlockAbi(),
              DescribeSandbox(ProbeKernelSandbox()).c_str());
}

TEST_F(SandboxTest, LandlockConfinesFilesToTheWorkspace) {
  needLandlock(1, "Landlock");
  Outcomes got = inChild([&](auto record) {
    landlockOnly(ws, record);
    record("read inside", openRead(ws + "/inside.txt"));
    record("create inside", create(ws + "/new.txt"));
    record("read outside", openRead(dir / "outside.txt"));
    record("create outside", create(dir / "new.txt"));
    record("list outside", openRead(dir.path()));
    record("read /etc/passwd", openRead("/etc/passwd"));
    record("read parent environ", openRead(parentEnviron));
  });
  // Comparing whole maps also catches an attempt that was never recorded.
  EXPECT_EQ(got, (Outcomes{{"no_new_privs", 0},
                           {"landlock", 0},
                           {"read inside", 0},
                           {"create inside", 0},
                           {"read outside", EACCES},
                           {"create outside", EACCES},
                           {"list outside", EACCES},
                           {"read /etc/passwd", EACCES},
                           {"read parent environ", EACCES}}));
  // The parent is not confined, so it can look outside the workspace and see that the refused
  // create left nothing behind.
  EXPECT_FALSE(toolkit::testing::Exists(dir / "new.txt"));
  EXPECT_EQ(ReadFile(ws + "/new.txt"), "");
}

// The one folder of the pre-image store a worker may write beyond its workspace: its own call's.
// Another call's entry can be neither read nor removed, nor written over; the bytes stored by
// their digest can be neither read nor linked, and the program's own notes of the call (its
// folder above the worker's) cannot be written.
TEST_F(SandboxTest, LandlockAllowsOnlyTheCallsOwnPreimageFolder) {
  needLandlock(1, "Landlock");
  const std::string own = dir / "preimages/call-a/worker";
  const std::string other = dir / "preimages/call-b/worker";
  const std::string blob = dir / ("preimages/@blobs/" + std::string(64, 'a'));
  WriteFile(other + "/before", "another call's bytes\n");
  WriteFile(blob, "bytes stored by their digest\n");
  // Writing this file makes the folder exist before the child starts. RestrictToFolder passes over
  // a path it cannot open, and the rule for the folder would then be missing.
  WriteFile(own + "/.keep", "");
  Outcomes got = inChild([&](auto record) {
    record("no_new_privs", ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    record("landlock", RestrictToFolder(ws, nullptr, own.c_str()) ? 0 : (errno = EINVAL, -1));
    record("create own", create(own + "/entry.json"));
    record("read other", openRead(other + "/before"));
    record("create other", create(other + "/entry.json"));
    record("unlink other", ::unlink((other + "/before").c_str()));
    // A rename also removes the source's entry, a right the worker lacks there, so it gives
    // EACCES; the link below removes nothing and gives EXDEV instead.
    record("rename other", ::rename((other + "/before").c_str(), (own + "/stolen").c_str()));
    record("read blob", openRead(blob));
    // A link would give the blob a second name in a folder where the worker has every right, and
    // so a way to read and overwrite it.
    record("link blob", ::link(blob.c_str(), (own + "/before").c_str()));
    record("unlink blob", ::unlink(blob.c_str()));
    // One level above the permitted folder: a rule covers what lies beneath the opened folder, not
    // its parent.
    record("write own note", create(dir / "preimages/call-a/blob"));
  });
  EXPECT_EQ(got, (Outcomes{{"no_new_privs", 0},
                           {"landlock", 0},
                           {"create own", 0},
                           {"read other", EACCES},
                           {"create other", EACCES},
                           {"unlink other", EACCES},
                           {"rename other", EACCES},
                           {"read blob", EACCES},
                           // Landlock refuses the link as a change of parent folder.
                           {"link blob", EXDEV},
                           {"unlink blob", EACCES},
                           {"write own note", EACCES}}));
  // An error code alone would not show that the data survived, so the parent reads it back once
  // the child has ended.
  EXPECT_EQ(ReadFile(blob), "bytes stored by their digest\n");
  EXPECT_EQ(ReadFile(other + "/before"), "another call's bytes\n");
  EXPECT_FALSE(toolkit::testing::Exists(other + "/entry.json"));
}

TEST_F(SandboxTest, LandlockRefusesTcp) {
  needLandlock(4, "TCP rules");
  Listener listener;
  Outcomes got = inChild([&](auto record) {
    landlockOnly(ws, record);
    record("connect loopback", connectTcp(listener.addr));
  });
  // The listener is up, so EACCES must be Landlock's answer; a port with no listener would give
  // ECONNREFUSED.
  EXPECT_EQ(got, (Outcomes{{"no_new_privs", 0}, {"landlock", 0}, {"connect loopback", EACCES}}));
}

TEST_F(SandboxTest, LandlockScopesSignalsAndAbstractSockets) {
  needLandlock(6, "scoping");
  // An abstract Unix socket of the test, outside the child's domain.
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The pid keeps test runs going on at the same time from claiming the same name.
  std::string name = "dz-sandbox-test-" + std::to_string(::getpid());
  // Copying starts at the second byte: the zero left in front of it is what makes the address
  // abstract, with no file behind it.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Each byte within the length counts as part of an abstract name, so the length must be exact.
  // The prefix has 16 characters; with a 4-digit pid the name has 20, and the length is 2 for the
  // family, 1 for the zero byte and 20, together 23.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  const pid_t parent = ::getpid();
  Outcomes got = inChild([&](auto record) {
    landlockOnly(ws, record);
    // Signal 0 runs the permission check and delivers nothing, so the parent is undisturbed even
    // if it is allowed.
    record("signal parent", ::syscall(SYS_kill, parent, 0));
    // The scope stops signals that leave the confined domain, so the child must still reach
    // itself.
    record("signal self", ::syscall(SYS_kill, ::getpid(), 0));
    long s = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    record("connect abstract", s < 0 ? s : ::syscall(SYS_connect, s, &addr, len));
  });
  ::close(server);
  // Scopes refuse with EPERM, unlike Landlock's file and TCP rules, which give EACCES.
  EXPECT_EQ(got, (Outcomes{{"no_new_privs", 0},
                           {"landlock", 0},
                           {"signal parent", EPERM},
                           {"signal self", 0},
                           {"connect abstract", EPERM}}));
}

// The task's speculative-store-bypass line of /proc/self/status ("thread vulnerable", "thread
// mitigated", "not vulnerable" …), empty when it cannot be read.
std::string speculationState() {
  std::string status = ReadFile("/proc/self/status");
  const std::string key = "Speculation_Store_Bypass:";
  const size_t at = status.find(key);
  if (at == std::string::npos) return "";
  // The key stays in the result, which is only compared for equality. If no newline follows, find
  // gives npos and substr stops at the end of the text.
  return status.substr(at, status.find('\n', at) - at);
}

TEST_F(SandboxTest, FilterRefusesWhatAFileToolNeverNeeds) {
  Listener listener;
  const pid_t parent = ::getpid();
  Outcomes got = inChild([&](auto record) {
    record("no_new_privs", ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    // Taken before the filter is loaded, because on some kernels loading one switches this
    // mitigation on unless a flag prevents it. An empty reading counts as a failure below, so two
    // unreadable states do not pass as equal.
    const std::string speculation = speculationState();
    if (auto st = InstallWorkerFilter(); !st) {
      record("filter", (errno = EINVAL, -1));
      return;  // nothing below may run unfiltered
    }
    record("filter", 0);
    // The filter leaves the task's speculation mitigations as they were.
    record("speculation unchanged",
           speculation == speculationState() && !speculation.empty() ? 0 : (errno = EINVAL, -1));
    // Still works: files, and threads (grep's pool).
    record("read outside", openRead(dir / "outside.txt"));
    // A plain int is enough: join orders the thread's write before the read below.
    int ran = 0;
    std::thread([&] { ran = 1; }).join();
    record("thread", ran ? 0 : (errno = EAGAIN, -1));
    // Refused.
    record("socket inet", ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
    record("socket unix", ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
    record("socket netlink", ::syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0));
    // The null pointer does no harm to the check: a seccomp filter decides before the kernel looks
    // at what a pointer refers to, so a refusal shows as EPERM and not as a complaint about the
    // argument.
    record("socketpair", ::syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, nullptr));
    record("connect loopback", connectTcp(listener.addr));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizer builds let ptrace through for their runtime: it would stop this test.)
    record("ptrace parent", ::syscall(SYS_ptrace, PTRACE_ATTACH, parent, 0, 0));
#endif
    // With no buffers listed, the call would copy nothing from the parent even if it were let
    // through.
    record("process_vm_readv", ::syscall(SYS_process_vm_readv, parent, nullptr, 0, nullptr, 0, 0));
    record("process_vm_writev",
           ::syscall(SYS_process_vm_writev, parent, nullptr, 0, nullptr, 0, 0));
    record("mount", ::syscall(SYS_mount, "none", "/tmp", "tmpfs", 0, nullptr));
    record("umount", ::syscall(SYS_umount2, "/tmp", 0));
    record("keyctl", ::syscall(SYS_keyctl, 0, 0, 0, 0, 0));
    record("add_key", ::syscall(SYS_add_key, "user", "k", "v", 1, 0));
    record("request_key", ::syscall(SYS_request_key, "user", "k", nullptr, 0));
    record("bpf", ::syscall(SYS_bpf, 0, nullptr, 0));
    record("perf_event_open", ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0));
    // A user namespace is the kind that many systems let an unprivileged process create, so
    // ordinary permissions cannot be relied on to refuse it.
    record("unshare", ::syscall(SYS_unshare, CLONE_NEWUSER));
    record("setns", ::syscall(SYS_setns, 0, 0));
    // SIGCHLD without CLONE_THREAD asks for a new process, as fork does. The thread started above
    // had to succeed, so refusing every clone would fail this test.
    record("fork", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    // The thread flag must not carry a namespace flag through with it.
    record("clone namespace", ::syscall(SYS_clone, CLONE_THREAD | CLONE_NEWNET, 0, 0, 0, 0));
    record("vfork", ::syscall(SYS_vfork));
    // If this were let through, the new program would replace the child and the records after it
    // would be missing.
    record("execve", ::syscall(SYS_execve, "/bin/true", nullptr, nullptr));
    record("execveat", ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", nullptr, nullptr, 0));
    record("signal parent", ::syscall(SYS_kill, parent, 0));
    record("ioctl", ::syscall(SYS_ioctl, 0, 0x5401 /* TCGETS */, nullptr));
  });
  Outcomes want{{"no_new_privs", 0},
                {"filter", 0},
                {"speculation unchanged", 0},
                {"read outside", 0},
                {"thread", 0}};
  for (const char* refused : {"socket inet",
                              "socket unix",
                              "socket netlink",
                              "socketpair",
                              "connect loopback",
                              "ptrace parent",
                              "process_vm_readv",
                              "process_vm_writev",
                              "mount",
                              "umount",
                              "keyctl",
                              "add_key",
                              "request_key",
                              "bpf",
                              "perf_event_open",
                              "unshare",
                              "setns",
                              "fork",
                              "clone namespace",
                              "vfork",
                              "execve",
                              "execveat",
                              "signal parent"}) {
    // EPERM also means that a refusal is returned as an error: a filter that killed the process
    // would fail the exit check in inChild.
    want[refused] = EPERM;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  got.erase("ioctl");  // the sanitizer runtime's own calls are let through in these builds
  // These builds never attempt ptrace, so the expectation has to go too or the maps would differ.
  want.erase("ptrace parent");
#else
  want["ioctl"] = EPERM;
#endif
  EXPECT_EQ(got, want);
}

TEST_F(SandboxTest, LimitsLeaveFewDescriptorsAndNoCore) {
  Outcomes got = inChild([&](auto record) {
    record("limit", LimitWorker() ? 0 : (errno = EINVAL, -1));
    long last = 0;
    // Descriptor numbers can run from 0 to 63, so 65 opens cannot all succeed, and those already
    // open bring the end sooner. The loop stops at the first failure, with its errno intact for
    // the record. The pipe was opened earlier and still works then.
    for (unsigned i = 0; i < kWorkerDescriptors + 1 && last >= 0; ++i) {
      last = openRead(ws + "/inside.txt");
    }
    record("open past the limit", last);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    // The hard limit matters as well: with it above 0, the process could raise the soft one again.
    record("core", core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : (errno = EINVAL, -1));
  });
  EXPECT_EQ(got, (Outcomes{{"limit", 0}, {"open past the limit", EMFILE}, {"core", 0}}));
}

TEST_F(SandboxTest, ConfineWorkerAppliesEveryLayer) {
  Listener listener;
  // Worked out in the parent so that the expectations below fit kernels with and without Landlock.
  const bool landlock = LandlockAbi() >= 1;
  Outcomes got = inChild([&](auto record) {
    // No prctl comes first here, since ConfineWorker sets no_new_privs itself.
    auto layers = ConfineWorker(ws);
    record("confine", layers ? 0 : (errno = EINVAL, -1));
    // Without Landlock, files must be false: the layers have to report what was really applied.
    // The check of layers comes first because a failed Result has no value to read.
    record("files", layers && layers->files == landlock ? 0 : (errno = EINVAL, -1));
    record("read outside", openRead(dir / "outside.txt"));
    record("read inside", openRead(ws + "/inside.txt"));
    record("connect loopback", connectTcp(listener.addr));
    record("fork", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    // Landlock's own calls are closed behind it: no second ruleset, no way back.
    record("new ruleset", ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1));
  });
  // Reading outside is the one outcome that depends on Landlock. The loopback attempt gives EPERM,
  // not EACCES, because the filter refuses the socket before Landlock could judge the connect.
  EXPECT_EQ(got, (Outcomes{{"confine", 0},
                           {"files", 0},
                           {"read inside", 0},
                           {"read outside", landlock ? EACCES : 0},
                           {"connect loopback", EPERM},
                           {"fork", EPERM},
                           {"new ruleset", EPERM}}));
}

TEST(SandboxDescription, NamesTheLayers) {
  // The probe is filled in by hand, so these cases give the same text on every kernel. ABI 3 lies
  // just below the step to network at 4, and 11 lies past the step to scopes at 6.
  EXPECT_EQ(DescribeSandbox({.landlockAbi = 0}), "sandbox: landlock unavailable, seccomp, limits");
  EXPECT_EQ(DescribeSandbox({.landlockAbi = 3}),
            "sandbox: landlock abi=3 (files), seccomp, limits");
  EXPECT_EQ(DescribeSandbox({.landlockAbi = 11}),
            "sandbox: landlock abi=11 (files, network, scopes), seccomp, limits");
}

TEST(DesktopLimits, RaiseTheSoftDescriptorLimitToTheHard) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Only the soft limit is lowered: an unprivileged process could not raise the hard one again.
  // This runs in the test process itself, not in a child, so the saved limits are put back at the
  // end.
  rlimit low{64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseDescriptorLimit(), before.rlim_max);
  rlimit after{};
  // Asks the kernel again, so the test does not rest on the returned number alone.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace platform::sandbox

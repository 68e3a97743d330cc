#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/fs/grep.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string answer(const TempDir& ws, unsigned threads, const base::Json& p) {
  CallContext call;
  auto out = NewGrepTool(NewFsGuard(ws.path()), threads)->Execute(call, p);
  return out ? *out : "error: " + out.error().message();
}

// Makes the calling process's system calls `refused` fail with EAGAIN from now on.
bool refuseSyscalls(std::initializer_list<int> refused) {
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (int nr : refused) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{.len = static_cast<unsigned short>(prog.size()), .filter = prog.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// The descriptors open in this process.
int openDescriptors() {
  int open = 0;
  for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return open;
}

struct Confinement {
  const char* name;
  std::initializer_list<int> refused;  // system calls that fail with EAGAIN
  int spareDescriptors;                // the soft RLIMIT_NOFILE over those open now
};

// Searches in a child process confined as `c` says, with `threads` threads; the answer, or
// a line saying what failed.
std::string confinedAnswer(const TempDir& ws, const Confinement& c, unsigned threads,
                           const base::Json& p) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string out;
    rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(openDescriptors() + c.spareDescriptors);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      out = "setrlimit failed";
    } else if (!refuseSyscalls(c.refused)) {
      out = "seccomp failed";
    } else {
      out = answer(ws, threads, p);
    }
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(pipeFds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
  return out;
}

// Files are searched by several threads when there are enough of them; the answer must be the
// one a single thread gives, byte for byte: the files' order, the 500-match limit, context.
TEST(GrepThreads, GiveTheSameAnswerAsOne) {
  TempDir ws;
  const auto write = [&](const std::string& rel, std::string_view text) {
    WriteFile(ws / rel, text);
  };
  unsigned seed = 7;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  const char* const words[] = {"alpha", "beta", "TODO", "FIXME", "struct  node", "x", ""};
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const int lines = i % 50 == 7 ? 700 : static_cast<int>(next() % 40);
    for (int k = 0; k < lines; ++k) {
      text += words[next() % 7];
      text += next() % 5 == 0 ? "\r\n" : "\n";
    }
    if (i % 9 == 0 && !text.empty()) text.pop_back();  // no line feed at the end
    write("d" + std::to_string(i % 13) + "/sub" + std::to_string(i % 3) + "/f" + std::to_string(i) +
              (i % 11 == 0 ? ".bin" : ".txt"),
          text);
  }
  ASSERT_EQ(::mkfifo((ws / "d1/pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((ws / "d2/sub0/f2.txt").c_str(), (ws / "d3/link.txt").c_str()), 0);
  write("node_modules/f.txt", "alpha\n");

  const base::Json params[] = {
      {{"pattern", "alpha"}, {"path", "."}, {"mode", "count"}},
      {{"pattern", "TODO|FIXME"}, {"path", "."}, {"mode", "files"}},
      {{"pattern", "struct\\s+\\w+"}, {"path", "."}},
      {{"pattern", "^$"}, {"path", "."}, {"context_lines", 2}},
      {{"pattern", "a$"}, {"path", "d4"}, {"context_lines", 1}},
      {{"pattern", "x"}, {"path", "."}, {"include", "f1*"}, {"mode", "count"}},
      {{"pattern", "nothing here"}, {"path", "."}},
  };
  for (const auto& p : params) {
    const std::string one = answer(ws, 1, p);
    EXPECT_TRUE(one.starts_with("<grep ") || one.starts_with("[No matches")) << one;
    for (unsigned threads : {2u, 3u, 8u, 40u}) {
      EXPECT_EQ(answer(ws, threads, p), one) << base::WriteJson(p) << " with " << threads;
    }
  }
  // A file of 700 lines keeps 500 matches in content mode.
  const std::string all = answer(ws, 8, {{"pattern", "."}, {"path", "d7"}});
  size_t kept = 0;
  for (size_t at = all.find("> d7/sub1/f7.txt:"); at != std::string::npos;
       at = all.find("> d7/sub1/f7.txt:", at + 1)) {
    ++kept;
  }
  EXPECT_EQ(kept, 500u);
}

// Threads that cannot be started, a descriptor table that cannot be made a thread's own, and
// few descriptors to spare leave fewer threads searching, never a different answer.
TEST(GrepThreads, ConfinedGiveTheSameAnswerAsOne) {
  TempDir ws;
  for (int i = 0; i < 600; ++i) {
    std::string text;
    for (int k = 0; k <= i % 7; ++k) text += k % 2 ? "alpha\n" : "beta\n";
    WriteFile(ws / ("d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".txt"), text);
  }
  const base::Json p = {{"pattern", "alpha"}, {"path", "."}, {"mode", "count"}};
  const std::string one = answer(ws, 1, p);
  ASSERT_TRUE(one.starts_with("<grep ")) << one;
  const Confinement cases[] = {
      {"no new threads", {SYS_clone, SYS_clone3}, 64},
      {"no table of their own", {SYS_unshare}, 64},
      {"no table of their own, few descriptors", {SYS_unshare}, 6},
      {"no table of their own, some descriptors", {SYS_unshare}, 16},
      {"few descriptors", {}, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confinedAnswer(ws, c, 16, p), one) << c.name;
  }
}

}  // namespace
}  // namespace toolkit::fs

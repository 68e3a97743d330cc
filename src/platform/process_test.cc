// Child processes, with real children: the helper program of testing/child_helper.cc.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_pidfd.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = DZ_PROCESS_HELPER;

std::set<std::string> openFds() {
  std::set<std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    // Leaves out the dot entries and the descriptor that opendir itself holds, which is closed
    // again before the set is returned.
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir)) fds.insert(e->d_name);
  }
  closedir(dir);
  return fds;
}

std::string outcome(const base::Status& st) {
  return st ? "ok" : st.error().message();
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Only pieces ended by a NUL count: "a\0\0" gives "a" and "", and bytes after the last NUL are
  // left out.
  for (size_t end; (end = s.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

// Whether `got` is the first got.size() bytes of the helper's flood pattern: byte i is
// first + i % 26.
bool isFloodPrefix(const std::string& got, char first) {
  static const std::string alphabet = [] {
    std::string s;
    for (int i = 0; i < 26; ++i) s += static_cast<char>('a' + i);
    return s;
  }();
  std::string period = alphabet;
  // Shifts the alphabet to the wanted start: with first 'A', 'c' becomes 'C'.
  for (char& ch : period) ch = static_cast<char>(ch - 'a' + first);
  // Compares one period of 26 bytes at a time, with a shorter last one: 100 bytes are checked at
  // 0, 26, 52 and 78, the last time over 22 bytes. An empty string passes, so callers check the
  // size themselves.
  for (size_t off = 0; off < got.size(); off += 26) {
    if (got.compare(off, 26, period, 0, std::min<size_t>(26, got.size() - off)) != 0) return false;
  }
  return true;
}

// Every test checks that it leaves no descriptor open and no child (running or zombie) behind.
class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    fdsBefore_ = openFds();
    dir_ = std::filesystem::temp_directory_path() / ("dz-process-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Needs no grace period: the waiting thread closes the pipes, the eventfd and the pidfd before
    // Wait() can return.
    EXPECT_EQ(openFds(), fdsBefore_) << "descriptors leaked";
    siginfo_t info{};
    // With WNOHANG a running child would give 0, and a zombie would too; -1 with ECHILD means
    // there are no children of either kind. WNOWAIT leaves a found zombie unreaped.
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
  }

  std::shared_ptr<Process> start(std::vector<std::string> args,
                                 const base::Context& ctx = base::Context::Background()) {
    auto proc = StartProcess(ctx, {.Command = kHelper, .Args = std::move(args)});
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    return proc ? *proc : nullptr;
  }

  std::string fifo(const std::string& name) {
    std::string path = (dir_ / name).string();
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // Reads what the helper writes to the FIFO (it opens, writes and closes it once).
  static std::string readFifo(const std::string& path) {
    // Without O_NONBLOCK this open would wait until the helper opens its end, out of reach of the
    // poll timeout below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string text;
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;  // a bound against hanging, not a timing check
      char buf[64];
      // Reading only after poll matters: a non-blocking read from a FIFO that nobody has opened
      // for writing yet returns 0, which would pass for the end of the text.
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    close(fd);
    return text;
  }

  // A pidfd for a grandchild, taken while it still lives.
  static int pin(const std::string& pidText) {
    int fd = pidfdOpen(std::stoi(pidText));
    EXPECT_GE(fd, 0) << pidText;
    return fd;
  }
  // A pidfd turns readable when its process ends, which also works for a grandchild that this
  // process cannot wait for. A timeout of 0 asks for the state right now.
  static bool hasExited(int pidfd, int timeoutMs) {
    pollfd p = {pidfd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
  static void killPinned(int pidfd) {
    // The result is ignored because the process may have ended already; what counts is the exit
    // seen below. The close keeps the descriptor check in TearDown true.
    pidfdSendSignal(pidfd, SIGKILL);
    EXPECT_TRUE(hasExited(pidfd, 30000));
    close(pidfd);
  }

  std::set<std::string> fdsBefore_;
  std::filesystem::path dir_;
};

TEST_F(ProcessTest, OutcomesAndCapturedOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome, out, err;
  };
  const Case cases[] = {
      {{"print", "hello", "", "0"}, "ok", "hello", ""},
      {{"exit", "3"}, "exit status 3", "", ""},
      {{"print", "", "boom\n", "1"}, "exit status 1", "", "boom\n"},
      {{"print", "partial", "bad", "255"}, "exit status 255", "partial", "bad"},
      {{"signal", "TERM"}, "signal: terminated", "", ""},
      {{"signal", "KILL"}, "signal: killed", "", ""},
      {{"signal", "INT"}, "signal: interrupt", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto proc = start(c.args);
    ASSERT_TRUE(proc);
    EXPECT_EQ(outcome(proc->Wait()), c.outcome);
    EXPECT_EQ(outcome(proc->Wait()), c.outcome) << "a second Wait answers the same";
    EXPECT_EQ(proc->Output(), c.out);
    EXPECT_EQ(proc->ErrOutput(), c.err);
    EXPECT_FALSE(proc->OutputTruncated());
    EXPECT_FALSE(proc->ErrOutputTruncated());
    EXPECT_TRUE(proc->Exited());
    EXPECT_TRUE(proc->Done().Done());
  }
}

TEST_F(ProcessTest, FloodsAreCutAtTheLimitWithoutBlockingTheChild) {
  // 10,485,760 bytes, 2,097,152 more than the 8,388,608 that a LimitedBuffer keeps.
  const size_t tenMiB = 10 << 20;
  struct Case {
    size_t out, err;
  };
  // The first case floods both streams, which can stall the child if only one pipe is drained. In
  // the second, the error stream stays whole at 100 bytes, so the two truncation flags must
  // differ.
  for (Case c : {Case{tenMiB, tenMiB}, Case{tenMiB, 100}}) {
    SCOPED_TRACE(testing::Message() << c.out << "/" << c.err);
    auto proc = start({"flood", std::to_string(c.out), std::to_string(c.err)});
    ASSERT_TRUE(proc);
    EXPECT_EQ(outcome(proc->Wait()), "ok");
    std::string out = proc->Output(), err = proc->ErrOutput();
    EXPECT_EQ(out.size(), std::min(c.out, kCaptureLimit));
    EXPECT_EQ(err.size(), std::min(c.err, kCaptureLimit));
    EXPECT_TRUE(isFloodPrefix(out, 'a'));
    EXPECT_TRUE(isFloodPrefix(err, 'A'));
    EXPECT_EQ(proc->OutputTruncated(), c.out > kCaptureLimit);
    EXPECT_EQ(proc->ErrOutputTruncated(), c.err > kCaptureLimit);
  }
}

TEST_F(ProcessTest, ArgumentsDirectoryAndEnvironmentReachTheChild) {
  // None of these may be changed on the way: no shell splits the spaces, expands $HOME or *, or
  // drops the empty argument. The first word selects the helper's mode and is not expected back.
  std::vector<std::string> args = {
      "args", "", "two words", "quote\"back\\slash", "юникод", "--node-tool-run", "$HOME *"};
  auto proc = start(args);
  ASSERT_TRUE(proc);
  EXPECT_EQ(outcome(proc->Wait()), "ok");
  EXPECT_EQ(splitNul(proc->Output()), std::vector<std::string>(args.begin() + 1, args.end()));

  auto cwd = StartProcess(base::Context::Background(),
                          {.Command = kHelper, .Args = {"cwd"}, .Dir = dir_.string()});
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(outcome((*cwd)->Wait()), "ok");
  EXPECT_EQ((*cwd)->Output(), dir_.string());

  setenv("SYSTEMROOT", "C:\\Windows", 1);
  setenv("DZ_PROCESS_TEST_MARKER", "inherited", 1);
  std::vector<std::string> parent;
  for (char** e = environ; *e != nullptr; ++e) parent.push_back(*e);
  struct Case {
    std::vector<std::string> env, want;
  };
  const Case cases[] = {
      {{}, parent},
      {{"QUILLMERE_NODE_TOOL_ARGS={\"path\":\"a b\"}", "QUILLMERE_NODE_TOOL_WORKSPACE=/w"},
       {"QUILLMERE_NODE_TOOL_ARGS={\"path\":\"a b\"}", "QUILLMERE_NODE_TOOL_WORKSPACE=/w",
        "SYSTEMROOT=C:\\Windows"}},
      {{"A=1", "SYSTEMROOT=x", "A=2"}, {"SYSTEMROOT=x", "A=2"}},
  };
  for (const auto& c : cases) {
    auto env = StartProcess(base::Context::Background(),
                            {.Command = kHelper, .Args = {"env"}, .Env = c.env});
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(outcome((*env)->Wait()), "ok");
    EXPECT_EQ(splitNul((*env)->Output()), c.want);
  }
  unsetenv("SYSTEMROOT");
  unsetenv("DZ_PROCESS_TEST_MARKER");
}

TEST_F(ProcessTest, ChildInheritsNothingButItsThreeStreams) {
  // A descriptor opened without close-on-exec, and SIGPIPE ignored, as a desktop program may
  // have them: neither may reach the child.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so the child sees the default only because the
  // spawn resets it. The parent's setting goes back right after the start, when the child's is
  // already fixed.
  sigaction(SIGPIPE, &ignore, &old);
  auto proc = start({"inspect"});
  sigaction(SIGPIPE, &old, nullptr);
  close(stray);
  ASSERT_TRUE(proc);
  EXPECT_EQ(outcome(proc->Wait()), "ok");
  EXPECT_EQ(proc->Output(),
            "fds=0,1,2\nstdin=/dev/null\nown-group=yes\nmask-empty=yes\nsigpipe-default=yes\n");
}

TEST_F(ProcessTest, StartFailures) {
  std::string data = (dir_ / "data").string(), script = (dir_ / "script").string();
  // Mode 0644 has no execute bit, so exec fails with EACCES. The script is executable but empty,
  // so the kernel finds no known format (ENOEXEC), and posix_spawn does not fall back to a shell.
  close(open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(open(script.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
  // Cancelled before the start, so StartProcess stops at its first look at the context and creates
  // no child.
  auto cancelled = base::Context::Background().Child();
  cancelled.Cancel();
  struct Case {
    CommandSpec spec;
    base::Context ctx;
    std::string want;
  };
  // A path with a slash skips the PATH search, so those errors come from the system. The missing
  // directory is named because spawnError checks Dir after the failed spawn, and the explicit
  // length 3 keeps the NUL byte inside the argument.
  const Case cases[] = {
      {{.Command = "/nonexistent/prog"},
       base::Context::Background(),
       "start /nonexistent/prog: no such file or directory"},
      {{.Command = data}, base::Context::Background(), "start " + data + ": permission denied"},
      {{.Command = script}, base::Context::Background(), "start " + script + ": exec format error"},
      {{.Command = "dz-no-such-program"},
       base::Context::Background(),
       "start dz-no-such-program: exec: \"dz-no-such-program\": executable file not found in "
       "$PATH"},
      {{.Command = kHelper, .Dir = "/nonexistent-dir"},
       base::Context::Background(),
       "start " + kHelper + ": chdir /nonexistent-dir: no such file or directory"},
      {{.Command = kHelper, .Args = {std::string("a\0b", 3)}},
       base::Context::Background(),
       "start " + kHelper +
           ": invalid argument: NUL byte in command, arguments, directory or environment"},
      {{.Command = kHelper, .Args = {"exit", "0"}},
       cancelled,
       "start " + kHelper + ": context canceled"},
  };
  for (const auto& c : cases) {
    auto proc = StartProcess(c.ctx, c.spec);
    ASSERT_FALSE(proc.has_value()) << c.want;
    EXPECT_EQ(proc.error().message(), c.want);
  }
  // Index 6 is the cancelled case, so a case added before it moves the index. The wrapped error
  // still answers to ErrCanceled.
  EXPECT_TRUE(base::Is(StartProcess(cancelled, cases[6].spec).error(), base::ErrCanceled));
}

TEST_F(ProcessTest, BareNameIsFoundOnPath) {
  auto proc = StartProcess(base::Context::Background(), {.Command = "true"});
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  EXPECT_EQ(outcome((*proc)->Wait()), "ok");
}

TEST_F(ProcessTest, GrandchildHoldingThePipesEndsTheCaptureAfterTheWaitDelay) {
  std::string path = fifo("pid");
  auto proc = start({"grandchild", path, "exit"});
  ASSERT_TRUE(proc);
  int grandchild = pin(readFifo(path));
  // The child's exit starts the wait delay. The grandchild keeps the pipes open past it, so the
  // poll times out, the pipes are closed by force, and exit code 0 becomes ErrWaitDelay.
  base::Status got = proc->Wait();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrWaitDelay));
  EXPECT_FALSE(hasExited(grandchild, 0)) << "the capture ends, the grandchild is not touched";
  killPinned(grandchild);
}

TEST_F(ProcessTest, StopEndsTheWholeGroup) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the FIFO path is appended where a case has one
    bool grandchild;
    std::string outcome;
  };
  // Stop() waits 5 s after SIGTERM, so the child that ignores it lives that long before SIGKILL
  // ends it.
  const Case cases[] = {
      {"sleeping child", {"sleep"}, false, "signal: terminated"},
      {"child and grandchild holding the pipes",
       {"grandchild", "", "wait"},
       true,
       "signal: terminated"},
      {"child ignoring SIGTERM gets SIGKILL", {"ignore-term", ""}, false, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    std::string path;
    // The index in the table makes the names differ: f1 and f2. It needs c to be a reference into
    // cases. A lone "sleep" gets no FIFO.
    if (args.size() > 1) args[1] = path = fifo(std::string("f") + std::to_string(&c - cases));
    auto proc = start(args);
    ASSERT_TRUE(proc);
    int grandchild = -1;
    if (!path.empty()) {
      // Reading also holds Stop() back until the helper has written and closed the FIFO; for
      // ignore-term that is the only use of the text.
      std::string said = readFifo(path);
      if (c.grandchild) grandchild = pin(said);
    }
    EXPECT_EQ(outcome(proc->Stop()), "ok");
    EXPECT_TRUE(proc->Exited());
    EXPECT_EQ(outcome(proc->Wait()), c.outcome);
    if (grandchild >= 0) {
      // The grandchild got the group's signal but is not ours to reap, and Stop() does not wait
      // for its exit, so its end may come a little later.
      EXPECT_TRUE(hasExited(grandchild, 30000)) << "the grandchild was left running";
      killPinned(grandchild);
    }
    base::Status again = proc->Stop();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::Is(again.error(), ErrAlreadyExited));
    EXPECT_EQ(again.error().message(), "process already exited");
  }
}

TEST_F(ProcessTest, StopAfterTheChildEndedReportsAlreadyExited) {
  auto proc = start({"exit", "0"});
  ASSERT_TRUE(proc);
  EXPECT_EQ(outcome(proc->Wait()), "ok");
  base::Status st = proc->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrAlreadyExited));
  EXPECT_EQ(outcome(proc->Wait()), "ok") << "the outcome stays";
}

TEST_F(ProcessTest, SignalReachesTheChildUntilItHasBeenWaitedFor) {
  auto proc = start({"sleep"});
  ASSERT_TRUE(proc);
  EXPECT_EQ(outcome(proc->Signal(SIGTERM)), "ok");
  EXPECT_EQ(outcome(proc->Wait()), "signal: terminated");
  base::Status again = proc->Signal(SIGTERM);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyExited));
}

TEST_F(ProcessTest, CancellingTheContextKillsTheChildAlone) {
  auto ctx = base::Context::Background().Child();
  std::string path = fifo("pid");
  // The grandchild lets go of the pipes, so the capture ends as soon as the child is gone.
  auto proc = start({"grandchild", path, "wait-quiet"}, ctx);
  ASSERT_TRUE(proc);
  int grandchild = pin(readFifo(path));
  // Wakes the waiting thread through the eventfd, which sends SIGKILL by pidfd to the child and
  // not to its group.
  ctx.Cancel();
  EXPECT_EQ(outcome(proc->Wait()), "signal: killed");
  EXPECT_FALSE(hasExited(grandchild, 0)) << "the grandchild is not the context's to end";
  killPinned(grandchild);
}

TEST_F(ProcessTest, DeadlineOfTheContextKillsTheChild) {
  // The time runs from here, before the start. StartProcess refuses only if it is over at its
  // early check; later it is the waiting thread that kills the child.
  auto proc = start({"sleep"}, base::Context::Background().WithTimeout(100ms));
  ASSERT_TRUE(proc);
  EXPECT_EQ(outcome(proc->Wait()), "signal: killed");
}

TEST_F(ProcessTest, ConcurrentWaitersStopAndStarts) {
  auto proc = start({"sleep"});
  ASSERT_TRUE(proc);
  // Sized before the threads start and not resized, as each waiting thread keeps a reference to
  // its own element and writes it without a lock.
  std::vector<std::string> seen(4);
  std::string stops[2];
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) {
      threads.emplace_back([&proc, &s] {
        s = outcome(proc->Wait());
        s += "|" + proc->Output();
        s += proc->Exited() ? "|exited" : "|running";
      });
    }
    // Either Stop may be the one that ends the child; the other then finds it gone.
    for (auto& s : stops) threads.emplace_back([&proc, &s] { s = outcome(proc->Stop()); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, "signal: terminated||exited");
  // Nothing but a Stop() ends this child, so the two cannot both find it gone already; both may
  // succeed when each signals it in time.
  EXPECT_TRUE(stops[0] == "ok" || stops[1] == "ok") << stops[0] << " / " << stops[1];
  for (const auto& s : stops) EXPECT_TRUE(s == "ok" || s == "process already exited") << s;

  // Children started at the same time from several threads keep their own pipes: a pipe end
  // that leaked into a sibling would hold its capture open until the wait delay.
  std::vector<std::string> results(12);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        auto p = StartProcess(base::Context::Background(),
                              {.Command = kHelper, .Args = {"print", std::to_string(i), "", "0"}});
        // Each child prints its own index, so a mixed-up pipe shows as a wrong number: child 7
        // must give ok:7.
        results[i] = p ? outcome((*p)->Wait()) + ":" + (*p)->Output() : p.error().message();
      });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "ok:" + std::to_string(i));
}

}  // namespace
}  // namespace platform

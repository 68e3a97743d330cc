// The pure parts of child processes: the capture buffer, the outcome texts, the program lookup
// and the child's environment.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_capture.h"
#include "platform/process_errors.h"
#include "platform/process_spec.h"

namespace platform {
namespace {

constexpr size_t kLimit = kLimitedBufferLimit;

TEST(LimitedBufferTest, KeepsAtMostTheLimitAndReportsEveryChunkAsWritten) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
    size_t kept;
    bool truncated;
  };
  // With {kLimit - 3, 10} the second call finds room for 3, keeps three 'b' and drops seven. An
  // empty chunk on a full buffer is not an overflow: 0 > 0 is false, so truncated() stays false.
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"small", {1, 10}, 11, false},
      {"up to the limit, then an empty chunk", {kLimit - 1, 1, 0}, kLimit, false},
      {"one over", {kLimit, 1}, kLimit, true},
      {"one big chunk, then more", {kLimit + 5, 3}, kLimit, true},
      {"split across the limit", {kLimit - 3, 10}, kLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedBuffer buf;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // The whole size comes back even where bytes were dropped: {kLimit, 1} must still answer 1
      // for the second chunk.
      EXPECT_EQ(buf.Write(std::string(c.chunks[i], static_cast<char>('a' + i))), c.chunks[i]);
    }
    ASSERT_EQ(buf.bytes().size(), c.kept);
    EXPECT_EQ(buf.truncated(), c.truncated);
    // Each chunk was filled with its own letter: what is kept is the chunks in order, cut.
    std::string_view kept = buf.bytes();
    // Stops once the kept bytes are used up. For {kLimit + 5, 3} the first chunk accounts for all
    // kLimit bytes, so no 'b' is looked for.
    for (size_t i = 0; i < c.chunks.size() && !kept.empty(); ++i) {
      size_t n = std::min(c.chunks[i], kept.size());
      char letter = static_cast<char>('a' + i);
      EXPECT_TRUE(std::all_of(kept.begin(), kept.begin() + n, [&](char b) { return b == letter; }));
      kept.remove_prefix(n);
    }
  }
}

TEST(OutcomeTextTest, ExitStatusAndSignals) {
  EXPECT_EQ(exitStatusText(3), "exit status 3");
  EXPECT_EQ(exitStatusText(255), "exit status 255");
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  // The switch to hexadecimal falls between 65535, still decimal, and 65536, which is 0x10000.
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000005), "exit status 0xc0000005");
  EXPECT_EQ(signalText(SIGKILL, false), "signal: killed");
  EXPECT_EQ(signalText(SIGTERM, false), "signal: terminated");
  EXPECT_EQ(signalText(SIGSEGV, true), "signal: segmentation fault (core dumped)");
  // Linux signal numbers end at 64, so 200 has no name and the number itself is printed.
  EXPECT_EQ(signalText(200, false), "signal: 200");
}

TEST(OutcomeTextTest, WaitOutcome) {
  struct Case {
    int code;
    int status;
    bool forced;
    const char* want;  // nullptr: success
    bool waitDelay;
  };
  // A forced close counts only for exit code 0; with exit code 3 or a killing signal, the child's
  // own failure is reported and ErrWaitDelay is not.
  const Case cases[] = {
      {CLD_EXITED, 0, false, nullptr, false},
      {CLD_EXITED, 0, true, "wait delay expired before I/O complete", true},
      {CLD_EXITED, 3, false, "exit status 3", false},
      {CLD_EXITED, 3, true, "exit status 3", false},
      {CLD_KILLED, SIGKILL, true, "signal: killed", false},
      {CLD_DUMPED, SIGABRT, false, "signal: aborted (core dumped)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << c.status << "/" << c.forced);
    // waitOutcome gets a hand-filled record with zeros elsewhere, so no real child is needed.
    siginfo_t info{};
    info.si_code = c.code;
    info.si_status = c.status;
    base::Status got = waitOutcome(info, c.forced);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(base::Is(got.error(), ErrWaitDelay), c.waitDelay);
  }
}

TEST(LookPathTest, SearchesOnlyAbsoluteEntries) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("dz-lookpath-" + std::to_string(getpid()));
  fs::create_directories(root / "plain");
  fs::create_directories(root / "exec");
  // Here dzprog is a directory. Directories normally carry execute bits, so a check of those bits
  // alone would accept it.
  fs::create_directories(root / "dir" / "dzprog");
  // A file made by ofstream gets no execute bit, which is what the skip case relies on.
  std::ofstream(root / "plain" / "dzprog") << "data";
  std::ofstream(root / "exec" / "dzprog") << "#!/bin/sh\n";
  ::chmod((root / "exec" / "dzprog").c_str(), 0755);
  std::string exec = (root / "exec").string();
  // Points at the directory that does hold an executable dzprog, so the lookup can fail only
  // because the entry is relative.
  std::string relative = fs::relative(root / "exec", fs::current_path()).string();
  ASSERT_FALSE(relative.starts_with("/"));

  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // empty: not found
  };
  // The third case puts three entries before the right one: one with a plain file, one with a
  // directory and, from the double colon, an empty entry.
  const Case cases[] = {
      {"a slash means no search", "sub/dzprog", "", "sub/dzprog"},
      {"absolute entry", "dzprog", exec, exec + "/dzprog"},
      {"skips a non-executable file and a directory", "dzprog",
       (root / "plain").string() + ":" + (root / "dir").string() + "::" + exec, exec + "/dzprog"},
      {"relative entry is ignored", "dzprog", relative, ""},
      {"empty PATH", "dzprog", "", ""},
      {"empty name", "", exec, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lookPath(c.program, c.path.c_str());
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "exec: \"" + c.program + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  fs::remove_all(root);
}

TEST(ChildEnvironmentTest, ListsAndInheritance) {
  using Env = std::vector<std::string>;
  // SYSTEMROOT sits in the middle so that its move to the end of a non-empty list shows; PATH and
  // HOME must not come along.
  const Env parent = {"PATH=/bin", "SYSTEMROOT=C:\\Windows", "HOME=/root"};
  struct Case {
    const char* name;
    Env env;
    Env parent;
    Env want;
  };
  // The name ends at the first equals sign. For {"A=x=y", "A=z"} both entries are named A and the
  // later one remains; a split at the last sign would see A=x and A and keep both.
  const Case cases[] = {
      {"empty inherits everything", {}, parent, parent},
      {"entries plus SYSTEMROOT", {"A=1", "B=2"}, parent, {"A=1", "B=2", "SYSTEMROOT=C:\\Windows"}},
      {"later entry wins in its place",
       {"A=1", "B=2", "A=3"},
       parent,
       {"B=2", "A=3", "SYSTEMROOT=C:\\Windows"}},
      {"own SYSTEMROOT kept", {"SYSTEMROOT=D:", "A=1"}, parent, {"SYSTEMROOT=D:", "A=1"}},
      {"names are case-sensitive", {"a=1", "A=2"}, {"PATH=/bin"}, {"a=1", "A=2"}},
      {"no SYSTEMROOT in the parent", {"A=1"}, {"PATH=/bin"}, {"A=1"}},
      {"value with equals signs", {"A=x=y", "A=z"}, {}, {"A=z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(childEnvironment(c.env, c.parent), c.want);
  }
}

}  // namespace
}  // namespace platform

// The path guard checks names; the tools then use them. Here another thread swaps a folder of
// the workspace with a link to a folder outside (renameat2 RENAME_EXCHANGE) in a loop while
// calls run, so that some calls are checked with the folder in place and carried out with the
// link there. Whatever the timing, no answer may carry the outside folder's content and nothing
// outside may be created, changed or left behind. The counts of escapes are printed.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/fs/edit_file.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/generate_file.h"
#include "toolkit/fs/grep.h"
#include "toolkit/fs/list_dir.h"
#include "toolkit/fs/read_file.h"
#include "toolkit/fs/write_file.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using base::Json;
using toolkit::testing::ReadFile;
using toolkit::testing::TempDir;
using toolkit::testing::Tree;

constexpr int kCalls = 200;
constexpr int kCallers = 4;
// A bound on each test's time on a slow machine (sanitizers); the calls usually end first.
constexpr auto kWallBound = std::chrono::seconds(4);

class SwapRace : public ::testing::Test {
 protected:
  // `folder` in the workspace and `link`, a link to the outside folder, trade places in a loop.
  void SetUp() override { Prepare("d", "dl"); }

  void Prepare(const std::string& folder, const std::string& link) {
    ws = dir / "ws";
    out = dir / "out";
    folder_ = ws + "/" + folder;
    link_ = ws + "/" + link;
    toolkit::testing::WriteFile(folder_ + "/f.txt", "inside [\n");
    toolkit::testing::WriteFile(folder_ + "/sub/g.txt", "inside too\n");
    toolkit::testing::WriteFile(out + "/f.txt", "OUTSIDE [\n");
    toolkit::testing::WriteFile(out + "/outside-only.txt", "OUTSIDE\n");
    toolkit::testing::WriteFile(out + "/sub/outside-only.txt", "OUTSIDE\n");
    std::filesystem::create_symlink(out, link_);
    outTree = Tree(out);
    guard = NewFsGuard(ws);
  }

  // Runs `call` kCalls times, kCallers at a time, while the names are swapped; returns how many
  // answers `escaped` says carry outside content.
  int Race(const std::function<std::string(int)>& call,
           const std::function<bool(const std::string&)>& escaped) {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) {
          swaps.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
    while (swaps.load() == 0) std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + kWallBound;
    std::atomic<int> next{0};
    std::atomic<int> escapes{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&] {
        for (int i = next++; i < kCalls && std::chrono::steady_clock::now() < deadline;
             i = next++) {
          if (escaped(call(i))) escapes.fetch_add(1);
        }
      });
    }
    for (auto& c : callers) c.join();
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    return escapes.load();
  }

  std::string Run(Tool& tool, const Json& params) {
    CallContext call;
    call.fileStates = NewFileStates();
    auto r = tool.Execute(call, params);
    return r ? *r : "[context error] " + r.error().message();
  }

  // Entries outside that were not there before (temporary files included).
  int NewOutside() {
    auto now = Tree(out);
    return static_cast<int>(
        std::count_if(now.begin(), now.end(), [&](const auto& n) { return !outTree.contains(n); }));
  }

  void Report(const char* tool, int answers, int created, bool changed) {
    std::printf(
        "[swap race] %s: %d answers with outside content, %d entries created outside, "
        "outside file %s\n",
        tool, answers, created, changed ? "changed" : "unchanged");
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(changed);
  }

  bool OutsideChanged() { return ReadFile(out + "/f.txt") != "OUTSIDE [\n"; }

  TempDir dir;
  std::string ws, out, folder_, link_;
  std::set<std::string> outTree;
  std::shared_ptr<const FsGuard> guard;
};

bool carriesOutside(const std::string& answer) {
  return answer.find("OUTSIDE") != std::string::npos ||
         answer.find("outside-only") != std::string::npos;
}

TEST_F(SwapRace, ReadFile) {
  auto tool = NewReadFileTool(guard);
  int answers = Race([&](int) { return Run(*tool, {{"path", "d/f.txt"}}); }, carriesOutside);
  Report("read_file", answers, NewOutside(), OutsideChanged());
}

TEST_F(SwapRace, Grep) {
  auto tool = NewGrepTool(guard, 1);
  int answers = Race(
      [&](int i) {
        return Run(*tool, {{"pattern", "[A-Za-z]"}, {"path", i % 2 ? "d" : "d/f.txt"}});
      },
      carriesOutside);
  Report("grep", answers, NewOutside(), OutsideChanged());
}

TEST_F(SwapRace, ListDir) {
  auto tool = NewListDirTool(guard);
  int answers = Race(
      [&](int i) {
        return i % 2 ? Run(*tool, {{"path", "d/sub"}})
                     : Run(*tool, {{"path", "d"}, {"recursive", true}});
      },
      carriesOutside);
  Report("list_dir", answers, NewOutside(), OutsideChanged());
}

TEST_F(SwapRace, WriteFile) {
  auto tool = NewWriteFileTool(guard);
  int answers = Race(
      [&](int i) {
        std::string path =
            i % 2 ? "d/w-" + std::to_string(i) + ".txt" : "d/new-" + std::to_string(i) + "/w.txt";
        return Run(*tool, {{"path", path}, {"content", "written"}});
      },
      carriesOutside);
  Report("write_file", answers, NewOutside(), OutsideChanged());
}

TEST_F(SwapRace, EditFile) {
  auto tool = NewEditFileTool(guard);
  // Each edit that lands adds one "|" after the one "[" of the file it changed.
  int answers = Race(
      [&](int) {
        return Run(*tool, {{"path", "d/f.txt"}, {"old_string", "["}, {"new_string", "[|"}});
      },
      carriesOutside);
  const std::string outside = ReadFile(out + "/f.txt");
  std::printf("[swap race] edit_file: %zu edits landed outside\n",
              static_cast<size_t>(std::count(outside.begin(), outside.end(), '|')));
  Report("edit_file", answers, NewOutside(), OutsideChanged());
}

class SwapRaceOutput : public SwapRace {
 protected:
  // generate_file writes below "output": that folder is the one swapped.
  void SetUp() override { Prepare("output/2026-01-02", "output/2026-01-02.l"); }
};

TEST_F(SwapRaceOutput, GenerateFile) {
  auto tool = NewGenerateFileTool(guard, [] {
    std::tm day{};
    day.tm_year = 126;
    day.tm_mon = 0;
    day.tm_mday = 2;
    return day;
  });
  int answers = Race(
      [&](int i) {
        return Run(*tool,
                   {{"filename", "g-" + std::to_string(i) + ".txt"}, {"content", "generated"}});
      },
      carriesOutside);
  Report("generate_file", answers, NewOutside(), OutsideChanged());
}

}  // namespace
}  // namespace toolkit::fs

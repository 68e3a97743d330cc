/*
 * Builds real graphs in temporary folders and checks where the files land, what is logged and how
 * a failure is worded. Each test creates its TempDir first, so the folder outlives the graph built
 * in it. Tests that read the log start the capture before BuildGraph, because the lines of
 * interest are written during the build.
 */
#include "shell/graph.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/log.h"
#include "client/testing/memory_secret_store.h"
#include "node/journal/testing/journal_files.h"
#include "shell/version.h"

namespace shell {
namespace {

using node::testing::Bg;
using node::testing::Call;
using node::testing::TempDir;

// Collects the logger's lines while it lives.
class LogCapture {
 public:
  // The sink is a plain function with a context pointer, so the lambda captures nothing and finds
  // its object through self. The destructor clears the sink rather than restoring an earlier one,
  // so captures must not be nested.
  LogCapture() {
    base::log::SetSinkForTesting(
        [](std::string_view line, void* self) {
          static_cast<LogCapture*>(self)->lines_.emplace_back(line);
        },
        this);
  }
  ~LogCapture() { base::log::SetSinkForTesting(nullptr, nullptr); }
  // Returns copies of the lines that contain the text, in the order they were logged.
  std::vector<std::string> Lines(std::string_view containing) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

GraphOptions options(const TempDir& dir) {
  // The file "x" is never created; its parent path is just a way to get the temporary folder
  // itself. The in-memory secret store keeps the tests off the system keyring.
  return GraphOptions{.dataDir = std::filesystem::path(dir.File("x")).parent_path().string(),
                      .version = "v1.45.0",
                      .secrets = std::make_shared<client::testing::MemorySecretStore>(),
                      .workerExecutable = ""};
}

TEST(GraphTest, BuildsTheGraphOnTheDataDirectory) {
  TempDir dir;
  LogCapture log;
  auto g = BuildGraph(options(dir));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.File(kJournalFile)));
  EXPECT_EQ(AppVersion(), "v1.45.0");
  EXPECT_EQ((*g)->app->Status().session.state, "disconnected");
  EXPECT_EQ((*g)->specs->workspaceFor(5), dir.File("node-workspace/agent-5"));
  // A new journal has nothing to recover, and a count of zero is not logged.
  EXPECT_TRUE(log.Lines("node journal").empty());
  // The tools switch is the executor's, persisted in the journal.
  ASSERT_TRUE((*g)->executor->SetToolsEnabled(false));
  EXPECT_FALSE((*g)->app->Status().session.tools_enabled);
  // This resets the unique_ptr inside the Result, so the graph is gone before the process-wide
  // version is put back.
  g->reset();
  SetAppVersion("dev");
}

// Settings, state and workspaces in folders of their own: each file where its folder says.
TEST(GraphTest, BuildsTheGraphOnSeparateFolders) {
  TempDir dir;
  for (std::string sub : {"config", "state"}) std::filesystem::create_directories(dir.File(sub));
  GraphOptions o = options(dir);
  // With dataDir empty, a path still built from it would begin at "/" and miss the folders checked
  // below.
  o.dataDir = "";
  o.settingsDir = dir.File("config");
  o.stateDir = dir.File("state");
  o.workspaceDir = dir.File("data/node-workspace");
  auto g = BuildGraph(o);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.File("state/node-journal.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("config/node-journal.db")));
  EXPECT_EQ((*g)->specs->workspaceFor(5), dir.File("data/node-workspace/agent-5"));
  g->reset();
  SetAppVersion("dev");
}

// The inner block closes the journal before BuildGraph opens the same file, as if an earlier
// process had ended.
TEST(GraphTest, UnfinishedCallsOfAnEarlierRunAreMarkedAndLogged) {
  TempDir dir;
  {
    auto j = node::Journal::Create(dir.File(kJournalFile)).value();
    for (std::string id : {"c1", "c2", "c3", "c4"}) {
      ASSERT_TRUE(j->Prepare(Bg(), Call(id)));
      if (id == "c4") continue;  // still "prepared": not unfinished work
      ASSERT_TRUE(j->MarkStarting(Bg(), id).value());
      // c1 stops at starting while c2 and c3 go on to running; with c4 left out, that makes the 3
      // calls in the expected line.
      if (id != "c1") {
        ASSERT_TRUE(j->MarkRunning(Bg(), id));
      }
    }
  }
  LogCapture log;
  auto g = BuildGraph(options(dir));
  ASSERT_TRUE(g) << g.error().message();
  auto lines = log.Lines("node journal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("node journal: 3 незавершённых вызовов помечены unknown\n") ||
              lines[0].ends_with("node journal: 3 незавершённых вызовов помечены unknown"))
      << lines[0];
  EXPECT_EQ((*g)->journal->Get(Bg(), "c2").value()->State, nodeproto::LocalState("unknown"));
}

TEST(GraphTest, AJournalThatCannotBeOpenedIsReportedForTheFatalMessage) {
  TempDir dir;
  // A directory under the journal's name makes opening it fail even for root, whom permission bits
  // would not stop.
  ASSERT_EQ(::mkdir(dir.File(kJournalFile).c_str(), 0700), 0);
  auto g = BuildGraph(options(dir));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("node journal: open journal: "))
      << g.error().message();
}

}  // namespace
}  // namespace shell

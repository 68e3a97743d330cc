// The program on a folder that an earlier version left (everything in
// $XDG_CONFIG_HOME/dozerezad-odududa, WebKit's data under the window's class): the first start
// moves each file to its folder and runs on them there; a relative base directory is ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/testing/probe.h"
#include "node/journal/journal.h"
#include "testing/child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::readFile;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

node::Record call(const std::string& id) {
  node::Record r;
  r.CallID = id;
  r.RunID = "run-1";
  r.NodeID = "node-1";
  r.OwnerUserID = 7;
  r.AgentID = 42;
  r.ToolName = "write_file";
  r.ArgsDigest = std::string(64, 'a');
  return r;
}

TEST(DesktopFolders, TheFirstStartMovesAnEarlierVersionsFilesAndUsesThem) {
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  const fs::path tmp = fs::temp_directory_path() / ("dz-folders-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  const fs::path old = tmp / "config/dozerezad-odududa";
  fs::create_directories(old);
  {
    // A call that was running when the earlier version ended.
    auto j = node::Journal::Create((old / "node-journal.db").string());
    ASSERT_TRUE(j) << j.error().message();
    const auto bg = base::Context::Background();
    ASSERT_TRUE((*j)->Prepare(bg, call("c-moved")));
    ASSERT_TRUE((*j)->MarkStarting(bg, "c-moved"));
    ASSERT_TRUE((*j)->MarkRunning(bg, "c-moved"));
  }
  const std::string identity =
      R"({"installation_id":"i-1","server_id":"s-1","owner_user_id":7,"node_uuid":"n-1"})";
  write(old / "node-identity.json", identity);
  write(old / "connection.json",
        R"({"server_url":"http://127.0.0.1:9","server_id":"s-1","user_id":7})");
  write(old / "node-workspace/agent-42/notes.txt", "hello");
  write(old / "lock", "");
  write(old / "icons/dozerezad-odududa.png", "old icon");
  write(tmp / "data/org.dozerezad.odududa/localstorage/marker", "page data");

  // An earlier version still running on the old folder (its lock held, its bus out of reach):
  // nothing moves, and the start says why and ends.
  {
    int held = ::open((old / "lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    write(old / "lock", "unix:path=" + (tmp / "gone-bus").string() + "\n");
    auto refused = dztest::Child::Start(
        {std::string(binDir) + "/dozerezad-odududa"},
        {"DISPLAY=", "HOME=" + (tmp / "home").string(),
         "XDG_CONFIG_HOME=" + (tmp / "config").string(),
         "XDG_STATE_HOME=" + (tmp / "state").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
         "XDG_CACHE_HOME=" + (tmp / "cache").string()});
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->ReadLine() == std::nullopt);  // the end of its output: it has ended
    int status = refused->Signal(SIGTERM);  // an ended program: only its status is collected
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(refused->Stderr().find("Dozerezad Odududa уже запущен для этой папки данных"),
              std::string::npos)
        << refused->Stderr();
    for (std::string name : {"node-journal.db", "node-identity.json", "node-workspace", "icons"})
      EXPECT_TRUE(fs::exists(old / name)) << name;
    EXPECT_FALSE(fs::exists(tmp / "state/dozerezad-odududa/node-journal.db"));
    ::close(held);
    write(old / "lock", "");
  }

  const std::string display = ":" + std::to_string(150 + (::getpid() + 650) % 700);
  auto xvfb = dztest::Child::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 30s));

  const std::string probe = (tmp / "page.txt").string();
  // The cache's base directory is relative: ignored for $HOME/.cache.
  auto app = dztest::Child::Start(
      {std::string(binDir) + "/dozerezad-odududa"},
      {"DISPLAY=" + display, "HOME=" + (tmp / "home").string(),
       "XDG_CONFIG_HOME=" + (tmp / "config").string(), "XDG_STATE_HOME=" + (tmp / "state").string(),
       "XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CACHE_HOME=relative-cache",
       "DZ_PAGE_PROBE_FILE=" + probe, "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"});
  ASSERT_NE(app, nullptr);
  // The page has answered calls: the program runs on its moved files.
  ASSERT_TRUE(eventually([&] { return !readFile(probe).empty(); })) << app->Stderr();

  const fs::path state = tmp / "state/dozerezad-odududa";
  const fs::path data = tmp / "data/dozerezad-odududa";
  const fs::path cache = tmp / "home/.cache/dozerezad-odududa";
  // The journal was opened where it moved to: its running call is the one marked unknown.
  EXPECT_NE(app->Stderr().find("node journal: 1 незавершённых вызовов помечены unknown"),
            std::string::npos)
      << app->Stderr();
  EXPECT_NE(readFile((state / "log").string()).find("node journal: 1 незавершённых"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(state / "node-journal.db"));
  EXPECT_EQ(readFile((state / "node-identity.json").string()), identity);
  EXPECT_TRUE(fs::exists(state / "lock"));
  EXPECT_EQ(readFile((data / "node-workspace/agent-42/notes.txt").string()), "hello");
  EXPECT_EQ(readFile((data / "webkit/localstorage/marker").string()), "page data");
  EXPECT_TRUE(fs::exists(cache / "icons")) << "the tray's icon is a cache";
  // (Mesa's shader cache takes the relative value as it is: only this program's folder counts.)
  EXPECT_FALSE(fs::exists("relative-cache/dozerezad-odududa"));
  // Only the settings stay in the old folder; WebKit's default folders are not made again.
  for (std::string name : {"node-journal.db", "node-journal.db-wal", "node-identity.json",
                           "node-workspace", "icons", "lock"})
    EXPECT_FALSE(fs::exists(old / name)) << name;
  EXPECT_FALSE(fs::exists(state / "connection.json"));
  EXPECT_FALSE(fs::exists(tmp / "data/org.dozerezad.odududa"));
  EXPECT_FALSE(fs::exists(tmp / "home/.cache/org.dozerezad.odududa"));
  EXPECT_FALSE(fs::exists(tmp / "home/.local/share/org.dozerezad.odududa"));

  int status = app->Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << app->Stderr();
  {
    // The moved journal holds the call, now marked.
    auto j = node::Journal::Create((state / "node-journal.db").string());
    ASSERT_TRUE(j) << j.error().message();
    auto c = (*j)->Get(base::Context::Background(), "c-moved");
    ASSERT_TRUE(c && c->has_value());
    EXPECT_EQ((*c)->State, nodeproto::LocalState("unknown"));
  }
  xvfb->Signal(SIGTERM);
  fs::remove_all(tmp);
  fs::remove_all("relative-cache");
}

}  // namespace

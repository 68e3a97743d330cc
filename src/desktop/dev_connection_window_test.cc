// The development run's first window: scripts/dev-connect.sh saves the demo user's connection
// the way the connect form does (the profile without its token, the token in the Secret
// Service), and the program started on that profile opens connected, by its own resume.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/testing/dev_connect.h"
#include "desktop/testing/probe.h"
#include "testing/child.h"
#include "testing/devserver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::DevConnect;
using desktop::testing::eventually;
using desktop::testing::readFile;

// Every file below `dir` whose bytes hold `text`.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && readFile(e.path().string()).find(text) != std::string::npos)
      found.push_back(e.path().string());
  return found;
}

TEST(DesktopDevConnection, TheFirstWindowOpensConnectedToTheDevelopmentServer) {
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  auto server = dztest::DevServer::Start();
  ASSERT_NE(server, nullptr);
  const fs::path tmp = fs::temp_directory_path() / ("dz-dev-connect-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  const fs::path profile = tmp / "config/dozerezad-odududa/connection.json";

  // A fresh profile gets the demo connection; the token is in no file of ours.
  ASSERT_EQ(DevConnect(server->url, server->token_demo), 0);
  const std::string saved = readFile(profile.string());
  EXPECT_NE(saved.find("\"server_url\":\"" + server->url), std::string::npos) << saved;
  EXPECT_EQ(filesHolding(tmp, server->token_demo), std::vector<std::string>{});
  // A second run on the same server saves it again; a wrong token saves nothing.
  ASSERT_EQ(DevConnect(server->url, server->token_demo), 0);
  EXPECT_NE(DevConnect(server->url, "not-a-token"), 0);
  EXPECT_EQ(readFile(profile.string()), saved);

  const std::string display = ":" + std::to_string(150 + (::getpid() + 250) % 700);
  auto xvfb = dztest::Child::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 30s));
  const std::string probe = (tmp / "page.txt").string();
  auto app = dztest::Child::Start(
      {std::string(binDir) + "/dozerezad-odududa"},
      {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (tmp / "config").string(),
       "XDG_STATE_HOME=" + (tmp / "state").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
       "XDG_CACHE_HOME=" + (tmp / "cache").string(), "DZ_PAGE_PROBE_FILE=" + probe,
       "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"});
  ASSERT_NE(app, nullptr);
  // The connected workspace (the top bar's state), no connect form.
  EXPECT_TRUE(eventually([&] { return readFile(probe).find("подключено") != std::string::npos; }))
      << readFile(probe) << app->Stderr();
  EXPECT_EQ(readFile(probe).find("Подключение к серверу"), std::string::npos) << readFile(probe);
  int status = app->Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << app->Stderr();
  EXPECT_EQ(filesHolding(tmp, server->token_demo), std::vector<std::string>{});

  // A saved connection to another server is kept as it is.
  const std::string other = R"({"server_url":"https://other.example","server_id":"s","user_id":3})";
  std::ofstream(profile) << other;
  ASSERT_EQ(DevConnect(server->url, server->token_demo), 0);
  EXPECT_EQ(readFile(profile.string()), other);

  xvfb->Signal(SIGTERM);
  fs::remove_all(tmp);
}

}  // namespace

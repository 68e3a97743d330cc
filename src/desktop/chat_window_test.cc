// The chat in the real window on a virtual display: the program connects to the development
// server with keys typed into its page, and a message typed into the chat's input is answered
// and drawn. Keys go in through the X test extension, as a user's would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "desktop/testing/probe.h"
#include "testing/child.h"
#include "testing/devserver.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include "desktop/testing/xtest_input.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

TEST(DesktopChatWindow, AMessageTypedIntoTheChatIsAnsweredAndDrawn) {
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  auto server = dztest::DevServer::Start();
  ASSERT_NE(server, nullptr);
  auto tmp =
      std::filesystem::temp_directory_path() / ("dz-chat-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string display = ":" + std::to_string(150 + (::getpid() + 350) % 700);

  auto xvfb = dztest::Child::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  Display* d = nullptr;
  ASSERT_TRUE(eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, 30s));

  const std::string probe = (tmp / "page.txt").string();
  auto app =
      dztest::Child::Start({std::string(binDir) + "/dozerezad-odududa"},
                           {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (tmp / "config").string(),
                            "DZ_PAGE_PROBE_FILE=" + probe, "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
  ASSERT_NE(app, nullptr);
  Window w = 0;
  ASSERT_TRUE(eventually([&] {
    auto shown = shownWindows(d);
    return !shown.empty() && (w = shown.front()) != 0;
  }));
  ASSERT_TRUE(eventually([&] {
    return readFile(probe).find("Подключение к серверу") != std::string::npos;
  })) << readFile(probe)
      << app->Stderr();
  XSetInputFocus(d, w, RevertToParent, CurrentTime);

  // The form: the address field comes first, the token second; Enter connects.
  key(d, XK_Tab);
  type(d, server->url);
  key(d, XK_Tab);
  type(d, server->token_demo);
  key(d, XK_Return);
  ASSERT_TRUE(eventually([&] { return readFile(probe).find("Контекст:") != std::string::npos; }))
      << readFile(probe) << app->Stderr();

  // The chat's input holds the focus once the conversation opens.
  std::this_thread::sleep_for(2s);
  type(d, "hello from the window");
  key(d, XK_Return);
  EXPECT_TRUE(eventually([&] {
    return readFile(probe).find("Вы написали: «hello from the window»") != std::string::npos;
  })) << readFile(probe)
      << app->Stderr();

  const char* shots = std::getenv("DZ_ARTIFACTS_DIR");
  if (shots) {
    std::filesystem::create_directories(shots);
    std::string cmd = "DISPLAY=" + display + " import -window root " + shots +
                      "/desktop-chat-window.png >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  app->Signal(SIGTERM);
  XCloseDisplay(d);
  xvfb->Signal(SIGTERM);
  server->Stop();
  std::filesystem::remove_all(tmp);
}

}  // namespace

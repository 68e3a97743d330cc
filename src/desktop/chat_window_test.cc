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

#include "testing/child.h"
#include "testing/devserver.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The first shown top-level window (the program's main window; GTK's leader window is unmapped).
Window shownWindow(Display* d) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 200) {
        found = children[i];
      }
    }
    if (children) XFree(children);
  }
  return found;
}

void key(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
  KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, 0);
  XFlush(d);
  std::this_thread::sleep_for(15ms);
}

// Printable ASCII only: its characters are their own key symbols.
void type(Display* d, const std::string& text) {
  for (char c : text) key(d, static_cast<KeySym>(static_cast<unsigned char>(c)));
}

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
  ASSERT_TRUE(eventually([&] { return (w = shownWindow(d)) != 0; }));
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

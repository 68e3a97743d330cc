// The program's end with a dialog open in the real window: a quit signal answers the dialog
// with a cancel, and the program ends in order (status 0, the farewell line) instead of
// waiting for the user. Both kinds: the host's save dialog, which runs a loop of its own,
// and WebKit's file chooser for the page's <input type=file>.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/testing/probe.h"
#include "platform/process.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include "desktop/testing/xtest_input.h"

namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::readFile;
using desktop::testing::shownWindows;

// A page file to save: the host's save dialog opens for it.
constexpr char kSaveScript[] = R"JS((() => {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(["x"], { type: "text/plain" }));
  a.download = "left-open.txt";
  document.body.appendChild(a);
  a.click();
})();)JS";

// A file field over the whole window for the test's click (a chooser opens only for a user's
// click); then a host call, whose answer writes the page probe with the mark.
constexpr char kChooserScript[] = R"JS((() => {
  const input = document.createElement("input");
  input.type = "file";
  input.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647";
  document.body.appendChild(input);
  const mark = document.createElement("div");
  mark.textContent = "chooser-ready";
  document.body.appendChild(mark);
  window.webkit.messageHandlers.bridge.postMessage({ name: "quillmere/desktop/internal/shell.App.Status", args: [] });
})();)JS";

struct DialogCase {
  const char* name;
  const char* script;
  bool click;  // the dialog opens for a click in the window
};

TEST(DesktopQuit, EndsInOrderOnSigtermWithADialogOpen) {
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  const auto tmp =
      std::filesystem::temp_directory_path() / ("dz-quit-dialog-" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  const std::string display = ":" + std::to_string(150 + (::getpid() + 660) % 700);
  auto bg = base::Context::Background();
  auto xvfb = platform::StartProcess(
      bg,
      {.Command = "Xvfb", .Args = {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  Display* d = nullptr;
  ASSERT_TRUE(eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, 30s));

  for (const DialogCase& c : {DialogCase{"the save dialog", kSaveScript, false},
                              DialogCase{"the file chooser", kChooserScript, true}}) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp / (c.click ? "chooser" : "save");
    std::filesystem::create_directories(dir);
    const std::string script = (dir / "script.js").string();
    std::ofstream(script) << c.script;
    const std::string probe = (dir / "page.txt").string();
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (std::string entry :
         {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (dir / "config").string(),
          "XDG_STATE_HOME=" + (dir / "state").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
          "XDG_CACHE_HOME=" + (dir / "cache").string(),
          "XDG_DOWNLOAD_DIR=" + (dir / "downloads").string(), "DZ_PAGE_TEST_SCRIPT=" + script,
          "DZ_PAGE_PROBE_FILE=" + probe, std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"),
          std::string("NO_AT_BRIDGE=1")})
      environment.push_back(entry);
    auto app = platform::StartProcess(
        bg, {.Command = std::string(binDir) + "/dozerezad-odududa", .Env = environment});
    ASSERT_TRUE(app) << app.error().message();

    Window main = 0;
    ASSERT_TRUE(eventually([&] {
      auto shown = shownWindows(d);
      return shown.size() == 1 && (main = shown.front()) != 0;
    })) << (*app)->ErrOutput();
    if (c.click) {
      ASSERT_TRUE(eventually([&] {
        return readFile(probe).find("chooser-ready") != std::string::npos;
      })) << readFile(probe)
          << (*app)->ErrOutput();
      XWindowAttributes a;
      XGetWindowAttributes(d, main, &a);
      int rx = 0, ry = 0;
      Window child = 0;
      XTranslateCoordinates(d, main, DefaultRootWindow(d), a.width / 2, a.height / 2, &rx, &ry,
                            &child);
      XTestFakeMotionEvent(d, -1, rx, ry, 0);
      XTestFakeButtonEvent(d, 1, True, 0);
      XTestFakeButtonEvent(d, 1, False, 0);
      XSync(d, False);
    }
    // The dialog over the window.
    ASSERT_TRUE(eventually([&] { return shownWindows(d).size() >= 2; })) << (*app)->ErrOutput();

    ASSERT_TRUE((*app)->Signal(SIGTERM));
    const bool ended = (*app)->Done().WaitFor(60s);
    EXPECT_TRUE(ended) << "the program waits for its dialog after SIGTERM";
    if (!ended) (void)(*app)->Stop();
    auto outcome = (*app)->Wait();
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message())
                         << "\nstderr: " << (*app)->ErrOutput();
    EXPECT_TRUE((*app)->Output().ends_with("dozerezad-odududa: завершён\n")) << (*app)->Output();
    EXPECT_TRUE(eventually([&] { return shownWindows(d).empty(); }));
  }

  XCloseDisplay(d);
  (void)(*xvfb)->Stop();
  (void)(*xvfb)->Wait();
  std::filesystem::remove_all(tmp);
}

}  // namespace

// A file the page makes (as the activity panel's export does) is saved where the user chooses in
// a save dialog of the real window on a virtual display; the name is typed through the X test
// extension, as a user's keys would be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/testing/probe.h"
#include "testing/child.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include "desktop/testing/xtest_input.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

constexpr char kPageScript[] = R"JS((() => {
  const text = '{"callId":"c1","tool":"read_file"}\n';
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "application/x-ndjson" }));
  a.download = "activity-test.jsonl";
  document.body.appendChild(a);
  a.click();
})();)JS";

TEST(DesktopSaveDialog, APageFileIsSavedWhereTheUserChooses) {
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  auto tmp = std::filesystem::temp_directory_path() / ("dz-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string display = ":" + std::to_string(150 + (::getpid() + 600) % 700);
  auto xvfb = dztest::Child::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  Display* d = nullptr;
  ASSERT_TRUE(eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, 30s));

  const std::string script = (tmp / "script.js").string();
  std::ofstream(script) << kPageScript;
  auto app = dztest::Child::Start(
      {std::string(binDir) + "/dozerezad-odududa"},
      {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (tmp / "config").string(),
       "XDG_STATE_HOME=" + (tmp / "state").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
       "XDG_CACHE_HOME=" + (tmp / "cache").string(),
       "XDG_DOWNLOAD_DIR=" + (tmp / "downloads").string(), "DZ_PAGE_TEST_SCRIPT=" + script,
       "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"});
  ASSERT_NE(app, nullptr);

  // The window, then the dialog over it.
  std::vector<Window> shown;
  ASSERT_TRUE(eventually([&] { return (shown = shownWindows(d)).size() >= 2; })) << app->Stderr();
  Window dialog = shown.back();
  XRaiseWindow(d, dialog);
  XSetInputFocus(d, dialog, RevertToParent, CurrentTime);
  XSync(d, False);

  // The name field holds the page's name: replaced by a full path, which also chooses the folder.
  const std::string target = (tmp / "chosen" / "export.jsonl").string();
  std::filesystem::create_directories(tmp / "chosen");
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  XTestFakeKeyEvent(d, ctrl, True, 0);
  key(d, XK_a);
  XTestFakeKeyEvent(d, ctrl, False, 0);
  type(d, target);
  key(d, XK_Return);
  EXPECT_TRUE(eventually([&] {
    return readFile(target) == "{\"callId\":\"c1\",\"tool\":\"read_file\"}\n";
  })) << readFile(target)
      << app->Stderr();
  EXPECT_FALSE(std::filesystem::exists(tmp / "downloads" / "activity-test.jsonl"));

  app->Signal(SIGTERM);
  XCloseDisplay(d);
  xvfb->Signal(SIGTERM);
  std::filesystem::remove_all(tmp);
}

}  // namespace

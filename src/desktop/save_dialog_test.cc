// A file the page makes (as the activity panel's export does), and a workspace file that the
// host streams from the server (the data panel's "Скачать файл"), are saved where the user
// chooses in a save dialog of the real window on a virtual display; the name is typed through
// the X test extension, as a user's keys would be.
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

#include "base/encoding.h"
#include "desktop/testing/dev_connect.h"
#include "desktop/testing/probe.h"
#include "testing/child.h"
#include "testing/devserver.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include "desktop/testing/pixels.h"
#include "desktop/testing/xtest_input.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

// Sends keys to a dialog and waits until it shows them (its picture changed), so that the next
// keys go to what these opened, however long the dialog takes to draw. The program runs with
// a steady cursor (steadyCursor), whose blink would change the picture by itself.
bool keysShown(Display* d, Window dialog, const std::function<void()>& keys) {
  uint64_t before = 0;
  if (!eventually([&] { return (before = PictureHash(d, dialog)) != 0; })) return false;
  keys();
  XSync(d, False);
  return eventually([&] { return PictureHash(d, dialog) != before; });
}

// The height of a GTK dialog's row of buttons at its foot.
constexpr int kButtonRows = 48;

// GTK settings in the program's settings folder: the text cursor does not blink.
void steadyCursor(const std::filesystem::path& configHome) {
  std::filesystem::create_directories(configHome / "gtk-3.0");
  std::ofstream(configHome / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
}

// The program on a virtual display of its own, in folders of its own below `tmp`, started
// connected to the development server (the connect form is not what these tests are about) and
// running `script` in its page; ended in order, its folders removed, when it goes.
struct ConnectedWindow {
  explicit ConnectedWindow(const std::string& name)
      : tmp(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(tmp);
  }
  ConnectedWindow(const ConnectedWindow&) = delete;
  ConnectedWindow& operator=(const ConnectedWindow&) = delete;
  ~ConnectedWindow() {
    if (app) app->Signal(SIGTERM);
    if (d) XCloseDisplay(d);
    if (xvfb) xvfb->Signal(SIGTERM);
    std::filesystem::remove_all(tmp);
  }

  ::testing::AssertionResult Start(const dztest::DevServer& server, int displaySlot,
                                   const char* script) {
    const char* binDir = std::getenv("DZ_BIN_DIR");
    if (!binDir) return ::testing::AssertionFailure() << "DZ_BIN_DIR is not set";
    const std::string display = ":" + std::to_string(150 + (::getpid() + displaySlot) % 700);
    xvfb = dztest::Child::Start(
        {"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!xvfb || !eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, 30s)) {
      return ::testing::AssertionFailure() << "no virtual display " << display;
    }
    const std::string scriptFile = (tmp / "script.js").string();
    std::ofstream(scriptFile) << script;
    probe = (tmp / "page.txt").string();
    if (DevConnect(server.url, server.token_demo, (tmp / "config").string()) != 0) {
      return ::testing::AssertionFailure() << "the connection was not saved";
    }
    steadyCursor(tmp / "config");
    app = dztest::Child::Start(
        {std::string(binDir) + "/dozerezad-odududa"},
        {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (tmp / "config").string(),
         "XDG_STATE_HOME=" + (tmp / "state").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
         "XDG_CACHE_HOME=" + (tmp / "cache").string(), "DZ_PAGE_TEST_SCRIPT=" + scriptFile,
         "DZ_PAGE_PROBE_FILE=" + probe, "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"});
    if (!app) return ::testing::AssertionFailure() << "the program did not start";
    if (!eventually([&] {
          auto shown = shownWindows(d);
          return !shown.empty() && (main = shown.front()) != 0;
        })) {
      return ::testing::AssertionFailure() << "no window shown\n" << app->Stderr();
    }
    return ::testing::AssertionSuccess();
  }

  const std::filesystem::path tmp;
  std::string probe;
  std::unique_ptr<dztest::Child> xvfb;
  std::unique_ptr<dztest::Child> app;
  Display* d = nullptr;
  Window main = 0;
};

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
  steadyCursor(tmp / "config");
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
  ASSERT_TRUE(keysShown(d, dialog, [&] { keyWith(d, XK_Control_L, XK_a); }));
  ASSERT_TRUE(keysShown(d, dialog, [&] { type(d, target); }));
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

// Clicks through the data panel once the page is connected: the panel, the file's row, and
// "Скачать файл" (each as soon as it is there; a test script, the product waits on nothing).
constexpr char kDownloadScript[] = R"JS((() => {
  const steps = [
    () => Array.from(document.querySelectorAll(".header-actions button")).find((b) => b.textContent.trim() === "Данные"),
    () => document.querySelector('[role=treeitem][aria-label="all-bytes.bin"] .ws-row-main'),
    () => document.querySelector('button[aria-label="Скачать файл"]'),
  ];
  let i = 0;
  const timer = setInterval(() => {
    const el = steps[i]();
    if (!el) return;
    el.click();
    if (++i === steps.length) clearInterval(timer);
  }, 200);
})();)JS";

TEST(DesktopSaveDialog, AWorkspaceFileIsStreamedToWhereTheUserChooses) {
  auto server = dztest::DevServer::Start();
  ASSERT_NE(server, nullptr);
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(3 << 20, '\xa5');  // several pieces
  std::string b64 = base::EncodeBase64(bytes);
  auto put =
      server->Control("POST", "/__control/workspace/file",
                      base::Json{{"agent_id", 1}, {"path", "all-bytes.bin"}, {"base64", b64}});
  ASSERT_EQ(put.status, 200) << put.json.dump();

  ConnectedWindow w("dz-stream");
  std::filesystem::create_directories(w.tmp / "chosen");
  ASSERT_TRUE(w.Start(*server, 620, kDownloadScript));
  Display* d = w.d;
  const std::filesystem::path& tmp = w.tmp;
  const std::string& probe = w.probe;
  dztest::Child* app = w.app.get();

  // The save dialog over the window, opened by the host for the page's click.
  std::vector<Window> shown;
  ASSERT_TRUE(eventually([&] { return (shown = shownWindows(d)).size() >= 2; }))
      << readFile(probe) << app->Stderr();
  Window dialog = shown.back();
  XRaiseWindow(d, dialog);
  XSetInputFocus(d, dialog, RevertToParent, CurrentTime);
  XSync(d, False);
  const std::string target = (tmp / "chosen" / "copy.bin").string();
  ASSERT_TRUE(keysShown(d, dialog, [&] { keyWith(d, XK_Control_L, XK_a); }));
  ASSERT_TRUE(keysShown(d, dialog, [&] { type(d, target); }));
  key(d, XK_Return);
  EXPECT_TRUE(eventually([&] {
    return readFile(probe).find("Файл скачан: all-bytes.bin") != std::string::npos;
  })) << readFile(probe)
      << app->Stderr();
  std::ifstream in(target, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes)
      << "not the server's bytes";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "chosen"))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"copy.bin"});  // the temporary renamed, none left
}

// The data panel once the page is connected; then where its "Загрузить" is, shown in the page
// for the test to click there (a file dialog opens only for a user's click, not a script's).
constexpr char kUploadScript[] = R"JS((() => {
  const timer = setInterval(() => {
    const panel = Array.from(document.querySelectorAll(".header-actions button")).find((b) => b.textContent.trim() === "Данные");
    const upload = Array.from(document.querySelectorAll(".ws-toolbar button")).find((b) => b.textContent.includes("Загрузить"));
    if (!upload) {
      if (panel && !panel.dataset.clicked) {
        panel.dataset.clicked = "1";
        panel.click();
      }
      return;
    }
    if (!document.querySelector('[role=treeitem][aria-label="notes"]')) return;
    // Where the button rests: the panel slides in first.
    const r = upload.getBoundingClientRect();
    const place = `${Math.round(r.x)},${Math.round(r.y)}`;
    if (document.getAnimations().length > 0 || upload.dataset.place !== place) {
      upload.dataset.place = place;
      return;
    }
    clearInterval(timer);
    const at = document.createElement("div");
    at.textContent = `upload-at:${Math.round(r.x + r.width / 2)},${Math.round(r.y + r.height / 2)};`;
    document.body.appendChild(at);
  }, 200);
})();)JS";

// A file chosen in the window's file dialog goes to the server piece by piece through the host.
TEST(DesktopSaveDialog, AChosenFileIsUploadedInPieces) {
  auto server = dztest::DevServer::Start();
  ASSERT_NE(server, nullptr);
  ConnectedWindow w("dz-upload");
  const std::filesystem::path& tmp = w.tmp;
  std::string bytes;
  for (int i = 0; i < (3 << 20) + 7; ++i) bytes += static_cast<char>((i * 131) >> 3);
  const std::string source = (tmp / "upload-me.bin").string();
  std::ofstream(source, std::ios::binary) << bytes;

  ASSERT_TRUE(w.Start(*server, 640, kUploadScript));
  Display* d = w.d;
  const Window main = w.main;
  const std::string& probe = w.probe;
  dztest::Child* app = w.app.get();

  // The button's place, then a click there as the user's.
  int x = -1, y = -1;
  ASSERT_TRUE(eventually([&] {
    std::string page = readFile(probe);
    size_t at = page.find("upload-at:");
    return at != std::string::npos &&
           std::sscanf(page.c_str() + at, "upload-at:%d,%d;", &x, &y) == 2;
  })) << readFile(probe)
      << app->Stderr();
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(d, main, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, -1, rx, ry, 0);
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);

  std::vector<Window> shown;
  ASSERT_TRUE(eventually([&] { return (shown = shownWindows(d)).size() >= 2; }))
      << readFile(probe) << app->Stderr();
  Window dialog = shown.back();
  XRaiseWindow(d, dialog);
  XSetInputFocus(d, dialog, RevertToParent, CurrentTime);
  XSync(d, False);
  // A path typed into the file dialog: its "/" opens the location field (and leaves the recent
  // files for the folders, which turns "Open" from grey to usable); keys typed while the field
  // opens are lost, so the rest follows once the field shows the "/".
  uint64_t buttons = 0;
  ASSERT_TRUE(eventually([&] { return (buttons = PictureHash(d, dialog, kButtonRows)) != 0; }));
  ASSERT_EQ(source.front(), '/');
  ASSERT_TRUE(keysShown(d, dialog, [&] { key(d, XK_slash); }));
  ASSERT_TRUE(eventually([&] { return PictureHash(d, dialog, kButtonRows) != buttons; }));
  ASSERT_TRUE(keysShown(d, dialog, [&] { type(d, source.substr(1)); }));
  key(d, XK_Return);
  EXPECT_TRUE(eventually([&] {
    return readFile(probe).find("Загружено файлов: 1") != std::string::npos;
  })) << readFile(probe)
      << app->Stderr();
  auto stored = dztest::Api(*server, server->token_demo, "GET",
                            "/api/v1/agents/1/workspace/read?path=upload-me.bin");
  EXPECT_EQ(stored.status, 200);
  EXPECT_TRUE(stored.body == bytes) << "the server holds " << stored.body.size() << " bytes";
}

}  // namespace

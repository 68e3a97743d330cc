// The chat in the real window on a virtual display: the program connects to the development
// server with keys typed into its page, and a message typed into the chat's input is answered
// and drawn, also one typed while the agent worked; a reply that would hide the page leaves it
// drawn; a reply keeps its element when the server stores it and its code is highlighted once
// drawn. Keys go in through the X test
// extension, as a user's would.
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
#include "desktop/testing/pixels.h"
#include "desktop/testing/xtest_input.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

// Run in the page after it loads: notes every reply element the timeline draws with the message
// id it first had, and once the newest one, first drawn as a local copy, carries the server's
// id and holds highlighted code, puts a line into the page that the probe reads; another line
// once the chat's input holds the focus.
constexpr char kReplyWatch[] = R"js(
(() => {
  const first = new Map();
  const note = document.createElement("p");
  note.textContent = "reply kept and highlighted";
  new MutationObserver(() => {
    for (const el of document.querySelectorAll(".timeline-chunk .bubble-row.is-agent")) {
      if (!first.has(el)) first.set(el, el.dataset.messageId);
    }
    const last = [...first.keys()].at(-1);
    if (!last || note.isConnected || !last.isConnected) return;
    if (Number(first.get(last)) < 0 && Number(last.dataset.messageId) > 0 && last.querySelector("code .hljs-keyword")) {
      document.body.append(note);
    }
  }).observe(document.documentElement, { childList: true, subtree: true, attributes: true });
  // Once the chat's input holds the focus, a line for the probe (a host call writes it).
  const focused = document.createElement("p");
  focused.textContent = "the chat input holds the focus";
  const focusWatch = setInterval(() => {
    if (!document.activeElement?.matches("textarea.composer-input")) return;
    clearInterval(focusWatch);
    document.body.append(focused);
    window.webkit.messageHandlers.bridge.postMessage({ name: "quillmere/desktop/internal/shell.App.Status", args: [] });
  }, 100);
})();
)js";

// The program on a virtual display, connected to a development server through its page with
// keys typed into the connect form, its conversation open.
class DesktopChatWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binDir = std::getenv("DZ_BIN_DIR");
    ASSERT_NE(binDir, nullptr);
    server_ = dztest::DevServer::Start();
    ASSERT_NE(server_, nullptr);
    tmp_ =
        std::filesystem::temp_directory_path() / ("dz-chat-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    display_ = ":" + std::to_string(150 + (::getpid() + 350) % 700);

    xvfb_ = dztest::Child::Start(
        {"/usr/bin/Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    ASSERT_NE(xvfb_, nullptr);
    ASSERT_TRUE(eventually([&] { return (d_ = XOpenDisplay(display_.c_str())) != nullptr; }, 30s));

    probe_ = (tmp_ / "page.txt").string();
    const std::string script = (tmp_ / "script.js").string();
    std::ofstream(script) << kReplyWatch;
    app_ = dztest::Child::Start(
        {std::string(binDir) + "/dozerezad-odududa"},
        {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + (tmp_ / "config").string(),
         "XDG_STATE_HOME=" + (tmp_ / "state").string(), "XDG_DATA_HOME=" + (tmp_ / "data").string(),
         "XDG_CACHE_HOME=" + (tmp_ / "cache").string(), "DZ_PAGE_PROBE_FILE=" + probe_,
         "DZ_PAGE_TEST_SCRIPT=" + script, "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(eventually([&] {
      auto shown = shownWindows(d_);
      return !shown.empty() && (w_ = shown.front()) != 0;
    }));
    ASSERT_TRUE(eventually([&] { return pageShows("Подключение к серверу"); }))
        << readFile(probe_) << app_->Stderr();
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);

    // The form: the address field comes first, the token second; Enter connects.
    key(d_, XK_Tab);
    type(d_, server_->url);
    key(d_, XK_Tab);
    type(d_, server_->token_demo);
    key(d_, XK_Return);
    ASSERT_TRUE(eventually([&] { return pageShows("Контекст:"); }))
        << readFile(probe_) << app_->Stderr();
    // The chat's input holds the focus once the conversation opens.
    ASSERT_TRUE(eventually([&] { return pageShows("the chat input holds the focus"); }))
        << readFile(probe_) << app_->Stderr();
  }

  void TearDown() override {
    if (app_) app_->Signal(SIGTERM);
    if (d_) XCloseDisplay(d_);
    if (xvfb_) xvfb_->Signal(SIGTERM);
    if (server_) server_->Stop();
    std::filesystem::remove_all(tmp_);
  }

  bool pageShows(const std::string& text) const {
    return readFile(probe_).find(text) != std::string::npos;
  }

  void screenshot(const std::string& name) const {
    const char* shots = std::getenv("DZ_ARTIFACTS_DIR");
    if (!shots) return;
    std::filesystem::create_directories(shots);
    std::string cmd =
        "DISPLAY=" + display_ + " import -window root " + shots + "/" + name + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  std::unique_ptr<dztest::DevServer> server_;
  std::filesystem::path tmp_;
  std::string display_;
  std::string probe_;
  std::unique_ptr<dztest::Child> xvfb_;
  std::unique_ptr<dztest::Child> app_;
  Display* d_ = nullptr;
  Window w_ = 0;
};

TEST_F(DesktopChatWindow, AMessageTypedIntoTheChatIsAnsweredAndDrawn) {
  type(d_, "hello from the window");
  key(d_, XK_Return);
  EXPECT_TRUE(eventually([&] { return pageShows("Вы написали: «hello from the window»"); }))
      << readFile(probe_) << app_->Stderr();
  screenshot("desktop-chat-window.png");
}

// While the agent works the input takes the next message and sending it waits; "Стоп" is one
// Tab away, and Ctrl+L puts the focus back in the input from the composer's buttons.
TEST_F(DesktopChatWindow, TheInputTakesTheNextMessageWhileTheAgentWorks) {
  type(d_, "/silent");  // the agent goes quiet until it is stopped
  key(d_, XK_Escape);   // the command list
  key(d_, XK_Return);
  ASSERT_TRUE(eventually([&] { return pageShows("Стоп"); })) << readFile(probe_) << app_->Stderr();
  type(d_, "typed while working");
  key(d_, XK_Return);  // waits: the turn runs
  key(d_, XK_Tab);
  key(d_, XK_Return);  // "Стоп"
  ASSERT_TRUE(eventually([&] { return pageShows("Прервано") && pageShows("Отправить"); }))
      << readFile(probe_) << app_->Stderr();
  EXPECT_FALSE(pageShows("typed while working")) << "sent while the agent worked";
  key(d_, XK_Tab);
  keyWith(d_, XK_Control_L, XK_l);
  key(d_, XK_Return);
  EXPECT_TRUE(eventually([&] { return pageShows("Вы написали: «typed while working»"); }))
      << readFile(probe_) << app_->Stderr();
  screenshot("desktop-chat-window-next-message.png");
}

// A reply can only change its own bubble: a style element that would hide the whole page
// leaves it drawn (the window's picture keeps its variety instead of turning one colour).
TEST_F(DesktopChatWindow, AReplyThatHidesThePageLeavesItDrawn) {
  double before = -1;
  ASSERT_TRUE(eventually([&] { return (before = PixelSpread(d_, w_)) > 10; }, 30s)) << before;
  auto queued = dztest::Http(
      *server_, "POST", "/__control/chat/reply",
      R"({"agent_id":1,"text":"Стиль не прошёл\n\n<style>body{display:none}</style>"})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  type(d_, "style");
  key(d_, XK_Return);
  ASSERT_TRUE(eventually([&] { return pageShows("Стиль не прошёл"); }))
      << readFile(probe_) << app_->Stderr();
  double after = -1;
  EXPECT_TRUE(eventually([&] { return (after = PixelSpread(d_, w_)) > before / 2; }, 20s))
      << "spread before " << before << ", after " << after;
  screenshot("desktop-hostile-style.png");
}

// The reply drawn at the end of its stream is the element that stays once the server names its
// id (and once the history brings the stored copy), and its code is highlighted after it is
// drawn.
TEST_F(DesktopChatWindow, AReplyKeepsItsElementAndItsCodeIsHighlighted) {
  auto queued = dztest::Http(*server_, "POST", "/__control/chat/reply",
                             R"({"agent_id":1,"text":"Код:\n\n```js\nconst answer = 42;\n```"})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  type(d_, "code");
  key(d_, XK_Return);
  ASSERT_TRUE(eventually([&] { return pageShows("Код:"); })) << readFile(probe_) << app_->Stderr();
  EXPECT_TRUE(eventually([&] { return pageShows("reply kept and highlighted"); }, 30s))
      << readFile(probe_) << app_->Stderr();
  screenshot("desktop-chat-code.png");
}

}  // namespace

// The tray's "Локальные инструменты" and the page's switch in the real window on a virtual
// display: whichever is used, the other follows. The tray's menu is read and clicked over
// com.canonical.dbusmenu, as a panel does; the page is driven by a script run in it, as a user's
// clicks would drive it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/testing/probe.h"
#include "desktop/testing/tray_host.h"
#include "platform/sandbox/landlock.h"
#include "testing/child.h"
#include "testing/devserver.h"

namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::readFile;
using desktop::testing::TrayHost;

constexpr char kItem[] = "Локальные инструменты";

// The page's part: sign in through the host, then wait for the switch that the tray turns on,
// turn it off with a click, wait for the tray to turn it on again, and sign out. Each step leaves a
// line for the page probe.
std::string pageScript(const std::string& url, const std::string& token) {
  return R"JS((async () => {
  const call = (m, args) => window.webkit.messageHandlers.bridge.postMessage(
      { name: "quillmere/desktop/internal/shell.App." + m, args });
  const note = (t) => { const p = document.createElement("pre"); p.textContent = "tray-test:" + t;
                        document.body.appendChild(p); };
  const pause = () => new Promise((done) => setTimeout(done, 100));
  const switchIn = async (checked) => {
    for (;;) {
      const s = document.querySelector('[role="switch"]');
      if (s && s.getAttribute("aria-checked") === String(checked)) return s;
      await pause();
    }
  };
  await call("Connect", [")JS" +
         url + R"JS(", ")JS" + token + R"JS("]);
  const off = await switchIn(false);
  note("title=" + JSON.stringify(off.closest("label").title));
  note("page-off");
  const on = await switchIn(true);
  note("page-on");
  on.click();
  await switchIn(false);
  note("page-clicked-off");
  await switchIn(true);
  note("page-on-again");
  await call("Logout", []);
  note("logged-out");
})();)JS";
}

TEST(DesktopTrayTools, TheTraysItemAndThePagesSwitchAgree) {
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  auto server = dztest::DevServer::Start();
  ASSERT_NE(server, nullptr);
  auto tmp =
      std::filesystem::temp_directory_path() / ("dz-tray-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string display = ":" + std::to_string(150 + (::getpid() + 500) % 700);
  auto xvfb = dztest::Child::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  TrayHost tray;
  ASSERT_TRUE(tray.Start());

  const std::string probe = (tmp / "page.txt").string();
  const std::string script = (tmp / "script.js").string();
  std::ofstream(script) << pageScript(server->url, server->token_demo);
  auto app = dztest::Child::Start(
      {std::string(binDir) + "/dozerezad-odududa"},
      {"DISPLAY=" + display, "XDG_CONFIG_HOME=" + (tmp / "config").string(),
       "XDG_STATE_HOME=" + (tmp / "state").string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
       "XDG_CACHE_HOME=" + (tmp / "cache").string(), "DZ_PAGE_PROBE_FILE=" + probe,
       "DZ_PAGE_TEST_SCRIPT=" + script, "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1"});
  ASSERT_NE(app, nullptr);
  auto item = [&]() -> std::optional<TrayHost::MenuEntry> {
    for (const auto& e : tray.Menu()) {
      if (e.label == kItem) return e;
    }
    return std::nullopt;
  };
  auto state = [&](int toggle, bool enabled) {
    return eventually([&] {
      auto e = item();
      return e && e->toggleState == toggle && e->enabled == enabled;
    });
  };
  auto says = [&](const std::string& line) {
    return eventually(
        [&] { return readFile(probe).find("tray-test:" + line) != std::string::npos; });
  };

  ASSERT_TRUE(eventually([&] { return tray.HasItem(); })) << app->Stderr();
  // Signed in to a server with devices: the item is usable and unchecked, as the page's switch.
  ASSERT_TRUE(says("page-off")) << readFile(probe) << app->Stderr();
  ASSERT_TRUE(state(0, true)) << app->Stderr();
  // The switch's tooltip says what confines the tools, as the host found it once at start.
  const bool landlock = platform::sandbox::LandlockAbi() > 0;
  const std::string log = app->Stderr();
  EXPECT_NE(log.find(landlock ? "sandbox: landlock abi=" : "sandbox: landlock unavailable"),
            std::string::npos)
      << log;
  EXPECT_TRUE(says(std::string("title=\"Локальные инструменты: исполнять команды агента на этом "
                               "компьютере\\nПесочница ядра: ") +
                   (landlock ? "включена\"" : "недоступна — работают только проверки путей\"")))
      << readFile(probe);

  // The tray switches the tools on: the page's switch follows, and the device connects.
  ASSERT_TRUE(tray.ClickMenu(item()->id));
  ASSERT_TRUE(state(1, true)) << app->Stderr();
  ASSERT_TRUE(says("page-on")) << readFile(probe) << app->Stderr();

  // The page's switch turns them off: the tray's mark follows.
  ASSERT_TRUE(says("page-clicked-off")) << readFile(probe) << app->Stderr();
  ASSERT_TRUE(state(0, true)) << app->Stderr();

  // And the tray once more.
  ASSERT_TRUE(tray.ClickMenu(item()->id));
  ASSERT_TRUE(says("page-on-again")) << readFile(probe) << app->Stderr();

  // Signed out (which also switches the tools off), they cannot be switched on: the item is
  // unchecked and greyed out.
  ASSERT_TRUE(says("logged-out")) << readFile(probe) << app->Stderr();
  ASSERT_TRUE(state(0, false)) << app->Stderr();

  const char* shots = std::getenv("DZ_ARTIFACTS_DIR");
  if (shots) {
    std::filesystem::create_directories(shots);
    std::string cmd = "DISPLAY=" + display + " import -window root " + shots +
                      "/desktop-tray-tools.png >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  app->Signal(SIGTERM);
  xvfb->Signal(SIGTERM);
  server->Stop();
  std::filesystem::remove_all(tmp);
}

}  // namespace

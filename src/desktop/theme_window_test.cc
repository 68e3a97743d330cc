// The page's colours follow the system in the real window on a virtual display: WebKitGTK
// reports the GTK theme's preference as prefers-color-scheme, so the page is light under
// Adwaita and dark under Adwaita:dark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/testing/probe.h"
#include "testing/child.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include "desktop/testing/xtest_input.h"

namespace {

using namespace std::chrono_literals;
using namespace desktop::testing;

// Writes the scheme the page sees and the page's background into the page, where the probe
// reads it.
constexpr char kSchemeScript[] = R"JS((() => {
  const out = document.createElement("pre");
  document.body.appendChild(out);
  const dark = matchMedia("(prefers-color-scheme: dark)");
  const report = () => {
    out.textContent = "scheme:" + (dark.matches ? "dark" : "light") + ":" +
                      getComputedStyle(document.body).backgroundColor + ":end";
  };
  report();
  dark.addEventListener("change", report);
})();)JS";

struct Case {
  const char* theme;
  const char* seen;  // what the page reports
};

class ThemeWindow : public ::testing::TestWithParam<Case> {};

TEST_P(ThemeWindow, ThePageFollowsTheGtkTheme) {
  const Case c = GetParam();
  const char* binDir = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(binDir, nullptr);
  auto tmp =
      std::filesystem::temp_directory_path() / ("dz-theme-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string display = ":" + std::to_string(150 + (::getpid() + 520) % 700);
  const std::string script = (tmp / "scheme.js").string();
  std::ofstream(script) << kSchemeScript;

  auto xvfb = dztest::Child::Start(
      {"/usr/bin/Xvfb", display, "-screen", "0", "1100x720x24", "-nolisten", "tcp"});
  ASSERT_NE(xvfb, nullptr);
  Display* d = nullptr;
  ASSERT_TRUE(eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, 30s));

  const std::string probe = (tmp / "page.txt").string();
  auto app = dztest::Child::Start(
      {std::string(binDir) + "/dozerezad-odududa"},
      {"DISPLAY=" + display, "GTK_THEME=" + std::string(c.theme),
       "XDG_CONFIG_HOME=" + (tmp / "config").string(), "XDG_STATE_HOME=" + (tmp / "state").string(),
       "XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string(),
       "DZ_PAGE_PROBE_FILE=" + probe, "DZ_PAGE_TEST_SCRIPT=" + script,
       "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
  ASSERT_NE(app, nullptr);
  // The probe is written after the page's calls are answered: the connect form shows then.
  ASSERT_TRUE(eventually([&] {
    return readFile(probe).find("Подключение к серверу") != std::string::npos &&
           readFile(probe).find(":end") != std::string::npos;
  })) << readFile(probe)
      << app->Stderr();
  EXPECT_NE(readFile(probe).find(c.seen), std::string::npos) << readFile(probe);

  if (const char* shots = std::getenv("DZ_ARTIFACTS_DIR")) {
    std::filesystem::create_directories(shots);
    std::string name = std::string(c.theme) == "Adwaita" ? "light" : "dark";
    std::string cmd = "DISPLAY=" + display + " import -window root " + shots + "/desktop-theme-" +
                      name + ".png >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  app->Signal(SIGTERM);
  XCloseDisplay(d);
  xvfb->Signal(SIGTERM);
  std::filesystem::remove_all(tmp);
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeWindow,
                         ::testing::Values(Case{"Adwaita", "scheme:light:rgb(244, 244, 245):end"},
                                           Case{"Adwaita:dark",
                                                "scheme:dark:rgb(24, 24, 27):end"}));

}  // namespace

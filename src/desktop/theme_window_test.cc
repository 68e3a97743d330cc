// The page's colours follow the system in the real window on a virtual display: WebKitGTK
// reports the GTK theme's preference as prefers-color-scheme, so the page is light under
// Adwaita and dark under Adwaita:dark. With the desktop portal's colour preference the window
// asks GTK for the dark or the light variant (which its header bar is drawn in and WebKitGTK
// reports to the page), and both change when the preference does, without a reload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/testing/probe.h"
#include "desktop/testing/settings_portal.h"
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

constexpr char kLightPage[] = "scheme:light:rgb(244, 244, 245):end";
constexpr char kDarkPage[] = "scheme:dark:rgb(24, 24, 27):end";

// The program's window on a virtual display of its own, with the page's probe.
class WindowRun {
 public:
  explicit WindowRun(const std::string& name) {
    const char* binDir = std::getenv("DZ_BIN_DIR");
    if (!binDir) return;
    bin_ = binDir;
    tmp_ = std::filesystem::temp_directory_path() /
           ("dz-theme-window-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tmp_);
    display_ = ":" + std::to_string(150 + (::getpid() + 520 + name.size()) % 700);
    std::ofstream(script()) << kSchemeScript;
  }
  ~WindowRun() {
    if (app_) app_->Signal(SIGTERM);
    if (d_) XCloseDisplay(d_);
    if (xvfb_) xvfb_->Signal(SIGTERM);
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  // Starts Xvfb and the program with `env` added; false when either does not come up.
  bool Start(std::vector<std::string> env) {
    if (bin_.empty()) return false;
    xvfb_ = dztest::Child::Start(
        {"/usr/bin/Xvfb", display_, "-screen", "0", "1100x720x24", "-nolisten", "tcp"});
    if (!xvfb_ ||
        !eventually([&] { return (d_ = XOpenDisplay(display_.c_str())) != nullptr; }, 30s))
      return false;
    env.insert(
        env.end(),
        {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + (tmp_ / "config").string(),
         "XDG_STATE_HOME=" + (tmp_ / "state").string(), "XDG_DATA_HOME=" + (tmp_ / "data").string(),
         "XDG_CACHE_HOME=" + (tmp_ / "cache").string(), "DZ_PAGE_PROBE_FILE=" + probe(),
         "DZ_PAGE_TEST_SCRIPT=" + script(), "WEBKIT_DISABLE_COMPOSITING_MODE=1"});
    app_ = dztest::Child::Start({bin_ + "/dozerezad-odududa"}, env);
    return app_ != nullptr;
  }

  // Waits until the probe shows the connect form and the page's report holds `seen`.
  bool PageShows(const std::string& seen) {
    return eventually([&] {
      std::string text = readFile(probe());
      return text.find("Подключение к серверу") != std::string::npos &&
             text.find(seen) != std::string::npos;
    });
  }

  // Waits until the program has said `line` on its standard error (the window's variant).
  bool Said(const std::string& line) {
    return eventually([&] { return Stderr().find(line) != std::string::npos; }, 30s);
  }

  void Shot(const std::string& name) {
    const char* shots = std::getenv("DZ_ARTIFACTS_DIR");
    if (!shots) return;
    std::filesystem::create_directories(shots);
    std::string cmd = "DISPLAY=" + display_ + " import -window root " + shots + "/desktop-theme-" +
                      name + ".png >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string probe() const { return (tmp_ / "page.txt").string(); }
  std::string Stderr() const { return app_ ? app_->Stderr() : ""; }

 private:
  std::string script() const { return (tmp_ / "scheme.js").string(); }

  std::string bin_;
  std::filesystem::path tmp_;
  std::string display_;
  std::unique_ptr<dztest::Child> xvfb_;
  std::unique_ptr<dztest::Child> app_;
  Display* d_ = nullptr;
};

struct Case {
  const char* theme;
  const char* seen;  // what the page reports
};

class ThemeWindow : public ::testing::TestWithParam<Case> {};

TEST_P(ThemeWindow, ThePageFollowsTheGtkTheme) {
  const Case c = GetParam();
  ASSERT_NE(std::getenv("DZ_BIN_DIR"), nullptr);
  WindowRun run(std::string(c.theme) == "Adwaita" ? "light" : "dark");
  ASSERT_TRUE(run.Start({"GTK_THEME=" + std::string(c.theme)}));
  // The probe is written after the page's calls are answered: the connect form shows then.
  ASSERT_TRUE(run.PageShows(":end")) << readFile(run.probe()) << run.Stderr();
  EXPECT_NE(readFile(run.probe()).find(c.seen), std::string::npos) << readFile(run.probe());
  run.Shot(std::string(c.theme) == "Adwaita" ? "light" : "dark");
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeWindow,
                         ::testing::Values(Case{"Adwaita", kLightPage},
                                           Case{"Adwaita:dark", kDarkPage}));

// No GTK_THEME: the variant is the window's to choose.
const std::vector<std::string> kNoForcedTheme = {"GTK_THEME="};

TEST(PortalWindow, TheWindowAndThePageFollowThePreferenceLive) {
  ASSERT_NE(std::getenv("DZ_BIN_DIR"), nullptr);
  SettingsPortal portal(2);  // prefer light
  ASSERT_TRUE(portal.Start());
  WindowRun run("portal");
  ASSERT_TRUE(run.Start(kNoForcedTheme));
  ASSERT_TRUE(run.PageShows(kLightPage)) << readFile(run.probe()) << run.Stderr();

  portal.Set(1);  // the user switches the desktop to dark
  EXPECT_TRUE(run.Said("window theme: color-scheme 1, GTK's dark variant")) << run.Stderr();
  ASSERT_TRUE(run.PageShows(kDarkPage)) << readFile(run.probe()) << run.Stderr();
  run.Shot("portal-dark");

  portal.Set(0);  // no preference: the theme's own (light) variant again
  EXPECT_TRUE(run.Said("window theme: color-scheme 0, GTK's light variant")) << run.Stderr();
  ASSERT_TRUE(run.PageShows(kLightPage)) << readFile(run.probe()) << run.Stderr();
  run.Shot("portal-light");
}

TEST(PortalWindow, AnOlderPortalIsReadToo) {
  ASSERT_NE(std::getenv("DZ_BIN_DIR"), nullptr);
  SettingsPortal portal(1, /*read_one=*/false);  // prefer dark, Read only
  ASSERT_TRUE(portal.Start());
  WindowRun run("old-portal");
  ASSERT_TRUE(run.Start(kNoForcedTheme));
  ASSERT_TRUE(run.PageShows(kDarkPage)) << readFile(run.probe()) << run.Stderr();
  EXPECT_TRUE(run.Said("window theme: color-scheme 1, GTK's dark variant")) << run.Stderr();
}

}  // namespace

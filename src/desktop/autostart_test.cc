/*
 * Checks the autostart entry as written to disk, the status read back from it, and the two
 * escaping functions. The file tests work in a temporary folder that stands in for the user's
 * configuration folder and is removed after each test. The escaping tests only compare strings.
 */
#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace desktop {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/dz-autostart-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AutostartTest, ToggleTwiceReturnsToFirstState) {
  // The config folder does not exist yet, so the first IsEnabled gets false from a missing file
  // and Enable has to create the folders.
  XdgAutostart autostart(dir_ + "/config", "/opt/dz/dozerezad-odududa");
  ASSERT_EQ(autostart.IsEnabled(), false);
  ASSERT_TRUE(autostart.Enable());
  EXPECT_EQ(autostart.IsEnabled(), true);
  std::string entry = readAll(autostart.path());
  EXPECT_EQ(entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Dozerezad Odududa\n"
            "Comment=Персональный Desktop-клиент Quillmere\n"
            "Icon=org.dozerezad.odududa\n"
            "Exec=\"/opt/dz/dozerezad-odududa\" --in-tray\n"
            "TryExec=/opt/dz/dozerezad-odududa\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The desktop's own validator, where the machine has it.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate " + autostart.path()).c_str()), 0);
  }
  ASSERT_TRUE(autostart.Disable());
  EXPECT_EQ(autostart.IsEnabled(), false);
  EXPECT_TRUE(autostart.Disable());  // nothing to remove is not an error
}

TEST_F(AutostartTest, EntrySwitchedOffByTheDesktopIsNotEnabled) {
  XdgAutostart autostart(dir_, "/bin/true");
  ASSERT_TRUE(autostart.Enable());
  // The temporary stream closes at the end of this statement, so the line is on disk before
  // IsEnabled reads it.
  std::ofstream(autostart.path(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(autostart.IsEnabled(), false);
}

// Position matters for a space: at index 0 it becomes \s, while the one inside "/a b/c" stays.
TEST(DesktopStringEscape, EscapesWhatTheStringTypeReserves) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/opt/dz/dozerezad-odududa", "/opt/dz/dozerezad-odududa"},
      {"/a b/c", "/a b/c"},
      {" /lead", "\\s/lead"},
      {"/a\\b", "/a\\\\b"},
      {"/a\nb\tc\rd", "/a\\nb\\tc\\rd"},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopStringEscape(c.in), c.want) << c.in;
}

TEST(DesktopExecQuote, EscapesReservedCharacters) {
  EXPECT_EQ(DesktopExecQuote("/a b/c"), "\"/a b/c\"");
  // Each of these characters gains two backslashes; a backslash itself, below, becomes four.
  EXPECT_EQ(DesktopExecQuote("/a\"$`b"), R"("/a\\"\\$\\`b")");
  EXPECT_EQ(DesktopExecQuote(R"(/a\b)"), R"("/a\\\\b")");
}

}  // namespace
}  // namespace desktop

/*
 * Checks the autostart entry through real files and the Exec quoting through plain strings.
 */
#include "desktop/autostart.h"

#include <gtest/gtest.h>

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
  // mkdtemp replaces the X's in the array itself, so the template must be writable. Each test gets
  // a fresh folder.
  void SetUp() override {
    char tmpl[] = "/tmp/dz-autostart-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AutostartTest, ToggleTwiceReturnsToFirstState) {
  // The config folder does not exist yet: the first IsEnabled must read that as off, and Enable
  // must create it.
  XdgAutostart autostart(dir_ + "/config", "/opt/dz/dozerezad-odududa");
  ASSERT_EQ(autostart.IsEnabled(), false);
  ASSERT_TRUE(autostart.Enable());
  EXPECT_EQ(autostart.IsEnabled(), true);
  std::string entry = readAll(autostart.path());
  EXPECT_NE(entry.find("Exec=\"/opt/dz/dozerezad-odududa\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Name=Dozerezad Odududa\n"), std::string::npos);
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

TEST(DesktopExecQuote, EscapesReservedCharacters) {
  EXPECT_EQ(DesktopExecQuote("/a b/c"), "\"/a b/c\"");
  // Each reserved character gains two backslashes, while a backslash itself becomes four.
  EXPECT_EQ(DesktopExecQuote("/a\"$`b"), R"("/a\\"\\$\\`b")");
  EXPECT_EQ(DesktopExecQuote(R"(/a\b)"), R"("/a\\\\b")");
}

}  // namespace
}  // namespace desktop

#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(MakeDirs, CreatesMissingParents) {
  mode_t old = ::umask(022);
  std::string tmpl = (std::filesystem::temp_directory_path() / "dz-paths-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/file") << "x";
  ASSERT_TRUE(MakeDirs(dir + "/a/b/c", 0755));
  EXPECT_EQ(modeOf(dir + "/a/b/c"), 0755);
  EXPECT_EQ(modeOf(dir + "/a"), 0755);
  EXPECT_TRUE(MakeDirs(dir + "/a/b", 0755));  // already there
  auto st = MakeDirs(dir + "/file/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir + "/file: Not a directory");
  auto nul = MakeDirs(dir + std::string("/x\0y", 4), 0755);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("Invalid argument"), std::string::npos);
  ::umask(old);
  std::filesystem::remove_all(dir);
}

// The XDG rules: an absolute XDG_STATE_HOME is taken, a relative or empty one is ignored.
TEST(UserStateDir, FollowsTheXdgRules) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/state", "/home/u", "/x/state"},
      {nullptr, "/home/u", "/home/u/.local/state"},
      {"", "/home/u", "/home/u/.local/state"},
      {"relative/state", "/home/u", "/home/u/.local/state"},
      {"/x/state", nullptr, "/x/state"},
      {nullptr, nullptr, nullptr},
      {"relative", "also-relative", nullptr},
  };
  std::string savedXdg = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    c.xdg ? ::setenv("XDG_STATE_HOME", c.xdg, 1) : ::unsetenv("XDG_STATE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto dir = UserStateDir();
    if (c.want) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), "neither $XDG_STATE_HOME nor $HOME are an absolute path");
    }
  }
  savedXdg.empty() ? ::unsetenv("XDG_STATE_HOME") : ::setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace platform

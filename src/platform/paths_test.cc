/*
 * Checks directory creation, the choice of base directories and the program's four folders against
 * the real file system and environment. The tests that touch the disk work in a fresh temporary
 * folder and remove it at the end. Umask and environment belong to the whole process, so they are
 * put back afterwards: the umask by hand, the variables through ScopedEnv.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Gives 0 when stat fails, so a missing path cannot match an expected mode such as 0700.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(MakeDirs, CreatesMissingParents) {
  // MakeDirs is subject to the umask; 022 takes nothing from 0755, so the exact comparisons below
  // hold whatever umask the tests were started with.
  mode_t old = ::umask(022);
  std::string tmpl = (std::filesystem::temp_directory_path() / "dz-paths-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/file") << "x";
  ASSERT_TRUE(MakeDirs(dir + "/a/b/c", 0755));
  EXPECT_EQ(modeOf(dir + "/a/b/c"), 0755);
  EXPECT_EQ(modeOf(dir + "/a"), 0755);
  EXPECT_TRUE(MakeDirs(dir + "/a/b", 0755));  // already there
  // mkdir reports that "file" exists and stat shows it is no directory, so the error names that
  // component, not the whole path.
  auto st = MakeDirs(dir + "/file/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir + "/file: Not a directory");
  // The length 4 keeps the NUL and the "y" in the string; without it the literal would end after
  // "/x".
  auto nul = MakeDirs(dir + std::string("/x\0y", 4), 0755);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("Invalid argument"), std::string::npos);
  ::umask(old);
  std::filesystem::remove_all(dir);
}

// Sets or unsets environment variables for one scope and puts the old values back after it.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    // Newest first: when one name was set twice, the value from before the scope is written last
    // and stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1)
                 : ::unsetenv(it->first.c_str());
  }
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied because the setenv below may invalidate getenv's pointer. nullopt
    // marks a variable that was unset, which is not the same as empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The XDG rules for each base directory: an absolute value is taken, a relative or empty one is
// ignored for the default below an absolute $HOME.
TEST(UserDirs, FollowTheXdgRules) {
  struct Dir {
    const char* variable;
    base::Result<std::string> (*find)();
    const char* below_home;
  } dirs[] = {
      {"XDG_CONFIG_HOME", UserConfigDir, "/.config"},
      {"XDG_STATE_HOME", UserStateDir, "/.local/state"},
      {"XDG_DATA_HOME", UserDataDir, "/.local/share"},
      {"XDG_CACHE_HOME", UserCacheDir, "/.cache"},
  };
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;  // nullptr: an error; "~" the default below /home/u
  } cases[] = {
      {"/x/base", "/home/u", "/x/base"},
      {nullptr, "/home/u", "~"},
      {"", "/home/u", "~"},
      {"relative/base", "/home/u", "~"},
      {".", "/home/u", "~"},
      {"~/base", "/home/u", "~"},
      {"/x/base", nullptr, "/x/base"},
      {nullptr, nullptr, nullptr},
      {"relative", "also-relative", nullptr},
      {nullptr, "", nullptr},
  };
  for (const Dir& d : dirs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.variable) + "=" + (c.xdg ? c.xdg : "(unset)") +
                   " HOME=" + (c.home ? c.home : "(unset)"));
      ScopedEnv env;
      env.Set(d.variable, c.xdg);
      env.Set("HOME", c.home);
      auto dir = d.find();
      if (c.want) {
        ASSERT_TRUE(dir) << dir.error().message();
        // "~" is this table's own mark, compared as a whole. For XDG_STATE_HOME="relative/base"
        // and HOME="/home/u" it stands for "/home/u/.local/state"; the input "~/base" is just
        // another relative value, as nothing expands it.
        EXPECT_EQ(*dir, std::string(c.want) == "~" ? std::string("/home/u") + d.below_home
                                                   : std::string(c.want));
      } else {
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().message(),
                  std::string("neither $") + d.variable + " nor $HOME are an absolute path");
      }
    }
  }
}

// The program's four folders: each "dozerezad-odududa" in its base directory, made with mode
// 0700 by MakeProgramFolders alone.
TEST(ProgramFolders, AreMadeInTheirBaseDirectories) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dz-folders-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  ScopedEnv env;
  env.Set("HOME", (root + "/home").c_str());
  env.Set("XDG_CONFIG_HOME", (root + "/config").c_str());
  // This relative value and the unset cache variable fall back to $HOME, while config and data use
  // their own variables, so one set of folders covers both ways.
  env.Set("XDG_STATE_HOME", "relative-state");
  env.Set("XDG_DATA_HOME", (root + "/data").c_str());
  env.Set("XDG_CACHE_HOME", nullptr);
  auto found = FindProgramFolders();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->config, root + "/config/dozerezad-odududa");
  EXPECT_EQ(found->state, root + "/home/.local/state/dozerezad-odududa");
  EXPECT_EQ(found->data, root + "/data/dozerezad-odududa");
  EXPECT_EQ(found->cache, root + "/home/.cache/dozerezad-odududa");
  EXPECT_FALSE(std::filesystem::exists(found->config)) << "finding creates nothing";
  auto made = MakeProgramFolders();
  ASSERT_TRUE(made) << made.error().message();
  for (const std::string& dir : {made->config, made->state, made->data, made->cache})
    EXPECT_EQ(modeOf(dir), 0700) << dir;

  // A base directory that cannot hold a folder is the error of the folder that failed.
  env.Set("XDG_DATA_HOME", "/dev/null");
  // Config and state exist already and pass. For data, "/dev" passes too, then "/dev/null" exists
  // without being a directory, so the program's folder below it is not tried.
  auto failed = MakeProgramFolders();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mkdir /dev/null: Not a directory");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace platform

#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace platform

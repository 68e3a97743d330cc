#include "update/exec_swapper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "update/exec_relauncher.h"
#include "update/package_rule.h"

namespace update {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dz-swap-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    exe_ = dir_ + "/dozerezad-odududa";
    std::ofstream(exe_) << "OLD";
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The lambda reads exe_ through `this` when Swap runs, so the fixture must outlive the swapper.
  ExecSwapper swapper() {
    return ExecSwapper([this]() -> base::Result<std::string> { return exe_; });
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order, so the names are sorted to be compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_, exe_;
};

TEST_F(SwapTest, ReplacesAndKeepsThePrevious) {
  // Leftovers of earlier updates: an old program and new files of a killed swap.
  std::ofstream(exe_ + ".quillmere-old") << "OLDER";
  std::ofstream(dir_ + "/.dozerezad-odududa-new-12345") << "half";
  std::ofstream(dir_ + "/.dozerezad-odududa-new-keep") << "not ours";

  ASSERT_TRUE(swapper().Swap(base::Context::Background(), "NEW").has_value());
  EXPECT_EQ(readFile(exe_), "NEW");
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), "OLD");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(names(), (std::vector<std::string>{".dozerezad-odududa-new-keep", "dozerezad-odududa",
                                               "dozerezad-odududa.quillmere-old"}));

  // A second swap in the same process (no relaunch in between): "NEW" never ran, "OLD" still
  // runs and stays the copy to go back to. A later process's update replaces it (the crash
  // test's next update, made by another process).
  ASSERT_TRUE(swapper().Swap(base::Context::Background(), "NEWER").has_value());
  EXPECT_EQ(readFile(exe_), "NEWER");
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), "OLD");
  EXPECT_EQ(names(), (std::vector<std::string>{".dozerezad-odududa-new-keep", "dozerezad-odududa",
                                               "dozerezad-odududa.quillmere-old"}));

  // A copy that is not this process's (replaced behind its back) is a leftover again.
  ASSERT_EQ(::unlink((exe_ + ".quillmere-old").c_str()), 0);
  std::ofstream(exe_ + ".quillmere-old") << "SOMEONE ELSE'S";
  ASSERT_TRUE(swapper().Swap(base::Context::Background(), "NEWEST").has_value());
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), "NEWER");
}

TEST_F(SwapTest, FailuresBeforeTheRenameLeaveEUnchanged) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const Case cases[] = {
      // The previous program cannot be kept: its name is taken by a folder that is not empty.
      {"old name blocked",
       [&] {
         ::mkdir((exe_ + ".quillmere-old").c_str(), 0755);
         // With a file inside, the folder can be neither unlinked nor replaced by a rename. Both
         // the link and the fallback copy therefore fail.
         std::ofstream(exe_ + ".quillmere-old/x") << "x";
       },
       "update: move old binary: "},
      // E is gone: the link fails, the copy fails.
      {"no executable", [&] { ::unlink(exe_.c_str()); }, "update: move old binary: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh directory, since the fixture itself is set up only once per test.
    TearDown();
    SetUp();
    c.arrange();
    bool existed = ::access(exe_.c_str(), F_OK) == 0;
    auto st = swapper().Swap(base::Context::Background(), "NEW");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    if (existed) {
      EXPECT_EQ(readFile(exe_), "OLD");
    }
    // Covers two temporary files: Swap's own and the one copyFile makes in the first case.
    for (const auto& n : names()) EXPECT_FALSE(n.starts_with(kNewPrefix)) << n;
  }

  // The cleanup ignores a directory it cannot open, so the first error comes from creating the new
  // file.
  auto noDir = ExecSwapper([]() -> base::Result<std::string> { return "/nonexistent-dz/exe"; });
  auto st = noDir.Swap(base::Context::Background(), "NEW");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("update: temp: ")) << st.error().message();

  auto lost =
      ExecSwapper([]() -> base::Result<std::string> { return base::Fail(base::Error("gone")); });
  EXPECT_EQ(lost.Swap(base::Context::Background(), "NEW").error().message(),
            "update: executable: gone");
}

TEST_F(SwapTest, SelfUpdatableOnlyWhenOwnedAndWritable) {
  EXPECT_TRUE(SelfUpdatable(exe_));
  EXPECT_FALSE(SelfUpdatable(dir_ + "/missing"));
  // A program that belongs to someone else (as a package's files belong to root).
  if (::geteuid() == 0) {
    // Root passes the write checks whatever the mode, so only a change of owner can make the
    // answer false. Other users cannot give files away and lose write access to the directory
    // instead.
    ASSERT_EQ(::chown(exe_.c_str(), 65534, 65534), 0);
  } else {
    ::chmod(dir_.c_str(), 0555);
  }
  EXPECT_FALSE(SelfUpdatable(exe_));
  ::chmod(dir_.c_str(), 0755);
}

TEST(OwnArguments, AfterTheProgramName) {
  auto args = ownArguments();
  ASSERT_TRUE(args.has_value());
  // This test program is started by CTest without arguments, or with gtest filters.
  for (const auto& a : *args) EXPECT_TRUE(a.starts_with("--gtest")) << a;
}

}  // namespace
}  // namespace update

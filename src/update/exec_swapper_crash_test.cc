// The swap killed (SIGKILL) just before each of its steps in turn: after every kill E exists,
// is executable, holds exactly the old or the new program and runs; the next update succeeds.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child.h"

namespace {

const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho new\n";
const std::string kNewer = "#!/bin/sh\necho newer\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string testBin() {
  const char* dir = std::getenv("DZ_TEST_BIN_DIR");
  return std::string(dir ? dir : "build/tests") + "/update_swap_child";
}

// What E prints when it runs.
std::string runOutput(const std::string& exe) {
  auto child = dztest::Child::Start({exe});
  auto line = child->ReadLine(std::chrono::seconds(10));
  return line.value_or("<nothing>");
}

int countNewFiles(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(".dozerezad-odududa-new-")) ++n;
  }
  ::closedir(d);
  return n;
}

class SwapCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dz-swap-crash-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    exe_ = dir_ + "/dozerezad-odududa";
    newFile_ = dir_ + "/release.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, exe_, newFile_;
};

TEST_F(SwapCrash, KilledBeforeEachStepLeavesARunnableProgram) {
  for (int step = 2; step <= 11; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    writeFile(exe_, kOld, 0755);
    writeFile(newFile_, kNew, 0644);

    auto child = dztest::Child::Start({testBin(), exe_, newFile_, std::to_string(step)});
    ASSERT_EQ(child->ReadLine(std::chrono::seconds(20)), "step " + std::to_string(step));
    int status = child->Signal(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::string now = readFile(exe_);
    // The rename is step 9: killed before it, the old program; after it, the new one.
    EXPECT_EQ(now, step <= 9 ? kOld : kNew);
    EXPECT_EQ(runOutput(exe_), step <= 9 ? "old" : "new");

    // The next update succeeds and clears what the killed one left behind.
    writeFile(newFile_, kNew + "# next\n", 0644);
    auto next = dztest::Child::Start({testBin(), exe_, newFile_, "0"});
    ASSERT_EQ(next->ReadLine(std::chrono::seconds(20)), "done");
    EXPECT_EQ(readFile(exe_), kNew + "# next\n");
    EXPECT_EQ(readFile(exe_ + ".quillmere-old"), now);
    EXPECT_EQ(runOutput(exe_), "new");
    EXPECT_EQ(countNewFiles(dir_), 0);
  }
}

// A second apply in the same process (the relaunch after the first one failed), killed just
// before each step of its swap: E is whole and runs, and E.quillmere-old is still the program
// that was running, never the release that the first apply put in place.
TEST_F(SwapCrash, SecondSwapKilledBeforeEachStepKeepsTheRunningProgram) {
  const std::string first = dir_ + "/first.bin";
  for (int step = 2; step <= 11; ++step) {
    SCOPED_TRACE("second swap killed before step " + std::to_string(step));
    ::unlink((exe_ + ".quillmere-old").c_str());
    writeFile(exe_, kOld, 0755);
    writeFile(first, kNew, 0644);
    writeFile(newFile_, kNewer, 0644);

    auto child = dztest::Child::Start({testBin(), exe_, newFile_, std::to_string(step), first});
    ASSERT_EQ(child->ReadLine(std::chrono::seconds(20)), "step " + std::to_string(step));
    int status = child->Signal(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(readFile(exe_), step <= 9 ? kNew : kNewer);
    EXPECT_EQ(runOutput(exe_), step <= 9 ? "new" : "newer");
    EXPECT_EQ(readFile(exe_ + ".quillmere-old"), kOld);
    EXPECT_EQ(runOutput(exe_ + ".quillmere-old"), "old");
  }
  // Not killed: the second swap completes and still keeps the running program.
  writeFile(exe_, kOld, 0755);
  ::unlink((exe_ + ".quillmere-old").c_str());
  auto whole = dztest::Child::Start({testBin(), exe_, newFile_, "0", first});
  ASSERT_EQ(whole->ReadLine(std::chrono::seconds(20)), "done");
  EXPECT_EQ(readFile(exe_), kNewer);
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), kOld);
  EXPECT_EQ(countNewFiles(dir_), 0);
}

}  // namespace

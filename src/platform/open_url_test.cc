#include "platform/open_url.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dz-openurl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An executable shell script in the test folder.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(OpenURLTest, TheURLIsOneArgumentOfXdgOpenWithoutAShell) {
  script("xdg-open",
         "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$(dirname \"$0\")/args\"; done");
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir_ + ":" + oldPath).c_str(), 1);
  const std::string url = "http://127.0.0.1:8787/settings/models?a=1&b=$(touch pwned) x;y";
  auto st = OpenExternalURL(url);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(read("args"), "[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenURLTest, FailuresCarryTheCauseAndTheTrimmedOutput) {
  struct Case {
    std::string program;
    std::chrono::milliseconds timeout;
    std::string message;
  } cases[] = {
      {script("fails", "echo ' no handler for http '; echo 'stderr line' >&2; exit 4"), 5000ms,
       "open external url: exit status 4: no handler for http \nstderr line"},
      {dir_ + "/missing", 5000ms, "open external url: start " + dir_ + "/missing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto st = openURLWith(c.program, "http://x/", c.timeout);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
  }
}

TEST_F(OpenURLTest, ABrowserInTheForegroundIsLeftRunning) {
  // The opener becomes the browser and stays: past the time limit it is neither an error nor
  // killed.
  std::string pidFile = dir_ + "/pid";
  const size_t threadsBefore = threadCount();
  auto st = openURLWith(script("browser", "echo $$ > " + pidFile + "; exec sleep 600"), "http://x/",
                        300ms);
  EXPECT_TRUE(st) << st.error().message();
  pid_t pid = std::atoi(read("pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser was killed";
  ::kill(pid, SIGKILL);
  // The detached task that waits for the browser ends once it has seen it go; the test waits
  // for that, so that the task does not run on while the program's static objects are being
  // destroyed at exit.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace platform

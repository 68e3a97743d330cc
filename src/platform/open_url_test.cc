#include "platform/open_url.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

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
      {script("hangs", "echo waiting; exec sleep 600"), 100ms,
       "open external url: context deadline exceeded: waiting"},
      {dir_ + "/missing", 5000ms, "open external url: start " + dir_ + "/missing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto st = openURLWith(c.program, "http://x/", c.timeout);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
  }
}

}  // namespace
}  // namespace platform

#include "base/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "base/error.h"

namespace base::log {
namespace {

TEST(Log, StructuredLines) {
  EXPECT_EQ(
      FormatStructured(Level::Info, "node connected",
                       {{"connection_id", "c-1"}, {"attempt", 2}, {"err", base::Error("a b")}}),
      "INFO node connected connection_id=c-1 attempt=2 err=\"a b\"");
  EXPECT_EQ(FormatStructured(Level::Warn, "m", {{"body", ""}}), "WARN m body=\"\"");
}

TEST(Log, LinesStartWithLocalTime) {
  std::string got;
  SetSinkForTesting(
      [](std::string_view line, void* user) { *static_cast<std::string*>(user) += line; }, &got);
  Logf("hello {}", 1);
  SetSinkForTesting(nullptr, nullptr);
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 1\n)")))
      << got;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line also goes to the file; past its limit the file is rotated and only `keep` files
// stay, the newest lines in the file itself.
TEST(Log, FileRotatesAndKeepsThree) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dz-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl, path = dir + "/log";
  ASSERT_TRUE(WriteToFile(path, 110, 3));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each line is 20 bytes of time stamp and "line NN pad pad\n" (16): three lines to a file.
  for (int i = 0; i < 12; ++i) Logf("line {:02} pad pad", i);
  StopWritingToFile();
  Logf("not in the file");
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"log", "log.1", "log.2"}));
  auto lines = [](const std::string& text) {
    std::vector<std::string> found;
    std::regex number(R"(line (\d\d) pad pad\n)");
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it)
      found.push_back((*it)[1]);
    return found;
  };
  EXPECT_EQ(lines(readAll(path + ".2")), (std::vector<std::string>{"03", "04", "05"}));
  EXPECT_EQ(lines(readAll(path + ".1")), (std::vector<std::string>{"06", "07", "08"}));
  EXPECT_EQ(lines(readAll(path)), (std::vector<std::string>{"09", "10", "11"}));
  EXPECT_EQ(readAll(path).find("not in the file"), std::string::npos);

  // An existing file is appended to, and rotated at once when it is already past the limit.
  ASSERT_TRUE(WriteToFile(path, 1000, 3));
  Logf("appended");
  StopWritingToFile();
  EXPECT_EQ(lines(readAll(path)), (std::vector<std::string>{"09", "10", "11"}));
  EXPECT_NE(readAll(path).find("appended\n"), std::string::npos);
  ASSERT_TRUE(WriteToFile(path, 10, 3));
  StopWritingToFile();
  EXPECT_EQ(readAll(path), "");
  EXPECT_NE(readAll(path + ".1").find("appended\n"), std::string::npos);

  // A file that cannot be opened is an error that names it; a link is not followed.
  std::filesystem::create_symlink("/dev/null", dir + "/linked");
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir + "/missing/log", "open " + dir + "/missing/log: No such file or directory"},
      {dir + "/linked", "open " + dir + "/linked: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    auto st2 = WriteToFile(c.path);
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().message(), c.error);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base::log

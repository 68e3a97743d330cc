#include "base/log.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The journal's native protocol: plain fields, and the length-prefixed form for a message with
// a line feed or another control character.
TEST(Log, JournalEntries) {
  auto binary = [](std::string_view m) {
    std::string out = "MESSAGE\n";
    for (int i = 0; i < 8; ++i) out += static_cast<char>((uint64_t{m.size()} >> (8 * i)) & 0xFF);
    return out + std::string(m) + "\n";
  };
  struct Case {
    std::string message;
    int priority;
    std::string want_message;
  } cases[] = {
      {"sandbox: landlock abi=6", 6, "MESSAGE=sandbox: landlock abi=6\n"},
      {"", 4, "MESSAGE=\n"},
      {"tab\there", 3, "MESSAGE=tab\there\n"},
      {"two\nlines", 6, binary("two\nlines")},
      {"PRIORITY=0\nSYSLOG_IDENTIFIER=forged", 6, binary("PRIORITY=0\nSYSLOG_IDENTIFIER=forged")},
      {std::string("nul\0byte", 8), 6, binary(std::string("nul\0byte", 8))},
      {"bell\a", 6, binary("bell\a")},
      {std::string(kJournalMessageLimit + 10, 'x'), 6,
       "MESSAGE=" + std::string(kJournalMessageLimit, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    EXPECT_EQ(FormatJournalEntry(c.message, c.priority, "dozerezad-odududa"),
              c.want_message + "PRIORITY=" + std::to_string(c.priority) +
                  "\nSYSLOG_IDENTIFIER=dozerezad-odududa\n");
  }
}

// A datagram socket of the test's own standing in for journald's.
class JournalStandIn {
 public:
  explicit JournalStandIn(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int small = 4096;  // a journal that falls behind fills up soon
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~JournalStandIn() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next datagram already sent, or nullopt.
  std::optional<std::string> Next() {
    std::string buf(1 << 17, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Log, LinesGoToTheJournalWithoutTheirTimeAndNeverWaitForIt) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("dz-journal-" + std::to_string(::getpid())))
          .string();
  JournalStandIn journal(path);
  ASSERT_TRUE(WriteToJournal(path, "dz-test"));
  Logf("hello {}", 1);
  Warn("node stopped", {{"reason", "a b"}});
  Error("oops");
  Line("fatal:\nsecond line\n", Level::Error);
  EXPECT_EQ(journal.Next(), FormatJournalEntry("hello 1", 6, "dz-test"));
  EXPECT_EQ(journal.Next(), FormatJournalEntry("WARN node stopped reason=\"a b\"", 4, "dz-test"));
  EXPECT_EQ(journal.Next(), FormatJournalEntry("ERROR oops", 3, "dz-test"));
  EXPECT_EQ(journal.Next(), FormatJournalEntry("fatal:\nsecond line", 3, "dz-test"));
  EXPECT_EQ(journal.Next(), std::nullopt);
  // Nobody reads: the journal's queue fills and the lines past it are dropped, not waited for.
  for (int i = 0; i < 2000; ++i) Logf("line {}", i);
  EXPECT_EQ(journal.Next(), FormatJournalEntry("line 0", 6, "dz-test"));
  while (journal.Next()) {
  }
  StopWritingToJournal();
  Logf("after");
  EXPECT_EQ(journal.Next(), std::nullopt);
}

TEST(Log, AJournalThatCannotBeReachedIsAnError) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/nonexistent/journal/socket",
       "journal /nonexistent/journal/socket: No such file or directory"},
      {"", "journal : Invalid argument"},
      {"/" + std::string(200, 'a'), "journal /" + std::string(200, 'a') + ": Invalid argument"},
      {std::string("/tmp/a\0b", 8), std::string("journal /tmp/a\0b", 16) + ": Invalid argument"},
  };
  for (const Case& c : cases) {
    auto st = WriteToJournal(c.path, "dz-test");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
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

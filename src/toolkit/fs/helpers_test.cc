/*
 * Writes small files into a temporary folder and checks that the line reader splits and counts
 * them correctly. Two helpers drive every scanner check but the cancellation one: scanAll collects
 * the lines Next returns, and countAfter takes some through Next and leaves the rest to CountRest.
 * Since both must reach the same total, the tests also cover the handover of a partly used buffer
 * from one method to the other.
 */
#include "toolkit/fs/helpers.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using toolkit::testing::TempDir;
using toolkit::testing::WriteFile;

struct Scan {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// All lines through Next. `sizeHint` 0 starts from the smallest buffer, as for a file that was
// empty when its size was taken and has grown since: the lines must be the same.
Scan scanAll(const std::string& path, int64_t sizeHint = -1) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  LineScanner s(fd.get(), sizeHint);
  Scan out;
  // This view is valid only until the next call of Next, so the loop copies each line before
  // asking for another.
  std::string_view line;
  while (s.Next(&line)) out.lines.emplace_back(line);
  out.tooLong = s.TooLong();
  return out;
}

// `first` lines through Next, the rest counted.
int64_t countAfter(const std::string& path, int first, int64_t sizeHint = -1) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  LineScanner s(fd.get(), sizeHint);
  std::string_view line;
  // Counts the lines really returned, so a file with fewer than `first` lines still gives its true
  // total.
  int64_t n = 0;
  while (n < first && s.Next(&line)) ++n;
  return n + s.CountRest([] { return false; });
}

TEST(LineScanner, LineRules) {
  using V = std::vector<std::string>;
  struct Case {
    std::string content;
    V lines;
  };
  // A carriage return goes only when a line feed follows directly, so "a\rb\n" and "a\r" keep
  // theirs. The last case gives its length, 6, because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {std::string("x\0y\n\xff\xfe", 6), {std::string("x\0y", 3), "\xff\xfe"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / "f", c.content);
    Scan s = scanAll(dir / "f");
    EXPECT_EQ(s.lines, c.lines) << ::testing::PrintToString(c.content);
    EXPECT_FALSE(s.tooLong);
    EXPECT_EQ(scanAll(dir / "f", 0).lines, c.lines) << ::testing::PrintToString(c.content);
    // The last round reads every line through Next, so CountRest must add 0: three lines are
    // checked as 0+3, 1+2, 2+1 and 3+0.
    for (int first = 0; first <= static_cast<int>(c.lines.size()); ++first) {
      EXPECT_EQ(countAfter(dir / "f", first), static_cast<int64_t>(c.lines.size()))
          << ::testing::PrintToString(c.content) << " counting after " << first;
    }
  }
}

TEST(LineScanner, LinesAcrossBlocksAndTheLongLineBound) {
  // The bound is 16777216 bytes without the line feed: a line of 16777215 is returned, and one
  // byte more ends the reading.
  const size_t max = LineScanner::kMaxLineBytes;
  const std::string longest(max - 1, 'b');  // the longest line still read
  const std::string tooLong(max, 'c');
  const std::string wide(300 << 10, 'w');  // wider than a counting block
  struct Case {
    const char* name;
    std::string content;
    size_t lines;  // lines read before the end
    bool tooLong;
  };
  // Nothing after a line that is too long is reached, so the "z" behind it is missing from the
  // expected count.
  const Case cases[] = {
      {"wide lines", "a\n" + wide + "\n" + wide + "\n" + wide, 4, false},
      {"longest line", "a\n" + longest + "\nz\n", 3, false},
      {"longest last line", "a\n" + longest, 2, false},
      {"too long line", "a\n" + tooLong + "\nz\n", 1, true},
      {"too long last line", "a\n" + tooLong, 1, true},
      {"too long after many", wide + "\n" + wide + "\n" + tooLong + "x\nz\n", 2, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / "f", c.content);
    // Hint -1 starts with the usual large buffer, while 0 starts with 4 KiB, which has to grow
    // many times to hold these lines.
    for (const int64_t hint : {int64_t{-1}, int64_t{0}}) {
      Scan s = scanAll(dir / "f", hint);
      EXPECT_EQ(s.lines.size(), c.lines) << c.name << " hint " << hint;
      EXPECT_EQ(s.tooLong, c.tooLong) << c.name << " hint " << hint;
      if (!s.lines.empty()) {
        // The first line must be as long as the distance to the first line feed, which shows no
        // bytes were lost as the buffer grew.
        EXPECT_EQ(s.lines[0].size(), c.content.find('\n')) << c.name;
      }
      // CountRest has to keep the length bound by itself: for "too long line" the sums are 0+1 and
      // 1+0.
      for (int first : {0, 1}) {
        EXPECT_EQ(countAfter(dir / "f", first, hint), static_cast<int64_t>(c.lines))
            << c.name << " counting after " << first << " hint " << hint;
      }
    }
  }
}

TEST(LineScanner, CountStopsWhenCancelled) {
  TempDir dir;
  WriteFile(dir / "f", std::string(1 << 20, '\n'));
  platform::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  LineScanner s(fd.get());
  // The file has 1048576 lines, but the poll comes before the first block, so none is counted.
  EXPECT_EQ(s.CountRest([] { return true; }), 0);
}

TEST(Plural, OnlyOneIsSingular) {
  EXPECT_EQ(plural(1), "");
  EXPECT_EQ(plural(0), "s");
  EXPECT_EQ(plural(3), "s");
}

}  // namespace
}  // namespace toolkit::fs

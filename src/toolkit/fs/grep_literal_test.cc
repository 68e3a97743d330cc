#include "toolkit/fs/grep_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace toolkit::fs {
namespace {

// Every start position of every text from 0 to 47 bytes, with the needle placed anywhere (or
// nowhere) in a filler made of the needle's own bytes, so that the cheap two-byte test passes
// often and the full comparison decides.
TEST(LiteralFinder, FindsWhatStringFindFinds) {
  const std::string needles[] = {"x", "ab", "aaa", "ERROR", "struct", std::string("a\0b", 3)};
  for (const std::string& needle : needles) {
    const LiteralFinder finder(needle);
    const size_t m = needle.size();
    for (size_t len = 0; len < 48; ++len) {
      for (size_t at = 0; at <= len + 1; ++at) {  // at > len - m: no placed needle
        std::string text(len, ' ');
        for (size_t i = 0; i < len; ++i) text[i] = needle[(i * 7 + i / 3) % m];
        if (at + m <= len) text.replace(at, m, needle);
        for (size_t from = 0; from <= len + 1; ++from) {
          const size_t want = from <= len ? text.find(needle, from) : std::string::npos;
          ASSERT_EQ(finder.Find(text, from), want)
              << testing::PrintToString(needle) << " in " << testing::PrintToString(text)
              << " from " << from;
        }
      }
    }
  }
  EXPECT_EQ(LiteralFinder("").Find("abc", 2), 2u);
}

}  // namespace
}  // namespace toolkit::fs

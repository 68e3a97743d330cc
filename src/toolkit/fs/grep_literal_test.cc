#include "toolkit/fs/grep_literal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace toolkit::fs {
namespace {

// Every start position of every text from 0 to 47 bytes, with the needle placed anywhere (or
// nowhere) in a filler made of the needle's own bytes, so that the cheap two-byte test passes
// often and the full comparison decides.
TEST(LiteralFinder, FindsWhatStringFindFinds) {
  const std::string needles[] = {"x", "ab", "aaa", "ERROR", "struct", std::string("a\0b", 3)};
  for (const std::string& needle : needles) {
    for (const LiteralSimd simd : {LiteralSimd::kBest, LiteralSimd::kSse2}) {
      const LiteralFinder finder(needle, simd);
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
  }
  EXPECT_EQ(LiteralFinder("").Find("abc", 2), 2u);
}

// The first start of any needle, on texts of 0 to 99 bytes made of the needles' own bytes with
// needles placed at random, from every start position: the vector loops, their ends and the
// byte-by-byte rest all give what the smallest std::string::find gives.
TEST(MultiLiteralFinder, FindsTheFirstStartOfAnyNeedle) {
  const std::vector<std::vector<std::string>> sets = {
      {"TODO", "FIXME", "XXX"},
      {"ab", "b", "abc"},
      {"a\nb", "zz"},
      {std::string("\0x", 2), "xy", "yx", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"one", "two", "three", "four", "five", "six", "seven", "eight"},
      {"q"},
  };
  unsigned seed = 1;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (const auto& needles : sets) {
    std::string bytes;
    for (const auto& n : needles) bytes += n;
    const MultiLiteralFinder best(needles), sse2(needles, LiteralSimd::kSse2);
    for (size_t len = 0; len < 100; ++len) {
      std::string text(len, ' ');
      for (auto& c : text) c = bytes[next() % bytes.size()];
      for (int k = static_cast<int>(next() % 3); k > 0 && len > 0; --k) {
        const std::string& n = needles[next() % needles.size()];
        const size_t at = next() % len;
        text.replace(at, std::min(n.size(), len - at), n.substr(0, len - at));
      }
      for (size_t from = 0; from <= len + 1; ++from) {
        size_t want = std::string::npos;
        for (const auto& n : needles) {
          if (from <= len) want = std::min(want, text.find(n, from));
        }
        ASSERT_EQ(best.Find(text, from), want) << testing::PrintToString(text) << " from " << from;
        ASSERT_EQ(sse2.Find(text, from), want) << testing::PrintToString(text) << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace toolkit::fs

/*
 * Compares `Quote` with expected literals for plain text, named and hex escapes, a two-byte
 * letter, a stray 0xFF, and a NUL passed with an explicit length.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"grep2", R"("grep2")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"\xD0\xB6", "\"\xD0\xB6\""},
      {"\xFF" "a", R"("\xffa")"},
      {std::string("\0", 1), R"("\x00")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

}  // namespace
}  // namespace base

/*
 * Checks glob matching with a table of pattern, name and expected answer, and the validity check
 * with a few patterns of its own. GlobMatch answers false both for a mismatch and for a malformed
 * pattern, so only the GlobValid test can tell the two apart.
 */
#include "toolkit/fs/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace toolkit::fs {
namespace {

struct GlobCase {
  std::string pattern;
  std::string name;
  bool match;
};

// "a*b*c" against "aXbYbZc" needs the second star to take "YbZ"; against "aXbYbZ" that star
// reaches the end of the name without finding a "c".
TEST(GlobMatch, Table) {
  const GlobCase cases[] = {
      {"*.ts", "app.ts", true},
      {"*.ts", "app.tsx", false},
      {"*.ts", ".ts", true},
      {"*.{ts,tsx}", "app.ts", false},
      {"*.{ts,tsx}", "app.{ts,tsx}", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "я", true},  // one character, two bytes
      {"??", "я", false},
      {"*.GO", "main.go", false},  // letter case counts
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[а-я]", "ж", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"main.go", "main.go", true},
      {"*_test.cc", "glob_test.cc", true},
      // Malformed patterns match nothing, even where a prefix would have decided.
      {"[", "[", false},
      {"[]", "a", false},
      {"[^]", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a", "a", false},
      {"x[", "y", false},
      {"a\\", "a", false},
      {"*[", "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// Braces are ordinary characters, so the first pattern is valid; "[z" lacks its "]", and the last
// pattern ends in a lone backslash.
TEST(GlobValid, Table) {
  EXPECT_TRUE(GlobValid("*.{ts,tsx}"));
  EXPECT_TRUE(GlobValid("[a-z]*"));
  EXPECT_FALSE(GlobValid("[z"));
  EXPECT_FALSE(GlobValid("ab\\"));
}

}  // namespace
}  // namespace toolkit::fs

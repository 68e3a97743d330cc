/*
 * Checks which repeated keys are reported: top-level ones, including escaped spellings, but not
 * nested ones or those after a syntax error.
 */
#include "nodeproto/duplicate_keys.h"

#include <gtest/gtest.h>

namespace nodeproto {
namespace {

struct Case {
  const char* body;
  std::optional<std::string> want;
};

TEST(HasDuplicateKeysTest, Table) {
  const Case cases[] = {
      {R"({"call_id":"a","call_id":"b"})", "call_id"},
      {R"({"a":{"k":1},"b":{"k":2}})", std::nullopt},
      {R"({"call_id":"a","CALL_ID":"b"})", std::nullopt},
      {R"({"call_id":"a","call\u005fid":"b"})", "call_id"},
      {R"( { "x" : [ {"a":1}, "}" ] , "y" : "\"" , "x" : null } )", "x"},
      {R"({"a":{"a":1,"a":2}})", std::nullopt},
      {R"({"a":1,"b":2,"c":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"a":1,"a":2}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"a":1 "a":2})", std::nullopt},
      {R"({"a":1,"a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HasDuplicateKeys(c.body), c.want) << c.body;
}

// With 200000 nested arrays, a scanner recursing per level could exhaust the stack before reaching
// the second "a".
TEST(HasDuplicateKeysTest, DeepNestingIsSkippedWithoutRecursion) {
  std::string deep =
      R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"a":1})";
  EXPECT_EQ(HasDuplicateKeys(deep), "a");
}

}  // namespace
}  // namespace nodeproto

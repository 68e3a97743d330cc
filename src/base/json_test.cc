/*
 * Checks the JSON layer mostly through text: values are written and compared byte for byte, broken
 * UTF-8 and lone surrogate escapes are read back as U+FFFD, and parse failures are judged by their
 * messages. The decoder test binds one set of local variables that keep their values from one
 * decode to the next, so the order of its calls matters. The tables print the input of a failing
 * case.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Json, WritesCompactWithExtraEscapes) {
  Json j;
  j["z"] = "a<b>&c\u2028\u2029";
  j["a"] = 1;
  // 0xFF never occurs in UTF-8, so the writer has to replace it with U+FFFD.
  j["bad"] = std::string("x\xff") + "y";
  // The expected text is in three pieces because a raw literal does not interpret \xEF; the
  // middle, ordinary literal supplies the bytes of U+FFFD.
  EXPECT_EQ(WriteJson(j), R"({"z":"a\u003cb\u003e\u0026c\u2028\u2029","a":1,"bad":"x)"
                          "\xEF\xBF\xBD"
                          R"(y"})");
  SortedJson m;
  m["z"] = true;
  m["a"] = Json::array();
  EXPECT_EQ(WriteJson(m), R"({"a":[],"z":true})");
  EXPECT_EQ(QuoteJson("\"\n"), R"("\"\n")");
}

// The number of replacements follows from where a sequence stops being possible: 0xA0 cannot
// follow 0xED, so the surrogate's three bytes give three U+FFFD, while a cut-off 0xC3 gives one.
TEST(Json, Utf8Repair) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
    // Input counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
  }
  auto parsed = ParseJson("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["k"], "a\xEF\xBF\xBD");
}

TEST(Json, DecoderMatchesKeysLenientlyAndTypesStrictly) {
  std::string id;
  int64_t n = 7;
  bool flag = false;
  std::map<std::string, std::string> layer;
  // Each call builds a fresh decoder over the same captured variables, so a field that a text does
  // not set still holds its earlier value.
  auto decode = [&](std::string_view text) {
    return ObjectDecoder()
        .Field("call_id", &id)
        .Field("agent_id", &n)
        .Field("enabled", &flag)
        .Field("layer", &layer)
        .DecodeText(text);
  };
  // Null must leave `n` at its starting 7, and the two keys in other letter case must still find
  // their fields.
  ASSERT_TRUE(decode(R"({"CALL_ID":"a","agent_id":null,"unknown":[1],"Enabled":true})"));
  EXPECT_EQ(id, "a");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(flag);
  // Of two keys for one field, the later one wins.
  ASSERT_TRUE(decode(R"({"call_id":"first","Call_Id":"second"})"));
  EXPECT_EQ(id, "second");

  // 1e2 is a whole number but is written in floating-point form, and 18446744073709551615 is
  // 2^64-1, above the int64 maximum; neither may be converted silently.
  const char* bad[] = {
      R"({"agent_id":"1"})", R"({"agent_id":1.5})",
      R"({"agent_id":1e2})", R"({"agent_id":18446744073709551615})",
      R"({"call_id":1})",    R"({"enabled":"true"})",
      R"({"layer":[]})",     R"([])",
      R"({"call_id":)",
  };
  for (const char* text : bad) EXPECT_FALSE(decode(text)) << text;
  // A top-level null succeeds and sets nothing, unlike the `[]` in the list above.
  ASSERT_TRUE(decode("null"));
  auto err = decode(R"({"agent_id":"x"})");
  EXPECT_EQ(err.error().message(), "cannot decode string into field \"agent_id\" of type int64");
}

TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, value;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"("\ude00\ud83d")", fffd + fffd},         // the wrong way round
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\ud800)", ""},  // still not JSON: unterminated
  };
  // An empty `value` marks a text that must fail to parse, so this table cannot also expect an
  // empty string.
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.text);
    if (c.value.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
  // Keys too, and positions in later errors are unchanged by the rewrite.
  auto object = ParseJson(R"({"k\udfff":1})");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->contains("k" + fffd));
  // The stray bracket is at column 11 of the original text: 2 characters for `["`, 6 for the
  // escape, 2 for `",`, then the bracket.
  auto err = ParseJson(R"(["\ud800",])");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), ::testing::StartsWith("parse error at line 1, column 11:"));
}

// Puts `inner` between `depth` copies of `open` and of `close`; an empty `close` leaves the text
// unterminated.
std::string nested(std::string_view open, size_t depth, std::string_view inner,
                   std::string_view close) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Arrays and objects count towards one limit: 511 objects around `[]` make 512 levels and parse,
// while 512 around it make 513 and fail. The unclosed 512 brackets stay within the limit, so they
// fail as plain syntax at column 513, just past the last character.
TEST(Json, NestingDeeperThanTheLimitIsAParseError) {
  const std::string tooDeep = "nesting deeper than 512 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {nested("[", 512, "", "]"), ""},
      {nested("[", 513, "", "]"), tooDeep},
      {nested(R"({"k":)", 511, "[]", "}"), ""},
      {nested(R"({"k":)", 512, "[]", "}"), tooDeep},
      {"[" + nested(R"({"k":)", 512, "1", "}") + "]", tooDeep},
      // About a megabyte of brackets: the check stops the parse long before the end.
      {nested("[", 500'000, "", "]"), tooDeep},
      {nested("[", 500'000, "", ""), tooDeep},
      {nested("[", 512, "", ""), "parse error at line 1, column 513: syntax error"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJson(c.text);
    // Only the first 40 characters go into the failure message, since some cases are very long.
    std::string head = std::to_string(c.text.size()) + " bytes: " + c.text.substr(0, 40);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << head << ": " << parsed.error().message();
      EXPECT_EQ(WriteJson(*parsed), c.text) << head;
    } else {
      ASSERT_FALSE(parsed) << head;
      EXPECT_THAT(parsed.error().message(), ::testing::StartsWith(c.error)) << head;
    }
  }
  // Record decoding reports it as any other parse error.
  std::string id;
  // One object and 600 arrays make 601 levels.
  auto st = ObjectDecoder()
                .Field("call_id", &id)
                .DecodeText(R"({"call_id":"a","x":)" + nested("[", 600, "", "]") + "}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tooDeep);
}

}  // namespace
}  // namespace base

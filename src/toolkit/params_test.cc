/*
 * Pins down the conversion rules of the parameter readers, mostly as tables of a JSON value and
 * the result expected for it. The defaults are chosen so that falling back cannot be mistaken for
 * a successful conversion.
 */
#include "toolkit/params.h"

#include <limits>

#include <gtest/gtest.h>

namespace toolkit {
namespace {

using base::Json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParamString, OnlyStringsCount) {
  Json params = {{"s", "text"}, {"n", 5}, {"b", true}, {"z", nullptr}, {"o", Json::object()}};
  EXPECT_EQ(paramString(params, "s"), "text");
  // "S" differs from the existing key only in case and must count as absent.
  for (const char* key : {"n", "b", "z", "o", "absent", "S"}) {
    EXPECT_EQ(paramString(params, key), "") << key;
  }
  // Parameters that are no object give empty text too, even where an array or a string contains
  // "s".
  for (const Json& notAMap : {Json(), Json::array({"s"}), Json("s"), Json(3)}) {
    EXPECT_EQ(paramString(notAMap, "s"), "") << notAMap.dump();
  }
}

TEST(ParamIntDefault, Table) {
  struct Case {
    Json value;
    int64_t want;
  };
  // 9.3e18 lies just above 2^63, about 9.22e18, and saturates, while the same excess written as
  // text gives the default. "7\0" is passed with its length, so the NUL counts as a character
  // after the number and spoils it.
  const Case cases[] = {
      {7, 7},
      {7.9, 7},
      {-7.9, -7},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {Json(uint64_t{18446744073709551615u}), kMax},
      {1e308, kMax},
      {-1e308, kMin},
      {9.3e18, kMax},
      {-9.3e18, kMin},
      // Not an integer text, or out of range: the default.
      {"7.0", 99},
      {"seven", 99},
      {"", 99},
      {" 7", 99},
      {"7 ", 99},
      {"+-7", 99},
      {"-", 99},
      {"9223372036854775808", 99},
      {"-9223372036854775809", 99},
      {"0x10", 99},
      {std::string("7\0", 2), 99},
      {true, 99},
      {nullptr, 99},
      {Json::array({7}), 99},
      {Json::object({{"v", 7}}), 99},
      {std::numeric_limits<double>::infinity(), 99},
      {-std::numeric_limits<double>::infinity(), 99},
      {std::numeric_limits<double>::quiet_NaN(), 99},
  };
  for (const auto& c : cases) {
    // No case converts to 99, so that number always means the default was used.
    EXPECT_EQ(paramIntDefault(Json{{"n", c.value}}, "n", 99), c.want) << c.value.dump();
  }
  EXPECT_EQ(paramIntDefault(Json::object(), "n", 99), 99);
  EXPECT_EQ(paramIntDefault(Json(), "n", 99), 99);
}

TEST(ParamBoolDefault, Table) {
  struct Case {
    Json value;
    bool def;
    bool want;
  };
  // Where a value is recognized, the default is its opposite, so ignoring the value would fail.
  // "y" appears with both defaults because it must follow whichever is given, and 1 and 0 show
  // that numbers are not read as booleans.
  const Case cases[] = {
      {true, false, true},   {false, true, false},
      {"YES", false, true},  {"True", false, true},
      {"1", false, true},    {"0", true, false},
      {"no", true, false},   {"FALSE", true, false},
      {"y", false, false},   {"y", true, true},
      {1, false, false},     {0, true, true},
      {"", true, true},      {" yes", false, false},
      {nullptr, true, true}, {Json::array(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paramBoolDefault(Json{{"b", c.value}}, "b", c.def), c.want)
        << c.value.dump() << " default " << c.def;
  }
  EXPECT_TRUE(paramBoolDefault(Json::object(), "b", true));
}

}  // namespace
}  // namespace toolkit

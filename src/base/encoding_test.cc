/*
 * Checks the hexadecimal and Base64 functions against fixed expected values. The Base64 tests run
 * tables of cases: encoding results are also decoded back to their input, while decoding cases
 * expect either bytes or an exact error message with its offset.
 */
#include "base/encoding.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  const unsigned char bytes[] = {0x12, 0xf0};
  EXPECT_EQ(HexEncode(bytes, sizeof bytes), "12f0");
}

TEST(HexDigitValue, BothCases) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue(' '), -1);
}

TEST(IsSha256Hex, SixtyFourLowerCaseDigits) {
  EXPECT_TRUE(IsSha256Hex(std::string(64, 'a')));
  EXPECT_TRUE(IsSha256Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(65, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(64, 'A')));
  std::string notHex(64, 'a');
  // The length stays 64, so only a check that reaches the last character can reject this.
  notHex[63] = 'g';
  EXPECT_FALSE(IsSha256Hex(notHex));
}

TEST(EncodeBase64, StandardAlphabetWithPadding) {
  // The lengths cover remainders of zero, one and two bytes; "\xfb\xff" splits into 62, 63 and 60,
  // which reaches both "+" and "/".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"h", "aA=="},
      {"hi", "aGk="},
      {"hello", "aGVsbG8="},
      {"hello!", "aGVsbG8h"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
    EXPECT_EQ(DecodeBase64(EncodeBase64(c.in)).value(), c.in) << c.in;
  }
}

TEST(DecodeBase64, StandardAlphabetWithPadding) {
  // A bad character is reported at its own offset, as in "aG=k" at 3, but an unfinished group at
  // its start, as in "aGk" at 0.
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: an error
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"aGk=", "hi", ""},
      {"aGVsbG8=", "hello", ""},
      {"aGVsbG8h", "hello!", ""},
      {"aA==", "h", ""},
      {"aGVs\r\nbG8=\n", "hello", ""},
      {"+/8=", "\xfb\xff", ""},
      {"aGk", std::nullopt, "illegal base64 data at input byte 0"},
      {"aGVsbG8", std::nullopt, "illegal base64 data at input byte 4"},
      {"a===", std::nullopt, "illegal base64 data at input byte 1"},
      {"aG=k", std::nullopt, "illegal base64 data at input byte 3"},
      {"aGk=aGk=", std::nullopt, "illegal base64 data at input byte 4"},
      {"a*bc", std::nullopt, "illegal base64 data at input byte 1"},
      {"aGk-", std::nullopt, "illegal base64 data at input byte 3"},
      {"aGk= ", std::nullopt, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    if (c.out) {
      // ASSERT leaves the test here, because reading the value of a failed result below would be
      // undefined behaviour.
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace base

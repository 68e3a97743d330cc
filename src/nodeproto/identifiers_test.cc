/*
 * Checks random identifiers by shape and uniqueness, and the deterministic helpers by exact text.
 */
#include "nodeproto/identifiers.h"

#include <set>

#include <gtest/gtest.h>

namespace nodeproto {
namespace {

bool hasMessageIDShape(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the hyphens at 8, 13, 18 and 23.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(IdentifiersTest, MessageIDsHaveTheirShapeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newMessageID();
    EXPECT_TRUE(hasMessageIDShape(id)) << id;
    // insert reports false in second when the identifier was already seen.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(IdentifiersTest, MessageIDFormatAndTimeFallback) {
  std::array<uint8_t, 16> b{};
  // Multiples of 17 give bytes with two equal digits, from 0x00 to 15 * 17 = 0xff, so a misplaced
  // byte is easy to spot.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(formatMessageID(b), "00112233-4455-6677-8899-aabbccddeeff");
  // The time's lowest byte, 08, leads, and the eight bytes repeat from the middle of the third
  // group onwards.
  EXPECT_EQ(formatMessageID(fallbackIDBytes(0x0102030405060708)),
            "08070605-0403-0201-0807-060504030201");
}

TEST(IdentifiersTest, RandomHexAndDigest) {
  auto nonce = randomHex(8);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 16u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace nodeproto

/*
 * Checks SHA-256 against known digests, feeding each message in pieces of several sizes to show
 * that the split does not change the result.
 */
#include "toolkit/sha256.h"

#include <gtest/gtest.h>

namespace toolkit {
namespace {

std::string hexOf(std::string_view data, size_t piece) {
  Sha256 h;
  // substr shortens the last piece; empty data makes no Update call at all.
  for (size_t i = 0; i < data.size(); i += piece) h.Update(data.substr(i, piece));
  return h.HexDigest();
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Sizes 63 and 65 make pieces straddle the 64-byte block boundary, while 64 hits it exactly.
    for (size_t piece : {1, 63, 64, 65, 4096}) {
      EXPECT_EQ(hexOf(c.data, piece), c.want) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace toolkit

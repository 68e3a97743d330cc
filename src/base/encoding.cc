/*
 * Turns bytes into lower-case hexadecimal or padded Base64, and Base64 back into bytes. Both
 * Base64 directions work on groups of 24 bits, three bytes against four characters, and the
 * decoding table is built from the encoding alphabet at compile time, so the two cannot disagree.
 * The functions share only these constant tables and keep no state between calls. Only decoding
 * can fail, and its error carries an input offset.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a Base64 character, or -1.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so unused entries need a distinct mark.
  t.fill(-1);
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}();

}  // namespace

std::string HexEncode(const unsigned char* data, size_t n) {
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the ranges itself because HexDigitValue also accepts upper case.
bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give 4 * (7 / 3) = 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // Going through unsigned char prevents sign extension, which would push the table index past 63.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(kBase64Alphabet[(bits >> 6) & 63]);
    out.push_back(kBase64Alphabet[bits & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  auto illegal = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int have = 0;            // characters of the current group of four
  int pads = 0;            // "=" seen in the current group
  size_t group_start = 0;  // offset of the current group's first character
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipped characters still advance i, so error offsets count them.
    if (c == '\n' || c == '\r') continue;
    if (have == 0) {
      // pads is not reset after a group, so a nonzero count here means the padded group has ended.
      if (pads > 0) return illegal(i);  // nothing may follow the padding
      group_start = i;
    }
    if (c == '=') {
      // Padding fills the last one or two places of a group, and only after two characters.
      if (have < 2) return illegal(i);
      ++pads;
    } else {
      int8_t v = kBase64Values[static_cast<unsigned char>(c)];
      if (v < 0 || pads > 0) return illegal(i);
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    if (++have == 4) {
      // Zeros stand in for the padded places: "aA==" holds 26 and 0, shifted by 12 to 0x680000,
      // whose top byte is 'h'.
      bits <<= 6 * pads;
      out.push_back(static_cast<char>(bits >> 16));
      if (pads < 2) out.push_back(static_cast<char>(bits >> 8));
      if (pads < 1) out.push_back(static_cast<char>(bits));
      bits = 0;
      have = 0;
    }
  }
  // The text ended inside a group; "aGVsbG8" reports 4, where its second group starts.
  if (have != 0) return illegal(group_start);
  return out;
}

}  // namespace base

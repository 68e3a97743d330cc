/*
 * Produces the device's identifiers, nonces and digests, all spelled by one hex helper. Random
 * bytes come from OpenSSL, and the callers differ when that source fails: newMessageID falls back
 * to the clock, while randomHex returns an error.
 */
#include "nodeproto/identifiers.h"

#include <chrono>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace nodeproto {
namespace {

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first, so 0xA5 becomes "a5".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string formatMessageID(const std::array<uint8_t, 16>& bytes) {
  std::string h = hex(bytes.data(), bytes.size());
  // The cuts at digits 8, 12, 16 and 20 only insert hyphens; no bit of the input is changed.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::array<uint8_t, 16> fallbackIDBytes(int64_t unixNanos) {
  std::array<uint8_t, 16> b{};
  auto u = static_cast<uint64_t>(unixNanos);
  for (size_t i = 0; i < 8; ++i) {
    // Shifting the unsigned copy by 8 * i takes the lowest byte first: 0x0102030405060708 gives
    // b[0] = b[8] = 0x08.
    b[i] = b[i + 8] = static_cast<uint8_t>(u >> (8 * i));
  }
  return b;
}

std::string newMessageID() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    b = fallbackIDBytes(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  return formatMessageID(b);
}

base::Result<std::string> randomHex(size_t n) {
  std::vector<uint8_t> b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    return base::Fail(base::Error("random source failed"));
  }
  return hex(b.data(), n);
}

std::string Sha256Hex(std::string_view bytes) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex(md, sizeof md);
}

}  // namespace nodeproto

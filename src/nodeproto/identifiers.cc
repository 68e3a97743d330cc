/*
 * Turns bytes from the platform's random source into frame identifiers and hex strings. The two
 * users treat its failure differently: newMessageID falls back to the clock and still returns an
 * identifier, while randomHex returns an error, so its digits never come from the time.
 */
#include "nodeproto/identifiers.h"

#include <chrono>
#include <vector>

#include "base/encoding.h"
#include "platform/random.h"

namespace nodeproto {

std::string formatMessageID(const std::array<uint8_t, 16>& bytes) {
  std::string h = base::HexEncode(bytes.data(), bytes.size());
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::array<uint8_t, 16> fallbackIDBytes(int64_t unixNanos) {
  std::array<uint8_t, 16> b{};
  auto u = static_cast<uint64_t>(unixNanos);
  for (size_t i = 0; i < 8; ++i) {
    // For 0x0102, bytes 0 and 8 become 02, bytes 1 and 9 become 01, the rest 0.
    b[i] = b[i + 8] = static_cast<uint8_t>(u >> (8 * i));
  }
  return b;
}

std::string newMessageID() {
  std::array<uint8_t, 16> b{};
  if (!platform::RandomBytes(b.data(), b.size())) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    b = fallbackIDBytes(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  return formatMessageID(b);
}

base::Result<std::string> randomHex(size_t n) {
  std::vector<uint8_t> b(n);
  if (!platform::RandomBytes(b.data(), n)) {
    return base::Fail(base::Error("random source failed"));
  }
  return base::HexEncode(b.data(), n);
}

}  // namespace nodeproto

// SHA-256 (FIPS 180-4), kept here so that the tool worker does not need a crypto library just
// to fingerprint file windows: the worker executable links only the C++ runtime, RE2 and the
// tool kit. The parts that link OpenSSL anyway use base/sha256_hex.h instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace toolkit {

class Sha256 {
 public:
  void Update(std::string_view data);
  // The digest as 64 lower-case hexadecimal characters. Ends the hashing.
  std::string HexDigest();

 private:
  void block(const uint8_t* p);

  std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> pending_ = {};
  size_t pendingLen_ = 0;
  uint64_t totalLen_ = 0;
};

}  // namespace toolkit

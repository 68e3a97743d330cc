// Identifiers and digests that the device makes: frame identifiers, random nonces and the
// SHA-256 digests of result texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256_hex.h"

namespace nodeproto {

// 16 random bytes as 36 characters, 8-4-4-4-12 lowercase hex digits with hyphens. Never fails:
// without a random source it uses the current time.
std::string newMessageID();

// n bytes from the system's cryptographically secure random source as 2n lowercase hex digits.
base::Result<std::string> randomHex(size_t n);

// The lowercase hex SHA-256 of `bytes` (64 digits).
using base::Sha256Hex;

// The identifier text for 16 given bytes (exposed for tests).
std::string formatMessageID(const std::array<uint8_t, 16>& bytes);
// The 16 bytes used when the random source fails: the Unix time in nanoseconds as 8 bytes,
// least significant first, twice.
std::array<uint8_t, 16> fallbackIDBytes(int64_t unixNanos);

}  // namespace nodeproto

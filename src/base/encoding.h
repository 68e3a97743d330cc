// Bytes as text and back: lower-case hexadecimal and standard Base64. The one home of these
// encodings; nothing here needs more than the C++ library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Each byte as two lower-case hexadecimal digits ("\x01\xab" gives "01ab").
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const unsigned char* data, size_t n);

// The value (0 to 15) of a hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);

// Whether `text` is a SHA-256 digest as text (base/sha256_hex.h): 64 lower-case hexadecimal
// digits.
bool IsSha256Hex(std::string_view text);

// Standard Base64 (RFC 4648, "+/" alphabet) with "=" padding.
std::string EncodeBase64(std::string_view bytes);

// Standard Base64 with "=" padding; line feeds and carriage returns anywhere are ignored. A
// failure names the offset in `text` ("illegal base64 data at input byte 3").
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace base

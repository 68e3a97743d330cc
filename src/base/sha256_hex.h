// The SHA-256 of a byte string as 64 lower-case hexadecimal characters, through OpenSSL. A
// library of its own (base_sha256), so that only the parts that link OpenSSL anyway use it: the
// tool worker links no crypto library and keeps its own SHA-256 (toolkit/sha256.h).
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Sha256Hex(std::string_view bytes);

}  // namespace base

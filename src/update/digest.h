// Digest: the lower-case hexadecimal SHA-256 of a byte string (64 characters).
#pragma once

#include <string>
#include <string_view>

namespace update {

std::string Digest(std::string_view bytes);

}  // namespace update

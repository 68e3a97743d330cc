#include "base/sha256_hex.h"

#include <openssl/evp.h>

#include <array>

#include "base/encoding.h"

namespace base {

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // SHA-256 of an in-memory buffer cannot fail short of memory exhaustion, which OpenSSL reports
  // by returning 0; the empty digest then never matches a manifest or a result digest.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  return HexEncode(md.data(), len);
}

}  // namespace base

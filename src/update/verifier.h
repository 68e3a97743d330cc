// The update verifier: plain Ed25519 (RFC 8032: no pre-hashing, no context) over the
// executable's bytes, with a 32-byte public key.
//
// The program's key is a build setting (DZ_UPDATE_PUBLIC_KEY, the standard Base64 of the 32
// bytes); a build without one has no verifier, and evaluation then refuses every executable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

class Verifier {
 public:
  explicit Verifier(std::string publicKey) : key_(std::move(publicKey)) {}

  // A key that is not 32 bytes: "update: bad public key size %d"; a signature that is not 64
  // bytes: "update: bad signature size %d"; a signature that does not verify: ErrBadSignature.
  base::Status Verify(std::string_view payload, std::string_view signature) const;

 private:
  std::string key_;
};

std::shared_ptr<const Verifier> NewUpdateVerifier(std::string publicKey);

// A verifier for a Base64 key text; null for an empty text. A text that is not the Base64 of
// 32 bytes: "update: некорректный встроенный публичный ключ (len=%d)" with the decoded length.
base::Result<std::shared_ptr<const Verifier>> VerifierFromBase64(std::string_view keyBase64);

// The verifier of the build's key; null when the build has none. (The build refuses a key
// that is not the Base64 of 32 bytes, so the error above cannot arise from the build's own.)
base::Result<std::shared_ptr<const Verifier>> UpdateVerifier();

// The build's key text, empty when none was configured.
std::string_view BuiltInPublicKey();

}  // namespace update

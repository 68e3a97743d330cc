/*
 * Checks an Ed25519 signature over a whole payload in one OpenSSL call, and builds the verifiers
 * that do so from raw or Base64 keys. The build's key text passes through VerifierFromBase64 into
 * a shared const Verifier, whose Verify keeps no state between calls. A caller has to tell apart
 * an error, a successful result holding a null pointer, and a usable verifier.
 */
#include "update/verifier.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "update/errors.h"

#ifndef DZ_UPDATE_PUBLIC_KEY
#define DZ_UPDATE_PUBLIC_KEY ""
#endif

namespace update {

base::Status Verifier::Verify(std::string_view payload, std::string_view signature) const {
  // The constructor takes a key of any length, so the size is checked on each call.
  if (key_.size() != 32) {
    return base::Fail(base::Errorf("update: bad public key size {}", key_.size()));
  }
  if (signature.size() != 64) {
    return base::Fail(base::Errorf("update: bad signature size {}", signature.size()));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key_.data()), key_.size()),
      &EVP_PKEY_free);
  // OpenSSL refuses a public key that is not a valid curve point: no signature verifies then.
  if (!pkey) return base::Fail(ErrBadSignature);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a named
  // digest here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return base::Fail(ErrBadSignature);
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // Only 1 means verified: a mismatch gives 0 and other failures may be negative, so a plain
  // non-zero test would accept errors.
  if (ok != 1) return base::Fail(ErrBadSignature);
  return base::Ok();
}

std::shared_ptr<const Verifier> NewUpdateVerifier(std::string publicKey) {
  return std::make_shared<const Verifier>(std::move(publicKey));
}

base::Result<std::shared_ptr<const Verifier>> VerifierFromBase64(std::string_view keyBase64) {
  if (keyBase64.empty()) return std::shared_ptr<const Verifier>();
  auto key = base::DecodeBase64(keyBase64);
  // Text that does not decode is reported with len=0, a decoded 31-byte key with len=31.
  size_t len = key ? key->size() : 0;
  if (!key || len != 32) {
    return base::Fail(base::Errorf("update: некорректный встроенный публичный ключ (len={})", len));
  }
  return NewUpdateVerifier(std::move(*key));
}

std::string_view BuiltInPublicKey() {
  return DZ_UPDATE_PUBLIC_KEY;
}

base::Result<std::shared_ptr<const Verifier>> UpdateVerifier() {
  return VerifierFromBase64(BuiltInPublicKey());
}

}  // namespace update

/*
 * Makes a throwaway Ed25519 key pair with OpenSSL and uses it to sign payloads and write whole
 * manifests for tests. The constructor generates the key, the other methods only read it, and the
 * destructor frees it. SignedManifest joins the pieces: it hashes the payload, signs the same
 * payload and writes both into the JSON. Key generation, raw export and signing abort the process
 * on failure, so tests have no error to handle there.
 */
#include "update/testing/test_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.h"

namespace update::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test key: %s failed\n", what);
  std::abort();
}

// The pointer leads into the BIO's own memory, which has no terminating zero. The bytes are
// therefore copied by length, and the copy must be made before BIO_free.
std::string readBio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

struct TestKey::Impl {
  EVP_PKEY* pkey = nullptr;
};

TestKey::TestKey() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // keygen allocates the key because the pointer starts as null; from then on impl_ owns it.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &impl_->pkey) != 1) {
    die("keygen");
  }
  EVP_PKEY_CTX_free(ctx);
}

TestKey::~TestKey() {
  EVP_PKEY_free(impl_->pkey);
}

std::string TestKey::PublicKey() const {
  std::string out(32, '\0');
  // Holds the buffer's size going in and the number of bytes written coming out.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(impl_->pkey, reinterpret_cast<unsigned char*>(out.data()),
                                  &len) != 1) {
    die("public key");
  }
  out.resize(len);
  return out;
}

std::string TestKey::PublicKeyBase64() const {
  return Base64(PublicKey());
}

std::string TestKey::Sign(std::string_view payload) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no separate digest, so the digest type is null, and it signs in a single call
  // because OpenSSL offers no piecewise update for it.
  if (!md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, impl_->pkey) != 1 ||
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    die("sign");
  }
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

std::string TestKey::SignBase64(std::string_view payload) const {
  return Base64(Sign(payload));
}

std::string TestKey::PrivatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given the PEM is written unencrypted, so it can be read without a passphrase.
  PEM_write_bio_PrivateKey(bio, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = readBio(bio);
  BIO_free(bio);
  return out;
}

std::string TestKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->pkey);
  std::string out = readBio(bio);
  BIO_free(bio);
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44 and the
  // resize drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SignedManifest(const TestKey& key, std::string_view version, std::string_view url,
                           std::string_view payload) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(payload.data(), payload.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two lower-case digits per byte, as ParseManifest demands; without the padding a byte of 5
  // would shorten the text.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  base::Json j = base::Json::object();
  j["version"] = std::string(version);
  j["url"] = std::string(url);
  j["sha256"] = hex;
  j["signature"] = key.SignBase64(payload);
  return base::WriteJson(j);
}

}  // namespace update::testing

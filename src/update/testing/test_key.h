// Test support: an Ed25519 key pair made when the test runs (no private key is ever stored in
// the repository), and the pieces of a release signed with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace update::testing {

class TestKey {
 public:
  // A fresh key pair; aborts the test program when OpenSSL cannot make one.
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The raw 32-byte public key, and its standard Base64.
  std::string PublicKey() const;
  std::string PublicKeyBase64() const;
  // The 64-byte Ed25519 signature of `payload`, and its standard Base64.
  std::string Sign(std::string_view payload) const;
  std::string SignBase64(std::string_view payload) const;
  // The private key as PEM (for `openssl pkeyutl`), and the public one.
  std::string PrivatePem() const;
  std::string PublicPem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Base64(std::string_view bytes);

// A manifest (JSON) for `payload` at `url`, signed with `key`.
std::string SignedManifest(const TestKey& key, std::string_view version, std::string_view url,
                           std::string_view payload);

}  // namespace update::testing

/*
 * Checks which error Evaluate reports when a payload, manifest or key is wrong, and what the plan
 * holds when nothing is. Manifests are signed with keys made in each test, then damaged one field
 * at a time. Several cases carry two faults at once, so the message that comes back proves the
 * order of the checks. The last test covers building a verifier from base64 text.
 */
#include "update/evaluate.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha256_hex.h"
#include "update/errors.h"
#include "update/testing/test_key.h"

namespace update {
namespace {

using testing::Base64;
using testing::SignedManifest;
using testing::TestKey;

// Reports a fixed list of ids as the running calls, so the expected count is known.
class ListStopper final : public ActiveCallsStopper {
 public:
  explicit ListStopper(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::vector<std::string> RunningCallsSnapshot() override { return ids_; }

 private:
  std::vector<std::string> ids_;
};

// The manifest of `payload` with one field replaced.
std::string withField(std::string manifest, const std::string& key, const std::string& value) {
  // The signature covers the payload, not the manifest, so editing a field leaves the signature
  // valid for the same payload.
  auto j = base::ParseJson(manifest).value();
  j[key] = value;
  return base::WriteJson(j);
}

TEST(Evaluate, Table) {
  TestKey key, other;
  const std::string payload = "#!/bin/sh\necho new\n";
  std::string good = SignedManifest(key, "1.2.0", "https://h.example/exe", payload);
  std::string tampered = payload + " ";
  // Still valid base64, so it passes the decoding step and is refused by the verifier for its
  // size.
  std::string sig63 = Base64(key.Sign(payload).substr(0, 63));

  // An empty `error` means the case must pass; "digest" asks only for a part of the message; any
  // other text must match the whole message. `badManifest` tells whether the error must be
  // recognisable as ErrBadManifest.
  struct Case {
    std::string name, manifest, payload, error;
    bool badManifest = false;
  };
  // The last case has both an empty version and a tampered payload: the version error shows that
  // the manifest is parsed before the digest is compared.
  const Case cases[] = {
      {"signed", good, payload, ""},
      {"one byte different fails at the digest whatever its signature",
       SignedManifest(key, "1.2.0", "https://h.example/exe", tampered), payload, "digest", true},
      {"tampered payload", good, tampered,
       "update: bad manifest: payload digest mismatch (manifest " + base::Sha256Hex(payload) +
           ", actual " + base::Sha256Hex(tampered) + ")",
       true},
      {"signature of another key", SignedManifest(other, "1.2.0", "https://h/e", payload), payload,
       "update: artifact rejected: update: signature mismatch"},
      {"63-byte signature", withField(good, "signature", sig63), payload,
       "update: artifact rejected: update: bad signature size 63"},
      {"signature not base64", withField(good, "signature", "!!!"), payload,
       "update: bad manifest: signature must be base64 ed25519", true},
      {"empty signature", withField(good, "signature", ""), payload,
       "update: bad manifest: signature must be base64 ed25519", true},
      {"bad manifest first", withField(good, "version", ""), tampered,
       "update: bad manifest: empty version", true},
  };
  // The coordinator keeps a plain pointer to this object, so it is declared first and outlives it.
  ListStopper two({"c1", "c2"});
  Coordinator coordinator(NewUpdateVerifier(key.PublicKey()), &two);
  for (const auto& c : cases) {
    auto plan = coordinator.Evaluate(c.manifest, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
      EXPECT_EQ(plan->manifest.Version, "1.2.0");
      EXPECT_EQ(plan->ActiveCalls, 2);
      EXPECT_TRUE(plan->ApplyRequiredStop);
      continue;
    }
    ASSERT_FALSE(plan.has_value()) << c.name;
    if (c.error == "digest") {
      EXPECT_TRUE(plan.error().message().find("payload digest mismatch") != std::string::npos)
          << c.name << ": " << plan.error().message();
    } else {
      EXPECT_EQ(plan.error().message(), c.error) << c.name;
    }
    // Signature failures must not pass for a bad manifest, so the kind is checked in both
    // directions.
    EXPECT_EQ(plan.error().Is(ErrBadManifest), c.badManifest) << c.name;
  }
}

TEST(Evaluate, VerifierAndStopperOptional) {
  TestKey key;
  const std::string payload(1000, 'x');
  std::string manifest = SignedManifest(key, "2.0.0", "file:///tmp/x", payload);

  auto plan = Coordinator(NewUpdateVerifier(key.PublicKey()), nullptr).Evaluate(manifest, payload);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ActiveCalls, 0);
  EXPECT_FALSE(plan->ApplyRequiredStop);

  // The payload and manifest agree here, so the missing key is the only thing left to fail.
  auto noKey = Coordinator(nullptr, nullptr).Evaluate(manifest, payload);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message(), "update: no public key configured");
  // The digest is compared before the missing key is noticed.
  auto noKeyTampered = Coordinator(nullptr, nullptr).Evaluate(manifest, payload + "!");
  EXPECT_TRUE(noKeyTampered.error().Is(ErrBadManifest));

  // Dropping one byte of the 32-byte key leaves 31. The verifier is still built, and the size is
  // reported only when it verifies.
  auto shortKey = Coordinator(NewUpdateVerifier(key.PublicKey().substr(1)), nullptr)
                      .Evaluate(manifest, payload);
  EXPECT_EQ(shortKey.error().message(),
            "update: artifact rejected: update: bad public key size 31");
}

TEST(Verifier, FromBase64) {
  TestKey key;
  auto v = VerifierFromBase64(key.PublicKeyBase64());
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(*v);
  EXPECT_TRUE((*v)->Verify("m", key.Sign("m")).has_value());
  EXPECT_TRUE((*v)->Verify("n", key.Sign("m")).error().Is(ErrBadSignature));

  // Empty text is no error: the result holds a null verifier, which Evaluate answers with
  // ErrNoPublicKey.
  auto none = VerifierFromBase64("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // Well-formed base64 of the wrong length reports the decoded size, 31; text that doesn't decode
  // reports 0.
  EXPECT_EQ(VerifierFromBase64(Base64(std::string(31, 'k'))).error().message(),
            "update: некорректный встроенный публичный ключ (len=31)");
  EXPECT_EQ(VerifierFromBase64("not base64!").error().message(),
            "update: некорректный встроенный публичный ключ (len=0)");
}

}  // namespace
}  // namespace update

// OSKeyring against a real gnome-keyring-daemon (run through scripts/with-keyring.sh).
#include "platform/keyring_os.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(OSKeyringTest, StoresReadsReplacesAndDeletesBySecretKindAndScope) {
  OSKeyring k;
  const std::string secret = std::string("tok\0en-", 7) + "ß✓ <>&";  // exact bytes, NUL included
  ASSERT_TRUE(k.Set(SecretKind::APIToken, "srv-a/42", secret));
  ASSERT_TRUE(k.Set(SecretKind::NodeCredential, "srv-a/42", "cred-1"));
  ASSERT_TRUE(k.Set(SecretKind::APIToken, "srv-a/43", "other-user"));

  EXPECT_EQ(k.Get(SecretKind::APIToken, "srv-a/42").value(), secret);
  EXPECT_EQ(k.Get(SecretKind::NodeCredential, "srv-a/42").value(), "cred-1");
  EXPECT_EQ(k.Get(SecretKind::APIToken, "srv-a/43").value(), "other-user");

  ASSERT_TRUE(k.Set(SecretKind::APIToken, "srv-a/42", "replaced"));
  EXPECT_EQ(k.Get(SecretKind::APIToken, "srv-a/42").value(), "replaced");

  ASSERT_TRUE(k.Delete(SecretKind::APIToken, "srv-a/42"));
  auto gone = k.Get(SecretKind::APIToken, "srv-a/42");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrSecretNotFound));
  // The other kind and the other scope are untouched.
  EXPECT_EQ(k.Get(SecretKind::NodeCredential, "srv-a/42").value(), "cred-1");
  EXPECT_EQ(k.Get(SecretKind::APIToken, "srv-a/43").value(), "other-user");
}

TEST(OSKeyringTest, MissingSecretIsRecognisableAndDeletingItIsNoError) {
  OSKeyring k;
  auto missing = k.Get(SecretKind::NodeCredential, "never/1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrSecretNotFound));
  EXPECT_EQ(missing.error().message(), "keyring get node-credential: секрет не найден");
  EXPECT_TRUE(k.Delete(SecretKind::NodeCredential, "never/1"));
}

TEST(OSKeyringTest, SecretLongerThanTheStoreTakesIsRefused) {
  OSKeyring k;
  EXPECT_TRUE(k.Set(SecretKind::APIToken, "big/1", std::string(kMaxSecretBytes, 'x')));
  auto tooBig = k.Set(SecretKind::APIToken, "big/2", std::string(kMaxSecretBytes + 1, 'x'));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "keyring set api-token: секрет длиннее 2560 байт");
  EXPECT_TRUE(base::Is(k.Get(SecretKind::APIToken, "big/2").error(), ErrSecretNotFound));
}

TEST(OSKeyringTest, TargetNameIsServiceKindAndScope) {
  EXPECT_EQ(OSKeyring::targetName(SecretKind::APIToken, "srv-a/42"),
            "org.dozerezad.odududa:api-token:srv-a/42");
  EXPECT_EQ(OSKeyring::targetName(SecretKind::NodeCredential, "s/1"),
            "org.dozerezad.odududa:node-credential:s/1");
}

}  // namespace
}  // namespace platform

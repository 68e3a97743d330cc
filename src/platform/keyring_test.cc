// OSKeyring against a real gnome-keyring-daemon (run through scripts/with-keyring.sh).
#include "platform/keyring_os.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/keyring.h"
#include "testing/heap_in_use.h"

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

// The node manager reads its credential at every connection attempt: reads must give back all
// they take, whatever libsecret keeps for itself.
TEST(OSKeyringTest, RepeatedReadsGiveTheirMemoryBack) {
  OSKeyring k;
  ASSERT_TRUE(k.Set(SecretKind::NodeCredential, "mem/1", "cred"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(k.Get(SecretKind::NodeCredential, "mem/1"));
  size_t before = dztest::HeapInUse();
  for (int i = 0; i < 1500; ++i)
    ASSERT_EQ(k.Get(SecretKind::NodeCredential, "mem/1").value(), "cred");
  // A kilobyte kept per read would be 1.5 MB.
  EXPECT_LT(dztest::HeapInUse(), before + 400 * 1024);
  EXPECT_TRUE(k.Delete(SecretKind::NodeCredential, "mem/1"));
}

// A locked collection: the existing item is "locked", never "not found", and nothing prompts
// except a read (or Unlock). A person who takes longer to type the password than a service call
// may take is not cut off. Runs last of the store's tests: it leaves the collection unlocked.
TEST(OSKeyringTest, LockedStoreIsUnavailableNeverNotFound) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(testing::StartPrompter());
  OSKeyring k(2s);
  ASSERT_TRUE(k.Set(SecretKind::APIToken, "srv-l/1", "locked-secret"));
  ASSERT_TRUE(testing::LockDefaultCollection());

  // Nothing here may prompt: the mock prompter expects no prompt and would fail one.
  auto missing = k.Get(SecretKind::APIToken, "never/9");
  EXPECT_TRUE(base::Is(missing.error(), ErrSecretNotFound)) << missing.error().message();
  EXPECT_TRUE(k.Delete(SecretKind::APIToken, "never/9"));
  struct Case {
    const char* op;
    base::Status outcome;
  } refused[] = {
      {"set", k.Set(SecretKind::APIToken, "srv-l/2", "x")},
      {"delete", k.Delete(SecretKind::APIToken, "srv-l/1")},
  };
  for (const Case& c : refused) {
    ASSERT_FALSE(c.outcome) << c.op;
    EXPECT_EQ(c.outcome.error().message(),
              fmt::format("keyring {} api-token: хранилище секретов заблокировано", c.op));
  }

  // The user declines the prompt of a read.
  testing::ExpectDecline();
  auto declined = k.Get(SecretKind::APIToken, "srv-l/1");
  ASSERT_FALSE(declined);
  EXPECT_TRUE(base::Is(declined.error(), ErrSecretStoreLocked)) << declined.error().message();
  EXPECT_FALSE(base::Is(declined.error(), ErrSecretNotFound));
  EXPECT_EQ(declined.error().message(), "keyring get api-token: хранилище секретов заблокировано");

  // A person types for longer than a call may last. (The declined prompt closes first.)
  for (int i = 0; i < 250 && testing::Prompting(); ++i) std::this_thread::sleep_for(20ms);
  OSKeyring quick(300ms);
  testing::ExpectPassword(1500ms);
  auto typed = quick.Get(SecretKind::APIToken, "srv-l/1");
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(*typed, "locked-secret");
  EXPECT_FALSE(testing::Expecting());
  EXPECT_TRUE(k.Unlock());  // unlocked now: no prompt
  EXPECT_TRUE(k.Delete(SecretKind::APIToken, "srv-l/1"));
}

TEST(OSKeyringTest, TargetNameIsServiceKindAndScope) {
  EXPECT_EQ(OSKeyring::targetName(SecretKind::APIToken, "srv-a/42"),
            "org.dozerezad.odududa:api-token:srv-a/42");
  EXPECT_EQ(OSKeyring::targetName(SecretKind::NodeCredential, "s/1"),
            "org.dozerezad.odududa:node-credential:s/1");
}

}  // namespace
}  // namespace platform

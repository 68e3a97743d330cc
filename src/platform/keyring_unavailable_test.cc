// OSKeyring when no Secret Service can be reached: every operation fails at once with its
// "keyring <op> <kind>: ..." error, and a missing service is never taken for a missing secret.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/keyring_os.h"

namespace platform {
namespace {

TEST(OSKeyringUnavailableTest, EveryOperationFailsWithItsError) {
  // Before any bus connection of this process: the session bus is a socket that is not there.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dz-no-bus", 1);
  OSKeyring k;

  auto set = k.Set(SecretKind::APIToken, "srv-a/42", "token-value");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("keyring set api-token: "))
      << set.error().message();

  auto get = k.Get(SecretKind::NodeCredential, "srv-a/42");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with("keyring get node-credential: "));
  EXPECT_FALSE(base::Is(get.error(), ErrSecretNotFound));

  auto del = k.Delete(SecretKind::APIToken, "srv-a/42");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().message().starts_with("keyring delete api-token: "));

  for (const auto& msg : {set.error().message(), get.error().message()}) {
    EXPECT_EQ(msg.find("token-value"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform

// OSKeyring's password prompt against a real gnome-keyring-daemon (run through
// scripts/with-keyring.sh) whose prompts gcr's mock prompter answers: a service that stops
// answering while its prompt is open does not hold the caller past the prompt's limit. A test
// program of its own: the daemon it stops is not fit for other tests afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/keyring_os.h"
#include "platform/testing/keyring.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(OSKeyringPromptTest, ServiceThatStopsAnsweringDuringAPromptLetsTheCallerGoAtTheLimit) {
  ASSERT_TRUE(testing::StartPrompter());
  OSKeyring k(1s, 1s);  // a call may take 1 s, the person 1 s
  ASSERT_TRUE(k.Set(SecretKind::APIToken, "srv-p/1", "prompted-secret"));
  ASSERT_TRUE(testing::LockDefaultCollection());

  // The person takes far longer than the limit; the service stops answering meanwhile, so it
  // never reports the prompt dismissed.
  testing::ExpectPassword(120s);
  auto read =
      std::async(std::launch::async, [&] { return k.Get(SecretKind::APIToken, "srv-p/1"); });
  while (!testing::Prompting()) std::this_thread::yield();
  ASSERT_TRUE(testing::PauseService());

  // Not a measurement: the bound only keeps a caller that is held for good from hanging the
  // test; the service is let go on before any assertion.
  bool returned = read.wait_for(60s) == std::future_status::ready;
  ASSERT_TRUE(testing::ResumeService());
  ASSERT_TRUE(returned) << "the caller was held past the prompt's limit";
  auto outcome = read.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "keyring get api-token: keyring ждёт пользователя: запрос пароля без ответа 1 с");
  EXPECT_FALSE(base::Is(outcome.error(), ErrSecretNotFound));
}

}  // namespace
}  // namespace platform

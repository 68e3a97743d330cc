#include "nodeproto/recovery.h"

#include <gtest/gtest.h>

#include "nodeproto/testing/fake_clock.h"

namespace nodeproto {
namespace {

using namespace std::chrono_literals;

const Time kDetected = Time{} + std::chrono::hours(24 * 365 * 50);

TEST(RecoveryPlanTest, AttemptsAtZeroSixtyAndOneTwentySeconds) {
  FakeClock clock(kDetected);
  RecoveryPlan plan{&clock, kDetected};

  auto first = plan.NextAttempt();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 1);
  EXPECT_EQ(first->Due.Fired(), kDetected);

  auto second = plan.NextAttempt();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Number, 2);
  auto third = plan.NextAttempt();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Number, 3);
  // The clock has not moved yet, so the count of three ends the schedule here, not expiry.
  EXPECT_FALSE(plan.NextAttempt());

  clock.Advance(59s);
  EXPECT_FALSE(second->Due.Fired());
  clock.Advance(1s);
  EXPECT_EQ(second->Due.Fired(), kDetected + 60s);
  EXPECT_FALSE(third->Due.Fired());
  clock.Advance(60s);
  EXPECT_EQ(third->Due.Fired(), kDetected + 120s);
  EXPECT_EQ(plan.TimeUntilDeadline(), 60s);
  EXPECT_FALSE(plan.Expired());
}

TEST(RecoveryPlanTest, LateAttemptIsDueAtOnce) {
  FakeClock clock(kDetected + 90s);
  // Starting with one attempt done makes the 60 s attempt next; at 90 s it fires with the current
  // time, not its due time.
  RecoveryPlan plan{&clock, kDetected, 1};
  auto attempt = plan.NextAttempt();
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->Number, 2);
  EXPECT_EQ(attempt->Due.Fired(), kDetected + 90s);
}

TEST(RecoveryPlanTest, ExpiredPlanHasNoAttempt) {
  // 180 s is the first expired instant; at 500 s the remaining time would be -320 s and is clamped
  // to zero.
  for (auto after : {180s, 500s}) {
    FakeClock clock(kDetected + after);
    RecoveryPlan plan{&clock, kDetected};
    EXPECT_TRUE(plan.Expired());
    EXPECT_EQ(plan.TimeUntilDeadline(), 0s);
    EXPECT_FALSE(plan.NextAttempt());
  }
}

TEST(SignalTest, WaitEndsOnFireOrOnContext) {
  RealClock clock;
  Signal soon = clock.After(1ms);
  auto at = soon.Wait(base::Context::Background());
  ASSERT_TRUE(at);

  Signal never = clock.After(std::chrono::hours(1));
  auto ctx = base::Context::Background();
  // Cancelling before the wait lets it end without the hour passing.
  ctx.Cancel();
  EXPECT_FALSE(never.Wait(ctx));

  Signal fired = Signal::AlreadyFired(kDetected);
  fired.Fire(kDetected + 1s);  // the first fire wins
  // The context is already cancelled, yet a fired signal still gives its time.
  EXPECT_EQ(fired.Wait(ctx), kDetected);
}

}  // namespace
}  // namespace nodeproto

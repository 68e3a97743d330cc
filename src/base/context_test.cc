#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/heap_in_use.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root = Context::Background();
  Context child = root.Child();
  Context grandchild = child.Child();
  std::atomic<int> calls = 0;
  auto reg = grandchild.OnDone([&] { calls++; });
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(calls.load(), 1);
  child.Cancel();
  EXPECT_EQ(calls.load(), 1);
  // A child of an ended context is born ended; a callback on it runs at once.
  Context late = child.Child();
  EXPECT_TRUE(late.Done());
  auto reg2 = late.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineEndsContextAndWaiters) {
  Context ctx = Context::Background().WithTimeout(50ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  Context parent = Context::Background().WithTimeout(1h);
  Context child = parent.WithTimeout(2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  Context ctx = Context::Background().Child();
  std::jthread t([&] { ctx.CancelWith(Error("stopped")); });
  ctx.Wait();
  EXPECT_EQ(ctx.Err().message(), "stopped");
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

// A context with a far deadline that ends early, or is simply dropped, gives its memory back at
// once, not when the deadline comes: a connection or keyring call made many times a second
// must not pile up.
TEST(Context, EndedOrDroppedContextsDoNotWaitForTheirDeadline) {
  Context parent = Context::Background();
  for (int round = 0; round < 2; ++round) {
    size_t before = dztest::HeapInUse();
    for (int i = 0; i < 50000; ++i) {
      Context ctx = parent.WithTimeout(1h);
      if (round == 0) ctx.Cancel();
    }
    // Tens of bytes per context would be megabytes here.
    EXPECT_LT(dztest::HeapInUse(), before + 512 * 1024) << "round " << round;
  }
  Context due = parent.WithTimeout(20ms);
  EXPECT_TRUE(due.WaitFor(10s));  // deadlines still fire
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  Context ctx = Context::Background().Child();
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

// A task still running while the process exits (one waiting for a child it started, say) may end
// a context after static objects have been destroyed; the end reasons must still be whole then.
TEST(Context, EndReasonsOutliveStaticDestruction) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reports a thread still running at exit; the fault shows under ASan.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  EXPECT_EXIT(
      {
        static std::atomic<int> rounds{0};
        std::thread([] {
          for (;;) {
            auto ctx = Context::Background().Child();
            ctx.Cancel();
            if (ctx.Err().message() != "context canceled") std::_Exit(3);
            if (!Is(ctx.Err(), ErrCanceled)) std::_Exit(4);
            rounds.fetch_add(1);
          }
        }).detach();
        while (rounds.load() < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base

// The journal used from several threads at once, through one handle and through two handles
// (two connections) on the same file.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/journal/journal.h"
#include "node/journal/testing/journal_files.h"

namespace node {
namespace {

using namespace node::testing;

// Two tests share journal handles among threads and judge the outcome by what the journal returns.
// The first has eight threads on two connections race to start one shared call while each also
// takes its own calls through to a result. The second closes a single handle while four threads
// keep offering calls. In both, the inner scope joins the threads, so the final checks see
// finished work.
TEST(JournalConcurrentTest, OneStartWinsAndEveryResultIsStored) {
  TempDir dir;
  std::string path = dir.File("node-journal.db");
  auto first = Journal::Create(path);
  auto second = Journal::Create(path);
  ASSERT_TRUE(first && second);
  std::shared_ptr<Journal> handles[] = {*first, *second};

  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> starts{0}, failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads use the first connection and odd ones the second, so calls compete within a
        // handle and between connections.
        Journal& j = *handles[t % 2];
        // Every thread offers and starts the same shared call; exactly one start applies.
        auto shared = j.Prepare(Bg(), Call("shared"));
        if (!shared || shared->CallID != "shared") ++failures;
        auto started = j.MarkStarting(Bg(), "shared");
        if (!started) ++failures;
        // Losing the race is a successful false, not a failure.
        if (started && *started) ++starts;
        for (int i = 0; i < kCalls; ++i) {
          std::string id = "c-" + std::to_string(t) + "-" + std::to_string(i);
          if (!j.Prepare(Bg(), Call(id)) || !j.MarkStarting(Bg(), id) || !j.MarkRunning(Bg(), id) ||
              !j.SaveResult(Bg(), id, "succeeded", "d", id)) {
            ++failures;
          }
          if (i % 2 == 0 && !j.Ack(Bg(), id)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(starts.load(), 1);
  auto undelivered = handles[0]->Undelivered(Bg());
  ASSERT_TRUE(undelivered);
  // Each thread acknowledges its even-numbered calls, which drops their payloads: 8 * 20 / 2 = 80
  // remain. The shared call never gets a result, so it is not among them.
  EXPECT_EQ(undelivered->size(), static_cast<size_t>(kThreads * kCalls / 2));
  for (const Record& r : *undelivered) EXPECT_EQ(r.ResultPayload, r.CallID);
}

TEST(JournalConcurrentTest, CloseWhileOthersWorkEndsThemWithAnError) {
  TempDir dir;
  auto opened = Journal::Create(dir.File("node-journal.db"));
  ASSERT_TRUE(opened);
  std::shared_ptr<Journal> j = *opened;
  std::atomic<bool> sawClosed{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // The loop has no bound: only a failed Prepare ends it.
        for (int i = 0;; ++i) {
          auto r = j->Prepare(Bg(), Call("c-" + std::to_string(t) + "-" + std::to_string(i)));
          if (!r) {
            EXPECT_TRUE(base::Is(r.error(), ErrJournalClosed)) << r.error().message();
            sawClosed = true;
            return;
          }
          // Thread 0 goes on after closing, so its own next Prepare has to fail too.
          if (t == 0 && i == 20) {
            ASSERT_TRUE(j->Close());
          }
        }
      });
    }
  }
  EXPECT_TRUE(sawClosed.load());
}

}  // namespace
}  // namespace node

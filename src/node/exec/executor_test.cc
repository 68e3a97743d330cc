/*
 * Drives the executor against a real journal file and checks what callers, the sink and the
 * journal each get to see. Workers are real processes run by ProcessRunner, except where a test
 * needs one that ignores being stopped. Results come by two routes, and the tests depend on the
 * difference. What StartCall decides itself is delivered before it returns, so the sink can be
 * read at once. A worker's result arrives from a detached thread and has to be waited for, unless
 * a stop-all has already done the waiting.
 */
#include "node/exec/executor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "node/exec/executor_result_payload.h"
#include "node/exec/runner.h"
#include "node/exec/testing/worker_doubles.h"
#include "node/journal/journal_err.h"
#include "nodeproto/identifiers.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testing::Allowing;
using testing::Bg;
using testing::Call;
using testing::RecordingSink;
using testing::WorkerSpec;

// Gives each test an executor with tools switched on, a policy for read_file and a sink of its
// own. A test that needs another runner or quota calls Open again, which replaces the executor and
// the sink but keeps the journal file.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(std::make_shared<ProcessRunner>()); }

  void Open(std::shared_ptr<Runner> runner, int64_t quota = JournalQuota) {
    // The old executor goes first: its destructor waits for its tasks, which still use the old
    // sink, and closes the journal before the same file is opened again.
    executor_.reset();
    auto journal = Journal::Create(dir_.File("node-journal.db"), quota);
    ASSERT_TRUE(journal) << journal.error().message();
    auto executor = Executor::Create(*journal, std::move(runner), Allowing("read_file"));
    ASSERT_TRUE(executor) << executor.error().message();
    executor_ = std::move(*executor);
    // Needed on every open: the switch is stored in the file, off by default and perhaps switched
    // off by the previous executor.
    ASSERT_TRUE(executor_->SetToolsEnabled(true));
    sink_ = std::make_unique<RecordingSink>(executor_.get());
  }

  // Passes no policy, so the default one decides. The context matters only for its deadline, which
  // becomes the worker's run-time budget.
  base::Status Start(const std::string& id, std::vector<std::string> workerArgs,
                     const base::Context& ctx = base::Context::Background()) {
    return executor_->StartCall(ctx, Call(id), WorkerSpec(std::move(workerArgs)), sink_.get(),
                                nullptr);
  }

  // A call without a row fails the test here and yields an empty record, so the caller's own
  // checks can go on without dereferencing nothing.
  Record Stored(const std::string& id) {
    auto r = executor_->journal().Get(Bg(), id);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : Record{};
  }

  testing::TempDir dir_;
  // The sink outlives the executor: waiting tasks may deliver until the executor is gone.
  std::unique_ptr<RecordingSink> sink_;
  // Declared last and so destroyed first: its destructor ends the tasks that use sink_ and closes
  // the journal before dir_ goes.
  std::unique_ptr<Executor> executor_;
};

// Flattens a status into one comparable text: "ok", "code: message" for a journal refusal such as
// "call_expired: max_runtime budget expired", and the bare message for other errors such as "node:
// executor stopped".
std::string JournalCode(const base::Status& s) {
  if (s) return "ok";
  auto refusal = JournalErr::From(s.error());
  return refusal ? refusal->Code + ": " + refusal->Msg : s.error().message();
}

// ---- results of finished workers ----

struct PayloadCase {
  std::string name;
  std::vector<std::string> worker;
  std::string state;
  // The exact stored bytes; the expected digest is computed from them too.
  std::string payload;
};

class ExecutorPayloadTest : public ExecutorTest,
                            public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(ExecutorPayloadTest, StoresAndDeliversTheWorkersResult) {
  const PayloadCase& c = GetParam();
  ASSERT_TRUE(Start("c-1", c.worker));
  Record delivered = sink_->WaitFor(1).at(0);
  EXPECT_EQ(delivered.CallID, "c-1");
  EXPECT_EQ(delivered.State, c.state);
  EXPECT_EQ(delivered.ResultPayload.size(), c.payload.size());
  // Compared inside EXPECT_TRUE so that a mismatch in the 8 MiB case does not print both strings;
  // the size check above gives the readable hint.
  EXPECT_TRUE(delivered.ResultPayload == c.payload);
  EXPECT_EQ(delivered.ResultDigest, nodeproto::Sha256Hex(c.payload));
  // Holds without further waiting because the waiting task takes the worker out of the table
  // before it stores and delivers the result.
  EXPECT_TRUE(executor_->RunningCallsSnapshot().empty());
}

// In the UTF-8 case the lone FF becomes one replacement character and the cut-off sequence E2 82
// becomes two, one for each byte. Its literals are split before the b because b is a hex digit and
// would otherwise join the escape. The last case writes 9437184 bytes, of which the first 8388608
// are kept and the note follows. The silent failure has no standard error, so its text comes from
// the wait outcome.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecutorPayloadTest,
    ::testing::Values(
        PayloadCase{"Output", {"stdout", "file contents"}, "succeeded", "file contents"},
        PayloadCase{"NoOutput", {"exit", "0"}, "succeeded", "ok"},
        PayloadCase{"ErrorLine",
                    {"stderr", "node tool worker: unknown tool \"grep2\"\n", "1"},
                    "failed",
                    "node tool worker: unknown tool \"grep2\"\n"},
        PayloadCase{"InvalidUtf8AsText",
                    {"stdout",
                     "a\xFF"
                     "b\xE2\x82"},
                    "succeeded",
                    "a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        PayloadCase{"SilentFailure", {"exit", "1"}, "failed", "error: exit status 1"},
        PayloadCase{
            "OutputOverCaptureLimit",
            {"fill", std::to_string(9 * 1024 * 1024)},
            "succeeded",
            std::string(8388608, 'a') + "\n[output truncated: capture limit 8388608 bytes]"}),
    [](const auto& p) { return p.param.name; });

// The runner fails after the call was marked "starting", so StartCall has to store an end for it
// before it returns the spawn error. That result is fixed by the executor and therefore carries an
// empty digest.
TEST_F(ExecutorTest, SpawnFailureStoresFailedResultBeforeRefusing) {
  std::vector<std::string> logged;
  base::log::SetSinkForTesting(
      [](std::string_view line, void* user) {
        static_cast<std::vector<std::string>*>(user)->emplace_back(line);
      },
      &logged);
  platform::CommandSpec missing{.Command = dir_.File("no-such-worker")};
  auto started = executor_->StartCall(Bg(), Call("c-1"), missing, sink_.get(), nullptr);
  // Put back before the first assertion: a failed ASSERT returns from the test, and the log would
  // keep a pointer to the local vector.
  base::log::SetSinkForTesting(nullptr, nullptr);

  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("start " + missing.Command + ": "))
      << started.error().message();
  // No wait is needed, since this result is delivered on the calling thread.
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "failed");
  EXPECT_EQ(records[0].ResultPayload, "spawn error");
  EXPECT_EQ(records[0].ResultDigest, "");
  ASSERT_EQ(logged.size(), 1u);
  // The Russian text says that starting the process failed; it has to match the literal in
  // StartCall.
  EXPECT_NE(logged[0].find("node executor: запуск процесса не удался"), std::string::npos);
  EXPECT_NE(logged[0].find("call_id=c-1"), std::string::npos);
}

// A desktop out of descriptors (hundreds of workers at once) cannot make a worker's pipes: that
// call fails with the spawn error, and the next one, once descriptors are free, runs.
TEST_F(ExecutorTest, OutOfDescriptorsIsASpawnErrorAndNothingElse) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the limit taken.
  rlimit low{256, saved.rlim_max};
  // Only the soft limit is lowered. The hard limit stays as it was, which lets the saved value be
  // restored below.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Duplicates standard input until no number is left, so the start that follows cannot open a
  // pipe.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  auto started = Start("c-1", {"stdout", "must not run"});
  // Released before anything is asserted, because the checks and the second start need descriptors
  // again.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("start ")) << started.error().message();
  EXPECT_EQ(Stored("c-1").State, "failed");
  EXPECT_EQ(Stored("c-1").ResultPayload, "spawn error");

  ASSERT_TRUE(Start("c-2", {"stdout", "runs"}));
  // Record 0 is the spawn error of c-1, so the second call's result is at index 1.
  EXPECT_EQ(sink_->WaitFor(2).at(1).ResultPayload, "runs");
}

// A user out of processes: the same. Run in a process of its own, as a user that is not root
// (the kernel does not count root's processes); the exit code says which step failed.
int outOfProcessesCase() {
  // The group is changed before the user: once root is given up, the process may no longer change
  // its group.
  if (::geteuid() == 0 &&
      (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
    return 10;
  }
  // Created after the change of user so that the new user owns it and the journal can write there;
  // the process id keeps parallel runs apart.
  std::string dir = "/tmp/dz-nproc-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto journal = Journal::Create(dir + "/node-journal.db");
  if (!journal) return 11;
  auto executor =
      Executor::Create(*journal, std::make_shared<ProcessRunner>(), Allowing("read_file"));
  if (!executor || !(*executor)->SetToolsEnabled(true)) return 12;
  RecordingSink sink(executor->get());
  rlimit none{0, 0};
  // Set only once the executor is ready. The hard limit drops to 0 as well, and an ordinary user
  // cannot raise it again, which is why this case needs a process of its own.
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 13;
  auto started =
      (*executor)->StartCall(Bg(), Call("c-1"), WorkerSpec({"stdout", "x"}), &sink, nullptr);
  auto stored = (*executor)->journal().Get(Bg(), "c-1");
  std::filesystem::remove_all(dir);
  if (started) return 14;
  if (!stored || !stored->has_value() || (**stored).ResultPayload != "spawn error") return 15;
  return 0;
}

TEST(ExecutorLimitsTest, OutOfProcessesIsASpawnErrorAndNothingElse) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child with the step's code and skips exit handlers and static destructors.
  EXPECT_EXIT(std::_Exit(outOfProcessesCase()), ::testing::ExitedWithCode(0), "");
}

TEST_F(ExecutorTest, ExpiredBudgetFailsTheCallWithoutStartingAWorker) {
  // About -1 s remains, so StartCall stops after marking the call "starting" and before it reaches
  // the runner. The call is in the journal by then and gets a failed result as well as the
  // refusal.
  auto expired = base::Context::Background().WithDeadline(base::Clock::now() - 1s);
  auto started = Start("c-1", {"stdout", "must not run"}, expired);
  EXPECT_EQ(JournalCode(started), "call_expired: max_runtime budget expired");
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "failed");
  EXPECT_EQ(records[0].ResultPayload, "max_runtime budget expired");
  EXPECT_EQ(records[0].ResultDigest, "");
  EXPECT_TRUE(executor_->RunningCallsSnapshot().empty());
}

TEST_F(ExecutorTest, BudgetEndsAWorkerThatRunsTooLong) {
  // The caller's context ends when its start is answered; the budget must go on without it.
  {
    // StartCall turns the time left into a context of its own, so the Cancel below does not reach
    // the worker; about 300 ms later the budget does.
    auto ctx = base::Context::Background().WithTimeout(300ms);
    ASSERT_TRUE(Start("c-1", {"sleep"}, ctx));
    ctx.Cancel();
  }
  Record delivered = sink_->WaitFor(1).at(0);
  EXPECT_EQ(delivered.State, "failed");
  // A failed call stores standard error, so this is the line the worker wrote there before it was
  // ended. The budget must leave it time to write it.
  EXPECT_EQ(delivered.ResultPayload, "started\n");
}

// ---- refusals ----

TEST_F(ExecutorTest, RefusesStartsItMayNotRun) {
  struct Case {
    std::string name;
    std::function<void(Executor&)> setup;
    std::string tool;
    std::string want;
  };
  // The update case drops the function that would lift the block, so starts stay blocked for that
  // executor.
  std::vector<Case> cases = {
      {"tools off", [](Executor& e) { ASSERT_TRUE(e.SetToolsEnabled(false)); }, "read_file",
       "node: local tools disabled"},
      {"blocked for update", [](Executor& e) { (void)e.BlockStartsForUpdate(); }, "read_file",
       "node: executor stopped"},
      {"logged out", [](Executor& e) { ASSERT_TRUE(e.Logout()); }, "read_file",
       "node: executor stopped"},
      {"tool not allowed", [](Executor&) {}, "grep", "permission_denied: tool not allowed: grep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block lives in memory and goes with the old executor; Open also switches tools on again
    // for the next case.
    Open(std::make_shared<ProcessRunner>());
    c.setup(*executor_);
    Record rec = Call("c-" + c.name);
    rec.ToolName = c.tool;
    auto started = executor_->StartCall(Bg(), rec, WorkerSpec({"exit", "0"}), sink_.get(), nullptr);
    EXPECT_EQ(JournalCode(started), c.want);
    // The refusals come before Prepare, so the call may be offered again later as if it had never
    // been seen.
    auto stored = executor_->journal().Get(Bg(), rec.CallID);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value()) << "a refused start must not be journalled";
  }
}

// A policy given with the start is used instead of the default, not merged with it: grep passes
// although the default refuses it, and a given policy without grep refuses it again.
TEST_F(ExecutorTest, GivenPolicyReplacesTheDefault) {
  Record rec = Call("c-1");
  rec.ToolName = "grep";
  auto grep = Allowing("grep");
  ASSERT_TRUE(executor_->StartCall(Bg(), rec, WorkerSpec({"exit", "0"}), sink_.get(), &grep));
  EXPECT_EQ(sink_->WaitFor(1).at(0).State, "succeeded");

  auto readOnly = Allowing("read_file");
  rec.CallID = "c-2";
  EXPECT_EQ(JournalCode(executor_->StartCall(Bg(), rec, WorkerSpec({}), sink_.get(), &readOnly)),
            "permission_denied: tool not allowed: grep");
}

TEST_F(ExecutorTest, JournalRefusalIsReturnedAsIs) {
  // Puts the same call identifier into the journal with another arguments digest, so that the
  // Prepare inside StartCall refuses.
  ASSERT_TRUE(executor_->journal().Prepare(Bg(), Call("c-1", std::string(64, 'b'))));
  EXPECT_EQ(JournalCode(Start("c-1", {"exit", "0"})),
            "call_conflict: duplicate call_id with different args_digest");
}

// ---- repeated starts ----

TEST_F(ExecutorTest, RepeatedStartOfAFinishedCallResendsItsResult) {
  ASSERT_TRUE(Start("c-1", {"stdout", "done"}));
  // The first result must be stored before the second start. A call still "running" would be
  // answered with success and nothing would be sent again.
  sink_->WaitFor(1);
  ASSERT_TRUE(Start("c-1", {"stdout", "must not run again"}));
  // The second delivery happens inside StartCall, so both records are there already.
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].ResultPayload, "done");

  // Without a sink there is nobody to resend to: the start is a conflict.
  auto again = executor_->StartCall(Bg(), Call("c-1"), WorkerSpec({}), nullptr, nullptr);
  EXPECT_EQ(JournalCode(again), "call_conflict: call already terminal: succeeded");
}

// Neither state counts as terminal, so StartCall returns success before it reaches the runner,
// with or without a sink. The sleeping worker is left to the executor's destructor, which stops
// it.
TEST_F(ExecutorTest, RepeatedStartOfACallUnderWayOrAcknowledgedDoesNothing) {
  ASSERT_TRUE(Start("running", {"sleep"}));
  ASSERT_TRUE(Start("acked", {"exit", "0"}));
  // Only "acked" can deliver here, as the other worker sleeps on; its result has to exist before
  // it is acknowledged.
  sink_->WaitFor(1);
  ASSERT_TRUE(executor_->Ack(Bg(), "acked"));

  for (const std::string id : {"running", "acked"}) {
    EXPECT_TRUE(Start(id, {"stdout", "must not run"}));
    EXPECT_TRUE(executor_->StartCall(Bg(), Call(id), WorkerSpec({}), nullptr, nullptr));
  }
  EXPECT_EQ(executor_->RunningCallsSnapshot(), std::vector<std::string>{"running"});
  EXPECT_EQ(sink_->Records().size(), 1u);
  EXPECT_EQ(Stored("acked").State, "acknowledged");
}

// ---- cancel ----

TEST_F(ExecutorTest, CancelStopsARunningWorkerAndItsResultFollows) {
  ASSERT_TRUE(Start("c-1", {"sleep"}));
  ASSERT_TRUE(executor_->CancelCall("c-1"));
  Record delivered = sink_->WaitFor(1).at(0);
  // Not "cancelled": CancelCall only stops the process, and the waiting task records how the
  // worker ended.
  EXPECT_EQ(delivered.State, "failed");
  EXPECT_TRUE(executor_->RunningCallsSnapshot().empty());
}

// Stopping a running worker needs nothing from the journal: a journal that cannot be read
// must not leave the worker running on to finish what the cancel was meant to stop.
TEST_F(ExecutorTest, CancelStopsARunningWorkerWithoutReadingTheJournal) {
  ASSERT_TRUE(Start("c-1", {"sleep"}));
  // Closes the journal behind the executor's back. The executor does not count as shut down, so
  // CancelCall still finds the worker in its table.
  ASSERT_TRUE(executor_->journal().Close());

  auto cancelled = executor_->CancelCall("c-1");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // Stop returns once the worker is gone; its waiting task then takes it out of the table.
  while (!executor_->RunningCallsSnapshot().empty()) std::this_thread::yield();
  // No result could be stored, so nothing was handed on.
  EXPECT_TRUE(sink_->Records().empty());
}

TEST_F(ExecutorTest, CancelOfACallThatDidNotRun) {
  // Only offered: cancelled with no payload, so nothing is ever sent for it.
  ASSERT_TRUE(executor_->journal().Prepare(Bg(), Call("offered")));
  ASSERT_TRUE(executor_->CancelCall("offered"));
  EXPECT_EQ(Stored("offered").State, "cancelled");
  EXPECT_EQ(Stored("offered").ResultPayload, "");

  // Unknown to the journal: nothing changes.
  ASSERT_TRUE(executor_->CancelCall("never-offered"));
  EXPECT_FALSE(executor_->journal().Get(Bg(), "never-offered")->has_value());

  // Already finished: the result stays.
  ASSERT_TRUE(Start("finished", {"stdout", "done"}));
  // Once the result is delivered the worker is out of the table, so the cancel below takes the
  // journal path and finds a state it leaves alone.
  sink_->WaitFor(1);
  ASSERT_TRUE(executor_->CancelCall("finished"));
  EXPECT_EQ(Stored("finished").State, "succeeded");
  EXPECT_EQ(Stored("finished").ResultPayload, "done");

  // The cancelled offer is absent here, so a reconnect would send the finished call alone.
  auto undelivered = executor_->journal().Undelivered(Bg());
  ASSERT_TRUE(undelivered);
  ASSERT_EQ(undelivered->size(), 1u);
  EXPECT_EQ(undelivered->at(0).CallID, "finished");
}

TEST_F(ExecutorTest, CancelOfAStartingCallWithoutWorker) {
  // A start that crashed between "starting" and the spawn leaves such a row behind.
  ASSERT_TRUE(executor_->journal().Prepare(Bg(), Call("c-1")));
  // CancelCall accepts "starting" as well as "prepared" when no worker is in the table; otherwise
  // this row would have no way to end by a cancel.
  ASSERT_TRUE(executor_->journal().MarkStarting(Bg(), "c-1"));
  ASSERT_TRUE(executor_->CancelCall("c-1"));
  EXPECT_EQ(Stored("c-1").State, "cancelled");
}

// ---- stopping all work ----

TEST_F(ExecutorTest, SwitchingToolsOffStopsWorkersAndWaitsForTheirResults) {
  for (const std::string id : {"a", "b", "c"}) ASSERT_TRUE(Start(id, {"sleep"}));
  // Read first because the fixture's own switch-on has already raised it; only the difference
  // counts.
  int64_t revision = executor_->PolicyRevision();

  ASSERT_TRUE(executor_->SetToolsEnabled(false));

  // No waiting here: the switch returned only after every result was stored and handed on.
  EXPECT_EQ(sink_->Records().size(), 3u);
  for (const std::string id : {"a", "b", "c"}) EXPECT_EQ(Stored(id).State, "failed");
  EXPECT_TRUE(executor_->RunningCallsSnapshot().empty());
  EXPECT_FALSE(executor_->ToolsEnabled());
  EXPECT_EQ(executor_->PolicyRevision(), revision + 1);
}

// Stop-all must return at its bound even when a worker does not react, and the late result must
// still be stored and delivered afterwards.
TEST_F(ExecutorTest, StopAllGivesUpOnAWorkerThatWillNotDie) {
  auto runner = std::make_shared<testing::StuckRunner>();
  Open(runner);
  // Replaces the 15 s bound, which this test would otherwise sit out in full.
  executor_->SetStopAllWaitForTesting(50ms);
  ASSERT_TRUE(Start("c-1", {}));

  ASSERT_TRUE(executor_->SetToolsEnabled(false));
  EXPECT_GE(runner->process->Stops(), 1);
  // The entry leaves the table only when Wait returns, so a stuck worker still shows as running
  // after the switch.
  EXPECT_EQ(executor_->RunningCallsSnapshot(), std::vector<std::string>{"c-1"});
  EXPECT_TRUE(sink_->Records().empty());

  // Also needed for the test to end: the executor's destructor waits for the waiting task without
  // a bound.
  runner->process->Release();
  EXPECT_EQ(sink_->WaitFor(1).at(0).ResultPayload, "error: exit status 1");
}

TEST_F(ExecutorTest, LogoutStopsWorkSwitchesToolsOffAndBlocksStarts) {
  ASSERT_TRUE(Start("c-1", {"sleep"}));
  ASSERT_TRUE(executor_->Logout());
  EXPECT_EQ(sink_->Records().size(), 1u);
  EXPECT_FALSE(executor_->ToolsEnabled());

  // The switch and the block are separate. Tools are on again here, yet starts stay refused until
  // ResumeAfterRelogin lifts the block.
  ASSERT_TRUE(executor_->SetToolsEnabled(true));
  EXPECT_EQ(JournalCode(Start("c-2", {})), "node: executor stopped");
  executor_->ResumeAfterRelogin();
  // The same identifier works because the refused start left no row behind.
  EXPECT_TRUE(Start("c-2", {"exit", "0"}));
}

TEST_F(ExecutorTest, ShutdownStopsWorkAndClosesTheJournalOnce) {
  ASSERT_TRUE(Start("c-1", {"sleep"}));
  ASSERT_TRUE(executor_->Shutdown());
  EXPECT_EQ(sink_->Records().size(), 1u);

  auto second = executor_->Shutdown();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrExecutorStopped));
  // Has no effect after a shut-down, which blocks starts for good.
  executor_->ResumeAfterRelogin();
  EXPECT_EQ(JournalCode(Start("c-2", {})), "node: executor stopped");
  EXPECT_FALSE(executor_->ToolsEnabled());  // the journal is closed: a read error counts as off
}

// The returned function restores the state found when the block was set and does not simply open
// starts: after a logout that state is "blocked", so finishing an update must not let work in.
TEST_F(ExecutorTest, BlockStartsForUpdatePutsBackWhatWasThere) {
  struct Case {
    std::string name;
    std::function<void(Executor&)> before;
    std::string afterResume;
  };
  std::vector<Case> cases = {
      {"open", [](Executor&) {}, "ok"},
      {"logged out", [](Executor& e) { ASSERT_TRUE(e.Logout()); }, "node: executor stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(std::make_shared<ProcessRunner>());
    c.before(*executor_);
    // Logout switched tools off; with them on again, a refusal can come only from the block.
    ASSERT_TRUE(executor_->SetToolsEnabled(true));
    auto resume = executor_->BlockStartsForUpdate();
    EXPECT_EQ(JournalCode(Start("during", {})), "node: executor stopped");
    resume();
    EXPECT_EQ(JournalCode(Start("after", {"exit", "0"})), c.afterResume);
  }

  // After a shut-down, neither the block nor its resume changes anything.
  ASSERT_TRUE(executor_->Shutdown());
  // On a closed executor this returns a function that does nothing.
  auto resume = executor_->BlockStartsForUpdate();
  resume();
  EXPECT_EQ(JournalCode(Start("closed", {})), "node: executor stopped");
}

// ---- results that cannot be stored ----

TEST_F(ExecutorTest, ResultThatCannotBeStoredBecomesUnknown) {
  // Room for the fixed text but not for the worker's output.
  Open(std::make_shared<ProcessRunner>(), 40);
  // The quota of 40 lies between the 21 characters of the fixed text and the 100 of the output.
  // The first save fails, and the second, with state "unknown" and no digest, fits.
  ASSERT_TRUE(Start("c-1", {"stdout", std::string(100, 'x')}));
  Record delivered = sink_->WaitFor(1).at(0);
  EXPECT_EQ(delivered.State, "unknown");
  EXPECT_EQ(delivered.ResultPayload, "result storage failed");
  EXPECT_EQ(delivered.ResultDigest, "");
}

// ---- settings ----

TEST_F(ExecutorTest, SettingsAsStored) {
  struct Case {
    std::string tools, revision;
    bool enabled;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"true", "12", true, 12},
                                         {"True", "-3", false, -3},
                                         {"1", "12x", false, 0},
                                         {"false", "", false, 0},
                                         {"yes", "99999999999999999999", false, 0}}) {
    SCOPED_TRACE(c.tools + "/" + c.revision);
    // Written straight to the journal, because SetToolsEnabled could store only "true" or "false"
    // and would raise the revision as well.
    ASSERT_TRUE(executor_->journal().SetSetting(Bg(), "tools_enabled", c.tools));
    ASSERT_TRUE(executor_->journal().SetSetting(Bg(), "policy_revision", c.revision));
    EXPECT_EQ(executor_->ToolsEnabled(), c.enabled);
    EXPECT_EQ(executor_->PolicyRevision(), c.want);
  }
}

TEST_F(ExecutorTest, NewDeviceStartsWithToolsOffAndEachSwitchRaisesTheRevision) {
  // A journal of its own, since the fixture has already switched tools on in the other one.
  testing::TempDir fresh;
  auto journal = Journal::Create(fresh.File("node-journal.db"));
  ASSERT_TRUE(journal);
  auto executor = Executor::Create(*journal, std::make_shared<ProcessRunner>(), {});
  ASSERT_TRUE(executor);
  EXPECT_FALSE((*executor)->ToolsEnabled());
  EXPECT_EQ((*executor)->PolicyRevision(), 0);
  ASSERT_TRUE((*executor)->SetToolsEnabled(true));
  // Storing the value that is already there counts too, so the revision goes 1, 2, 3 over these
  // calls.
  ASSERT_TRUE((*executor)->SetToolsEnabled(true));
  ASSERT_TRUE((*executor)->SetToolsEnabled(false));
  EXPECT_EQ((*executor)->PolicyRevision(), 3);
  EXPECT_EQ(*(*journal)->GetSetting(Bg(), "tools_enabled"), "false");
}

TEST_F(ExecutorTest, NewFailsWhenTheJournalDoesNotAnswer) {
  auto journal = Journal::Create(dir_.File("other.db"));
  ASSERT_TRUE(journal);
  // Create reads the switch once and passes the read error on, so no executor comes into being on
  // a closed journal.
  ASSERT_TRUE((*journal)->Close());
  EXPECT_FALSE(Executor::Create(*journal, std::make_shared<ProcessRunner>(), {}));
}

// ---- re-delivery ----

TEST_F(ExecutorTest, ReconnectSendsUndeliveredResultsUntilTheFirstFailure) {
  ASSERT_TRUE(Start("c-1", {"stdout", "one"}));
  // Waiting between the starts makes c-1 finish before c-2 begins.
  sink_->WaitFor(1);
  ASSERT_TRUE(Start("c-2", {"stdout", "two"}));
  sink_->WaitFor(2);

  RecordingSink next;
  ASSERT_TRUE(executor_->Reconnect(Bg(), next));
  // Both results reached the fixture's sink already. Delivery alone does not settle a result; it
  // is offered again until it is acknowledged.
  EXPECT_EQ(next.Records().size(), 2u);

  RecordingSink closed;
  closed.SetFailing(true);
  auto failed = executor_->Reconnect(Bg(), closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sink: connection closed");
  // The failing sink still records what it was handed, so one record of two shows that Reconnect
  // stopped at the first error.
  EXPECT_EQ(closed.Records().size(), 1u);

  ASSERT_TRUE(executor_->Ack(Bg(), "c-1"));
  ASSERT_TRUE(executor_->Ack(Bg(), "c-2"));
  RecordingSink empty;
  ASSERT_TRUE(executor_->Reconnect(Bg(), empty));
  EXPECT_TRUE(empty.Records().empty());
}

}  // namespace
}  // namespace node

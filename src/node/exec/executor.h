// The executor turns a permitted, journalled call into a running tool worker, and the worker's
// end into a stored, delivered result. It owns the journal, the table of running workers and
// the two node settings, and it is the one place that stops running work: when local tools
// are switched off, on logout, on shut-down and before an update.
//
// A call's life here: prepared (by the offer) → "starting" → spawned, "running" and in the
// table → waited for by its waiting task (out of the table) → terminal result stored → handed
// to the sink → later acknowledged by the server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "node/exec/executor_errors.h"
#include "node/exec/executor_wait_group.h"
#include "node/exec/interfaces.h"
#include "node/journal/journal.h"
#include "permissions/policy.h"

namespace node {

// How long stop-all waits for the results of the workers it stopped.
inline constexpr std::chrono::seconds kStopAllWait{15};

class Executor {
 public:
  // Reads the tools switch once, only to prove that the journal answers; a read error is
  // returned. `defaultPolicy` is used by starts that bring none (an empty set allows nothing).
  static base::Result<std::unique_ptr<Executor>> Create(std::shared_ptr<Journal> journal,
                                                        std::shared_ptr<Runner> runner,
                                                        permissions::PolicySet defaultPolicy);
  // Shuts down when that has not happened yet, then waits for every waiting task, so that none
  // outlives the executor.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The stored switch, read each time; a read error counts as off.
  bool ToolsEnabled();
  // Stores the switch, raises the policy revision by one and, when switching off, stops all
  // running workers before returning. A write error is returned and nothing else happens.
  base::Status SetToolsEnabled(bool enabled);
  // The stored local policy revision, 0 when absent or unreadable.
  int64_t PolicyRevision();

  // Starts one call. The context's deadline, if any, is the call's run-time budget. `sink`
  // (may be null) receives the call's result and must outlive its waiting task; `policy` null
  // means the default policy. Refusals: ErrExecutorStopped, ErrDisabled, JournalErr
  // permission_denied / call_conflict / call_expired, the journal's errors, the spawn error.
  base::Status StartCall(const base::Context& ctx, const Record& record,
                         const platform::CommandSpec& spec, ResultSink* sink,
                         const permissions::PolicySet* policy);
  // Stops the call's worker, or cancels a call that has not started yet.
  base::Status CancelCall(const std::string& callID);

  // Hands every undelivered result, oldest first, to `sink`; stops at the first delivery error.
  base::Status Reconnect(const base::Context& ctx, ResultSink& sink);
  base::Status Ack(const base::Context& ctx, std::string_view callID);
  // The calls whose worker runs, in no particular order.
  std::vector<std::string> RunningCallsSnapshot();
  // Stops every running worker and waits (at most kStopAllWait) until their results have been
  // stored and handed on. Never fails.
  void StopAllRunning();

  // Blocks new starts; the returned function puts back the earlier state unless the executor
  // has been shut down meanwhile. Running workers are not touched.
  std::function<void()> BlockStartsForUpdate();
  // Lets starts in again, unless the executor has been shut down.
  void ResumeAfterRelogin();
  // Blocks starts, stops running work and switches local tools off.
  base::Status Logout();
  // Blocks starts for good, stops running work and closes the journal. A second call returns
  // ErrExecutorStopped.
  base::Status Shutdown();

  Journal& journal() { return *journal_; }

  // Called on a worker's waiting task with the call's identifier once the worker has ended and
  // its result has been stored and handed on (the pre-image store files what the worker kept
  // there). Set before the first start.
  void SetWorkerEnded(std::function<void(const std::string& callID)> fn) {
    workerEnded_ = std::move(fn);
  }

  // Tests shorten stop-all's bound; the program always uses kStopAllWait.
  void SetStopAllWaitForTesting(std::chrono::steady_clock::duration d) { stopAllWait_ = d; }

 private:
  Executor(std::shared_ptr<Journal> journal, std::shared_ptr<Runner> runner,
           permissions::PolicySet defaultPolicy);

  int64_t bumpPolicyRevision();
  void stopAll();
  // Stores a fixed result that the executor decides itself (empty digest), reads the record
  // back and hands it to `sink` when it is terminal; the sink's answer is returned.
  base::Status storeAndDeliver(std::string_view callID, std::string_view state,
                               std::string_view payload, ResultSink* sink);
  // The waiting task of one spawned worker.
  void awaitWorker(const std::string& callID, std::shared_ptr<Process> process, ResultSink* sink,
                   base::Context budget);

  const std::shared_ptr<Journal> journal_;
  const std::shared_ptr<Runner> runner_;
  const permissions::PolicySet policy_;

  // Lock order: startMu_ before mu_, never the other way round.
  //
  // startMu_ makes "check that tools are on, spawn, register in running_" one step with respect
  // to stop-all: StartCall holds it from its first check to its return, stop-all from before it
  // looks at running_ until it returns. It is held across journal writes and the spawn.
  std::mutex startMu_;
  // mu_ guards running_, startsBlocked_, closed_ and the read-modify-write of the policy
  // revision; it is held only for short sections.
  std::mutex mu_;
  // Exactly the workers that have been spawned and not yet waited for.
  std::map<std::string, std::shared_ptr<Process>> running_;
  bool startsBlocked_ = false;
  bool closed_ = false;

  // One count per spawned worker whose waiting task has not yet stored and handed on its result.
  WaitGroup stopWG_;
  std::chrono::steady_clock::duration stopAllWait_ = kStopAllWait;
  std::function<void(const std::string& callID)> workerEnded_;
};

}  // namespace node

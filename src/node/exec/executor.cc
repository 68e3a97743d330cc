#include "node/exec/executor.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "node/exec/executor_result_payload.h"
#include "node/exec/executor_settings.h"
#include "node/journal/journal_err.h"
#include "nodeproto/identifiers.h"
#include "nodeproto/protocol.h"

namespace node {

const base::Error& ErrDisabled = base::Error::Sentinel("node: local tools disabled");
const base::Error& ErrExecutorStopped = base::Error::Sentinel("node: executor stopped");

namespace {

base::Context background() {
  return base::Context::Background();
}

base::Error refusal(std::string_view code, std::string msg) {
  return JournalErr{std::string(code), std::move(msg)}.ToError();
}

}  // namespace

base::Result<std::unique_ptr<Executor>> Executor::Create(std::shared_ptr<Journal> journal,
                                                         std::shared_ptr<Runner> runner,
                                                         permissions::PolicySet defaultPolicy) {
  TRY(readToolsEnabled(*journal));
  return std::unique_ptr<Executor>(
      new Executor(std::move(journal), std::move(runner), std::move(defaultPolicy)));
}

Executor::Executor(std::shared_ptr<Journal> journal, std::shared_ptr<Runner> runner,
                   permissions::PolicySet defaultPolicy)
    : journal_(std::move(journal)), runner_(std::move(runner)), policy_(std::move(defaultPolicy)) {}

Executor::~Executor() {
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (!closed) (void)Shutdown();
  // Waiting tasks use this object until they have handed on their result.
  stopWG_.Wait();
}

bool Executor::ToolsEnabled() {
  auto enabled = readToolsEnabled(*journal_);
  return enabled.has_value() && *enabled;
}

base::Status Executor::SetToolsEnabled(bool enabled) {
  TRY(journal_->SetSetting(background(), kSettingToolsEnabled, toolsEnabledText(enabled)));
  bumpPolicyRevision();
  if (!enabled) stopAll();
  return base::Ok();
}

int64_t Executor::PolicyRevision() {
  return readPolicyRevision(*journal_);
}

int64_t Executor::bumpPolicyRevision() {
  std::lock_guard lock(mu_);
  int64_t next = readPolicyRevision(*journal_) + 1;
  // The switch itself is stored already; a lost revision bump only delays the server noticing.
  (void)journal_->SetSetting(background(), kSettingPolicyRevision, std::to_string(next));
  return next;
}

base::Status Executor::StartCall(const base::Context& ctx, const Record& record,
                                 const platform::CommandSpec& spec, ResultSink* sink,
                                 const permissions::PolicySet* policy) {
  std::lock_guard start(startMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || startsBlocked_) return base::Fail(ErrExecutorStopped);
  }
  if (!ToolsEnabled()) return base::Fail(ErrDisabled);
  const permissions::PolicySet& rules = policy ? *policy : policy_;
  if (rules.Resolve(record.ToolName) != permissions::PolicyDecision::Allow) {
    return base::Fail(
        refusal(nodeproto::CodePermissionDenied, "tool not allowed: " + record.ToolName));
  }

  // The caller's context carries the run-time budget. The journal steps run under a background
  // context: a budget that has already run out must still be recorded as the call's result.
  const base::Context journalCtx = background();
  Record stored = TRY(journal_->Prepare(journalCtx, record));
  if (stored.State != nodeproto::StatePrepared) {
    bool terminal = nodeproto::TerminalLocalStates.Contains(stored.State);
    if (!sink) {
      if (terminal) {
        return base::Fail(
            refusal(nodeproto::CodeCallConflict, "call already terminal: " + stored.State));
      }
      return base::Ok();
    }
    // A repeated start of a finished call sends its result again; one that is under way (or
    // already acknowledged) changes nothing.
    if (terminal) return sink->DeliverResult(stored);
    return base::Ok();
  }

  bool applied = TRY(journal_->MarkStarting(journalCtx, record.CallID));
  if (!applied) {
    return base::Fail(refusal(nodeproto::CodeCallConflict, "call is not in prepared state"));
  }

  // Tools may have been switched off while this start was on its way; stop-all cannot have
  // seen it yet, so the start cancels itself.
  if (!ToolsEnabled()) {
    return storeAndDeliver(record.CallID, nodeproto::StateCancelled, kPayloadDisabledBeforeSpawn,
                           sink);
  }

  base::Context runCtx = ctx;
  std::optional<base::Context> budget;
  if (auto deadline = ctx.Deadline()) {
    auto remaining = *deadline - base::Clock::now();
    if (remaining <= base::Clock::duration::zero()) {
      (void)storeAndDeliver(record.CallID, nodeproto::StateFailed, kPayloadBudgetExpired, sink);
      return base::Fail(refusal(nodeproto::CodeCallExpired, std::string(kPayloadBudgetExpired)));
    }
    // A run context of its own: the caller's context ends when its start has been answered,
    // but the budget goes on for as long as the worker runs.
    budget = background().WithTimeout(remaining);
    runCtx = *budget;
  }

  auto process = runner_->Run(runCtx, spec);
  if (!process) {
    if (budget) budget->Cancel();
    base::log::Warn("node executor: запуск процесса не удался",
                    {{"call_id", record.CallID}, {"err", process.error().message()}});
    (void)storeAndDeliver(record.CallID, nodeproto::StateFailed, kPayloadSpawnError, sink);
    return base::Fail(process.error());
  }

  // The worker runs whatever this reports; its waiting task stores the outcome either way.
  (void)journal_->MarkRunning(journalCtx, record.CallID);

  {
    std::lock_guard lock(mu_);
    running_[record.CallID] = *process;
  }
  stopWG_.Add();
  std::thread([this, id = record.CallID, proc = std::move(*process), sink,
               b = budget.value_or(background())]() mutable {
    awaitWorker(std::move(id), std::move(proc), sink, std::move(b));
    // Nothing of this object is touched after this line: the destructor may be waiting for it.
    stopWG_.Done();
  }).detach();
  return base::Ok();
}

void Executor::awaitWorker(const std::string& callID, std::shared_ptr<Process> process,
                           ResultSink* sink, base::Context budget) {
  base::Status outcome = process->Wait();
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(callID);
    if (it != running_.end() && it->second == process) running_.erase(it);
  }

  WorkerResult result = workerResult(outcome, *process);
  const base::Context ctx = background();
  auto saved = journal_->SaveResult(ctx, callID, result.State, nodeproto::Sha256Hex(result.Payload),
                                    result.Payload);
  if (!saved) {
    // The server must still learn that the call ended. If even this fails, the call stays
    // "running" until the next start of the application marks it "unknown".
    (void)journal_->SaveResult(ctx, callID, nodeproto::StateUnknown, "", kPayloadStorageFailed);
  }

  auto record = journal_->Get(ctx, callID);
  if (sink && record && record->has_value()) {
    // A failed delivery is sent again by Reconnect after the next connection.
    (void)sink->DeliverResult(**record);
  }
  if (workerEnded_) workerEnded_(callID);
  budget.Cancel();
}

base::Status Executor::storeAndDeliver(std::string_view callID, std::string_view state,
                                       std::string_view payload, ResultSink* sink) {
  const base::Context ctx = background();
  (void)journal_->SaveResult(ctx, callID, state, "", payload);
  auto record = journal_->Get(ctx, callID);
  if (!sink || !record || !record->has_value()) return base::Ok();
  if (!nodeproto::TerminalLocalStates.Contains((*record)->State)) return base::Ok();
  return sink->DeliverResult(**record);
}

base::Status Executor::CancelCall(const std::string& callID) {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(callID); it != running_.end()) process = it->second;
  }
  if (process) {
    // Stopped before anything else: the worker is not left running while the journal answers
    // (or fails to), and the waiting task stores the result once the worker has died.
    auto stopped = process->Stop();
    if (!stopped && !base::Is(stopped.error(), platform::ErrAlreadyExited)) {
      return base::Fail(base::Wrapf(stopped.error(), "stop call {}: {}", callID, stopped.error()));
    }
    return base::Ok();
  }

  const base::Context ctx = background();
  auto record = TRY(journal_->Get(ctx, callID));
  if (!record) return base::Ok();
  const std::string& state = record->State;
  if (state != nodeproto::StatePrepared && state != nodeproto::StateStarting) return base::Ok();

  auto applied = journal_->Transition(ctx, callID, state, nodeproto::StateCancelled);
  if (applied && *applied) return base::Ok();
  // The call moved on meanwhile (a start got in between): record the cancel as its result.
  return journal_->SaveResult(ctx, callID, nodeproto::StateCancelled, "",
                              kPayloadCancelledBeforeStart);
}

base::Status Executor::Reconnect(const base::Context& ctx, ResultSink& sink) {
  auto records = TRY(journal_->Undelivered(ctx));
  for (const Record& record : records) TRY(sink.DeliverResult(record));
  return base::Ok();
}

base::Status Executor::Ack(const base::Context& ctx, std::string_view callID) {
  return journal_->Ack(ctx, callID);
}

std::vector<std::string> Executor::RunningCallsSnapshot() {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(running_.size());
  for (const auto& entry : running_) ids.push_back(entry.first);
  return ids;
}

void Executor::StopAllRunning() {
  stopAll();
}

void Executor::stopAll() {
  std::lock_guard start(startMu_);
  std::vector<std::shared_ptr<Process>> processes;
  {
    std::lock_guard lock(mu_);
    for (const auto& entry : running_) processes.push_back(entry.second);
  }
  // A worker that will not die is left to the bound; it stays in running_ until its wait ends.
  for (auto& process : processes) (void)process->Stop();
  if (!processes.empty()) (void)stopWG_.WaitFor(stopAllWait_);
}

std::function<void()> Executor::BlockStartsForUpdate() {
  std::lock_guard lock(mu_);
  if (closed_) return [] {};
  bool before = startsBlocked_;
  startsBlocked_ = true;
  return [this, before] {
    std::lock_guard relock(mu_);
    if (!closed_) startsBlocked_ = before;
  };
}

void Executor::ResumeAfterRelogin() {
  std::lock_guard lock(mu_);
  if (!closed_) startsBlocked_ = false;
}

base::Status Executor::Logout() {
  {
    std::lock_guard lock(mu_);
    startsBlocked_ = true;
  }
  stopAll();
  return SetToolsEnabled(false);
}

base::Status Executor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrExecutorStopped);
    startsBlocked_ = true;
    closed_ = true;
  }
  stopAll();
  return journal_->Close();
}

}  // namespace node

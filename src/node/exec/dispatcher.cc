#include "node/exec/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "node/exec/dispatch_body.h"
#include "node/journal/journal_err.h"
#include "nodeproto/messages.h"
#include "nodeproto/protocol.h"

namespace node {
namespace {

// The longest run-time budget a start may ask for; a longer one (up to INT64_MAX milliseconds,
// which no clock can add to the present) counts as this long.
constexpr std::chrono::milliseconds kMaxRuntime = std::chrono::days(30);

Record identityRecord(const nodeproto::CallIdentity& c) {
  Record r;
  r.CallID = c.CallID;
  r.RunID = c.RunID;
  r.NodeID = c.NodeID;
  r.OwnerUserID = c.OwnerUserID;
  r.AgentID = c.AgentID;
  r.ExecCtxID = c.ExecutionContextID;
  r.ToolName = c.ToolName;
  r.ArgsDigest = c.ArgsDigest;
  return r;
}

permissions::PolicySet offerPolicySet(const nodeproto::CallIdentity& c) {
  if (!c.HasPolicySnapshot) return {};
  const auto& s = c.PolicySnapshot;
  return permissions::PolicySet::FromServerLayers(s.ServerAgent, s.OwnerAllowance, s.RunSnapshot);
}

// The start's arguments: an object, or nullopt for the text "null"; an error for anything else.
std::optional<std::optional<base::Json>> decodeArgs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return std::optional<base::Json>();
  if (!parsed->is_object()) return std::nullopt;
  return std::optional<base::Json>(std::move(*parsed));
}

// The frames with which the dispatcher answers the server's call frames. Each carries v 1 and
// the connection identifier that the dispatcher was attached with, and a message identifier
// derived from the request: "resp-" + the request's identifier for answers, "rej-" + the call
// identifier for refusals, "err" or "err-" + the call identifier for malformed frames.
nodeproto::Envelope frame(std::string_view connectionID, std::string_view type,
                          std::string messageID, std::string body) {
  nodeproto::Envelope env;
  env.Type = std::string(type);
  env.MessageID = std::move(messageID);
  env.ConnectionID = std::string(connectionID);
  env.Body = std::move(body);
  return env;
}

// An answer of `type` to the request with identifier `requestID`.
nodeproto::Envelope answerFrame(std::string_view connectionID, std::string_view type,
                                std::string_view requestID, std::string body) {
  return frame(connectionID, type, "resp-" + std::string(requestID), std::move(body));
}

// call.rejected with the call identifier, reason and message.
nodeproto::Envelope rejectedFrame(std::string_view connectionID, std::string_view callID,
                                  std::string_view reason, std::string_view message) {
  nodeproto::CallRejectedBody body{std::string(callID), std::string(message), std::string(reason)};
  return frame(connectionID, nodeproto::TypeCallRejected, "rej-" + std::string(callID),
               body.Encode());
}

// protocol.error "protocol_unsupported" with `message`: the "err" form without a call
// identifier when `callID` is empty, else the "err-" form that names the call.
nodeproto::Envelope protocolErrorFrame(std::string_view connectionID, std::string_view callID,
                                       std::string_view message) {
  nodeproto::ProtocolErrorBody body{
      std::string(callID), std::string(nodeproto::CodeProtocolUnsupported), std::string(message)};
  std::string id = callID.empty() ? "err" : "err-" + std::string(callID);
  return frame(connectionID, nodeproto::TypeProtocolError, std::move(id), body.Encode());
}

}  // namespace

void SnapshotMemory::Remember(const std::string& callID, OfferPolicy policy) {
  auto [it, inserted] = snapshots_.insert_or_assign(callID, std::move(policy));
  if (!inserted) return;
  order_.push_back(callID);
  if (order_.size() > kMaxSnapshots) {
    snapshots_.erase(order_.front());
    order_.pop_front();
  }
}

void SnapshotMemory::Forget(const std::string& callID) {
  if (snapshots_.erase(callID) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), callID));
}

void SnapshotMemory::Clear() {
  snapshots_.clear();
  order_.clear();
}

std::optional<OfferPolicy> SnapshotMemory::Find(const std::string& callID) const {
  auto it = snapshots_.find(callID);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

Dispatcher::Dispatcher(Executor& executor, Journal& journal, CallSpecBuilder& specs)
    : executor_(executor), journal_(journal), specs_(specs) {}

void Dispatcher::Attach(std::string connectionID, std::weak_ptr<ResultSink> sink) {
  std::unique_lock lock(mu_);
  connectionID_ = std::move(connectionID);
  sink_ = std::move(sink);
  snapshots_.Clear();
}

std::string Dispatcher::ConnectionID() const {
  std::shared_lock lock(mu_);
  return connectionID_;
}

base::Status Dispatcher::DeliverResult(const Record& record) {
  std::optional<std::weak_ptr<ResultSink>> attached;
  {
    std::shared_lock lock(mu_);
    attached = sink_;
  }
  if (!attached) return base::Ok();
  auto sink = attached->lock();
  if (!sink) {
    if (!nodeproto::TerminalLocalStates.Contains(record.State)) return base::Ok();
    return base::Fail(base::Error("node: канал закрыт"));
  }
  return sink->DeliverResult(record);
}

DispatchResult Dispatcher::Dispatch(const nodeproto::Envelope& env) {
  DispatchResult r;
  if (env.Type == nodeproto::TypeCallOffer) {
    r = offer(env);
  } else if (env.Type == nodeproto::TypeCallStart) {
    r = start(env);
  } else if (env.Type == nodeproto::TypeCallCancel) {
    r = cancel(env);
  } else {
    return {};
  }
  r.Handled = true;
  return r;
}

DispatchResult Dispatcher::reject(const std::string& callID, std::string_view reason,
                                  std::string_view message) {
  return {rejectedFrame(ConnectionID(), callID, reason, message), std::nullopt};
}

ActivityNote Dispatcher::noteFor(const nodeproto::CallIdentity& c) const {
  ActivityNote note;
  note.summary = ActivitySummary(c.ToolName, c.ArgsJSON);
  if (agentNames_) note.agentName = agentNames_(c.AgentID);
  return note;
}

DispatchResult Dispatcher::refuse(const nodeproto::CallIdentity& c, std::string_view reason,
                                  std::string_view message, std::string_view layer) {
  // The record is for the user; a failure to write it must not change the server's answer.
  auto recorded =
      journal_.RecordRefusal(base::Context::Background(), identityRecord(c), noteFor(c),
                             {std::string(reason), std::string(message), std::string(layer)});
  if (!recorded) {
    base::log::Warn("node dispatcher: отказ не записан в журнал активности",
                    {{"call_id", c.CallID}, {"err", recorded.error().message()}});
  }
  return reject(c.CallID, reason, message);
}

DispatchResult Dispatcher::offer(const nodeproto::Envelope& env) {
  auto checked = checkCallBody(env.Body, true);
  if (!checked) return {protocolErrorFrame(ConnectionID(), "", checked.error()), std::nullopt};
  const nodeproto::CallIdentity& c = *checked;

  if (!c.ArgsBlobID.empty()) {
    return refuse(c, nodeproto::CodeUnsupportedCapability, "args_blob_id not supported yet");
  }
  if (!executor_.ToolsEnabled()) {
    return refuse(c, nodeproto::CodeNodeDisabled, "local tools disabled");
  }
  permissions::PolicySet policy = offerPolicySet(c);
  if (policy.Resolve(c.ToolName) != permissions::PolicyDecision::Allow) {
    return refuse(c, nodeproto::CodePermissionDenied, "tool not allowed: " + c.ToolName,
                  policy.RefusingLayer(c.ToolName));
  }

  auto stored = journal_.Prepare(base::Context::Background(), identityRecord(c), noteFor(c));
  if (!stored) {
    if (auto refusal = JournalErr::From(stored.error())) {
      return refuse(c, refusal->Code, refusal->Msg);
    }
    return {std::nullopt, base::Wrapf(stored.error(), "offer prepare: {}", stored.error())};
  }

  std::string connectionID;
  {
    std::unique_lock lock(mu_);
    snapshots_.Remember(c.CallID, {std::move(policy), c.PolicySnapshot.PolicyRevision});
    connectionID = connectionID_;
  }
  nodeproto::CallPreparedBody body{c.ArgsDigest, c.CallID, stored->State};
  return {answerFrame(connectionID, nodeproto::TypeCallPrepared, env.MessageID, body.Encode()),
          std::nullopt};
}

DispatchResult Dispatcher::start(const nodeproto::Envelope& env) {
  auto checked = checkCallBody(env.Body, true);
  if (!checked) return {protocolErrorFrame(ConnectionID(), "", checked.error()), std::nullopt};
  const nodeproto::CallIdentity& c = *checked;

  std::string connectionID;
  std::optional<OfferPolicy> remembered;
  {
    std::shared_lock lock(mu_);
    connectionID = connectionID_;
    remembered = snapshots_.Find(c.CallID);
  }
  if (env.ConnectionID != connectionID) {
    return refuse(c, nodeproto::CodeCallExpired, "stale connection_id");
  }
  if (!c.ArgsBlobID.empty()) {
    return refuse(c, nodeproto::CodeUnsupportedCapability, "args_blob_id not supported yet");
  }
  if (c.StartNonce.empty()) {
    return {protocolErrorFrame(connectionID, c.CallID, "start_nonce required"), std::nullopt};
  }
  if (!remembered) {
    return refuse(c, nodeproto::CodePermissionDenied, "no policy snapshot for call");
  }
  if (c.PolicyRevision != remembered->Revision) {
    return refuse(c, nodeproto::CodeStaleRevision, "policy_revision mismatch");
  }
  if (c.ArgsJSON.size() > kMaxArgsJSON) {
    return refuse(c, nodeproto::CodeUnsupportedCapability,
                  "args_json too large for local execution; blob transfer not supported yet");
  }
  auto args = decodeArgs(c.ArgsJSON);
  if (!args) return refuse(c, nodeproto::CodeProtocolUnsupported, "args_json invalid");

  Record record = identityRecord(c);
  auto [spec, ok] = specs_.BuildSpec(&record, *args);
  if (!ok) {
    return refuse(c, nodeproto::CodeUnsupportedCapability,
                  "tool not available locally: " + c.ToolName);
  }

  // The budget counts from now; the executor takes the remaining time over as its own timer.
  // It is clamped before any conversion, so that no huge value overflows into a past deadline.
  base::Context ctx = base::Context::Background();
  if (c.MaxRuntimeMS > 0) {
    ctx = ctx.WithTimeout(std::min(std::chrono::milliseconds(c.MaxRuntimeMS), kMaxRuntime));
  }
  auto started = executor_.StartCall(ctx, record, spec, this, &remembered->Policy);
  if (!started) return startFailure(c, started.error());

  nodeproto::CallStartedBody body{c.CallID,
                                  nodeproto::FormatTime(std::chrono::system_clock::now())};
  return {answerFrame(connectionID, nodeproto::TypeCallStarted, env.MessageID, body.Encode()),
          std::nullopt};
}

DispatchResult Dispatcher::startFailure(const nodeproto::CallIdentity& c, const base::Error& err) {
  if (base::Is(err, ErrDisabled)) {
    return refuse(c, nodeproto::CodeNodeDisabled, "local tools disabled");
  }
  if (base::Is(err, ErrExecutorStopped)) {
    return refuse(c, nodeproto::CodeNodeDisabled, "executor stopped");
  }
  if (auto refusal = JournalErr::From(err)) {
    return refuse(c, refusal->Code, "start rejected");
  }
  DispatchResult result = refuse(c, nodeproto::CodeNodeDisabled, "start failed");
  result.Err = base::Wrapf(err, "start call {}: {}", c.CallID, err);
  return result;
}

DispatchResult Dispatcher::cancel(const nodeproto::Envelope& env) {
  auto checked = checkCallBody(env.Body, false);
  if (!checked) return {protocolErrorFrame(ConnectionID(), "", checked.error()), std::nullopt};
  const nodeproto::CallIdentity& c = *checked;

  // Noted before the stop, so that the result the stopped worker leaves shows as a cancel.
  if (auto noted = journal_.NoteCancelRequested(base::Context::Background(), c.CallID); !noted) {
    base::log::Warn("node dispatcher: отмена не записана в журнал активности",
                    {{"call_id", c.CallID}, {"err", noted.error().message()}});
  }
  auto cancelled = executor_.CancelCall(c.CallID);
  if (!cancelled) {
    return {std::nullopt, base::Wrapf(cancelled.error(), "cancel: {}", cancelled.error())};
  }
  std::string connectionID;
  {
    std::unique_lock lock(mu_);
    snapshots_.Forget(c.CallID);
    connectionID = connectionID_;
  }
  nodeproto::CallCancelledBody body{c.CallID, c.CancelID};
  return {answerFrame(connectionID, nodeproto::TypeCallCancelled, env.MessageID, body.Encode()),
          std::nullopt};
}

}  // namespace node

// The dispatcher judges the server's call frames. The channel hands it every call.offer,
// call.start and call.cancel of the current connection; it checks the body, checks the call
// against the permission snapshot that came with the offer, records, starts or cancels the call
// through the journal and the executor, and returns the one frame that answers the request.
// It is also the result sink of every start, forwarding results to the connection that is
// current when they finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "node/exec/executor.h"
#include "node/exec/interfaces.h"
#include "node/journal/journal.h"
#include "nodeproto/envelope.h"
#include "nodeproto/messages.h"
#include "permissions/policy.h"

namespace node {

// The frame to send (if any) and an error to log (if any); both may be set. Handled says whether
// the frame was one of the dispatcher's (call.offer, call.start, call.cancel).
struct DispatchResult {
  std::optional<nodeproto::Envelope> Reply;
  std::optional<base::Error> Err;
  bool Handled = false;
};

inline constexpr size_t kMaxSnapshots = 256;

// The policy built from an offer's snapshot, with the snapshot's revision.
struct OfferPolicy {
  permissions::PolicySet Policy;
  int64_t Revision = 0;
};

// The permission snapshots that offers brought, remembered per call until the start: at most
// kMaxSnapshots, the oldest first remembered forgotten first. Not locked: the dispatcher guards
// it with its own lock.
class SnapshotMemory {
 public:
  // A new call goes to the end of the order (pushing out the oldest beyond the limit); a known
  // one gets the new snapshot and keeps its place.
  void Remember(const std::string& callID, OfferPolicy policy);
  void Forget(const std::string& callID);
  void Clear();
  std::optional<OfferPolicy> Find(const std::string& callID) const;

 private:
  std::map<std::string, OfferPolicy> snapshots_;
  std::deque<std::string> order_;
};

// Arguments of a start larger than this are refused: blob transfer is not supported yet.
inline constexpr size_t kMaxArgsJSON = 98304;

class Dispatcher final : public ResultSink {
 public:
  // `executor`, `journal` (the executor's) and `specs` must outlive the dispatcher.
  Dispatcher(Executor& executor, Journal& journal, CallSpecBuilder& specs);

  // Attaches the dispatcher to a new connection: its identifier and result sink (the channel
  // itself), held weakly. Every remembered snapshot is dropped, so a start can only follow an
  // offer on the same connection.
  void Attach(std::string connectionID, std::weak_ptr<ResultSink> sink);
  // Hands the record to the current connection's sink; before the first attachment, does
  // nothing. Once that sink is gone (its connection ended), a result's delivery fails with
  // "node: канал закрыт" and the result waits in the journal; a record in no terminal state is
  // ignored.
  base::Status DeliverResult(const Record& record) override;
  // Answers call.offer, call.start and call.cancel; any other type gives an empty result that
  // is not Handled. Frames are dispatched one at a time, in arrival order.
  DispatchResult Dispatch(const nodeproto::Envelope& env);

  std::string ConnectionID() const;

  // The agent's name for the activity record, when the session knows it (empty otherwise).
  // Set at assembly, before the first frame.
  void SetAgentNames(std::function<std::string(int64_t agentID)> names) {
    agentNames_ = std::move(names);
  }

 private:
  DispatchResult offer(const nodeproto::Envelope& env);
  DispatchResult start(const nodeproto::Envelope& env);
  DispatchResult cancel(const nodeproto::Envelope& env);
  // The answer to a start that the executor refused.
  DispatchResult startFailure(const nodeproto::CallIdentity& c, const base::Error& err);
  DispatchResult reject(const std::string& callID, std::string_view reason,
                        std::string_view message);
  // reject, also recorded in the activity record (with the denying layer, if any).
  DispatchResult refuse(const nodeproto::CallIdentity& c, std::string_view reason,
                        std::string_view message, std::string_view layer = {});
  ActivityNote noteFor(const nodeproto::CallIdentity& c) const;

  Executor& executor_;
  Journal& journal_;
  CallSpecBuilder& specs_;
  std::function<std::string(int64_t)> agentNames_;

  // Reader-writer lock over connectionID_, sink_ and snapshots_. DeliverResult takes it shared
  // only to fetch the sink and calls the sink outside it.
  mutable std::shared_mutex mu_;
  std::string connectionID_;
  std::optional<std::weak_ptr<ResultSink>> sink_;  // nullopt before the first attachment
  SnapshotMemory snapshots_;
};

}  // namespace node

/*
 * Turns journal records into the JSON the page shows and the page's filter into a journal query,
 * and carries out listing, clearing and reverting for App. A listing starts from the journal's
 * page, takes missing agent names from the session, and adds undo state from the pre-image store;
 * entryJson then decides which of those fields the page sees. The journal is required by the three
 * App methods, while listing and clearing also work without the pre-image store. Reverting needs
 * both.
 */
#include "shell/activity.h"

#include <algorithm>

#include "shell/app.h"
#include "shell/errors.h"

namespace shell {
namespace {

// Zero or less stands for a moment that has not come: 0 becomes null, 1500 stays 1500.
base::Json timeOrNull(int64_t ms) {
  return ms > 0 ? base::Json(ms) : base::Json(nullptr);
}

base::Json entryJson(const node::ActivityEntry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.seq;
  j["callId"] = e.callID;
  j["agentId"] = e.agentID;
  j["agentName"] = e.agentName;
  j["tool"] = e.toolName;
  // The summary is kept as JSON text. Text that does not parse, or parses to something else such
  // as [1], becomes {}, so the page can look up keys without checking the type.
  auto summary = base::ParseJson(e.summary);
  j["summary"] = summary && summary->is_object() ? *summary : base::Json::object();
  j["offeredAt"] = timeOrNull(e.offeredAt);
  j["startedAt"] = timeOrNull(e.startedAt);
  j["finishedAt"] = timeOrNull(e.finishedAt);
  j["decision"] = e.decision;
  j["outcome"] = e.Status();
  j["refusalCode"] = e.refusalCode;
  j["refusalMessage"] = e.refusalMessage;
  j["deniedLayer"] = e.deniedLayer;
  j["result"] = e.resultHead;
  j["delivery"] = e.delivery;
  j["deliveredAt"] = timeOrNull(e.deliveredAt);
  // An empty undo leaves the key out altogether, which is how a record with nothing to undo
  // differs from one whose undo is "unavailable".
  if (!e.undo.empty()) {
    j["undo"] = e.undo;
    if (!e.undoReason.empty()) j["undoReason"] = e.undoReason;
    if (e.undo == "available") {
      j["undoBefore"] = {{"existed", e.undoExisted}, {"size", e.undoSize}, {"head", e.undoHead}};
    }
  }
  return j;
}

}  // namespace

base::Result<node::ActivityFilter> decodeActivityFilter(const base::Json& value, int64_t pageSize) {
  node::ActivityFilter f;
  TRY(base::ObjectDecoder()
          .Field("agentId", &f.agentID)
          .Field("tool", &f.toolName)
          .Field("outcome", &f.status)
          .Field("before", &f.before)
          .Decode(value));
  // The cap is applied in 64 bits before narrowing to int, so a huge page size ends at the maximum
  // instead of wrapping.
  f.limit = pageSize <= 0 ? node::kActivityPageDefault
                          : static_cast<int>(std::min<int64_t>(pageSize, node::kActivityPageMax));
  return f;
}

base::Json ActivityPageJson(const node::ActivityPage& page) {
  base::Json entries = base::Json::array();
  for (const auto& e : page.entries) entries.push_back(entryJson(e));
  base::Json j = base::Json::object();
  j["entries"] = std::move(entries);
  j["nextBefore"] = page.nextBefore > 0 ? base::Json(page.nextBefore) : base::Json(nullptr);
  return j;
}

base::Result<node::ActivityPage> App::ListActivity(const base::Context& ctx,
                                                   const node::ActivityFilter& filter) {
  if (!activity_) return base::Fail(ErrActivityUnavailable);
  node::ActivityPage page = TRY(activity_->ListActivity(ctx, filter));
  // Records kept before the session knew the agent get the name it knows now.
  client::SessionState st = session_->Snapshot();
  // Changes just the copy being returned; nothing is written back to the journal here. An agent
  // the session does not know keeps its empty name.
  for (auto& e : page.entries) {
    if (!e.agentName.empty()) continue;
    auto it = std::find_if(st.agents.begin(), st.agents.end(),
                           [&](const client::Agent& a) { return a.id == e.agentID; });
    if (it != st.agents.end()) e.agentName = it->name;
  }
  if (preimages_) {
    // One reading of the clock serves the whole page, so its entries are judged at the same
    // moment.
    int64_t now = node::activity::NowMs();
    for (auto& e : page.entries) {
      // A refused call changed no file, so the store is not asked. Tools that keep pre-images get
      // a reason, the others keep undo empty.
      if (e.decision == "refused") {
        if (node::KeepsPreimage(e.toolName)) e.undo = "unavailable", e.undoReason = "not_written";
        continue;
      }
      node::UndoState u = preimages_->State(e.toolName, e.callID, e.offeredAt, now);
      e.undo = std::move(u.state);
      e.undoReason = std::move(u.reason);
      e.undoExisted = u.existed;
      e.undoSize = u.size;
      e.undoHead = std::move(u.head);
    }
  }
  return page;
}

base::Result<int64_t> App::ClearActivity(const base::Context& ctx) {
  if (!activity_) return base::Fail(ErrActivityUnavailable);
  int64_t removed = TRY(activity_->ClearActivity(ctx));
  // Runs after the journal is cleared: if that fails, the pre-images stay for the records that
  // still need them.
  if (preimages_) TRY(preimages_->Clear());
  return removed;
}

base::Result<std::string> App::RevertActivity(const base::Context& ctx, std::string_view callID,
                                              bool force) {
  if (!activity_ || !preimages_) return base::Fail(ErrActivityUnavailable);
  node::RevertOutcome out = preimages_->Revert(callID, force);
  switch (out.refusal) {
    case node::RevertRefusal::None:
      break;
    case node::RevertRefusal::Changed:
      return base::Fail(ErrRevertChanged);
    case node::RevertRefusal::AlreadyReverted:
      return base::Fail(ErrRevertDone);
    case node::RevertRefusal::Unavailable:
      // Wraps the sentinel and appends the store's reason, giving for example "shell: отмена
      // недоступна: no_preimage".
      return base::Fail(
          base::Wrapf(ErrRevertUnavailable, "{}: {}", ErrRevertUnavailable, out.reason));
    case node::RevertRefusal::Failed:
      return base::Fail(base::Errorf("shell: отмена не выполнена: {}", out.reason));
  }
  // The file is back already; a record that cannot be written does not undo that.
  // The record names the file below the workspace, as the tools' own records do.
  (void)activity_->NoteUserRevert(ctx, callID, out.rel);
  return out.path;
}

}  // namespace shell

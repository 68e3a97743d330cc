/*
 * Translates between the page's JSON and the node's activity record, and gives App its listing and
 * clearing of that record. A decoded filter goes to ListActivity, and the page it returns goes
 * through ActivityPageJson, which converts one entry at a time. On the way, ListActivity fills in
 * missing agent names from the session. Both App methods fail with ErrActivityUnavailable when
 * there is no activity store.
 */
#include "shell/activity.h"

#include <algorithm>

#include "shell/app.h"
#include "shell/errors.h"

namespace shell {
namespace {

// A time of 0 or less stands for a step that has not happened, such as the finish of a running
// call.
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
  // The summary is kept as JSON text. Text that does not parse, or is not an object, becomes {},
  // so the page can rely on an object.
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
  // The cap is applied in 64 bits, before the cast: 4294967297 narrowed first would become 1.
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
  // Changes just the page being returned. An agent the session does not know keeps its empty name.
  for (auto& e : page.entries) {
    if (!e.agentName.empty()) continue;
    auto it = std::find_if(st.agents.begin(), st.agents.end(),
                           [&](const client::Agent& a) { return a.id == e.agentID; });
    if (it != st.agents.end()) e.agentName = it->name;
  }
  return page;
}

base::Result<int64_t> App::ClearActivity(const base::Context& ctx) {
  if (!activity_) return base::Fail(ErrActivityUnavailable);
  return activity_->ClearActivity(ctx);
}

}  // namespace shell

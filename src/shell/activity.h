// The activity record as the page sees it: the filter it sends to ListActivity and the page of
// records it gets back (JSON keys in camel case, times in Unix milliseconds or null).
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "node/journal/activity.h"

namespace shell {

// {"agentId", "tool", "outcome", "before"}: any may be missing or null. `pageSize` 0 or less
// means the default; it is capped at the largest page.
base::Result<node::ActivityFilter> decodeActivityFilter(const base::Json& value, int64_t pageSize);

// {"entries": [...], "nextBefore": number or null}. Each entry: id, callId, agentId, agentName,
// tool, summary (an object), offeredAt, startedAt, finishedAt, decision, outcome (the one word
// of ActivityEntry::Status), refusalCode, refusalMessage, deniedLayer, result, delivery,
// deliveredAt; for write_file, edit_file and generate_file also undo ("available", "reverted",
// "unavailable"), undoReason when unavailable, and when available undoBefore: {existed, size,
// head} (what a revert brings back; head: the first lines of text, "" for binary content).
base::Json ActivityPageJson(const node::ActivityPage& page);

}  // namespace shell

// The activity record: what the agents did on this computer. One row per call that reached the
// device, kept in the journal's file beside the calls table, for the user to look through.
//
// Design note.
// - Same transaction: every change that reflects a journal step (the offer recorded, the start,
//   a stored result, the acknowledgement, the mark after a crash, a cancel before the start) is
//   written in the transaction of that step, so the record and the journal agree after any
//   crash. Refusals (which never reach the journal) and a cancel request for a running call
//   have no journal step and are written on their own.
// - Nothing written by the agent is kept: the summary holds named fields of the arguments
//   (paths, a pattern, an offset and a limit, flags, the size in bytes of written content), and
//   the result only its first 200 characters. The arguments themselves are never stored.
// - Retention: at most the newest 10,000 rows, none older than 30 days. Each new row also
//   removes, in its own transaction, at most kActivityPruneBatch of the oldest rows that are
//   past either limit: a call never waits on a large delete, and a backlog (after a long pause)
//   drains over the next calls. Listings leave out rows past the age limit meanwhile. The count
//   limit is kept by sequence number (`seq`, which only grows between clears): rows from seq
//   max-9,999 upwards stay.
// - Layout:
//     activity(seq INTEGER PRIMARY KEY, call_id TEXT NOT NULL UNIQUE, agent_id, agent_name,
//              tool_name, summary (JSON object text), offered_at, started_at, finished_at,
//              decision, refusal_code, refusal_message, denied_layer, cancel_requested,
//              outcome, result_head, delivery, delivered_at)
//   Times are Unix milliseconds, 0 for "not yet". decision: "offered", "started", "refused".
//   outcome: "" while open, then "succeeded", "failed", "cancelled", "expired" or "unknown".
//   delivery: "" (nothing to send), "waiting" (a result waits for the server's
//   acknowledgement), "acknowledged".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

struct sqlite3;

namespace node {

struct Record;

inline constexpr int64_t kActivityKeep = 10000;
inline constexpr std::chrono::hours kActivityMaxAge = std::chrono::hours(24 * 30);
inline constexpr int kActivityPruneBatch = 64;
inline constexpr size_t kActivityResultChars = 200;
inline constexpr int kActivityPageDefault = 100;
inline constexpr int kActivityPageMax = 500;
// The record of a revert the user made of an agent's change.
inline constexpr std::string_view kActivityUndoTool = "undo";
inline constexpr std::string_view kActivityUndoPrefix = "undo-";

inline constexpr std::string_view ActivitySchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS activity (
  seq INTEGER PRIMARY KEY,
  call_id TEXT NOT NULL UNIQUE,
  agent_id INTEGER NOT NULL,
  agent_name TEXT NOT NULL DEFAULT '',
  tool_name TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '{}',
  offered_at INTEGER NOT NULL,
  started_at INTEGER NOT NULL DEFAULT 0,
  finished_at INTEGER NOT NULL DEFAULT 0,
  decision TEXT NOT NULL,
  refusal_code TEXT NOT NULL DEFAULT '',
  refusal_message TEXT NOT NULL DEFAULT '',
  denied_layer TEXT NOT NULL DEFAULT '',
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL DEFAULT '',
  result_head TEXT NOT NULL DEFAULT '',
  delivery TEXT NOT NULL DEFAULT '',
  delivered_at INTEGER NOT NULL DEFAULT 0
);
)sql";

// What the dispatcher knows of an offered call beyond its journal identity.
struct ActivityNote {
  std::string summary = "{}";  // ActivitySummary of the arguments
  std::string agentName;
};

// A refusal of an offer or a start.
struct ActivityRefusal {
  std::string code;     // the protocol reason, e.g. "permission_denied"
  std::string message;  // as sent to the server
  std::string layer;    // the denying permission layer, for permission refusals
};

// One row as the page sees it.
struct ActivityEntry {
  int64_t seq = 0;
  std::string callID;
  int64_t agentID = 0;
  std::string agentName;
  std::string toolName;
  std::string summary;  // JSON object text
  int64_t offeredAt = 0, startedAt = 0, finishedAt = 0;
  std::string decision;
  std::string refusalCode, refusalMessage, deniedLayer;
  std::string outcome;  // as stored; see Status
  std::string resultHead;
  std::string delivery;
  int64_t deliveredAt = 0;
  // Filled in by the shell from the pre-image store: "" (not a writing tool), "available",
  // "reverted", "unavailable" with a reason.
  std::string undo, undoReason;
  // "available": what the revert brings back (see node::UndoState).
  bool undoExisted = false;
  int64_t undoSize = 0;
  std::string undoHead;

  // One word for the line and the filter: "refused", the outcome, else "running" once started,
  // else "offered".
  std::string Status() const;
};

struct ActivityFilter {
  int64_t agentID = 0;     // 0: any
  std::string toolName{};  // empty: any
  std::string status{};    // empty: any; else a value of ActivityEntry::Status
  int64_t before = 0;      // 0: from the newest; else only rows with seq below it
  int limit = kActivityPageDefault;
};

struct ActivityPage {
  std::vector<ActivityEntry> entries;  // newest first
  int64_t nextBefore = 0;              // the cursor of the next page; 0 when this is the last
};

// The summary of a call's arguments as JSON object text: the tool's named safe fields only.
// Written content (write_file's and generate_file's content, edit_file's strings) appears only
// as its size in bytes. Invalid or absent arguments give "{}".
std::string ActivitySummary(std::string_view toolName, std::string_view argsJSON);

// The first `chars` characters (UTF-8 code points) of `text`, as valid UTF-8.
std::string ActivityHead(std::string_view text, size_t chars = kActivityResultChars);

// The statements the journal runs inside its transactions (activity.cc). `now` is Unix ms.
namespace activity {
int64_t NowMs();
base::Status Offered(sqlite3* db, const Record& rec, const ActivityNote& note, int64_t now);
base::Status Refused(sqlite3* db, const Record& rec, const ActivityNote& note,
                     const ActivityRefusal& refusal, int64_t now);
base::Status Started(sqlite3* db, std::string_view callID, int64_t now);
// The user's revert of the call `callID`: a row of its own, tool kActivityUndoTool, agent 0,
// call id "<kActivityUndoPrefix><callID>-<now>", summary {"by": "user", "callId", "path"}.
base::Status UserReverted(sqlite3* db, std::string_view callID, std::string_view path, int64_t now);
// `delivers`: the result is stored for the server (not for a cancel before the start).
base::Status Finished(sqlite3* db, std::string_view callID, std::string_view state,
                      std::string_view payload, bool delivers, int64_t now);
base::Status CancelRequested(sqlite3* db, std::string_view callID);
base::Status Acknowledged(sqlite3* db, std::string_view callID, int64_t now);
// Before the journal marks its "starting" and "running" calls "unknown".
base::Status Crashed(sqlite3* db, int64_t now);
base::Result<ActivityPage> List(sqlite3* db, const ActivityFilter& filter, int64_t now);
base::Result<int64_t> Clear(sqlite3* db);
}  // namespace activity

}  // namespace node

// The call journal: the device's durable memory of tool calls, in one SQLite file
// (node-journal.db in the data directory).
//
// Design note.
// - Every offered call is recorded before the offer is answered and keeps its result until the
//   server acknowledges it, so that after a crash or a lost connection the device answers
//   repeated frames consistently and re-sends results that never arrived.
// - Durability: WAL journal mode with synchronous FULL; a committed change survives the
//   process being killed and the machine losing power.
// - No lock of its own: every change is one SQL statement, and the changes that depend on the
//   current state test it in the same statement. Writers from this and other processes are
//   serialised by SQLite's locking with a 5,000 ms busy time-out.
// - Threads: one connection opened in SQLite's serialized mode (SQLITE_OPEN_FULLMUTEX). Each
//   operation additionally holds the connection's own mutex from preparing its statement to
//   finalising it, because the changed-row count and the error message are per connection and
//   another thread's statement must not slip in between. One connection keeps the file's
//   settings and schema in one place; operations are short, so serialising them costs little.
// - No migrations and no version number: objects are created when missing. The table is never
//   pruned, so the quota sum reads only the rows that still hold a payload, through the partial
//   index idx_calls_payload (created on open, also in journals written before it existed).
// - Layout:
//     calls(call_id TEXT PRIMARY KEY, run_id, node_id, owner_user_id, agent_id, exec_ctx_id,
//           tool_name, args_digest, state, result_digest DEFAULT '', result_payload BLOB NULL,
//           created_at, updated_at)          times in whole Unix seconds
//     idx_calls_state ON calls(state)
//     idx_calls_payload ON calls(created_at) WHERE result_payload IS NOT NULL
//     settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)
//   A row's payload is NULL until a result is saved and again after the server's acknowledgement.
// - The activity record (activity.h) lives in the same file. The steps it reflects run as one
//   transaction with their activity change; every other step is still one statement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "node/journal/activity.h"
#include "node/journal/journal_err.h"
#include "nodeproto/protocol.h"

struct sqlite3;

namespace node {

// The largest total size of the stored result payloads.
inline constexpr int64_t JournalQuota = 536870912;
inline constexpr int JournalBusyTimeoutMs = 5000;

// Operations after Close fail with this cause.
extern const base::Error& ErrJournalClosed;  // "database is closed"

// One journalled call.
struct Record {
  std::string CallID;
  std::string RunID;
  std::string NodeID;
  int64_t OwnerUserID = 0;
  int64_t AgentID = 0;
  std::string ExecCtxID;
  std::string ToolName;
  std::string ArgsDigest;
  nodeproto::LocalState State;
  std::string ResultDigest;
  std::string ResultPayload;  // empty when the column is NULL
  std::chrono::sys_seconds CreatedAt{};
  std::chrono::sys_seconds UpdatedAt{};
};

class Journal {
 public:
  // Opens (creating when missing) the file at `path` and creates the schema. Errors:
  // "open journal: <cause>", "migrate journal: <cause>"; the file is never replaced or reset.
  static base::Result<std::shared_ptr<Journal>> Create(const std::string& path,
                                                       int64_t quota = JournalQuota);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Closes the database; later operations fail with ErrJournalClosed.
  base::Status Close();

  // The call's row, or nullopt when there is none.
  base::Result<std::optional<Record>> Get(const base::Context& ctx, std::string_view callID);
  // Records a new call as "prepared", or returns the existing one when its digest matches.
  // Refusals: JournalErr call_conflict, journal_full. Only the identity fields are used. A new
  // call also opens its activity row, with `note`, in the same transaction.
  base::Result<Record> Prepare(const base::Context& ctx, const Record& rec,
                               const ActivityNote& note = {});
  // "prepared" → "starting"; whether it applied.
  base::Result<bool> MarkStarting(const base::Context& ctx, std::string_view callID);
  // "starting" or "running" → "running".
  base::Status MarkRunning(const base::Context& ctx, std::string_view callID);
  // `from` → `to`; whether it applied.
  base::Result<bool> Transition(const base::Context& ctx, std::string_view callID,
                                std::string_view from, std::string_view to);
  // Stores a terminal result whatever the row's state; no row, no change, no error.
  base::Status SaveResult(const base::Context& ctx, std::string_view callID, std::string_view state,
                          std::string_view resultDigest, std::string_view payload);
  // A terminal call becomes "acknowledged" and drops its payload; anything else is left alone.
  base::Status Ack(const base::Context& ctx, std::string_view callID);
  // Terminal calls that still hold a payload, oldest first.
  base::Result<std::vector<Record>> Undelivered(const base::Context& ctx);
  // Calls left "starting" or "running" by a previous process become "unknown"; how many.
  base::Result<int64_t> ReopenAfterCrash(const base::Context& ctx);
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx,
                                                      std::string_view key);
  base::Status SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);

  // --- The activity record (activity.h) ---
  // Records a refused offer or start; a call that started or ended keeps what happened.
  base::Status RecordRefusal(const base::Context& ctx, const Record& rec, const ActivityNote& note,
                             const ActivityRefusal& refusal);
  // The server asked to cancel the call: a worker that then ends as "failed" shows as cancelled.
  base::Status NoteCancelRequested(const base::Context& ctx, std::string_view callID);
  base::Result<ActivityPage> ListActivity(const base::Context& ctx, const ActivityFilter& filter);
  // Removes every row; how many.
  base::Result<int64_t> ClearActivity(const base::Context& ctx);
  // Records that the user reverted the change of the call `callID` to the file `path`.
  base::Status NoteUserRevert(const base::Context& ctx, std::string_view callID,
                              std::string_view path);

  int64_t quota() const { return quota_; }

 private:
  class Conn;
  Journal(sqlite3* db, int64_t quota) : db_(db), quota_(quota) {}
  base::Result<int64_t> payloadSum(const base::Context& ctx);
  base::Result<bool> transitionAs(const base::Context& ctx, std::string_view prefix,
                                  std::string_view callID, std::string_view from,
                                  std::string_view to);
  // Runs `f` with the handle, wrapping its error in "<prefix>: ".
  template <typename F>
  auto activityOp(const base::Context& ctx, std::string_view prefix, F&& f)
      -> std::invoke_result_t<F, sqlite3*>;

  // Guards the handle's lifetime only: operations share it, Close takes it alone.
  std::shared_mutex lifetime_;
  std::atomic<bool> closing_{false};
  sqlite3* db_;
  const int64_t quota_;
};

}  // namespace node

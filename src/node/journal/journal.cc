/*
 * Keeps the journal of calls in an SQLite file and moves each call from prepared through starting
 * and running to a terminal state and then to acknowledged. An operation opens a Conn, which keeps
 * the handle alive and other threads off it, and runs its statements through that handle. Steps
 * that show in the activity record change the calls table and the activity table in one
 * transaction. Results are held against a payload quota until they are acknowledged. Create must
 * come first, and once Close has begun new operations fail with ErrJournalClosed.
 */
#include "node/journal/journal.h"

#include <mutex>

#include <sqlite3.h>

#include "node/journal/journal_queries.h"
#include "node/journal/journal_statement.h"

namespace node {

// What a Conn reports once Close has begun or finished. Most operations put their own prefix in
// front of its message.
const base::Error& ErrJournalClosed = base::Error::Sentinel("database is closed");

namespace {

using nodeproto::StateAcknowledged;
using nodeproto::StateCancelled;
using nodeproto::StateFailed;
using nodeproto::StatePrepared;
using nodeproto::StateRunning;
using nodeproto::StateStarting;
using nodeproto::StateSucceeded;
using nodeproto::StateUnknown;

// The order is a contract with readRecord, which reads these columns by position from 0 to 12. A
// column added or moved here has to be changed there as well.
constexpr std::string_view kColumns =
    "call_id, run_id, node_id, owner_user_id, agent_id, exec_ctx_id, tool_name, args_digest, "
    "state, result_digest, result_payload, created_at, updated_at";

// The terminal states, bound as ?1..?4 in the statements that test for them.
constexpr std::string_view kTerminal[] = {StateSucceeded, StateFailed, StateCancelled,
                                          StateUnknown};

// Whole seconds, as the calls table stores them. The activity table uses milliseconds from
// activity::NowMs, so the two must not be mixed or compared directly.
int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Expects a statement that has just stepped onto a row and that selected kColumns.
Record readRecord(const JournalStatement& st) {
  Record r;
  r.CallID = st.Text(0);
  r.RunID = st.Text(1);
  r.NodeID = st.Text(2);
  r.OwnerUserID = st.Int(3);
  r.AgentID = st.Int(4);
  r.ExecCtxID = st.Text(5);
  r.ToolName = st.Text(6);
  r.ArgsDigest = st.Text(7);
  r.State = st.Text(8);
  r.ResultDigest = st.Text(9);
  // The payload is NULL until a result is saved and again after an acknowledgement. Both read as
  // an empty string, so a Record alone does not tell "no result" from an empty one.
  r.ResultPayload = st.IsNull(10) ? std::string() : st.Blob(10);
  r.CreatedAt = std::chrono::sys_seconds(std::chrono::seconds(st.Int(11)));
  r.UpdatedAt = std::chrono::sys_seconds(std::chrono::seconds(st.Int(12)));
  return r;
}

// Runs SQL that may hold several statements, such as the schema, which is why it does not go
// through the statement cache as run does. The text is copied because sqlite3_exec needs a
// terminating zero that a string_view does not promise.
base::Status exec(sqlite3* db, std::string_view sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied into the error before it is freed.
    base::Error err(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return base::Fail(err);
  }
  return base::Ok();
}

// Applies the connection settings: writers wait up to 5 s for another writer's lock, WAL journal
// mode, and a sync of the log on every commit.
base::Status configure(sqlite3* db) {
  if (sqlite3_busy_timeout(db, JournalBusyTimeoutMs) != SQLITE_OK) {
    return base::Fail(sqliteError(db));
  }
  TRY(exec(db, "PRAGMA journal_mode=WAL"));
  // Unlike WAL mode, which is stored in the file, this setting belongs to the connection and has
  // to be made at every open.
  return exec(db, "PRAGMA synchronous=FULL");
}

base::Error wrap(const base::Error& cause, std::string_view prefix) {
  return base::Wrapf(cause, "{}: {}", prefix, cause);
}

// Gives an empty optional, not an error, when there is no such call. call_id is unique, so a
// single step is enough.
base::Result<std::optional<Record>> getRow(sqlite3* db, std::string_view callID) {
  auto st = TRY(JournalStatement::Prepare(
      db, "SELECT " + std::string(kColumns) + " FROM calls WHERE call_id = ?1"));
  st.Bind(1, callID);
  if (!TRY(st.Step())) return std::optional<Record>();
  return std::optional<Record>(readRecord(st));
}

// Runs one statement without parameters through the connection's statement cache.
base::Status run(sqlite3* db, std::string_view sql) {
  auto st = TRY(JournalStatement::Prepare(db, sql));
  return st.Run();
}

// Runs `f` inside one write transaction: committed when it succeeds, rolled back otherwise.
// The caller holds the connection's mutex, so no other statement joins the transaction.
template <typename F>
auto inTransaction(sqlite3* db, F&& f) -> std::invoke_result_t<F> {
  // IMMEDIATE takes the write lock at the start, where the busy timeout applies. A transaction
  // that began as a reader and turned writer later could be refused in WAL mode without any wait.
  // SQLite does not nest BEGIN, so `f` must not call inTransaction itself.
  TRY(run(db, "BEGIN IMMEDIATE"));
  auto result = f();
  if (result) {
    // A COMMIT that fails turns success into failure, and the rollback below then ends the
    // transaction. If it stayed open, the next BEGIN on this connection would fail.
    if (auto committed = run(db, "COMMIT"); !committed) result = base::Fail(committed.error());
  }
  if (!result) (void)run(db, "ROLLBACK");  // the cause is the error worth reporting
  return result;
}

// Runs a one-row change and reports how many rows it changed. The count is read while the
// caller holds the connection's mutex, so it is this statement's own.
base::Result<int64_t> change(sqlite3* db, JournalStatement& st) {
  // A change that matches no row, or an insert skipped by ON CONFLICT DO NOTHING, succeeds with a
  // count of 0. Callers use that to tell whether the step really happened.
  TRY(st.Run());
  return sqlite3_changes64(db);
}

}  // namespace

// Access to the open connection for one operation: the handle cannot be closed meanwhile, and
// no other thread's statement runs on it between this operation's statements.
class Journal::Conn {
 public:
  // Takes the locks in a fixed order: first the shared lifetime lock, then the connection's mutex.
  // A thread must not open a second Conn while it holds one, because a shared_mutex may not be
  // locked again by its owner.
  Conn(Journal& j, const base::Context& ctx) : lock_(j.lifetime_, std::defer_lock) {
    // Once Close has begun no new operation takes the lock, so a steady stream of operations
    // cannot keep Close waiting (the lock favours readers).
    if (!j.closing_.load()) {
      lock_.lock();
      // Read under the lock, since Close may have finished between the test of closing_ and the
      // lock. The handle is then null and the operation reports a closed journal.
      db_ = j.db_;
    }
    if (!db_) {
      err_ = ErrJournalClosed;
    } else if (ctx.Done()) {
      // The context is looked at once, here. If it ends later, an operation that is already under
      // way still runs to its end.
      err_ = ctx.Err();
    }
    // Entered even when the context is done, so the destructor can go by db_ alone. SQLite's
    // connection mutex is recursive, so the library calls this thread makes can enter it again.
    if (db_) sqlite3_mutex_enter(sqlite3_db_mutex(db_));
  }
  // The body runs before the members are destroyed, so the mutex is left while the lifetime lock
  // is still held. In the other order Close could free the handle, and its mutex with it, too
  // early.
  ~Conn() {
    if (db_) sqlite3_mutex_leave(sqlite3_db_mutex(db_));
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The handle, or why the operation cannot run.
  base::Result<sqlite3*> db() const {
    if (err_) return base::Fail(*err_);
    return db_;
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  sqlite3* db_ = nullptr;
  std::optional<base::Error> err_;
};

namespace {

// Runs `f` with the handle, or returns why the operation cannot run.
template <typename C, typename F>
auto withDb(const C& conn, F&& f) -> std::invoke_result_t<F, sqlite3*> {
  // `f` does not run at all when the journal is closed or the context is done. The handle it
  // receives is valid only as long as `conn` lives.
  auto db = conn.db();
  if (!db) return base::Fail(db.error());
  return f(*db);
}

}  // namespace

base::Result<std::shared_ptr<Journal>> Journal::Create(const std::string& path, int64_t quota) {
  sqlite3* db = nullptr;
  // FULLMUTEX gives the connection the mutex that Conn enters to keep one operation's statements
  // together.
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and that handle carries the message
    // and must be closed. It is null when memory ran out, and then the text comes from the code
    // alone.
    base::Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return base::Fail(wrap(err, "open journal"));
  }
  if (auto st = configure(db); !st) {
    sqlite3_close_v2(db);
    return base::Fail(wrap(st.error(), "open journal"));
  }
  // Runs on every open. The activity table is created only if it does not exist, so its rows
  // survive a restart.
  if (auto st = exec(db, std::string(JournalSchemaSql) + std::string(ActivitySchemaSql)); !st) {
    sqlite3_close_v2(db);
    return base::Fail(wrap(st.error(), "migrate journal"));
  }
  // Comes after the schema is in place and before the first JournalStatement. From here on the
  // Journal owns the handle, and Close releases it.
  AttachStatementCache(db);
  return std::shared_ptr<Journal>(new Journal(db, quota));
}

// Close does nothing the second time, so an earlier explicit call does no harm. A destructor
// cannot return the error, so it is dropped here; callers that want it call Close themselves.
Journal::~Journal() {
  (void)Close();
}

base::Status Journal::Close() {
  // Set before the wait for the lock: new operations see it and stay away, while those already
  // holding the shared lock finish first. Calling Close from inside an operation would wait for
  // itself.
  closing_ = true;
  std::unique_lock lock(lifetime_);
  if (!db_) return base::Ok();
  sqlite3* db = std::exchange(db_, nullptr);
  // Must come before sqlite3_close, which refuses with SQLITE_BUSY while statements on the
  // connection are not finalised.
  DetachStatementCache(db);
  if (sqlite3_close(db) != SQLITE_OK) {
    // After a refused sqlite3_close the handle is still open, so its message can be read before
    // sqlite3_close_v2 gives it up.
    base::Error err = sqliteError(db);
    sqlite3_close_v2(db);  // statements are always finalised, so this does not linger
    return base::Fail(wrap(err, "close journal"));
  }
  return base::Ok();
}

base::Result<std::optional<Record>> Journal::Get(const base::Context& ctx,
                                                 std::string_view callID) {
  Conn c(*this, ctx);
  auto row = withDb(c, [&](sqlite3* db) { return getRow(db, callID); });
  if (!row) return base::Fail(wrap(row.error(), "journal get"));
  return row;
}

// Opens and releases a Conn of its own, so Prepare and SaveResult call it before they open theirs.
base::Result<int64_t> Journal::payloadSum(const base::Context& ctx) {
  Conn c(*this, ctx);
  auto sum = withDb(c, [](sqlite3* db) -> base::Result<int64_t> {
    auto st = TRY(JournalStatement::Prepare(db, JournalQuotaSumSql));
    TRY(st.Step());
    return st.Int(0);
  });
  if (!sum) return base::Fail(wrap(sum.error(), "journal quota"));
  return sum;
}

// Safe to repeat: an offer with the same call_id and args_digest returns the row as it stands,
// whatever its state, and adds nothing. The same id with another digest is a conflict.
base::Result<Record> Journal::Prepare(const base::Context& ctx, const Record& rec,
                                      const ActivityNote& note) {
  auto existing = TRY(Get(ctx, rec.CallID));
  if (existing) {
    if (existing->ArgsDigest == rec.ArgsDigest) return *existing;
    return base::Fail(JournalErr{std::string(nodeproto::CodeCallConflict),
                                 "duplicate call_id with different args_digest"}
                          .ToError());
  }
  int64_t sum = TRY(payloadSum(ctx));
  // Tested after the duplicate check, so a repeated offer still gets its answer when the journal
  // is full. An offer adds no payload, so a sum equal to the quota passes: with a quota of 100, a
  // sum of 100 is accepted and 101 refused.
  if (sum > quota_) {
    return base::Fail(JournalErr{std::string(nodeproto::CodeJournalFull),
                                 fmt::format("journal payload {} exceeds quota {}", sum, quota_)}
                          .ToError());
  }
  {
    // The enclosing block ends this Conn before the Get below opens its own.
    Conn c(*this, ctx);
    auto inserted = withDb(c, [&](sqlite3* db) -> base::Status {
      return inTransaction(db, [&]() -> base::Status {
        auto st = TRY(JournalStatement::Prepare(
            db,
            "INSERT INTO calls (call_id, run_id, node_id, owner_user_id, agent_id, exec_ctx_id, "
            "tool_name, args_digest, state, result_digest, result_payload, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '', NULL, ?10, ?10) "
            "ON CONFLICT(call_id) DO NOTHING"));
        st.Bind(1, rec.CallID).Bind(2, rec.RunID).Bind(3, rec.NodeID).Bind(4, rec.OwnerUserID);
        st.Bind(5, rec.AgentID).Bind(6, rec.ExecCtxID).Bind(7, rec.ToolName);
        st.Bind(8, rec.ArgsDigest).Bind(9, StatePrepared).Bind(10, unixNow());
        // Zero rows means that another caller inserted the call first. That caller's transaction
        // also wrote the activity row, so a second one must not be added.
        if (TRY(change(db, st)) != 1) return base::Ok();
        return activity::Offered(db, rec, note, activity::NowMs());
      });
    });
    if (!inserted) return base::Fail(wrap(inserted.error(), "journal prepare"));
  }
  // Another caller may have inserted the row between the first read and the insert; the row
  // as it is now is the answer either way.
  auto row = TRY(Get(ctx, rec.CallID));
  if (!row) return base::Fail(base::Errorf("journal prepare: call {} vanished", rec.CallID));
  return *row;
}

// Of several callers exactly one gets true, since the move needs the state "prepared" and ends it.
// The others get false without an error and must not start the call.
base::Result<bool> Journal::MarkStarting(const base::Context& ctx, std::string_view callID) {
  return transitionAs(ctx, "journal mark starting", callID, StatePrepared, StateStarting);
}

namespace {

// The activity change that goes with a call's move into `to`.
base::Status activityOfTransition(sqlite3* db, std::string_view callID, std::string_view to) {
  int64_t now = activity::NowMs();
  if (to == StateStarting) return activity::Started(db, callID, now);
  // A bare transition stores no result, so the record gets an empty payload and nothing to
  // deliver. Moves to other states, such as "running", leave the activity row as it is.
  if (nodeproto::TerminalLocalStates.Contains(to)) {
    return activity::Finished(db, callID, to, "", false, now);
  }
  return base::Ok();
}

}  // namespace

base::Status Journal::MarkRunning(const base::Context& ctx, std::string_view callID) {
  Conn c(*this, ctx);
  auto done = withDb(c, [&](sqlite3* db) -> base::Status {
    // The condition accepts "starting" and "running", so a repeat is harmless, and a call that has
    // already ended is not set back to running. The activity row counts as started since
    // MarkStarting, so this one statement needs no transaction.
    auto st = TRY(JournalStatement::Prepare(
        db,
        "UPDATE calls SET state = ?1, updated_at = ?2 WHERE call_id = ?3 AND state IN (?4, ?1)"));
    st.Bind(1, StateRunning).Bind(2, unixNow()).Bind(3, callID).Bind(4, StateStarting);
    return st.Run();
  });
  if (!done) return base::Fail(wrap(done.error(), "journal mark running"));
  return base::Ok();
}

// Does not check that the step from `from` to `to` makes sense; that is up to the caller.
base::Result<bool> Journal::Transition(const base::Context& ctx, std::string_view callID,
                                       std::string_view from, std::string_view to) {
  return transitionAs(ctx, "journal transition", callID, from, to);
}

base::Result<bool> Journal::transitionAs(const base::Context& ctx, std::string_view prefix,
                                         std::string_view callID, std::string_view from,
                                         std::string_view to) {
  Conn c(*this, ctx);
  auto changed = withDb(c, [&](sqlite3* db) -> base::Result<int64_t> {
    return inTransaction(db, [&]() -> base::Result<int64_t> {
      // The test of the old state and the write are one statement, so two callers cannot both make
      // the same move. An unknown call and one in another state look alike: no row changes.
      auto st = TRY(JournalStatement::Prepare(
          db, "UPDATE calls SET state = ?1, updated_at = ?2 WHERE call_id = ?3 AND state = ?4"));
      st.Bind(1, to).Bind(2, unixNow()).Bind(3, callID).Bind(4, from);
      int64_t n = TRY(change(db, st));
      // If the activity write fails, the error leaves the lambda and the state change is rolled
      // back with it.
      if (n == 1) TRY(activityOfTransition(db, callID, to));
      return n;
    });
  });
  if (!changed) return base::Fail(wrap(changed.error(), prefix));
  return *changed == 1;
}

base::Status Journal::SaveResult(const base::Context& ctx, std::string_view callID,
                                 std::string_view state, std::string_view resultDigest,
                                 std::string_view payload) {
  // Refused before anything is read or written, as a payload under a state that is not terminal
  // would not be found by Undelivered or accepted by Ack.
  if (!nodeproto::TerminalLocalStates.Contains(state)) {
    return base::Fail(base::Errorf("journal: state {} is not terminal", state));
  }
  int64_t sum = TRY(payloadSum(ctx));
  auto size = static_cast<int64_t>(payload.size());
  // Filling the quota exactly is allowed. With a quota of 100 and 90 stored, a payload of 10 bytes
  // is saved and one of 11 is refused, which leaves the call in the state it had.
  if (sum + size > quota_) {
    return base::Fail(
        JournalErr{std::string(nodeproto::CodeJournalFull),
                   fmt::format("journal payload {}+{} exceeds quota {}", sum, size, quota_)}
            .ToError());
  }
  Conn c(*this, ctx);
  auto done = withDb(c, [&](sqlite3* db) -> base::Status {
    return inTransaction(db, [&]() -> base::Status {
      // There is no condition on the old state, so a call that was never marked running can go
      // from "starting" straight to its result.
      auto st = TRY(JournalStatement::Prepare(
          db,
          "UPDATE calls SET state = ?1, result_digest = ?2, result_payload = ?3, updated_at = ?4 "
          "WHERE call_id = ?5"));
      st.Bind(1, state).Bind(2, resultDigest).BindBlob(3, payload).Bind(4, unixNow());
      st.Bind(5, callID);
      // An id that is not in the journal changes no row; the method still succeeds and no activity
      // is written.
      if (TRY(change(db, st)) != 1) return base::Ok();
      return activity::Finished(db, callID, state, payload, true, activity::NowMs());
    });
  });
  if (!done) return base::Fail(wrap(done.error(), "journal save result"));
  return base::Ok();
}

// Clears the payload along with the change of state, so Undelivered stops listing the call. The
// digest and the row stay, and a repeated offer of the same call is still recognised.
base::Status Journal::Ack(const base::Context& ctx, std::string_view callID) {
  Conn c(*this, ctx);
  auto done = withDb(c, [&](sqlite3* db) -> base::Status {
    return inTransaction(db, [&]() -> base::Status {
      auto st = TRY(JournalStatement::Prepare(
          db,
          "UPDATE calls SET state = ?5, result_payload = NULL, updated_at = ?6 "
          "WHERE call_id = ?7 AND state IN (?1, ?2, ?3, ?4)"));
      for (int i = 0; i < 4; ++i) st.Bind(i + 1, kTerminal[i]);
      st.Bind(5, StateAcknowledged).Bind(6, unixNow()).Bind(7, callID);
      // A repeated acknowledgement, or one for a call that has not ended, matches no row.
      // Returning here keeps the first delivery time in the activity record.
      if (TRY(change(db, st)) != 1) return base::Ok();
      return activity::Acknowledged(db, callID, activity::NowMs());
    });
  });
  if (!done) return base::Fail(wrap(done.error(), "journal ack"));
  return base::Ok();
}

// Lists results that still need sending, oldest call first. Calls that ended without a stored
// payload, such as a cancel before the start or a call lost in a crash, are left out. created_at
// has whole seconds, so calls from the same second come in no fixed order.
base::Result<std::vector<Record>> Journal::Undelivered(const base::Context& ctx) {
  Conn c(*this, ctx);
  auto handle = c.db();
  if (!handle) return base::Fail(wrap(handle.error(), "journal undelivered"));
  sqlite3* db = *handle;
  auto st = JournalStatement::Prepare(
      db, "SELECT " + std::string(kColumns) +
              " FROM calls WHERE result_payload IS NOT NULL AND state IN (?1, ?2, ?3, ?4) "
              "ORDER BY created_at");
  if (!st) return base::Fail(wrap(st.error(), "journal undelivered"));
  for (int i = 0; i < 4; ++i) st->Bind(i + 1, kTerminal[i]);
  std::vector<Record> out;
  // A failure while reading rows ends the whole call with the database's own message.
  while (TRY(st->Step())) out.push_back(readRecord(*st));
  return out;
}

// Must run before new calls start, because it takes every call in "starting" or "running" for one
// that was cut off. Prepared calls are left alone. Returns how many calls were marked.
base::Result<int64_t> Journal::ReopenAfterCrash(const base::Context& ctx) {
  Conn c(*this, ctx);
  auto handle = c.db();
  if (!handle) return base::Fail(wrap(handle.error(), "journal reopen"));
  sqlite3* db = *handle;
  auto changed = inTransaction(db, [&]() -> base::Result<int64_t> {
    // Goes first because the UPDATE below wipes out the states that show which calls were cut off.
    // Afterwards they would look like calls that had been "unknown" before.
    TRY(activity::Crashed(db, activity::NowMs()));
    auto st = TRY(JournalStatement::Prepare(
        db, "UPDATE calls SET state = ?1, updated_at = ?2 WHERE state IN (?3, ?4)"));
    st.Bind(1, StateUnknown).Bind(2, unixNow()).Bind(3, StateStarting).Bind(4, StateRunning);
    TRY(st.Run());
    return sqlite3_changes64(db);
  });
  if (!changed) return base::Fail(wrap(changed.error(), "journal reopen"));
  return changed;
}

// An empty optional means that the key was never set, which differs from a value stored as an
// empty string.
base::Result<std::optional<std::string>> Journal::GetSetting(const base::Context& ctx,
                                                             std::string_view key) {
  Conn c(*this, ctx);
  sqlite3* db = TRY(c.db());
  auto st = TRY(JournalStatement::Prepare(db, "SELECT value FROM settings WHERE key = ?1"));
  st.Bind(1, key);
  if (!TRY(st.Step())) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

base::Status Journal::SetSetting(const base::Context& ctx, std::string_view key,
                                 std::string_view value) {
  Conn c(*this, ctx);
  auto done = withDb(c, [&](sqlite3* db) -> base::Status {
    // Insert or overwrite in a single statement, so it is atomic without a transaction of its own.
    // `excluded.value` is the value that this call tried to insert.
    auto st =
        TRY(JournalStatement::Prepare(db,
                                      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    st.Bind(1, key).Bind(2, value);
    return st.Run();
  });
  if (!done) return base::Fail(wrap(done.error(), "journal setting"));
  return base::Ok();
}

// Shared frame of the activity operations: one Conn for the whole of `f`, and the prefix on any
// error. `f` runs with the locks held, so it must use the handle it is given and not call back
// into the Journal.
template <typename F>
auto Journal::activityOp(const base::Context& ctx, std::string_view prefix, F&& f)
    -> std::invoke_result_t<F, sqlite3*> {
  Conn c(*this, ctx);
  auto result = withDb(c, std::forward<F>(f));
  if (!result) return base::Fail(wrap(result.error(), prefix));
  return result;
}

base::Status Journal::RecordRefusal(const base::Context& ctx, const Record& rec,
                                    const ActivityNote& note, const ActivityRefusal& refusal) {
  return activityOp(ctx, "activity refusal", [&](sqlite3* db) -> base::Status {
    // The transaction is opened here because a refusal has no journal step to join, and adding a
    // row also removes old ones. The calls table is not touched.
    return inTransaction(
        db, [&] { return activity::Refused(db, rec, note, refusal, activity::NowMs()); });
  });
}

// Just sets a mark; the call goes on. SaveResult later weighs it, so that a "failed" result is
// recorded as "cancelled".
base::Status Journal::NoteCancelRequested(const base::Context& ctx, std::string_view callID) {
  return activityOp(ctx, "activity cancel",
                    [&](sqlite3* db) { return activity::CancelRequested(db, callID); });
}

base::Result<ActivityPage> Journal::ListActivity(const base::Context& ctx,
                                                 const ActivityFilter& filter) {
  // The current time goes in so that rows past the age limit are hidden even before they are
  // removed.
  return activityOp(ctx, "activity list",
                    [&](sqlite3* db) { return activity::List(db, filter, activity::NowMs()); });
}

// The time becomes part of the new row's call id, for example "undo-c1-" followed by the
// milliseconds, so later reverts of the same call get rows of their own.
base::Status Journal::NoteUserRevert(const base::Context& ctx, std::string_view callID,
                                     std::string_view path) {
  return activityOp(ctx, "activity revert", [&](sqlite3* db) {
    return activity::UserReverted(db, callID, path, activity::NowMs());
  });
}

// Returns the number of rows removed. The calls table keeps its rows, so duplicate offers are
// still recognised and waiting results are still delivered.
base::Result<int64_t> Journal::ClearActivity(const base::Context& ctx) {
  return activityOp(ctx, "activity clear", [&](sqlite3* db) { return activity::Clear(db); });
}

}  // namespace node

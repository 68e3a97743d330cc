#include "node/journal/journal_statement.h"

#include <mutex>
#include <unordered_map>

namespace node {

namespace {

// Connection -> statement text -> an idle compiled statement.
using Idle = std::unordered_map<std::string, sqlite3_stmt*>;

struct Caches {
  std::mutex mu;
  std::unordered_map<sqlite3*, Idle> byConn;
};

Caches& caches() {
  static Caches* c = new Caches;  // never destroyed: connections may close during exit
  return *c;
}

// Takes the idle statement of this text out of the connection's cache. `cached` tells whether
// the connection has a cache (a statement compiled now goes back to it later).
sqlite3_stmt* takeCached(sqlite3* db, std::string_view sql, bool& cached) {
  Caches& c = caches();
  std::lock_guard lock(c.mu);
  auto conn = c.byConn.find(db);
  cached = conn != c.byConn.end();
  if (!cached) return nullptr;
  auto it = conn->second.find(std::string(sql));
  if (it == conn->second.end() || !it->second) return nullptr;
  return std::exchange(it->second, nullptr);
}

// Puts a statement back for the next use of its text; one whose place is taken, or whose
// connection has no cache any more, is finalised.
void giveBack(sqlite3* db, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  {
    Caches& c = caches();
    std::lock_guard lock(c.mu);
    auto conn = c.byConn.find(db);
    if (conn != c.byConn.end()) {
      sqlite3_stmt*& slot = conn->second[sqlite3_sql(stmt)];
      if (!slot) {
        slot = stmt;
        return;
      }
    }
  }
  sqlite3_finalize(stmt);
}

}  // namespace

void AttachStatementCache(sqlite3* db) {
  Caches& c = caches();
  std::lock_guard lock(c.mu);
  c.byConn.try_emplace(db);
}

void DetachStatementCache(sqlite3* db) {
  Idle idle;
  {
    Caches& c = caches();
    std::lock_guard lock(c.mu);
    auto conn = c.byConn.find(db);
    if (conn == c.byConn.end()) return;
    idle = std::move(conn->second);
    c.byConn.erase(conn);
  }
  for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);  // null for a statement still out
}

base::Error sqliteError(sqlite3* db) {
  return base::Error(sqlite3_errmsg(db));
}

base::Result<JournalStatement> JournalStatement::Prepare(sqlite3* db, std::string_view sql) {
  bool cached = false;
  if (sqlite3_stmt* stmt = takeCached(db, sql, cached)) return JournalStatement(db, stmt, true);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              cached ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(sqliteError(db));
  }
  return JournalStatement(db, stmt, cached);
}

JournalStatement::JournalStatement(JournalStatement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), cached_(o.cached_), bindError_(o.bindError_) {
  o.stmt_ = nullptr;
}

JournalStatement::~JournalStatement() {
  if (!stmt_) return;
  if (cached_) {
    giveBack(db_, stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

void JournalStatement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
}

JournalStatement& JournalStatement::Bind(int index, std::string_view text) {
  noteBind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

JournalStatement& JournalStatement::Bind(int index, int64_t value) {
  noteBind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

JournalStatement& JournalStatement::BindBlob(int index, std::string_view bytes) {
  // A null data pointer would bind NULL, so an empty value is bound as a zero-length blob.
  if (bytes.empty()) {
    noteBind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    noteBind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

base::Result<bool> JournalStatement::Step() {
  if (bindError_ != SQLITE_OK) return base::Fail(base::Error(sqlite3_errstr(bindError_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(sqliteError(db_));
}

base::Status JournalStatement::Run() {
  while (TRY(Step())) {
  }
  return base::Ok();
}

int64_t JournalStatement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string JournalStatement::Text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

bool JournalStatement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string JournalStatement::Blob(int column) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace node

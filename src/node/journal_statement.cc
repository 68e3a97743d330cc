#include "node/journal_statement.h"

namespace node {

base::Error sqliteError(sqlite3* db) {
  return base::Error(sqlite3_errmsg(db));
}

base::Result<JournalStatement> JournalStatement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(sqliteError(db));
  }
  return JournalStatement(db, stmt);
}

JournalStatement::JournalStatement(JournalStatement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), bindError_(o.bindError_) {
  o.stmt_ = nullptr;
}

JournalStatement::~JournalStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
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

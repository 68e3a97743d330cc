// A thin owner of one prepared SQLite statement: every value goes in as a bound parameter, and
// failures come back as errors carrying SQLite's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "base/error.h"

namespace node {

class JournalStatement {
 public:
  static base::Result<JournalStatement> Prepare(sqlite3* db, std::string_view sql);
  JournalStatement(JournalStatement&& o) noexcept;
  JournalStatement& operator=(JournalStatement&&) = delete;
  ~JournalStatement();

  // Parameters are numbered from 1. A failed bind is reported by the next Step.
  JournalStatement& Bind(int index, std::string_view text);
  JournalStatement& Bind(int index, int64_t value);
  // Binds bytes as a BLOB; an empty value is a zero-length BLOB, not NULL.
  JournalStatement& BindBlob(int index, std::string_view bytes);

  // Runs the statement one step: true when a row is ready, false when it is done.
  base::Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  base::Status Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;
  std::string Blob(int column) const;

 private:
  JournalStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void noteBind(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bindError_ = SQLITE_OK;
};

// The connection's last error message as an Error.
base::Error sqliteError(sqlite3* db);

}  // namespace node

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
  // Compiles `sql`, or takes it compiled from the connection's statement cache.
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
  JournalStatement(sqlite3* db, sqlite3_stmt* stmt, bool cached)
      : db_(db), stmt_(stmt), cached_(cached) {}
  void noteBind(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool cached_;  // goes back to the connection's cache instead of being finalised
  int bindError_ = SQLITE_OK;
};

// Each of the journal's statements is compiled once per connection instead of on every use:
// a connection with a cache keeps the statements that come back to it (reset, parameters
// cleared) for the next Prepare of the same text. A statement in use is not in the cache, so
// two of the same text can be in use at once. Detaching finalises what the cache holds; it
// comes before the connection is closed, once no statement is in use.
void AttachStatementCache(sqlite3* db);
void DetachStatementCache(sqlite3* db);

// The connection's last error message as an Error.
base::Error sqliteError(sqlite3* db);

}  // namespace node

// The journal's SQL that tests and the benchmark look at as well: the schema and the quota sum.
#pragma once

#include <string_view>

namespace node {

inline constexpr std::string_view JournalSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS calls (
  call_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  owner_user_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  exec_ctx_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  args_digest TEXT NOT NULL,
  state TEXT NOT NULL,
  result_digest TEXT NOT NULL DEFAULT '',
  result_payload BLOB,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_calls_state ON calls(state);
CREATE INDEX IF NOT EXISTS idx_calls_payload ON calls(created_at)
  WHERE result_payload IS NOT NULL;
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Rows are never deleted, so the sum reads only the rows that hold a payload (the unacknowledged
// results), through the partial index, instead of every row ever recorded.
inline constexpr std::string_view JournalQuotaSumSql =
    "SELECT COALESCE(SUM(LENGTH(result_payload)), 0) FROM calls INDEXED BY idx_calls_payload "
    "WHERE result_payload IS NOT NULL";

}  // namespace node

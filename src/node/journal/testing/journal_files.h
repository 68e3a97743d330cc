// Shared pieces of the journal tests: a temporary folder, a raw connection to look at the file
// behind the journal's back, and call records.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "node/journal/journal.h"

namespace node::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "journal-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A second connection to a journal file, for setting up and checking what the API cannot.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
        << (msg ? msg : "") << " in " << sql;
    sqlite3_free(msg);
  }
  // The rows of a query, columns joined by "|", rows by "\n".
  std::string Query(const std::string& sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "\n";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        auto* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline Record Call(const std::string& id, const std::string& digest = std::string(64, 'a')) {
  Record r;
  r.CallID = id;
  r.RunID = "run-1";
  r.NodeID = "node-1";
  r.OwnerUserID = 7;
  r.AgentID = 42;
  r.ExecCtxID = "";
  r.ToolName = "read_file";
  r.ArgsDigest = digest;
  return r;
}

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace node::testing

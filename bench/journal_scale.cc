// Prepare of a new call in a journal of 1,000,000 acknowledged calls (with its activity record
// at the retention limit, so that each call also prunes one record) against one of 1,000: the
// journal is never pruned, so recording a call must not grow slower as it ages. Both journals
// are measured in alternation; the medians are printed side by side, last line "ratio: X".
//
//   bench-journal_scale <data dir> [samples]
// The big journal is built once (one transaction, one prepared statement) and kept in the data
// folder; the calls a run adds are removed again at its end.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "node/journal/journal.h"
#include "node/journal/journal_queries.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kNewPrefix = "bench-new-";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "journal-scale: %s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    die(sql + ": " + (msg ? msg : "?"));
  }
}

sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

int64_t count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql);
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// A journal file with `rows` acknowledged calls, built unless it already holds them.
void buildJournal(const std::string& path, int64_t rows) {
  if (std::filesystem::exists(path)) {
    sqlite3* db = openRaw(path);
    exec(db, "DELETE FROM calls WHERE call_id LIKE 'bench-new-%'");
    bool ready = count(db, "SELECT count(*) FROM calls") == rows;
    sqlite3_close(db);
    if (ready) return;
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
  if (auto j = node::Journal::Create(path); !j) die(j.error().message());
  sqlite3* db = openRaw(path);
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "INSERT INTO calls (call_id, run_id, node_id, owner_user_id, agent_id, exec_ctx_id, "
      "tool_name, args_digest, state, result_digest, result_payload, created_at, updated_at) "
      "VALUES (?1, 'run-7', 'node-1', 7, 42, '', 'read_file', ?2, 'acknowledged', ?2, NULL, ?3, "
      "?3)";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const int64_t start = 1700000000;
  for (int64_t i = 0; i < rows; ++i) {
    char id[32], digest[65];
    std::snprintf(id, sizeof id, "call-%09lld", static_cast<long long>(i));
    std::snprintf(digest, sizeof digest, "%064llx",
                  static_cast<unsigned long long>(i * 2654435761u));
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, digest, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, start + i / 10);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

node::Record newCall(int i) {
  node::Record r;
  r.CallID = kNewPrefix + std::to_string(i);
  r.RunID = "run-8";
  r.NodeID = "node-1";
  r.OwnerUserID = 7;
  r.AgentID = 42;
  r.ToolName = "grep";
  r.ArgsDigest = std::string(64, 'e');
  return r;
}

// Microseconds of one Prepare.
double timePrepare(node::Journal& j, int i) {
  auto bg = base::Context::Background();
  auto t0 = Clock::now();
  auto r = j.Prepare(bg, newCall(i));
  auto t1 = Clock::now();
  if (!r) die(r.error().message());
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Tops the activity record up to its retention limit, so that every Prepare of the run also
// prunes the oldest record in its transaction (the steady state of a device in long use).
void fillActivity(const std::string& path) {
  sqlite3* db = openRaw(path);
  int64_t have = count(db, "SELECT count(*) FROM activity");
  exec(db, "BEGIN");
  for (int64_t i = have; i < node::kActivityKeep; ++i) {
    exec(db,
         "INSERT INTO activity (call_id, agent_id, tool_name, summary, offered_at, decision, "
         "outcome, result_head, delivery) VALUES ('bench-old-" +
             std::to_string(i) +
             "', 42, 'read_file', '{\"path\":\"src/main.cc\"}', "
             "CAST(strftime('%s','now') AS INTEGER) * 1000, 'started', 'succeeded', "
             "'some result text', 'acknowledged')");
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Milliseconds of the quota sum, through the partial index and as a full scan.
void reportQuotaSum(const std::string& path) {
  sqlite3* db = openRaw(path);
  for (auto [label, sql] :
       {std::pair<const char*, std::string>{"partial index", std::string(node::JournalQuotaSumSql)},
        {"full scan",
         "SELECT COALESCE(SUM(LENGTH(result_payload)), 0) FROM "
         "calls NOT INDEXED WHERE result_payload IS NOT NULL"}}) {
    auto t0 = Clock::now();
    count(db, sql);
    auto t1 = Clock::now();
    std::printf("quota sum over 1,000,000 rows (%s): %.3f ms\n", label,
                std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench-journal_scale <data dir> [samples]");
  std::filesystem::path dir = argv[1];
  int samples = argc > 2 ? std::atoi(argv[2]) : 201;
  std::filesystem::create_directories(dir);
  std::string big = (dir / "journal-1000000.db").string();
  std::string small = (dir / "journal-1000.db").string();

  auto t0 = Clock::now();
  buildJournal(big, 1000000);
  buildJournal(small, 1000);
  std::printf("journals ready in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());

  auto bigJ = node::Journal::Create(big);
  auto smallJ = node::Journal::Create(small);
  if (!bigJ || !smallJ) die("cannot open the journals");
  fillActivity(big);
  std::vector<double> bigTimes, smallTimes;
  for (int i = 0; i < samples; ++i) {
    smallTimes.push_back(timePrepare(**smallJ, i));
    bigTimes.push_back(timePrepare(**bigJ, i));
  }
  (void)(*bigJ)->Close();
  (void)(*smallJ)->Close();
  reportQuotaSum(big);
  for (const std::string& path : {big, small}) buildJournal(path, path == big ? 1000000 : 1000);

  double s = median(smallTimes), b = median(bigTimes);
  std::printf("Prepare median over %d samples (synchronous FULL, WAL):\n", samples);
  std::printf("  journal of      1,000 rows: %10.1f us\n", s);
  std::printf("  journal of  1,000,000 rows and a full activity record: %10.1f us\n", b);
  std::printf("ratio: %.2f\n", b / s);
  return 0;
}

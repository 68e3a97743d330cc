#include "node/journal/journal.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "node/journal/journal_queries.h"
#include "node/journal/testing/journal_files.h"

namespace node {
namespace {

using namespace node::testing;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { open(JournalQuota); }
  void open(int64_t quota) {
    j.reset();
    auto opened = Journal::Create(path, quota);
    ASSERT_TRUE(opened) << opened.error().message();
    j = *opened;
  }
  std::string state(const std::string& id) {
    auto r = j->Get(Bg(), id);
    EXPECT_TRUE(r);
    return r && *r ? (*r)->State : "none";
  }
  TempDir dir;
  std::string path = dir.File("node-journal.db");
  std::shared_ptr<Journal> j;
};

TEST_F(JournalTest, FileIsWalWithTheSchema) {
  RawDb raw(path);
  EXPECT_EQ(raw.Query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                      "ORDER BY name"),
            "idx_calls_payload\nidx_calls_state");
  EXPECT_EQ(
      raw.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('calls')"),
      "call_id|TEXT|0|NULL|1\nrun_id|TEXT|1|NULL|0\nnode_id|TEXT|1|NULL|0\n"
      "owner_user_id|INTEGER|1|NULL|0\nagent_id|INTEGER|1|NULL|0\n"
      "exec_ctx_id|TEXT|1|NULL|0\ntool_name|TEXT|1|NULL|0\nargs_digest|TEXT|1|NULL|0\n"
      "state|TEXT|1|NULL|0\nresult_digest|TEXT|1|''|0\nresult_payload|BLOB|0|NULL|0\n"
      "created_at|INTEGER|1|NULL|0\nupdated_at|INTEGER|1|NULL|0");
  EXPECT_EQ(raw.Query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('settings')"),
            "key|TEXT|0|1\nvalue|TEXT|1|0");
}

TEST_F(JournalTest, PrepareRecordsOnceAndRefusesAnotherDigest) {
  auto first = j->Prepare(Bg(), Call("c-1"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, "prepared");
  EXPECT_EQ(first->AgentID, 42);
  EXPECT_EQ(first->ResultDigest, "");
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);

  ASSERT_TRUE(*j->MarkStarting(Bg(), "c-1"));
  auto again = j->Prepare(Bg(), Call("c-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "starting");  // the stored record, whatever its state

  auto conflict = j->Prepare(Bg(), Call("c-1", std::string(64, 'b')));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "journal: call_conflict: duplicate call_id with different args_digest");
  auto refusal =
      JournalErr::From(base::Wrapf(conflict.error(), "offer prepare: {}", conflict.error()));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Code, "call_conflict");
  EXPECT_EQ(refusal->Msg, "duplicate call_id with different args_digest");
  EXPECT_EQ(state("c-1"), "starting");
}

TEST_F(JournalTest, GetOfUnknownCallIsEmpty) {
  auto r = j->Get(Bg(), "nobody");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(JournalTest, StateChanges) {
  for (auto id : {"p", "s", "r", "t"}) ASSERT_TRUE(j->Prepare(Bg(), Call(id)));
  EXPECT_TRUE(*j->MarkStarting(Bg(), "s"));
  EXPECT_FALSE(*j->MarkStarting(Bg(), "s"));
  EXPECT_FALSE(*j->MarkStarting(Bg(), "missing"));
  ASSERT_TRUE(j->MarkRunning(Bg(), "p"));  // not starting: left alone
  EXPECT_TRUE(*j->MarkStarting(Bg(), "r"));
  ASSERT_TRUE(j->MarkRunning(Bg(), "r"));
  ASSERT_TRUE(j->MarkRunning(Bg(), "r"));
  EXPECT_TRUE(*j->Transition(Bg(), "t", "prepared", "cancelled"));
  EXPECT_FALSE(*j->Transition(Bg(), "t", "prepared", "cancelled"));
  EXPECT_EQ(state("p"), "prepared");
  EXPECT_EQ(state("s"), "starting");
  EXPECT_EQ(state("r"), "running");
  EXPECT_EQ(state("t"), "cancelled");
}

TEST_F(JournalTest, ResultsAreKeptUntilAcknowledged) {
  for (auto id : {"a", "b", "c", "d"}) ASSERT_TRUE(j->Prepare(Bg(), Call(id)));
  ASSERT_TRUE(j->SaveResult(Bg(), "a", "succeeded", "dig-a", "out a"));
  ASSERT_TRUE(j->SaveResult(Bg(), "b", "failed", "", std::string("e\0rr", 4)));
  ASSERT_TRUE(j->SaveResult(Bg(), "c", "unknown", "", ""));  // an empty payload is still a result
  ASSERT_TRUE(j->SaveResult(Bg(), "nobody", "failed", "", "x"));
  ASSERT_TRUE(*j->MarkStarting(Bg(), "d"));
  ASSERT_TRUE(j->MarkRunning(Bg(), "d"));

  auto bad = j->SaveResult(Bg(), "d", "running", "", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "journal: state running is not terminal");
  ASSERT_TRUE(j->Ack(Bg(), "d"));  // running: nothing happens
  ASSERT_TRUE(j->Ack(Bg(), "nobody"));
  EXPECT_EQ(state("d"), "running");

  RawDb raw(path);
  raw.Exec("UPDATE calls SET created_at = 100 WHERE call_id = 'c'");  // the oldest
  auto list = j->Undelivered(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].CallID, "c");
  EXPECT_EQ((*list)[0].ResultPayload, "");
  std::set<std::string> rest{(*list)[1].CallID, (*list)[2].CallID};
  EXPECT_EQ(rest, (std::set<std::string>{"a", "b"}));
  auto a = **j->Get(Bg(), "a");
  EXPECT_EQ(a.ResultPayload, "out a");
  EXPECT_EQ(a.ResultDigest, "dig-a");
  EXPECT_EQ((**j->Get(Bg(), "b")).ResultPayload, std::string("e\0rr", 4));

  ASSERT_TRUE(j->Ack(Bg(), "b"));
  auto b = **j->Get(Bg(), "b");
  EXPECT_EQ(b.State, "acknowledged");
  EXPECT_EQ(raw.Query("SELECT result_payload IS NULL FROM calls WHERE call_id = 'b'"), "1");
  EXPECT_EQ(j->Undelivered(Bg())->size(), 2u);
  ASSERT_TRUE(j->Ack(Bg(), "b"));  // acknowledged is final
  EXPECT_EQ(state("b"), "acknowledged");
}

TEST_F(JournalTest, QuotaBoundaries) {
  open(100);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(j->Prepare(Bg(), Call(id)));
  ASSERT_TRUE(j->SaveResult(Bg(), "a", "succeeded", "", std::string(60, 'x')));
  ASSERT_TRUE(j->SaveResult(Bg(), "b", "succeeded", "", std::string(40, 'x')));
  ASSERT_TRUE(j->Prepare(Bg(), Call("d")));  // exactly at the quota still records

  auto over = j->SaveResult(Bg(), "c", "succeeded", "dig", "y");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "journal: journal_full: journal payload 100+1 exceeds quota 100");
  auto c = **j->Get(Bg(), "c");
  EXPECT_EQ(c.State, "prepared");
  EXPECT_EQ(c.ResultDigest, "");

  RawDb raw(path);
  raw.Exec("UPDATE calls SET result_payload = x'00', state = 'failed' WHERE call_id = 'c'");
  auto full = j->Prepare(Bg(), Call("e"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "journal: journal_full: journal payload 101 exceeds quota 100");
  EXPECT_EQ(JournalErr::From(full.error())->Code, "journal_full");
  ASSERT_TRUE(j->Prepare(Bg(), Call("a")));  // a known call is answered without the quota test

  ASSERT_TRUE(j->Ack(Bg(), "a"));  // acknowledged results no longer count
  ASSERT_TRUE(j->Prepare(Bg(), Call("e")));
}

TEST_F(JournalTest, QuotaSumReadsOnlyRowsWithPayload) {
  RawDb raw(path);
  std::string plan = raw.Query("EXPLAIN QUERY PLAN " + std::string(JournalQuotaSumSql));
  EXPECT_NE(plan.find("idx_calls_payload"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN calls\n"), std::string::npos) << plan;
}

TEST_F(JournalTest, Settings) {
  auto missing = j->GetSetting(Bg(), "tools_enabled");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(j->SetSetting(Bg(), "tools_enabled", "true"));
  ASSERT_TRUE(j->SetSetting(Bg(), "tools_enabled", "false"));
  EXPECT_EQ(**j->GetSetting(Bg(), "tools_enabled"), "false");
}

TEST_F(JournalTest, InputIsNeverSql) {
  std::string evil = "x'); DROP TABLE calls; --";
  ASSERT_TRUE(j->Prepare(Bg(), Call(evil)));
  ASSERT_TRUE(j->SetSetting(Bg(), evil, evil));
  EXPECT_EQ((**j->Get(Bg(), evil)).CallID, evil);
  EXPECT_EQ(**j->GetSetting(Bg(), evil), evil);
}

TEST_F(JournalTest, ClosedJournalAndEndedContextFail) {
  auto ended = base::Context::Background();
  ended.Cancel();
  auto cancelled = j->Get(ended, "c");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "journal get: context canceled");

  ASSERT_TRUE(j->Close());
  ASSERT_TRUE(j->Close());
  auto got = j->Get(Bg(), "c");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "journal get: database is closed");
  EXPECT_TRUE(base::Is(got.error(), ErrJournalClosed));
  EXPECT_EQ(j->SaveResult(Bg(), "c", "failed", "", "x").error().message(),
            "journal quota: database is closed");
  EXPECT_EQ(j->Ack(Bg(), "c").error().message(), "journal ack: database is closed");
  EXPECT_EQ(j->ReopenAfterCrash(Bg()).error().message(), "journal reopen: database is closed");
}

TEST(JournalOpenTest, CorruptOrUnreachableFilesFailClearlyAndStayUntouched) {
  TempDir dir;
  std::string garbage = dir.File("node-journal.db");
  std::string bytes(8192, '\x5a');
  std::ofstream(garbage, std::ios::binary) << bytes;

  auto corrupt = Journal::Create(garbage);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "open journal: file is not a database");
  EXPECT_EQ(readFile(garbage), bytes);

  auto unreachable = Journal::Create(dir.File("missing/node-journal.db"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "open journal: unable to open database file");
}

TEST(JournalOpenTest, OlderJournalGainsThePayloadIndexAndKeepsItsRows) {
  TempDir dir;
  std::string path = dir.File("node-journal.db");
  {
    RawDb raw(path);
    raw.Exec(
        "CREATE TABLE calls (call_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, node_id TEXT NOT "
        "NULL, owner_user_id INTEGER NOT NULL, agent_id INTEGER NOT NULL, exec_ctx_id TEXT NOT "
        "NULL, tool_name TEXT NOT NULL, args_digest TEXT NOT NULL, state TEXT NOT NULL, "
        "result_digest TEXT NOT NULL DEFAULT '', result_payload BLOB, created_at INTEGER NOT "
        "NULL, updated_at INTEGER NOT NULL);"
        "CREATE INDEX idx_calls_state ON calls(state);"
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO calls VALUES ('old', 'r', 'n', 1, 2, '', 'grep', 'd', 'succeeded', 'x', "
        "x'6f6b', 10, 11);"
        "INSERT INTO settings VALUES ('policy_revision', '4');");
  }
  auto j = Journal::Create(path);
  ASSERT_TRUE(j) << j.error().message();
  RawDb raw(path);
  EXPECT_EQ(raw.Query("SELECT count(*) FROM sqlite_master WHERE name = 'idx_calls_payload'"), "1");
  auto list = (*j)->Undelivered(Bg());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ResultPayload, "ok");
  EXPECT_EQ((*list)[0].UpdatedAt.time_since_epoch().count(), 11);
  EXPECT_EQ(**(*j)->GetSetting(Bg(), "policy_revision"), "4");
}

}  // namespace
}  // namespace node

#include "node/journal/journal_statement.h"

#include <gtest/gtest.h>

#include "node/journal/testing/journal_files.h"

namespace node {
namespace {

using namespace node::testing;

// A connection of its own, with or without a statement cache.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(dir.File("cache.db").c_str(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    DetachStatementCache(db);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // nothing left unfinalised
  }
  // Statements the connection holds compiled.
  int compiled() {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) ++n;
    return n;
  }
  void insert(const std::string& k, int64_t v) {
    auto st = JournalStatement::Prepare(db, "INSERT INTO t (k, v) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind(1, k).Bind(2, v).Run());
  }
  TempDir dir;
  sqlite3* db = nullptr;
};

TEST_F(StatementCacheTest, EachTextIsCompiledOnceAndComesBackClean) {
  AttachStatementCache(db);
  for (int i = 0; i < 3; ++i) insert("k" + std::to_string(i), i);
  EXPECT_EQ(compiled(), 1);

  // A statement left after its first row is reset when it comes back: the next use starts over.
  {
    auto st = JournalStatement::Prepare(db, "SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->Text(0), "k0");
  }
  {
    auto st = JournalStatement::Prepare(db, "SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->Text(0), "k0");
  }
  // Parameters are cleared: an unbound one is NULL again.
  {
    auto st = JournalStatement::Prepare(db, "SELECT ?1");
    ASSERT_TRUE(st && *st->Bind(1, int64_t{5}).Step());
    EXPECT_EQ(st->Int(0), 5);
  }
  {
    auto st = JournalStatement::Prepare(db, "SELECT ?1");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_TRUE(st->IsNull(0));
  }
  EXPECT_EQ(compiled(), 3);
}

TEST_F(StatementCacheTest, TheSameTextTwiceAtOnceGetsTwoStatements) {
  AttachStatementCache(db);
  insert("a", 1);
  insert("b", 2);
  const char* sql = "SELECT v FROM t WHERE k = ?1";
  {
    auto outer = JournalStatement::Prepare(db, sql);
    auto inner = JournalStatement::Prepare(db, sql);
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(*outer->Bind(1, "a").Step());
    ASSERT_TRUE(*inner->Bind(1, "b").Step());
    EXPECT_EQ(outer->Int(0), 1);
    EXPECT_EQ(inner->Int(0), 2);
  }
  EXPECT_EQ(compiled(), 2);  // the insert and one select; the second select was finalised
}

TEST_F(StatementCacheTest, DetachingFinalisesAndLaterStatementsAreNotKept) {
  AttachStatementCache(db);
  insert("a", 1);
  auto out = JournalStatement::Prepare(db, "SELECT v FROM t");
  ASSERT_TRUE(out);
  DetachStatementCache(db);
  EXPECT_EQ(compiled(), 1);  // the one still in use
  insert("b", 2);
  EXPECT_EQ(compiled(), 1);
  { auto gone = std::move(*out); }
  EXPECT_EQ(compiled(), 0);
}

TEST_F(StatementCacheTest, AConnectionWithoutACacheFinalisesEveryStatement) {
  insert("a", 1);
  insert("b", 2);
  EXPECT_EQ(compiled(), 0);
  auto bad = JournalStatement::Prepare(db, "SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: nope");
}

}  // namespace
}  // namespace node

/*
 * Tests the activity record from two sides: the pure text functions that cut down arguments and
 * results, and the rows the journal writes as a call moves through its steps. The journal tests
 * drive a real Journal on a database file in a temporary directory and read the rows back through
 * ListActivity. Where a test needs a state that the journal's own methods would not produce, such
 * as a failing write or thousands of aged rows, a second raw connection changes the same file.
 * Steps run in the order a real call takes them, because later rows depend on earlier ones.
 */
#include "node/journal/activity.h"

#include <fstream>

#include <gtest/gtest.h>

#include "node/journal/journal.h"
#include "node/journal/testing/journal_files.h"

namespace node {
namespace {

using testing::Bg;
using testing::Call;
using testing::RawDb;
using testing::TempDir;

// Sizes are in bytes, not characters: "SECRET-ÄÖ" has 9 characters but counts 11, as Ä and Ö take
// two bytes each in UTF-8. For edit_file the new string alone is measured, so "SECRET2" gives 7
// and the old string leaves no trace. A tool that is not known, like shell here, yields "{}"
// instead of its raw arguments.
TEST(ActivitySummaryTest, KeepsTheSafeFieldsOfEachTool) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  } cases[] = {
      {"read_file", R"({"path":"a/b.txt","offset":10,"limit":50})",
       R"({"path":"a/b.txt","offset":10,"limit":50})"},
      {"write_file", R"({"path":"n.txt","content":"SECRET-ÄÖ"})", R"({"path":"n.txt","bytes":11})"},
      {"edit_file",
       R"({"path":"n.txt","old_string":"SECRET","new_string":"SECRET2","replace_all":true})",
       R"({"path":"n.txt","new_bytes":7,"replace_all":true})"},
      {"generate_file", R"({"filename":"r.txt","content":"SECRET","mime_type":"text/plain"})",
       R"({"filename":"r.txt","bytes":6})"},
      {"list_dir", R"({"path":".","recursive":true})", R"({"path":".","recursive":true})"},
      {"grep", R"({"pattern":"a|b","path":"src","include":"*.cc","mode":"count"})",
       R"({"pattern":"a|b","path":"src","include":"*.cc","mode":"count"})"},
      // Wrong types and unknown keys are left out; bad arguments give an empty summary.
      {"read_file", R"({"path":7,"offset":"10","limit":1.5,"extra":"x"})", "{}"},
      {"write_file", R"({"path":"n.txt","content":{"text":"SECRET"}})", R"({"path":"n.txt"})"},
      {"grep", "not json", "{}"},
      {"grep", "null", "{}"},
      {"grep", "[1,2]", "{}"},
      {"shell", R"({"command":"rm -rf /"})", "{}"},
      // "<" and ">" are escaped as everywhere in the program's JSON.
      {"grep", R"({"pattern":"<a>"})", R"({"pattern":"\u003ca\u003e"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ActivitySummary(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
  // A long value is shortened, not dropped: of 1000 characters in the path, 300 stay. The summary
  // is parsed again to prove that the cut leaves valid JSON.
  std::string longPath(1000, 'p');
  auto s = base::ParseJson(ActivitySummary("read_file", R"({"path":")" + longPath + R"("})"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["path"].get<std::string>().size(), 300u);
}

// The limit counts code points, so "a😀b" cut to 2 keeps all four bytes of the emoji. Each of the
// two invalid bytes counts as one character and grows to the three bytes of U+FFFD, so the output
// can be longer in bytes than the input.
TEST(ActivityHeadTest, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t chars;
    std::string want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"", 5, ""},
      {"жёлтый", 3, "жёл"},
      {"a😀b", 2, "a😀"},
      {"ab\xff\xfe", 4, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid bytes become U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(ActivityHead(c.text, c.chars), c.want) << c.text;
  std::string big(300, 'x');
  EXPECT_EQ(ActivityHead(big), std::string(200, 'x'));
}

// Gives each test a fresh journal on its own file. The journal pointer is declared after the
// directory, so it is destroyed first and the database is closed before the directory object goes.
class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Journal::Create(path);
    ASSERT_TRUE(opened) << opened.error().message();
    j = *opened;
  }
  // Looks through a single page of the largest size, so it finds a call only among the newest 500
  // rows. When the id is missing it records a failure and returns an empty entry, and the test
  // goes on.
  ActivityEntry entry(const std::string& id) {
    auto page = j->ListActivity(Bg(), {.limit = kActivityPageMax});
    EXPECT_TRUE(page) << page.error().message();
    for (const auto& e : page->entries) {
      if (e.callID == id) return e;
    }
    ADD_FAILURE() << "no activity for " << id;
    return {};
  }
  // Prepares a call through the journal, which writes the calls row and the activity row together.
  // The ASSERT leaves just this helper when it fails, not the test that called it.
  void offer(const std::string& id, const std::string& tool = "read_file") {
    Record r = Call(id);
    r.ToolName = tool;
    ASSERT_TRUE(j->Prepare(Bg(), r, {R"({"path":"a.txt"})", "Помощник"}));
  }
  TempDir dir;
  std::string path = dir.File("node-journal.db");
  std::shared_ptr<Journal> j;
};

TEST_F(ActivityTest, FollowsTheJournalStepsOfACall) {
  offer("c1");
  ActivityEntry e = entry("c1");
  EXPECT_EQ(e.Status(), "offered");
  EXPECT_EQ(e.agentID, 42);
  EXPECT_EQ(e.agentName, "Помощник");
  EXPECT_EQ(e.summary, R"({"path":"a.txt"})");
  EXPECT_GT(e.offeredAt, 0);
  EXPECT_EQ(e.startedAt, 0);

  ASSERT_TRUE(j->MarkStarting(Bg(), "c1").value());
  ASSERT_TRUE(j->MarkRunning(Bg(), "c1"));
  e = entry("c1");
  EXPECT_EQ(e.Status(), "running");
  EXPECT_GE(e.startedAt, e.offeredAt);

  // The text has 201 characters in 202 bytes. The first 200 characters take 201 bytes, so a cut at
  // 200 bytes would split the "ё" and leave invalid UTF-8.
  std::string result = std::string(199, 'r') + "ёz";  // the 200th character is two bytes
  ASSERT_TRUE(j->SaveResult(Bg(), "c1", "succeeded", "d", result));
  e = entry("c1");
  EXPECT_EQ(e.Status(), "succeeded");
  EXPECT_EQ(e.resultHead, std::string(199, 'r') + "ё");
  EXPECT_EQ(e.delivery, "waiting");
  EXPECT_GE(e.finishedAt, e.startedAt);

  ASSERT_TRUE(j->Ack(Bg(), "c1"));
  e = entry("c1");
  EXPECT_EQ(e.delivery, "acknowledged");
  EXPECT_GE(e.deliveredAt, e.finishedAt);
  // A repeated acknowledgement changes nothing.
  int64_t at = e.deliveredAt;
  // After the first Ack the call's state is "acknowledged", which the UPDATE in Ack does not
  // match. No row changes, so the activity row is not touched and keeps its first delivery time.
  ASSERT_TRUE(j->Ack(Bg(), "c1"));
  EXPECT_EQ(entry("c1").deliveredAt, at);
}

TEST_F(ActivityTest, OutcomesOfTheWaysACallEnds) {
  // The activity outcome can differ from the journal state. A "failed" result reads as "expired"
  // when its text says the runtime budget ran out, and as "cancelled" when a cancel had been
  // requested. A call that succeeds despite a cancel request stays "succeeded".
  struct Case {
    std::string id;
    bool cancelRequested;
    std::string state, payload;
    std::string status, delivery;
  } cases[] = {
      {"failed", false, "failed", "boom\n", "failed", "waiting"},
      {"expired", false, "failed", "max_runtime budget expired", "expired", "waiting"},
      {"killed by a cancel", true, "failed", "error: signal: killed", "cancelled", "waiting"},
      {"succeeded after a cancel", true, "succeeded", "done", "succeeded", "waiting"},
      {"cancelled", false, "cancelled", "cancelled before start", "cancelled", "waiting"},
      {"unknown", false, "unknown", "result storage failed", "unknown", "waiting"},
  };
  for (const Case& c : cases) {
    offer(c.id);
    ASSERT_TRUE(j->MarkStarting(Bg(), c.id).value());
    if (c.cancelRequested) {
      // The request has to be noted before the result is saved, because the outcome is settled in
      // SaveResult and takes the flag into account.
      ASSERT_TRUE(j->NoteCancelRequested(Bg(), c.id));
    }
    ASSERT_TRUE(j->SaveResult(Bg(), c.id, c.state, "", c.payload));
    ActivityEntry e = entry(c.id);
    EXPECT_EQ(e.Status(), c.status) << c.id;
    EXPECT_EQ(e.delivery, c.delivery) << c.id;
    EXPECT_EQ(e.resultHead, c.payload) << c.id;
  }
  // Cancelled before the start: nothing is stored for the server.
  offer("before start");
  // Transition passes no result on, so the row gets an outcome with an empty delivery, unlike the
  // "cancelled" case above, which went through SaveResult and waits for an acknowledgement.
  ASSERT_TRUE(j->Transition(Bg(), "before start", "prepared", "cancelled").value());
  EXPECT_EQ(entry("before start").Status(), "cancelled");
  EXPECT_EQ(entry("before start").delivery, "");
}

TEST_F(ActivityTest, RefusalsKeepTheReasonAndLayerButNeverRewriteWhatHappened) {
  // This call is never prepared, so the refusal itself has to create the activity row from the
  // identity in the Record.
  Record denied = Call("denied");
  ASSERT_TRUE(
      j->RecordRefusal(Bg(), denied, {R"({"path":"x"})", ""},
                       {"permission_denied", "tool not allowed: read_file", "run_snapshot"}));
  ActivityEntry e = entry("denied");
  EXPECT_EQ(e.Status(), "refused");
  EXPECT_EQ(e.refusalCode, "permission_denied");
  EXPECT_EQ(e.refusalMessage, "tool not allowed: read_file");
  EXPECT_EQ(e.deniedLayer, "run_snapshot");
  EXPECT_FALSE(j->Get(Bg(), "denied").value()) << "a refusal does not reach the journal";

  // The refusal comes with an empty note, whose summary defaults to "{}". The row that the offer
  // wrote must keep its own summary and take on just the refusal.
  offer("stale");  // offered, then its start refused
  ASSERT_TRUE(j->RecordRefusal(Bg(), Call("stale"), {},
                               {"stale_revision", "policy_revision mismatch", ""}));
  EXPECT_EQ(entry("stale").Status(), "refused");
  EXPECT_EQ(entry("stale").summary, R"({"path":"a.txt"})");

  // Once a call has started, a refusal of a second start says nothing about the first. The row
  // must stay "running" with no refusal code, or the user would read that a call which is doing
  // work had been turned away.
  offer("running");  // a repeated start refused while the first runs
  ASSERT_TRUE(j->MarkStarting(Bg(), "running").value());
  ASSERT_TRUE(
      j->RecordRefusal(Bg(), Call("running"), {}, {"call_expired", "stale connection_id", ""}));
  EXPECT_EQ(entry("running").Status(), "running");
  EXPECT_EQ(entry("running").refusalCode, "");
}

// One call stands in each state a crash can meet. "starting" and "running" both count as started,
// hence the 2, while the prepared call can still be started and the finished one keeps its result
// waiting for delivery.
TEST_F(ActivityTest, ACrashLeavesStartedCallsUnknown) {
  offer("prepared");
  offer("starting");
  offer("running");
  offer("done");
  ASSERT_TRUE(j->MarkStarting(Bg(), "starting").value());
  ASSERT_TRUE(j->MarkStarting(Bg(), "running").value());
  ASSERT_TRUE(j->MarkRunning(Bg(), "running"));
  ASSERT_TRUE(j->MarkStarting(Bg(), "done").value());
  ASSERT_TRUE(j->SaveResult(Bg(), "done", "succeeded", "", "ok"));
  EXPECT_EQ(j->ReopenAfterCrash(Bg()).value(), 2);
  EXPECT_EQ(entry("prepared").Status(), "offered");
  EXPECT_EQ(entry("starting").Status(), "unknown");
  EXPECT_EQ(entry("running").Status(), "unknown");
  EXPECT_EQ(entry("running").delivery, "");
  EXPECT_EQ(entry("done").Status(), "succeeded");
  EXPECT_EQ(entry("done").delivery, "waiting");
}

// The activity change and its journal step commit or fail together.
TEST_F(ActivityTest, AFailedActivityWriteUndoesItsJournalStep) {
  offer("c1");
  ASSERT_TRUE(j->MarkStarting(Bg(), "c1").value());
  // Triggers are part of the database schema, so ones created over this second connection also
  // fire for the journal's statements. ABORT undoes just the failing statement; it takes the
  // journal's ROLLBACK to remove the change already made to the calls table.
  RawDb raw(path);
  raw.Exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON activity BEGIN SELECT RAISE(ABORT, 'no'); "
      "END; CREATE TRIGGER refuse_update BEFORE UPDATE ON activity BEGIN "
      "SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(j->Prepare(Bg(), Call("c2")));
  EXPECT_FALSE(j->Get(Bg(), "c2").value());
  EXPECT_FALSE(j->SaveResult(Bg(), "c1", "succeeded", "", "ok"));
  EXPECT_EQ(j->Get(Bg(), "c1").value()->State, "starting");
  // Here the activity rows are marked before the calls, so the trigger stops the work at its first
  // step and "c1" stays "starting".
  EXPECT_FALSE(j->ReopenAfterCrash(Bg()));
  EXPECT_EQ(j->Get(Bg(), "c1").value()->State, "starting");
  raw.Exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;");
  EXPECT_TRUE(j->SaveResult(Bg(), "c1", "succeeded", "", "ok"));
  EXPECT_EQ(entry("c1").Status(), "succeeded");
}

TEST_F(ActivityTest, FiltersAndPagesNewestFirst) {
  // 6 calls: agents 1 and 2, tools read_file and grep, some refused.
  for (int i = 1; i <= 6; ++i) {
    // Odd calls belong to agent 1 and even ones to agent 2; c1 to c3 use read_file and c4 to c6
    // use grep; c2 and c5 are refused. Every expected list below follows from this split.
    Record r = Call("c" + std::to_string(i));
    r.AgentID = i % 2 ? 1 : 2;
    r.ToolName = i <= 3 ? "read_file" : "grep";
    if (i == 2 || i == 5) {
      ASSERT_TRUE(j->RecordRefusal(Bg(), r, {}, {"permission_denied", "no", "server_agent"}));
    } else {
      ASSERT_TRUE(j->Prepare(Bg(), r));
    }
  }
  // Turns a page into one line: the call ids in order, then ">" and the cursor if another page
  // follows.
  auto ids = [&](ActivityFilter f) {
    std::string out;
    auto page = j->ListActivity(Bg(), f);
    EXPECT_TRUE(page);
    for (const auto& e : page->entries) out += (out.empty() ? "" : " ") + e.callID;
    if (page->nextBefore) out += " >" + std::to_string(page->nextBefore);
    return out;
  };
  // The cursor is the seq of the last row shown and is exclusive. Starting below c4 with a limit
  // of 2 gives c3 and c2 with c2's seq as cursor, and the next page begins at c1 and ends without
  // a cursor.
  int64_t seq4 = entry("c4").seq;
  struct Case {
    ActivityFilter filter;
    std::string want;
  } cases[] = {
      {{}, "c6 c5 c4 c3 c2 c1"},
      {{.agentID = 1}, "c5 c3 c1"},
      {{.toolName = "grep"}, "c6 c5 c4"},
      {{.status = "refused"}, "c5 c2"},
      {{.status = "offered"}, "c6 c4 c3 c1"},
      {{.agentID = 2, .toolName = "grep", .status = "offered"}, "c6 c4"},
      {{.toolName = "'; DROP TABLE calls; --"}, ""},
      {{.limit = 2}, "c6 c5 >" + std::to_string(entry("c5").seq)},
      {{.before = seq4, .limit = 2}, "c3 c2 >" + std::to_string(entry("c2").seq)},
      {{.before = entry("c2").seq, .limit = 2}, "c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter), c.want);

  EXPECT_EQ(j->ClearActivity(Bg()).value(), 6);
  EXPECT_EQ(ids({}), "");
  EXPECT_TRUE(j->Get(Bg(), "c1").value()) << "clearing the record leaves the journal alone";
}

TEST_F(ActivityTest, TheNewest10000StayAndNoneOlderThan30Days) {
  // 10,000 records written straight into the file, then one more call through the journal.
  int64_t now = activity::NowMs();
  {
    RawDb raw(path);
    std::string sql = "BEGIN;";
    for (int i = 1; i <= 10000; ++i) {
      sql +=
          "INSERT INTO activity (call_id, agent_id, tool_name, offered_at, decision) VALUES ('old" +
          std::to_string(i) + "', 1, 'grep', " + std::to_string(now - 10000 + i) + ", 'offered');";
    }
    // One transaction around all the inserts avoids a commit for each of the 10,000 rows. The
    // table was empty, so the rows get seq 1 to 10,000 and "old1" has seq 1.
    raw.Exec(sql + "COMMIT;");
  }
  // The new row gets seq 10,001. Rows from 10,001 - 9,999 = 2 upwards stay, so exactly "old1"
  // goes.
  offer("newest");
  RawDb raw(path);
  EXPECT_EQ(raw.Query("SELECT call_id FROM activity ORDER BY seq LIMIT 1"), "old2");
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM activity"), "10000");
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM activity WHERE call_id = 'old1'"), "0");
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM activity WHERE call_id = 'newest'"), "1");

  // Records older than 30 days: hidden at once, removed a batch per new call.
  int64_t old =
      now - std::chrono::duration_cast<std::chrono::milliseconds>(kActivityMaxAge).count() - 1000;
  // The lowest seq is now 2, so this ages seq 2 to 101, the 100 rows "old2" to "old101".
  raw.Exec("UPDATE activity SET offered_at = " + std::to_string(old) +
           " WHERE seq <= (SELECT MIN(seq) FROM activity) + 99");
  // Below "old103" lie the 100 aged rows and "old102". The aged ones are still in the table but
  // must not be listed, which leaves one entry.
  auto page = j->ListActivity(
      Bg(), {.before = std::stoll(raw.Query("SELECT seq FROM activity WHERE call_id = 'old103'")),
             .limit = kActivityPageMax});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].callID, "old102");
  // The first new call removes a batch of 64 and leaves 36 aged rows; the second finds fewer than
  // a full batch and removes the rest.
  offer("next1");
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM activity WHERE offered_at = " + std::to_string(old)),
            std::to_string(100 - kActivityPruneBatch));
  offer("next2");
  EXPECT_EQ(raw.Query("SELECT COUNT(*) FROM activity WHERE offered_at = " + std::to_string(old)),
            "0");
}

}  // namespace
}  // namespace node

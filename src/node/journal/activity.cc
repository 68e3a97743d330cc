/*
 * Keeps the activity table, one row per call ID, through a sqlite3 handle that the caller passes
 * in. Offered or Refused inserts a call's row; Started, CancelRequested, Finished and Acknowledged
 * then update it by call ID, and an ID without a row changes nothing. The inserting functions also
 * prune, so rows leave the table only when new ones are written or when Clear runs. Times are in
 * milliseconds and must share one clock, because List and prune compare them with an age limit.
 */
#include "node/journal/activity.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "node/journal/journal.h"
#include "node/journal/journal_statement.h"

namespace node {
namespace {

// Texts the agent chose (a path, a pattern) are kept up to this many characters.
constexpr size_t kSummaryTextChars = 300;

// The name is a view, so it must point at text that outlives the field; the tables below use
// string literals.
struct SummaryField {
  std::string_view name;
  enum Kind { Text, Integer, Flag, Size } kind;
};

// The fields kept per tool. Size fields keep the byte length of a text, never the text.
std::vector<SummaryField> summaryFields(std::string_view tool) {
  using K = SummaryField;
  // An argument that is not listed here never reaches the summary, and a tool without a list gets
  // an empty object.
  if (tool == "read_file")
    return {{"path", K::Text}, {"offset", K::Integer}, {"limit", K::Integer}};
  if (tool == "write_file") return {{"path", K::Text}, {"content", K::Size}};
  if (tool == "edit_file") {
    return {{"path", K::Text}, {"new_string", K::Size}, {"replace_all", K::Flag}};
  }
  if (tool == "generate_file") {
    return {{"filename", K::Text}, {"content", K::Size}, {"is_binary", K::Flag}};
  }
  if (tool == "list_dir") return {{"path", K::Text}, {"recursive", K::Flag}};
  if (tool == "grep") {
    return {{"pattern", K::Text}, {"path", K::Text}, {"include", K::Text}, {"mode", K::Text}};
  }
  return {};
}

// The name under which a size field appears in the summary.
std::string sizeName(std::string_view field) {
  // Each tool above has at most one Size field, so these two names cannot collide within one
  // summary.
  return field == "new_string" ? "new_bytes" : "bytes";
}

// The SQL twin of ActivityEntry::Status, with the same words tested in the same order. Change both
// together, or List would filter by a status that differs from the one its entries report.
std::string_view statusSql() {
  return "CASE WHEN decision = 'refused' THEN 'refused' WHEN outcome <> '' THEN outcome "
         "WHEN decision = 'started' THEN 'running' ELSE 'offered' END";
}

// readEntry reads these by position, 0 for seq up to 16 for delivered_at, so a column added or
// moved here needs the same change there.
constexpr std::string_view kEntryColumns =
    "seq, call_id, agent_id, agent_name, tool_name, summary, offered_at, started_at, "
    "finished_at, decision, refusal_code, refusal_message, denied_layer, outcome, result_head, "
    "delivery, delivered_at";

ActivityEntry readEntry(const JournalStatement& st) {
  ActivityEntry e;
  e.seq = st.Int(0);
  e.callID = st.Text(1);
  e.agentID = st.Int(2);
  e.agentName = st.Text(3);
  e.toolName = st.Text(4);
  e.summary = st.Text(5);
  e.offeredAt = st.Int(6);
  e.startedAt = st.Int(7);
  e.finishedAt = st.Int(8);
  e.decision = st.Text(9);
  e.refusalCode = st.Text(10);
  e.refusalMessage = st.Text(11);
  e.deniedLayer = st.Text(12);
  e.outcome = st.Text(13);
  e.resultHead = st.Text(14);
  e.delivery = st.Text(15);
  e.deliveredAt = st.Int(16);
  return e;
}

// Removes at most one batch of the oldest rows past the count or the age limit.
base::Status prune(sqlite3* db, int64_t now) {
  // The inner SELECT limits the work to the ?1 lowest seq values, and the outer condition then
  // spares those still within both limits. The count limit is measured in seq: with a highest seq
  // of 12 and a keep of 10, rows 1 and 2 go. Gaps in seq count too, so fewer rows than the limit
  // may remain.
  auto st = TRY(JournalStatement::Prepare(
      db,
      "DELETE FROM activity WHERE seq IN (SELECT seq FROM activity ORDER BY seq LIMIT ?1) "
      "AND (seq <= (SELECT MAX(seq) FROM activity) - ?2 OR offered_at < ?3)"));
  st.Bind(1, int64_t{kActivityPruneBatch}).Bind(2, kActivityKeep);
  st.Bind(3, now - std::chrono::duration_cast<std::chrono::milliseconds>(kActivityMaxAge).count());
  return st.Run();
}

// The stored outcome of a terminal journal state and its payload.
std::string_view outcomeOf(std::string_view state, std::string_view payload) {
  // The payload must match exactly; any other failure text stays "failed". Finished relies on this
  // running first, because its cancel rule looks only for "failed" and so leaves an expired call
  // as expired.
  if (state == "failed" && payload == "max_runtime budget expired") return "expired";
  return state;
}

}  // namespace

std::string ActivityEntry::Status() const {
  if (decision == "refused") return "refused";
  if (!outcome.empty()) return outcome;
  return decision == "started" ? "running" : "offered";
}

// Cuts after `chars` code points, not bytes, so a multi-byte character is never split. For "éa"
// with a limit of 1, the two bytes of "é" are passed and the loop stops at "a", giving end = 2.
// Bytes that were already malformed are left to ToValidUtf8.
std::string ActivityHead(std::string_view text, size_t chars) {
  size_t end = 0, count = 0;
  while (end < text.size()) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (count == chars) break;
      ++count;
    }
    ++end;
  }
  return base::ToValidUtf8(text.substr(0, end));
}

// Builds the summary from the listed fields alone. Arguments that do not parse or are not an
// object give an empty object, and a field that is absent or of the wrong type is left out instead
// of failing the call. For write_file with path "a.txt" and content "hello", the result holds path
// "a.txt" and bytes 5.
std::string ActivitySummary(std::string_view toolName, std::string_view argsJSON) {
  auto args = base::ParseJson(argsJSON);
  base::Json out = base::Json::object();
  if (!args || !args->is_object()) return base::WriteJson(out);
  for (const SummaryField& f : summaryFields(toolName)) {
    auto it = args->find(std::string(f.name));
    if (it == args->end()) continue;
    const base::Json& v = *it;
    switch (f.kind) {
      case SummaryField::Text:
        if (v.is_string())
          out[std::string(f.name)] = ActivityHead(v.get<std::string>(), kSummaryTextChars);
        break;
      case SummaryField::Integer:
        if (v.is_number_integer()) out[std::string(f.name)] = v.get<int64_t>();
        break;
      case SummaryField::Flag:
        if (v.is_boolean()) out[std::string(f.name)] = v.get<bool>();
        break;
      case SummaryField::Size:
        if (v.is_string()) out[sizeName(f.name)] = v.get_ref<const std::string&>().size();
        break;
    }
  }
  return base::WriteJson(out);
}

namespace activity {

// Wall-clock time, because the values are stored and later compared; a steady clock's readings
// would mean nothing after a reboot.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A repeated offer of the same call leaves the first row as it was, including its offered_at and
// its progress.
base::Status Offered(sqlite3* db, const Record& rec, const ActivityNote& note, int64_t now) {
  auto st = TRY(JournalStatement::Prepare(
      db,
      "INSERT INTO activity (call_id, agent_id, agent_name, tool_name, summary, offered_at, "
      "decision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'offered') ON CONFLICT(call_id) DO NOTHING"));
  st.Bind(1, rec.CallID).Bind(2, rec.AgentID).Bind(3, note.agentName).Bind(4, rec.ToolName);
  st.Bind(5, note.summary).Bind(6, now);
  TRY(st.Run());
  // Pruning follows the insert so that the new row already counts in MAX(seq).
  return prune(db, now);
}

base::Status Refused(sqlite3* db, const Record& rec, const ActivityNote& note,
                     const ActivityRefusal& refusal, int64_t now) {
  // A call that started or already has an outcome keeps it: a late refusal of a repeated frame
  // does not rewrite what happened.
  auto st = TRY(JournalStatement::Prepare(
      db,
      "INSERT INTO activity (call_id, agent_id, agent_name, tool_name, summary, offered_at, "
      "finished_at, decision, refusal_code, refusal_message, denied_layer) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 'refused', ?7, ?8, ?9) "
      "ON CONFLICT(call_id) DO UPDATE SET decision = 'refused', finished_at = ?6, "
      "refusal_code = ?7, refusal_message = ?8, denied_layer = ?9 "
      "WHERE decision = 'offered' AND outcome = ''"));
  // ?6 fills both offered_at and finished_at when the refusal is the first record of the call. On
  // an existing offered row only finished_at is set, so the original offer time survives.
  st.Bind(1, rec.CallID).Bind(2, rec.AgentID).Bind(3, note.agentName).Bind(4, rec.ToolName);
  st.Bind(5, note.summary).Bind(6, now).Bind(7, refusal.code).Bind(8, refusal.message);
  st.Bind(9, refusal.layer);
  TRY(st.Run());
  return prune(db, now);
}

// Writes a row that is complete from the start: started, succeeded, and with all three times
// equal. Its agent_id is 0, which List takes to mean any agent, so no agent filter can select
// these rows alone.
base::Status UserReverted(sqlite3* db, std::string_view callID, std::string_view path,
                          int64_t now) {
  base::Json summary = base::Json::object();
  summary["by"] = "user";
  summary["callId"] = callID;
  summary["path"] = path;
  auto st = TRY(JournalStatement::Prepare(
      db,
      "INSERT INTO activity (call_id, agent_id, tool_name, summary, offered_at, started_at, "
      "finished_at, decision, outcome) VALUES (?1, 0, ?2, ?3, ?4, ?4, ?4, 'started', "
      "'succeeded') ON CONFLICT(call_id) DO NOTHING"));
  // The time in the key gives each revert of the same call its own row: call "c1" reverted at 1000
  // and at 2000 ends in "c1-1000" and "c1-2000". Two within the same millisecond share a key, and
  // the first is kept.
  st.Bind(1, fmt::format("{}{}-{}", kActivityUndoPrefix, callID, now))
      .Bind(2, std::string(kActivityUndoTool))
      .Bind(3, base::WriteJson(summary))
      .Bind(4, now);
  TRY(st.Run());
  return prune(db, now);
}

base::Status Started(sqlite3* db, std::string_view callID, int64_t now) {
  auto st = TRY(JournalStatement::Prepare(
      db, "UPDATE activity SET decision = 'started', started_at = ?1 WHERE call_id = ?2"));
  st.Bind(1, now).Bind(2, callID);
  return st.Run();
}

// Must come after CancelRequested for a cancel to show, since the flag is read here. A repeated
// finish replaces the outcome and resets the delivery fields, so an earlier acknowledgement is
// cleared.
base::Status Finished(sqlite3* db, std::string_view callID, std::string_view state,
                      std::string_view payload, bool delivers, int64_t now) {
  // A worker stopped by a cancel ends as "failed" in the journal; what happened is a cancel.
  auto st = TRY(JournalStatement::Prepare(
      db,
      "UPDATE activity SET outcome = CASE WHEN ?1 = 'failed' AND cancel_requested <> 0 "
      "THEN 'cancelled' ELSE ?1 END, result_head = ?2, finished_at = ?3, "
      "delivery = CASE WHEN ?4 <> 0 THEN 'waiting' ELSE '' END, delivered_at = 0 "
      "WHERE call_id = ?5"));
  st.Bind(1, outcomeOf(state, payload)).Bind(2, ActivityHead(payload)).Bind(3, now);
  st.Bind(4, int64_t{delivers}).Bind(5, callID);
  return st.Run();
}

// The empty-outcome condition keeps a cancel that arrives after the end from marking a finished
// call.
base::Status CancelRequested(sqlite3* db, std::string_view callID) {
  auto st = TRY(JournalStatement::Prepare(
      db, "UPDATE activity SET cancel_requested = 1 WHERE call_id = ?1 AND outcome = ''"));
  st.Bind(1, callID);
  return st.Run();
}

base::Status Acknowledged(sqlite3* db, std::string_view callID, int64_t now) {
  auto st = TRY(JournalStatement::Prepare(
      db, "UPDATE activity SET delivery = 'acknowledged', delivered_at = ?1 WHERE call_id = ?2"));
  st.Bind(1, now).Bind(2, callID);
  return st.Run();
}

// Picks its rows by the state in the calls table, so it has to run before those states are moved
// on from starting or running.
base::Status Crashed(sqlite3* db, int64_t now) {
  auto st = TRY(JournalStatement::Prepare(
      db,
      "UPDATE activity SET outcome = 'unknown', finished_at = ?1, delivery = '' WHERE call_id IN "
      "(SELECT call_id FROM calls WHERE state IN ('starting', 'running'))"));
  st.Bind(1, now);
  return st.Run();
}

base::Result<ActivityPage> List(sqlite3* db, const ActivityFilter& filter, int64_t now) {
  // Zero or a negative limit means the default page size; larger requests are capped.
  int limit = filter.limit <= 0 ? kActivityPageDefault : std::min(filter.limit, kActivityPageMax);
  auto st = TRY(JournalStatement::Prepare(
      db, "SELECT " + std::string(kEntryColumns) +
              " FROM activity WHERE offered_at >= ?1 AND (?2 = 0 OR agent_id = ?2) "
              "AND (?3 = '' OR tool_name = ?3) AND (?4 = '' OR " +
              std::string(statusSql()) +
              " = ?4) AND (?5 = 0 OR seq < ?5) ORDER BY seq DESC LIMIT ?6"));
  // The same age limit as in prune, applied here too because expired rows stay in the table until
  // a prune reaches them.
  st.Bind(1, now - std::chrono::duration_cast<std::chrono::milliseconds>(kActivityMaxAge).count());
  st.Bind(2, filter.agentID).Bind(3, filter.toolName).Bind(4, filter.status);
  // One row more than the page is requested, only to learn whether older entries exist. With a
  // limit of 2 and rows 9, 8, 7, the page keeps 9 and 8 and nextBefore becomes 8; passing that as
  // `before` makes the next page start at 7.
  st.Bind(5, filter.before).Bind(6, int64_t{limit} + 1);
  ActivityPage page;
  while (TRY(st.Step())) page.entries.push_back(readEntry(st));
  if (page.entries.size() > static_cast<size_t>(limit)) {
    page.entries.resize(limit);
    page.nextBefore = page.entries.back().seq;
  }
  return page;
}

base::Result<int64_t> Clear(sqlite3* db) {
  auto st = TRY(JournalStatement::Prepare(db, "DELETE FROM activity"));
  TRY(st.Run());
  // SQLite reports the count of the latest change on this connection, so no other write may come
  // between the DELETE and this call.
  return sqlite3_changes64(db);
}

}  // namespace activity
}  // namespace node

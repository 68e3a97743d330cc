// The activity record end to end: the program's object graph as a real device signed in to the
// development server, calls driven through the server's control API, and the record read and
// cleared through App's bound methods as the page calls them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "client/testing/memory_secret_store.h"
#include "node/journal/testing/journal_files.h"
#include "shell/graph.h"
#include "testing/devserver.h"
#include "testing/eventually.h"
#include "testing/held_file.h"

namespace shell {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::Eventually;
using node::testing::TempDir;

// Every log line of the process while it lives (the node runtime logs from several threads).
class LogCapture {
 public:
  // The sink is a plain function with a context pointer, hence the lambda without captures and the
  // cast back from `self`. The object must stay where it is while it is registered.
  LogCapture() {
    base::log::SetSinkForTesting(
        [](std::string_view line, void* self) {
          auto* c = static_cast<LogCapture*>(self);
          std::lock_guard lock(c->mu_);
          c->text_.append(line);
        },
        this);
  }
  // Takes the sink away before the members go, so later lines are not sent to a destroyed object.
  ~LogCapture() { base::log::SetSinkForTesting(nullptr, nullptr); }
  // Returns a copy made under the lock, since other threads may still be appending.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A file that cannot be opened reads as "", so callers need no existence check, but "" alone does
// not prove that the file is there.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces earlier content. The temporary stream closes at the
// end of its statement, so the text is in the file before the next step of a test.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A request for agent 1, the same agent whose folder workspace() returns. It is allowed by
// default; tests overwrite "policy" or add "policy_snapshot" to have it refused.
Json callRequest(const std::string& tool, const Json& args) {
  return Json{{"user", "demo"}, {"agent_id", 1},       {"tool", tool},
              {"args", args},   {"max_runtime_ms", 0}, {"policy", "allow"}};
}

// Builds a fresh server, data folder and program for each test, then drives calls from the
// server's side with Offer and looks at the result through the app's bound methods. The usual path
// is Offer, settled() to wait for the record's final form, then checks on that record or on
// list().
class ActivityEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::Start();
    ASSERT_NE(server_, nullptr);
    // The name "x" serves just to get at the temporary folder itself, through its parent path.
    std::string data = std::filesystem::path(dir_.File("x")).parent_path().string();
    auto g = BuildGraph({.dataDir = data,
                         .secrets = std::make_shared<client::testing::MemorySecretStore>(),
                         .workerExecutable = dztest::BinDir() + "/dozerezad-odududa"});
    ASSERT_TRUE(g) << g.error().message();
    graph_ = std::move(*g);
    // Keeps the bound methods by their full name, so that tests go through the same JSON arguments
    // and answers as the page.
    for (auto& m : graph_->app->Methods()) methods_[m.name] = m.call;
    ASSERT_TRUE(call("Connect", Json::array({server_->url, server_->token_demo})));
    ASSERT_TRUE(call("SetToolsEnabled", Json::array({true})));
    // Connecting goes on in the background. Waiting until the server reports the device keeps a
    // test from offering a call too early.
    ASSERT_TRUE(Eventually([&] { return !server_->DeviceConnection().empty(); }));
  }
  void TearDown() override {
    // The program goes first, while the server it is connected to still exists.
    graph_.reset();
    server_.reset();
  }

  // Expects success and records a test failure otherwise, naming the method. Tests that want to
  // look at an error use their own rawCall instead.
  base::Result<Json> call(const std::string& method, const Json& args) {
    auto it = methods_.find(std::string(kAppServiceName) + "." + method);
    EXPECT_NE(it, methods_.end()) << method;
    auto r = it->second(base::Context::Background(), args);
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r;
  }
  Json list(const Json& filter = Json::object(), int pageSize = 100) {
    return call("ListActivity", Json::array({filter, pageSize})).value_or(Json());
  }
  // The call's record once `done` holds for it.
  Json entryWhen(const std::string& id, std::function<bool(const Json&)> done) {
    // Keeps the record as last seen even when `done` does not hold, so a timeout prints how far
    // the call got.
    Json found;
    bool ok = Eventually([&] {
      Json page = list();
      for (const Json& e : page["entries"]) {
        if (e["callId"] == id) {
          found = e;
          return done(e);
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << id << " " << found.dump();
    return found;
  }
  // Two endings are needed because a refused call keeps an empty delivery and would not reach
  // "acknowledged". For a call that ran, waiting for the acknowledgement means that its outcome
  // and delivery time are both in the record.
  Json settled(const std::string& id) {
    return entryWhen(id, [](const Json& e) {
      return e["outcome"] == "refused" || e["delivery"] == "acknowledged";
    });
  }
  std::string workspace() { return graph_->specs->workspaceFor(1); }

  // Declared first and so destroyed last, after the program and server that may still use files in
  // it.
  TempDir dir_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<Graph> graph_;
  std::map<std::string, MethodFn> methods_;
};

TEST_F(ActivityEndToEnd, EachToolIsRecordedWithItsSummaryAndNeverTheWrittenContent) {
  LogCapture log;
  // Non-ASCII on purpose of the size checks below: 19 Cyrillic letters of two bytes and 6 ASCII
  // characters make 44 bytes for 25 characters, so a summary that counted characters would not
  // match secret.size().
  const std::string secret = "СЕКРЕТНОЕ-СОДЕРЖИМОЕ-7f3a";
  // Shared by three cases, whose order matters: read_file runs before the edit puts the secret in
  // the first line, and grep afterwards matches the second line, which the edit leaves alone.
  // Results are recorded too, so a result quoting the edited line would bring the secret into the
  // record.
  writeFile(workspace() + "/src/main.txt", "first line\nsecond line\n");
  // `summary` is the exact object expected. For writing tools the text gives way to its length in
  // bytes, and edit_file's old_string is left out as well; for the other tools the arguments come
  // back unchanged.
  struct Case {
    std::string tool;
    Json args;
    Json summary;
  } cases[] = {
      {"write_file",
       {{"path", "notes/a.txt"}, {"content", secret}},
       {{"path", "notes/a.txt"}, {"bytes", secret.size()}}},
      {"read_file",
       {{"path", "src/main.txt"}, {"offset", 2}, {"limit", 1}},
       {{"path", "src/main.txt"}, {"offset", 2}, {"limit", 1}}},
      {"edit_file",
       {{"path", "src/main.txt"}, {"old_string", "first"}, {"new_string", secret}},
       {{"path", "src/main.txt"}, {"new_bytes", secret.size()}}},
      {"list_dir", {{"path", "."}, {"recursive", true}}, {{"path", "."}, {"recursive", true}}},
      {"grep",
       {{"pattern", "sec+ond"}, {"path", "src"}},
       {{"pattern", "sec+ond"}, {"path", "src"}}},
      {"generate_file",
       {{"filename", "report.txt"}, {"content", secret}},
       {{"filename", "report.txt"}, {"bytes", secret.size()}}},
  };
  // Waits for one call to settle before offering the next, which fixes the order of the records
  // checked at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string id = server_->Offer(callRequest(c.tool, c.args));
    ASSERT_FALSE(id.empty());
    Json e = settled(id);
    EXPECT_EQ(e["tool"], c.tool);
    EXPECT_EQ(e["summary"], c.summary);
    EXPECT_EQ(e["outcome"], "succeeded") << e.dump();
    EXPECT_EQ(e["decision"], "started");
    EXPECT_EQ(e["agentId"], 1);
    EXPECT_EQ(e["agentName"], "Ассистент");
    EXPECT_FALSE(e["result"].get<std::string>().empty());
    EXPECT_FALSE(e["result"].get<std::string>().starts_with("Error")) << e["result"];
    // Neighbouring times may be equal, as a quick call can start and finish within one
    // millisecond. Reading them as integers also requires that none of the four is null.
    EXPECT_LE(e["offeredAt"].get<int64_t>(), e["startedAt"].get<int64_t>());
    EXPECT_LE(e["startedAt"].get<int64_t>(), e["finishedAt"].get<int64_t>());
    EXPECT_LE(e["finishedAt"].get<int64_t>(), e["deliveredAt"].get<int64_t>());
  }
  // The content reached the files, and nowhere else: not the record, the journal's file (and
  // its write-ahead log), nor the log.
  EXPECT_NE(readAll(workspace() + "/notes/a.txt").find(secret), std::string::npos);
  EXPECT_EQ(base::WriteJson(list()).find(secret), std::string::npos);
  // New records may still sit in the "-wal" file, so both are searched together. If that file does
  // not exist it reads as "" and the check covers the journal file alone.
  std::string db = dir_.File(kJournalFile);
  EXPECT_EQ((readAll(db) + readAll(db + "-wal")).find(secret), std::string::npos);
  EXPECT_EQ(log.Text().find(secret), std::string::npos);

  // Newest first.
  Json entries = list()["entries"];
  // One record per offered call. The size is asserted because the indexes below depend on it.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0]["tool"], "generate_file");
  EXPECT_EQ(entries[5]["tool"], "write_file");
}

// Two ways for a layer to deny: an explicit "deny" in the owner's allowance, and a run snapshot
// that lists read_file but leaves grep out. In both cases the other layers allow grep, so the
// layer named can be just the one at fault.
TEST_F(ActivityEndToEnd, ARefusalNamesTheDenyingLayer) {
  struct Case {
    std::string name;
    Json snapshot;
    std::string layer;
  } cases[] = {
      {"owner forbids",
       {{"server_agent", {{"grep", "allow"}}},
        {"owner_allowance", {{"grep", "deny"}}},
        {"run_snapshot", {{"grep", "allow"}}},
        {"policy_revision", 1}},
       "owner_allowance"},
      {"run does not allow",
       {{"server_agent", {{"grep", "allow"}}},
        {"owner_allowance", {{"grep", "allow"}}},
        {"run_snapshot", {{"read_file", "allow"}}},
        {"policy_revision", 1}},
       "run_snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = callRequest("grep", {{"pattern", "x"}, {"path", "."}});
    // The request's own "policy" is still "allow" here, so the refusal comes from the snapshot.
    req["policy_snapshot"] = c.snapshot;
    std::string id = server_->Offer(req);
    Json e = settled(id);
    EXPECT_EQ(e["outcome"], "refused");
    EXPECT_EQ(e["decision"], "refused");
    EXPECT_EQ(e["refusalCode"], "permission_denied");
    EXPECT_EQ(e["refusalMessage"], "tool not allowed: grep");
    EXPECT_EQ(e["deniedLayer"], c.layer);
    // A refused call keeps its summary, so the user can see what was attempted.
    EXPECT_EQ(e["summary"], (Json{{"pattern", "x"}, {"path", "."}}));
    // Nothing is recorded as delivered for a refusal; settled() relies on this by accepting
    // "refused" by itself.
    EXPECT_EQ(e["delivery"], "");
  }
}

TEST_F(ActivityEndToEnd, ACallCancelledWhileRunningShowsCancelled) {
  // A file read for as long as it is held: the call runs until the worker is stopped.
  dztest::HeldFile held(workspace() + "/held");
  ASSERT_TRUE(held.Made());
  std::string id = server_->Offer(callRequest("read_file", {{"path", "held"}}));
  // The cancel must meet a call that is already running. Sent earlier, it could arrive before the
  // start, and the "started" decision expected below would not be certain.
  entryWhen(id, [](const Json& e) { return e["outcome"] == "running"; });
  ASSERT_EQ(server_->Control("POST", "/__control/node/calls/" + id + "/cancel").status, 200);
  // Settles while the file is still held. Releasing it first could let the read finish by itself,
  // and the test would no longer show that the cancel ended the call.
  Json e = settled(id);
  held.Release();
  EXPECT_EQ(e["outcome"], "cancelled");
  EXPECT_EQ(e["decision"], "started");
  // A cancelled call still reports back to the server, unlike a refused one.
  EXPECT_EQ(e["delivery"], "acknowledged");
}

// Builds four records, in offer order read_file, list_dir, read_file and a denied grep. The
// expected lists below use their indexes 0 to 3, newest first.
TEST_F(ActivityEndToEnd, FiltersPagesAndClearing) {
  writeFile(workspace() + "/a.txt", "text\n");
  std::vector<std::string> ids;
  for (const char* tool : {"read_file", "list_dir", "read_file"}) {
    ids.push_back(server_->Offer(
        callRequest(tool, {{"path", std::string(tool) == "list_dir" ? "." : "a.txt"}})));
    // Settling inside the loop keeps the order of the records equal to the order of `ids`.
    settled(ids.back());
  }
  Json denied = callRequest("grep", {{"pattern", "x"}, {"path", "."}});
  denied["policy"] = "deny";
  ids.push_back(server_->Offer(denied));
  settled(ids.back());

  // Reduces a page to its call ids in the order given, so one comparison checks both the choice of
  // records and their order.
  auto callIds = [&](const Json& filter, int pageSize = 100) {
    std::vector<std::string> out;
    Json page = list(filter, pageSize);
    for (const Json& e : page["entries"]) out.push_back(e["callId"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(callIds(Json::object()), (V{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(callIds({{"tool", "read_file"}}), (V{ids[2], ids[0]}));
  EXPECT_EQ(callIds({{"outcome", "refused"}}), (V{ids[3]}));
  // Two fields narrow the list together: three calls succeeded, but just one of them was list_dir.
  EXPECT_EQ(callIds({{"outcome", "succeeded"}, {"tool", "list_dir"}}), (V{ids[1]}));
  EXPECT_EQ(callIds({{"agentId", 1}}).size(), 4u);
  // An agent without records gives an empty page, not an error.
  EXPECT_EQ(callIds({{"agentId", 2}}), V{});

  // Of four records a page of three holds ids[3] to ids[1]. Its nextBefore, sent back as "before",
  // then yields the remaining ids[0].
  Json first = list(Json::object(), 3);
  ASSERT_EQ(first["entries"].size(), 3u);
  ASSERT_TRUE(first["nextBefore"].is_number());
  EXPECT_EQ(callIds({{"before", first["nextBefore"]}}, 3), (V{ids[0]}));
  // Four records fill a page of four exactly, and nextBefore is still null: a full page by itself
  // does not promise another one.
  EXPECT_TRUE(list(Json::object(), 4)["nextBefore"].is_null());

  auto cleared = call("ClearActivity", Json::array());
  ASSERT_TRUE(cleared);
  // The answer is the number of records removed, the refused one included.
  EXPECT_EQ(*cleared, 4);
  EXPECT_EQ(callIds(Json::object()), V{});
  // The device goes on recording after a clear.
  std::string after = server_->Offer(callRequest("read_file", {{"path", "a.txt"}}));
  settled(after);
  EXPECT_EQ(callIds(Json::object()), (V{after}));
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

// Undo from the record: the writing tools' records carry their undo state, RevertActivity puts
// the file back (also after the program started again), refuses a file changed since unless
// forced, and records the revert; clearing the record clears the pre-images.
TEST_F(ActivityEndToEnd, AnAgentsChangeIsUndoneFromTheRecord) {
  // Like call(), but without expecting success, so that a refusal's error can be examined.
  auto rawCall = [&](const std::string& method, const Json& args) {
    auto it = methods_.find(std::string(kAppServiceName) + "." + method);
    return it->second(base::Context::Background(), args);
  };
  // Two files with the same text, changed by two different tools, so that both calls have
  // identical previous bytes to keep.
  writeFile(workspace() + "/keep.txt", "the user's text\n");
  writeFile(workspace() + "/copy/keep.txt", "the user's text\n");
  std::string w1 = server_->Offer(
      callRequest("write_file", {{"path", "keep.txt"}, {"content", "the agent's text\n"}}));
  std::string r1 = server_->Offer(callRequest("read_file", {{"path", "keep.txt"}}));
  std::string w2 = server_->Offer(callRequest(
      "edit_file", {{"path", "copy/keep.txt"}, {"old_string", "user"}, {"new_string", "agent"}}));
  // The three calls were offered without waiting in between. The order of these waits does not
  // matter, since a record is found by its call id.
  EXPECT_EQ(settled(w2)["undo"], "available");
  Json written = settled(w1);
  EXPECT_EQ(written["undo"], "available");
  // The size counts the line's final newline: 15 characters and "\n" make 16. The head shows the
  // line without it.
  EXPECT_EQ(written["undoBefore"],
            (Json{{"existed", true}, {"size", 16}, {"head", "the user's text"}}));
  Json read = settled(r1);
  // A reading tool has nothing to bring back, so the key is missing rather than "unavailable".
  EXPECT_FALSE(read.contains("undo")) << read.dump();
  ASSERT_EQ(readAll(workspace() + "/keep.txt"), "the agent's text\n");

  // The program starts again: the journal and the store are read afresh.
  std::string data = std::filesystem::path(dir_.File("x")).parent_path().string();
  // The old program must be gone before the next one is built, or two would have the same data
  // folder open at once. The methods are cleared with it because they were taken from its app.
  graph_.reset();
  methods_.clear();
  // Same data folder, new secret store. The test does not call Connect again, so the reverts below
  // rest on what was kept on disk.
  auto g = BuildGraph({.dataDir = data,
                       .secrets = std::make_shared<client::testing::MemorySecretStore>(),
                       .workerExecutable = dztest::BinDir() + "/dozerezad-odududa"});
  ASSERT_TRUE(g) << g.error().message();
  graph_ = std::move(*g);
  for (auto& m : graph_->app->Methods()) methods_[m.name] = m.call;
  // Once their workers had ended, the program stored the previous bytes by their digest: the
  // two calls that found the same text share it.
  const std::string store = dir_.File(kPreimageDir);
  EXPECT_FALSE(std::filesystem::exists(store + "/" + w1 + "/worker/before"));
  // Two missing files would also compare equal, as both read as "". The next check rules that out
  // by following the name stored in "blob" to the bytes themselves.
  EXPECT_EQ(readAll(store + "/" + w1 + "/blob"), readAll(store + "/" + w2 + "/blob"));
  EXPECT_EQ(readAll(store + "/@blobs/" + readAll(store + "/" + w1 + "/blob")), "the user's text\n");
  // Exactly one stored copy for two calls.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store + "/@blobs"), {}), 1);
  // Reverts one of the two calls that share the stored bytes. The revert of w1 below shows that
  // the copy is still there for the other.
  ASSERT_TRUE(call("RevertActivity", Json::array({w2, false})));
  EXPECT_EQ(readAll(workspace() + "/copy/keep.txt"), "the user's text\n");

  Json answer = call("RevertActivity", Json::array({w1, false})).value_or(Json());
  // The answer gives the full path, while the record checked below holds the path relative to the
  // workspace.
  EXPECT_EQ(answer, (Json{{"reverted", true}, {"path", workspace() + "/keep.txt"}}));
  EXPECT_EQ(readAll(workspace() + "/keep.txt"), "the user's text\n");
  Json entries = list()["entries"];
  // Three calls and two reverts make five records. The newest, at index 0, is the revert of w1.
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0]["tool"], "undo");
  // The record names the file below the workspace, as the write's own record does.
  EXPECT_EQ(entries[0]["summary"], (Json{{"by", "user"}, {"callId", w1}, {"path", "keep.txt"}}));
  // A revert is itself recorded but offers no undo of its own.
  EXPECT_FALSE(entries[0].contains("undo"));
  for (const Json& e : entries) {
    if (e["callId"] == w1) {
      EXPECT_EQ(e["undo"], "reverted");
    }
  }
  // Even with force a second revert is refused: force overrides a changed file, not a revert
  // already done.
  auto again = rawCall("RevertActivity", Json::array({w1, true}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "shell: изменение уже отменено");
  // The read left no pre-image, so asking to revert it fails with the store's reason at the end of
  // the message.
  auto none = rawCall("RevertActivity", Json::array({r1, false}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "shell: отмена недоступна: no_preimage");
  // Clearing the record clears the bytes stored by their digest too.
  ASSERT_TRUE(call("ClearActivity", Json::array()));
  // The store's folder itself stays, but "@blobs" inside it must be gone as well.
  EXPECT_TRUE(std::filesystem::is_empty(store));
}

// Here the call creates both the file and its folder, so bringing back the earlier state means
// removing them.
TEST_F(ActivityEndToEnd, AFileChangedSinceTheCallIsRevertedOnlyWhenForced) {
  auto rawCall = [&](const std::string& method, const Json& args) {
    auto it = methods_.find(std::string(kAppServiceName) + "." + method);
    return it->second(base::Context::Background(), args);
  };
  std::string w =
      server_->Offer(callRequest("write_file", {{"path", "made/new.txt"}, {"content", "agent\n"}}));
  EXPECT_EQ(settled(w)["undo"], "available");
  // Stands for an edit made by the user after the agent's write, which a plain revert must not
  // throw away.
  writeFile(workspace() + "/made/new.txt", "changed by the user\n");
  auto refused = rawCall("RevertActivity", Json::array({w, false}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "shell: файл изменён после вызова агента — отмена не выполнена");
  // The refusal leaves the user's text in place.
  EXPECT_EQ(readAll(workspace() + "/made/new.txt"), "changed by the user\n");
  ASSERT_TRUE(call("RevertActivity", Json::array({w, true})));
  // The forced revert removes the file, though it now holds the user's text, and also the "made"
  // folder that came with it.
  EXPECT_FALSE(std::filesystem::exists(workspace() + "/made"));

  // Clearing the record clears the store.
  std::string w2 = server_->Offer(callRequest("write_file", {{"path", "b.txt"}, {"content", "b"}}));
  // The write must be finished before clearing, or its pre-image could be stored after the clear
  // and the folder would not be empty.
  settled(w2);
  ASSERT_TRUE(call("ClearActivity", Json::array()));
  std::string store = dir_.File(kPreimageDir);
  EXPECT_TRUE(std::filesystem::is_empty(store));
  auto gone = rawCall("RevertActivity", Json::array({w2, false}));
  ASSERT_FALSE(gone);
  // After a clear, a call that once could be undone gives the same answer as one that kept no
  // pre-image.
  EXPECT_EQ(gone.error().message(), "shell: отмена недоступна: no_preimage");
}

}  // namespace
}  // namespace shell

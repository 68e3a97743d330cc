#include "node/exec/dispatcher.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "node/exec/runner.h"
#include "node/exec/testing/worker_doubles.h"
#include "nodeproto/messages.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::RecordingSink;
using testing::WorkerSpec;

const std::string kDigest(64, 'a');

// The worker per tool: read_file prints the arguments it was given, write_file sleeps until
// stopped, list_dir names a program that does not exist, and grep is declined.
class TestSpecs final : public CallSpecBuilder {
 public:
  std::pair<platform::CommandSpec, bool> BuildSpec(const Record* record,
                                                   const std::optional<base::Json>& args) override {
    if (!record) return {{}, false};
    if (record->ToolName == "read_file") {
      return {WorkerSpec({"stdout", args ? base::WriteJson(*args) : "null"}), true};
    }
    if (record->ToolName == "write_file") return {WorkerSpec({"sleep"}), true};
    if (record->ToolName == "list_dir") return {{.Command = "/nonexistent/worker"}, true};
    return {{}, false};
  }
};

base::Json Snapshot(const std::string& tool, int64_t revision = 5) {
  base::Json allow = {{tool, "allow"}};
  return {{"policy_revision", revision},
          {"server_agent", allow},
          {"owner_allowance", allow},
          {"run_snapshot", allow}};
}

base::Json OfferBody(const std::string& id = "c-1", const std::string& tool = "read_file") {
  return {{"call_id", id},          {"run_id", "run-1"},
          {"node_id", "node-1"},    {"owner_user_id", 7},
          {"agent_id", 42},         {"execution_context_id", "ctx-1"},
          {"tool_name", tool},      {"args_json", R"({"path":"a.txt"})"},
          {"args_digest", kDigest}, {"policy_snapshot", Snapshot(tool)}};
}

base::Json StartBody(const std::string& id = "c-1", const std::string& tool = "read_file") {
  base::Json body = OfferBody(id, tool);
  body.erase("policy_snapshot");
  body["policy_revision"] = 5;
  body["start_nonce"] = "nonce-1";
  body["max_runtime_ms"] = 0;
  return body;
}

base::Json With(base::Json body, const std::string& key, base::Json value) {
  body[key] = std::move(value);
  return body;
}

base::Json Without(base::Json body, const std::string& key) {
  body.erase(key);
  return body;
}

nodeproto::Envelope Frame(std::string_view type, std::string body,
                          std::string connectionID = "conn-1") {
  nodeproto::Envelope env;
  env.Type = std::string(type);
  env.MessageID = "m-1";
  env.ConnectionID = std::move(connectionID);
  env.Body = std::move(body);
  return env;
}

// The expected frames, written out as the server receives them.
std::string Rejected(const std::string& reason, const std::string& message,
                     const std::string& id = "c-1") {
  return fmt::format(
      R"({{"v":1,"type":"call.rejected","message_id":"rej-{0}","connection_id":"conn-1",)"
      R"("body":{{"call_id":"{0}","message":"{1}","reason":"{2}"}}}})",
      id, message, reason);
}

std::string ProtocolError(const std::string& message) {
  return fmt::format(
      R"({{"v":1,"type":"protocol.error","message_id":"err","connection_id":"conn-1",)"
      R"("body":{{"code":"protocol_unsupported","message":"{}"}}}})",
      message);
}

std::string InvalidBody(std::string_view body) {
  auto decoded = nodeproto::CallIdentity::Decode(body);
  EXPECT_FALSE(decoded);
  std::string message = decoded ? "" : decoded.error().message();
  // The decoder names fields in double quotes, which the frame escapes.
  std::string escaped;
  for (char ch : message) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  return ProtocolError("invalid body: " + escaped);
}

class DispatcherTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto journal = Journal::Create(dir_.File("node-journal.db"));
    ASSERT_TRUE(journal) << journal.error().message();
    auto executor = Executor::Create(*journal, std::make_shared<ProcessRunner>(), {});
    ASSERT_TRUE(executor);
    executor_ = std::move(*executor);
    ASSERT_TRUE(executor_->SetToolsEnabled(true));
    sink_ = std::make_shared<RecordingSink>(executor_.get());
    dispatcher_ = std::make_unique<Dispatcher>(*executor_, **journal, specs_);
    dispatcher_->Attach("conn-1", sink_);
  }

  DispatchResult Dispatch(std::string_view type, const base::Json& body,
                          std::string connectionID = "conn-1") {
    return dispatcher_->Dispatch(Frame(type, base::WriteJson(body), std::move(connectionID)));
  }
  DispatchResult DispatchRaw(std::string_view type, std::string body,
                             std::string connectionID = "conn-1") {
    return dispatcher_->Dispatch(Frame(type, std::move(body), std::move(connectionID)));
  }
  base::Status Tools(bool on) { return executor_->SetToolsEnabled(on); }
  void Reattach(std::string connectionID) { dispatcher_->Attach(std::move(connectionID), sink_); }
  Executor& Exec() { return *executor_; }

  // Waiting tasks hand results to the dispatcher until the executor is gone.
  void TearDown() override {
    executor_.reset();
    dispatcher_.reset();
  }

  // The reply's text; "" when there is none.
  static std::string Text(const DispatchResult& r) {
    if (!r.Reply) return "";
    auto text = nodeproto::encodeEnvelope(*r.Reply);
    EXPECT_TRUE(text);
    return text ? *text : "";
  }

 protected:
  testing::TempDir dir_;
  TestSpecs specs_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// ---- refusals ----

struct RefusalCase {
  std::string name;
  std::function<void(DispatcherTest&)> setup;
  std::string type;
  std::string body;
  std::string connectionID;
  std::string want;
};

void Offer(DispatcherTest& t, base::Json body = OfferBody()) {
  auto r = t.Dispatch(nodeproto::TypeCallOffer, body);
  ASSERT_TRUE(r.Reply && r.Reply->Type == "call.prepared") << DispatcherTest::Text(r);
}

std::vector<RefusalCase> RefusalCases() {
  auto none = [](DispatcherTest&) {};
  auto offered = [](DispatcherTest& t) { Offer(t); };
  const std::string offer(nodeproto::TypeCallOffer), start(nodeproto::TypeCallStart),
      cancel(nodeproto::TypeCallCancel);
  auto w = [](const base::Json& j) { return base::WriteJson(j); };
  base::Json snapshot = Snapshot("read_file");
  base::Json denyOwner = snapshot;
  denyOwner["owner_allowance"]["read_file"] = "deny";
  base::Json capitalAllow = snapshot;
  capitalAllow["run_snapshot"]["read_file"] = "Allow";
  base::Json runSilent = snapshot;
  runSilent["run_snapshot"] = base::Json::object();
  std::string tooLarge(kMaxArgsJSON + 1 - 8, 'x');

  return {
      // The body check, common to all three frames.
      {"DuplicateKey", none, offer, R"({"call_id":"c-1","call_id":"c-2"})", "conn-1",
       ProtocolError("duplicate keys in body")},
      {"DuplicateKeyInStart", none, start, R"({"tool_name":"a","tool_name":"a"})", "conn-1",
       ProtocolError("duplicate keys in body")},
      {"DuplicateKeyInCancel", none, cancel, R"({"call_id":"c-1","call_id":"c-1"})", "conn-1",
       ProtocolError("duplicate keys in body")},
      {"EmptyBody", none, offer, "", "conn-1", ProtocolError("invalid body: empty body")},
      {"NotJson", none, offer, R"({"call_id":)", "conn-1", InvalidBody(R"({"call_id":)")},
      {"ArrayBody", none, start, "[]", "conn-1", InvalidBody("[]")},
      {"MistypedOwner", none, offer, w(With(OfferBody(), "owner_user_id", "7")), "conn-1",
       InvalidBody(w(With(OfferBody(), "owner_user_id", "7")))},
      {"FractionalAgent", none, offer, w(With(OfferBody(), "agent_id", 4.5)), "conn-1",
       InvalidBody(w(With(OfferBody(), "agent_id", 4.5)))},
      {"MistypedSnapshot", none, offer,
       w(With(OfferBody(), "policy_snapshot", base::Json::array())), "conn-1",
       InvalidBody(w(With(OfferBody(), "policy_snapshot", base::Json::array())))},
      {"MistypedLayerValue", none, offer,
       w(With(OfferBody(), "policy_snapshot", With(snapshot, "server_agent", {{"read_file", 1}}))),
       "conn-1",
       InvalidBody(w(With(OfferBody(), "policy_snapshot",
                          With(snapshot, "server_agent", {{"read_file", 1}}))))},
      {"NullBody", none, offer, "null", "conn-1", ProtocolError("call identity incomplete")},
      {"NoRunID", none, offer, w(Without(OfferBody(), "run_id")), "conn-1",
       ProtocolError("call identity incomplete")},
      {"NoNodeID", none, start, w(With(StartBody(), "node_id", "")), "conn-1",
       ProtocolError("call identity incomplete")},
      {"NoTool", none, offer, w(Without(OfferBody(), "tool_name")), "conn-1",
       ProtocolError("call identity incomplete")},
      {"ZeroOwner", none, offer, w(With(OfferBody(), "owner_user_id", 0)), "conn-1",
       ProtocolError("call identity incomplete")},
      {"ZeroAgent", none, start, w(With(StartBody(), "agent_id", 0)), "conn-1",
       ProtocolError("call identity incomplete")},
      {"UppercaseDigest", none, offer, w(With(OfferBody(), "args_digest", std::string(64, 'A'))),
       "conn-1", ProtocolError("args_digest must be hex sha-256")},
      {"ShortDigest", none, start, w(With(StartBody(), "args_digest", std::string(63, 'a'))),
       "conn-1", ProtocolError("args_digest must be hex sha-256")},
      {"BothArgs", none, offer, w(With(OfferBody(), "args_blob_id", "blob-1")), "conn-1",
       ProtocolError("exactly one of args_json|args_blob_id required")},
      {"NoArgs", none, start, w(Without(StartBody(), "args_json")), "conn-1",
       ProtocolError("exactly one of args_json|args_blob_id required")},
      {"CancelWithoutCallID", none, cancel, R"({"cancel_id":"x"})", "conn-1",
       ProtocolError("call_id required")},

      // Offers.
      {"OfferBlob", none, offer,
       w(With(Without(OfferBody(), "args_json"), "args_blob_id", "blob-1")), "conn-1",
       Rejected("unsupported_capability", "args_blob_id not supported yet")},
      {"OfferToolsOff", [](DispatcherTest& t) { ASSERT_TRUE(t.Tools(false)); }, offer,
       w(OfferBody()), "conn-1", Rejected("node_disabled", "local tools disabled")},
      {"RunLayerSilent", none, offer, w(With(OfferBody(), "policy_snapshot", runSilent)), "conn-1",
       Rejected("permission_denied", "tool not allowed: read_file")},
      {"OwnerDenies", none, offer, w(With(OfferBody(), "policy_snapshot", denyOwner)), "conn-1",
       Rejected("permission_denied", "tool not allowed: read_file")},
      {"CapitalAllow", none, offer, w(With(OfferBody(), "policy_snapshot", capitalAllow)), "conn-1",
       Rejected("permission_denied", "tool not allowed: read_file")},
      {"NoSnapshot", none, offer, w(Without(OfferBody(), "policy_snapshot")), "conn-1",
       Rejected("permission_denied", "tool not allowed: read_file")},
      {"NullSnapshot", none, offer, w(With(OfferBody(), "policy_snapshot", nullptr)), "conn-1",
       Rejected("permission_denied", "tool not allowed: read_file")},
      {"OtherDigest", offered, offer, w(With(OfferBody(), "args_digest", std::string(64, 'b'))),
       "conn-1", Rejected("call_conflict", "duplicate call_id with different args_digest")},

      // Starts.
      {"StaleConnection", offered, start, w(With(StartBody(), "start_nonce", "")), "conn-0",
       Rejected("call_expired", "stale connection_id")},
      {"StartBlob", offered, start,
       w(With(Without(StartBody(), "args_json"), "args_blob_id", "blob-1")), "conn-1",
       Rejected("unsupported_capability", "args_blob_id not supported yet")},
      {"NoNonce", offered, start, w(Without(StartBody(), "start_nonce")), "conn-1",
       R"({"v":1,"type":"protocol.error","message_id":"err-c-1","connection_id":"conn-1",)"
       R"("body":{"call_id":"c-1","code":"protocol_unsupported","message":"start_nonce required"}})"},
      {"NeverOffered", none, start, w(StartBody()), "conn-1",
       Rejected("permission_denied", "no policy snapshot for call")},
      {"OfferedBeforeReconnect",
       [](DispatcherTest& t) {
         Offer(t);
         t.Reattach("conn-1");
       },
       start, w(StartBody()), "conn-1",
       Rejected("permission_denied", "no policy snapshot for call")},
      {"CancelledBeforeStart",
       [](DispatcherTest& t) {
         Offer(t);
         ASSERT_TRUE(t.Dispatch(nodeproto::TypeCallCancel, {{"call_id", "c-1"}}).Reply);
       },
       start, w(StartBody()), "conn-1",
       Rejected("permission_denied", "no policy snapshot for call")},
      {"OtherRevision", offered, start, w(With(StartBody(), "policy_revision", 6)), "conn-1",
       Rejected("stale_revision", "policy_revision mismatch")},
      {"ArgsTooLarge", offered, start,
       w(With(StartBody(), "args_json", R"({"p":")" + tooLarge + R"("})")), "conn-1",
       Rejected("unsupported_capability",
                "args_json too large for local execution; blob transfer not supported yet")},
      {"ArgsArray", offered, start, w(With(StartBody(), "args_json", "[1]")), "conn-1",
       Rejected("protocol_unsupported", "args_json invalid")},
      {"ArgsString", offered, start, w(With(StartBody(), "args_json", R"("x")")), "conn-1",
       Rejected("protocol_unsupported", "args_json invalid")},
      {"ArgsNotJson", offered, start, w(With(StartBody(), "args_json", "{")), "conn-1",
       Rejected("protocol_unsupported", "args_json invalid")},
      {"ArgsTrailingGarbage", offered, start, w(With(StartBody(), "args_json", "{} {}")), "conn-1",
       Rejected("protocol_unsupported", "args_json invalid")},
      {"ToolNotAvailable", [](DispatcherTest& t) { Offer(t, OfferBody("c-1", "grep")); }, start,
       w(StartBody("c-1", "grep")), "conn-1",
       Rejected("unsupported_capability", "tool not available locally: grep")},
      {"StartToolsOff",
       [](DispatcherTest& t) {
         Offer(t);
         ASSERT_TRUE(t.Tools(false));
       },
       start, w(StartBody()), "conn-1", Rejected("node_disabled", "local tools disabled")},
      {"StartsBlocked",
       [](DispatcherTest& t) {
         Offer(t);
         (void)t.Exec().BlockStartsForUpdate();
       },
       start, w(StartBody()), "conn-1", Rejected("node_disabled", "executor stopped")},
      {"StartOtherDigest", offered, start,
       w(With(StartBody(), "args_digest", std::string(64, 'c'))), "conn-1",
       Rejected("call_conflict", "start rejected")},
  };
}

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class DispatcherRefusalTest : public DispatcherTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DispatcherRefusalTest, AnswersWithTheRefusalFrame) {
  const RefusalCase& c = GetParam();
  c.setup(*this);
  DispatchResult r = DispatchRaw(c.type, c.body, c.connectionID);
  EXPECT_EQ(Text(r), c.want);
  EXPECT_FALSE(r.Err) << r.Err->message();
  EXPECT_TRUE(Exec().RunningCallsSnapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DispatcherRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& p) { return p.param.name; });

TEST_F(DispatcherTest, SpawnFailureIsRejectedAfterItsResultWasSent) {
  Offer(*this, OfferBody("c-1", "list_dir"));
  DispatchResult r = Dispatch(nodeproto::TypeCallStart, StartBody("c-1", "list_dir"));
  EXPECT_EQ(Text(r), Rejected("node_disabled", "start failed"));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->message().starts_with("start call c-1: start /nonexistent/worker: "))
      << r.Err->message();
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "failed");
  EXPECT_EQ(records[0].ResultPayload, "spawn error");
}

// ---- accepted frames ----

TEST_F(DispatcherTest, OfferIsJournalledAndAnswered) {
  DispatchResult r = Dispatch(nodeproto::TypeCallOffer, OfferBody());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(Text(r),
            R"({"v":1,"type":"call.prepared","message_id":"resp-m-1","connection_id":"conn-1",)"
            R"("body":{"args_digest":")" +
                kDigest + R"(","call_id":"c-1","state":"prepared"}})");
  auto stored = Exec().journal().Get(Bg(), "c-1");
  ASSERT_TRUE(stored && stored->has_value());
  const Record& rec = **stored;
  EXPECT_EQ(rec.RunID, "run-1");
  EXPECT_EQ(rec.NodeID, "node-1");
  EXPECT_EQ(rec.OwnerUserID, 7);
  EXPECT_EQ(rec.AgentID, 42);
  EXPECT_EQ(rec.ExecCtxID, "ctx-1");
  EXPECT_EQ(rec.ToolName, "read_file");
  EXPECT_EQ(rec.ArgsDigest, kDigest);
  EXPECT_EQ(rec.State, "prepared");
}

TEST_F(DispatcherTest, StartRunsTheCallAndItsResultGoesToTheCurrentConnection) {
  Offer(*this);
  DispatchResult r = Dispatch(nodeproto::TypeCallStart, StartBody());
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(std::regex_match(
      Text(r), std::regex(R"(\{"v":1,"type":"call.started","message_id":"resp-m-1",)"
                          R"("connection_id":"conn-1","body":\{"call_id":"c-1",)"
                          R"("started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\})")))
      << Text(r);
  Record result = sink_->WaitFor(1).at(0);
  EXPECT_EQ(result.State, "succeeded");
  EXPECT_EQ(result.ResultPayload, R"({"path":"a.txt"})");

  // A repeated start of the finished call sends the result again and is answered as started.
  DispatchResult again = Dispatch(nodeproto::TypeCallStart, StartBody());
  EXPECT_EQ(again.Reply->Type, "call.started");
  EXPECT_EQ(sink_->Records().size(), 2u);

  // A repeated offer reports the state the call has reached.
  DispatchResult reoffer = Dispatch(nodeproto::TypeCallOffer, OfferBody());
  EXPECT_NE(Text(reoffer).find(R"("state":"succeeded")"), std::string::npos) << Text(reoffer);
}

TEST_F(DispatcherTest, StartArguments) {
  struct Case {
    std::string name, argsJSON, want;
  };
  std::string largest(kMaxArgsJSON - 8, 'x');
  std::vector<Case> cases = {
      {"null", "null", "null"},
      {"empty", "{}", "{}"},
      {"largest", R"({"p":")" + largest + R"("})", R"({"p":")" + largest + R"("})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string id = "c-" + std::to_string(i);
    Offer(*this, OfferBody(id));
    DispatchResult r =
        Dispatch(nodeproto::TypeCallStart, With(StartBody(id), "args_json", cases[i].argsJSON));
    ASSERT_EQ(r.Reply->Type, "call.started") << Text(r);
    EXPECT_EQ(sink_->WaitFor(i + 1).at(i).ResultPayload, cases[i].want);
  }
}

TEST_F(DispatcherTest, BudgetEndsAWorkerThatRunsTooLong) {
  Offer(*this, OfferBody("c-1", "write_file"));
  DispatchResult r = Dispatch(nodeproto::TypeCallStart,
                              With(StartBody("c-1", "write_file"), "max_runtime_ms", 200));
  ASSERT_EQ(r.Reply->Type, "call.started") << Text(r);
  EXPECT_EQ(sink_->WaitFor(1).at(0).State, "failed");
}

TEST_F(DispatcherTest, HugeBudgetsRunTheCall) {
  // Budgets whose nanoseconds do not fit 64 bits: clamped to 30 days, the call runs normally.
  const int64_t budgets[] = {std::numeric_limits<int64_t>::max(), 10'000'000'000'000,
                             30LL * 24 * 3600 * 1000 + 1};
  for (size_t i = 0; i < std::size(budgets); ++i) {
    SCOPED_TRACE(budgets[i]);
    std::string id = "c-" + std::to_string(i);
    Offer(*this, OfferBody(id));
    DispatchResult r =
        Dispatch(nodeproto::TypeCallStart, With(StartBody(id), "max_runtime_ms", budgets[i]));
    ASSERT_EQ(r.Reply->Type, "call.started") << Text(r);
    Record result = sink_->WaitFor(i + 1).at(i);
    EXPECT_EQ(result.State, "succeeded");
    EXPECT_EQ(result.ResultPayload, R"({"path":"a.txt"})");
  }
}

TEST_F(DispatcherTest, CancelIsAnswered) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    base::Json body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown call",
       [] {},
       {{"call_id", "c-9"}},
       R"({"v":1,"type":"call.cancelled","message_id":"resp-m-1","connection_id":"conn-1",)"
       R"("body":{"call_id":"c-9"}})"},
      {"offered call with cancel id",
       [this] { Offer(*this); },
       {{"call_id", "c-1"}, {"cancel_id", "x-1"}},
       R"({"v":1,"type":"call.cancelled","message_id":"resp-m-1","connection_id":"conn-1",)"
       R"("body":{"call_id":"c-1","cancel_id":"x-1"}})"},
      {"running call",
       [this] {
         Offer(*this, OfferBody("c-2", "write_file"));
         ASSERT_EQ(Dispatch(nodeproto::TypeCallStart, StartBody("c-2", "write_file")).Reply->Type,
                   "call.started");
       },
       {{"call_id", "c-2"}, {"cancel_id", ""}},
       R"({"v":1,"type":"call.cancelled","message_id":"resp-m-1","connection_id":"conn-1",)"
       R"("body":{"call_id":"c-2"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    DispatchResult r = Dispatch(nodeproto::TypeCallCancel, c.body);
    EXPECT_EQ(Text(r), c.want);
    EXPECT_FALSE(r.Err);
  }
  EXPECT_FALSE(Exec().journal().Get(Bg(), "c-9")->has_value());
  EXPECT_EQ(Exec().journal().Get(Bg(), "c-1")->value().State, "cancelled");
  // Only the stopped worker sends a result; the call that was only offered sends nothing.
  EXPECT_EQ(sink_->WaitFor(1).at(0).CallID, "c-2");
  EXPECT_EQ(sink_->Records().size(), 1u);
}

TEST_F(DispatcherTest, RemembersTheLatest256Snapshots) {
  for (int i = 0; i <= 256; ++i) Offer(*this, OfferBody("c-" + std::to_string(i)));
  EXPECT_EQ(Text(Dispatch(nodeproto::TypeCallStart, StartBody("c-0"))),
            Rejected("permission_denied", "no policy snapshot for call", "c-0"));
  EXPECT_EQ(Dispatch(nodeproto::TypeCallStart, StartBody("c-1")).Reply->Type, "call.started");

  // A repeated offer keeps its place: c-1 is still the oldest and goes first.
  Offer(*this, OfferBody("c-1"));
  Offer(*this, OfferBody("c-257"));
  EXPECT_EQ(Text(Dispatch(nodeproto::TypeCallStart, StartBody("c-1"))),
            Rejected("permission_denied", "no policy snapshot for call", "c-1"));
  EXPECT_EQ(Dispatch(nodeproto::TypeCallStart, StartBody("c-2")).Reply->Type, "call.started");
}

TEST_F(DispatcherTest, RepeatedOfferReplacesTheSnapshot) {
  Offer(*this);
  Offer(*this, With(OfferBody(), "policy_snapshot", Snapshot("read_file", 6)));
  EXPECT_EQ(Text(Dispatch(nodeproto::TypeCallStart, StartBody())),
            Rejected("stale_revision", "policy_revision mismatch"));
}

TEST_F(DispatcherTest, ResultsGoToTheSinkAttachedWhenTheyFinish) {
  Dispatcher unattached(Exec(), Exec().journal(), specs_);
  EXPECT_TRUE(unattached.DeliverResult(Record{}));
  EXPECT_EQ(unattached.ConnectionID(), "");

  auto next = std::make_shared<RecordingSink>();
  dispatcher_->Attach("conn-2", next);
  Record rec;
  rec.CallID = "c-1";
  ASSERT_TRUE(dispatcher_->DeliverResult(rec));
  EXPECT_EQ(next->Records().size(), 1u);
  EXPECT_TRUE(sink_->Records().empty());

  next->SetFailing(true);
  EXPECT_FALSE(dispatcher_->DeliverResult(rec));
}

TEST_F(DispatcherTest, OtherFrameTypesGetNoAnswer) {
  for (std::string_view type : {"result.ack", "ping", "resume", "call.offerx", ""}) {
    DispatchResult r = Dispatch(type, OfferBody());
    EXPECT_FALSE(r.Reply) << type;
    EXPECT_FALSE(r.Err) << type;
  }
}

TEST_F(DispatcherTest, MalformedBodiesAreRefusedNeverFatal) {
  std::vector<std::string> bodies = {
      "",
      "null",
      "true",
      "0",
      "\"c-1\"",
      "[]",
      "{",
      "}",
      "{}",
      "{\"call_id\":}",
      "{\"call_id\":\"c-1\"",
      "{\"call_id\":\"c\\ud800\"}",
      "\xff\xfe",
      "{\"call_id\":[\"c-1\"],\"agent_id\":1e999}",
      "{\"policy_snapshot\":{\"server_agent\":[]}}",
      std::string(200000, '[') + std::string(200000, ']'),
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (std::string_view type :
       {nodeproto::TypeCallOffer, nodeproto::TypeCallStart, nodeproto::TypeCallCancel}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::string(type) + " " + body.substr(0, 40));
      DispatchResult r = DispatchRaw(type, body);
      ASSERT_TRUE(r.Reply);
      EXPECT_TRUE(r.Reply->Type == "protocol.error" || r.Reply->Type == "call.rejected" ||
                  r.Reply->Type == "call.cancelled")
          << Text(r);
      EXPECT_TRUE(nodeproto::encodeEnvelope(*r.Reply));
    }
  }
}

// ---- concurrency ----

TEST_F(DispatcherTest, DeliveriesRunBesideAttachAndDispatch) {
  // Results finish on the executor's waiting tasks while connections come and go.
  auto all = std::make_shared<RecordingSink>(executor_.get());
  for (int i = 0; i < 8; ++i) {
    std::string id = "c-" + std::to_string(i);
    std::string connection = "conn-" + std::to_string(i);
    dispatcher_->Attach(connection, all);
    ASSERT_EQ(Dispatch(nodeproto::TypeCallOffer, OfferBody(id), connection).Reply->Type,
              "call.prepared");
    ASSERT_EQ(Dispatch(nodeproto::TypeCallStart, StartBody(id), connection).Reply->Type,
              "call.started");
  }
  EXPECT_EQ(all->WaitFor(8).size(), 8u);
}

}  // namespace
}  // namespace node

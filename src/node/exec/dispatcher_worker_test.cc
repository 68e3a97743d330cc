// Calls from offer to stored result through the real tool worker: this program's executable in
// --node-tool-run mode, started with the command that the toolkit's spec builder makes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "node/exec/dispatcher.h"
#include "node/exec/runner.h"
#include "node/exec/testing/worker_doubles.h"
#include "node/toolspec/toolspec.h"

namespace node {
namespace {

using testing::RecordingSink;

class WorkerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("DZ_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    specs_.SetExecutable(std::string(bin) + "/dozerezad-odududa");
    auto journal = Journal::Create(dir_.File("node-journal.db"));
    ASSERT_TRUE(journal);
    auto executor = Executor::Create(*journal, std::make_shared<ProcessRunner>(), {});
    ASSERT_TRUE(executor);
    executor_ = std::move(*executor);
    ASSERT_TRUE(executor_->SetToolsEnabled(true));
    sink_ = std::make_shared<RecordingSink>(executor_.get());
    dispatcher_ = std::make_unique<Dispatcher>(*executor_, **journal, specs_);
    dispatcher_->Attach("conn-1", sink_);
  }
  void TearDown() override {
    executor_.reset();
    dispatcher_.reset();
  }

  // Offers and starts one call; returns the type of the start's answer.
  std::string Run(const std::string& id, const std::string& tool, const std::string& argsJSON) {
    base::Json allow = {{tool, "allow"}};
    base::Json body = {{"call_id", id},         {"run_id", "run-1"},
                       {"node_id", "node-1"},   {"owner_user_id", 7},
                       {"agent_id", 42},        {"tool_name", tool},
                       {"args_json", argsJSON}, {"args_digest", std::string(64, 'e')}};
    base::Json offer = body;
    offer["policy_snapshot"] = {{"policy_revision", 1},
                                {"server_agent", allow},
                                {"owner_allowance", allow},
                                {"run_snapshot", allow}};
    auto prepared = dispatcher_->Dispatch(frame("call.offer", offer));
    EXPECT_EQ(prepared.Reply->Type, "call.prepared");
    body["policy_revision"] = 1;
    body["start_nonce"] = "n";
    body["max_runtime_ms"] = 60000;
    auto started = dispatcher_->Dispatch(frame("call.start", body));
    if (started.Reply && started.Reply->Type == "call.rejected") return started.Reply->Body;
    return started.Reply ? started.Reply->Type : "";
  }

  static nodeproto::Envelope frame(const std::string& type, const base::Json& body) {
    nodeproto::Envelope env;
    env.Type = type;
    env.MessageID = "m";
    env.ConnectionID = "conn-1";
    env.Body = base::WriteJson(body);
    return env;
  }

  testing::TempDir dir_;
  ToolkitSpecBuilder specs_{dir_.File("node-workspace")};
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(WorkerEndToEndTest, WriteThenReadInTheAgentsWorkspace) {
  ASSERT_EQ(Run("w-1", "write_file", R"({"path":"notes.txt","content":"hello <node>"})"),
            "call.started");
  Record written = sink_->WaitFor(1).at(0);
  EXPECT_EQ(written.State, "succeeded") << written.ResultPayload;

  std::ifstream file(dir_.File("node-workspace/agent-42/notes.txt"));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello <node>");

  ASSERT_EQ(Run("r-1", "read_file", R"({"path":"notes.txt"})"), "call.started");
  Record read = sink_->WaitFor(2).at(1);
  EXPECT_EQ(read.State, "succeeded");
  EXPECT_NE(read.ResultPayload.find("hello <node>"), std::string::npos) << read.ResultPayload;
}

TEST_F(WorkerEndToEndTest, ToolErrorsAreResultsNotFailures) {
  // No arguments at all reach the worker as null; the tool answers with its own error text.
  ASSERT_EQ(Run("r-1", "read_file", "null"), "call.started");
  Record result = sink_->WaitFor(1).at(0);
  EXPECT_EQ(result.State, "succeeded");
  EXPECT_EQ(result.ResultPayload, "Error: path is required");
}

TEST_F(WorkerEndToEndTest, ArgumentsUpToTheKernelsLimitAreStartedLongerOnesRefused) {
  // Each "<" becomes six bytes in the worker's JSON, so an args_json well under the start limit
  // reaches the limit of one environment string (131072 bytes with its NUL).
  struct Case {
    size_t json;        // bytes of the worker's JSON
    std::string start;  // the start's answer
  } cases[] = {
      {131046, "call.started"},
      {131047, R"({"call_id":"w-1","message":"tool not available locally: write_file",)"
               R"("reason":"unsupported_capability"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.json);
    std::string content(21800, '<');
    base::Json args = {{"content", content}, {"path", "big.txt"}};
    content += std::string(c.json - encodeToolArgs(args).size(), 'a');
    args["content"] = content;
    ASSERT_EQ(encodeToolArgs(args).size(), c.json);

    std::string id = "w-" + std::to_string(i);
    std::string answer = Run(id, "write_file", args.dump());  // "<" unescaped
    if (c.start != "call.started") {
      EXPECT_EQ(answer, c.start);
      continue;
    }
    ASSERT_EQ(answer, c.start);
    Record written = sink_->WaitFor(1).at(0);
    EXPECT_EQ(written.State, "succeeded") << written.ResultPayload;
    std::ifstream file(dir_.File("node-workspace/agent-42/big.txt"));
    std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, content);
  }
}

TEST_F(WorkerEndToEndTest, ToolsOfOtherNamesAreNotStarted) {
  EXPECT_EQ(Run("g-1", "Grep", "{}"),
            R"({"call_id":"g-1","message":"tool not available locally: Grep",)"
            R"("reason":"unsupported_capability"})");
}

}  // namespace
}  // namespace node

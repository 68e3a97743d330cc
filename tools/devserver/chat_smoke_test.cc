// The chat WebSocket of the real devserver binary, and the scripted agent calling a tool on a
// test device through the node channel.
#include <gtest/gtest.h>

#include "devserver/test_client.h"
#include "devserver/util.h"

namespace devserver::testing {
namespace {

using base::Json;

class ChatSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::Start({"--chat-step-ms", "1"});
    ASSERT_NE(server_, nullptr);
  }
  std::string ticket(int agent) {
    return Api(*server_, server_->token_demo, "POST", "/api/v1/ws/ticket",
               Json{{"agent_id", agent}}.dump())
        .Json()
        .value("ticket", "");
  }
  std::unique_ptr<WsClient> openChat(int agent, int* status) {
    return WsClient::Dial(
        *server_,
        "/ws/v1/agents/" + std::to_string(agent) + "/chat?ticket=" + PercentEncode(ticket(agent)),
        {}, "", status);
  }
  std::unique_ptr<DevServer> server_;
};

TEST_F(ChatSmoke, TicketsAreOneTimeAndBoundToTheAgent) {
  std::string t = ticket(1);
  ASSERT_FALSE(t.empty());
  int status = 0;
  EXPECT_EQ(WsClient::Dial(*server_, "/ws/v1/agents/2/chat?ticket=" + t, {}, "", &status), nullptr);
  EXPECT_EQ(status, 401);
  // The failed use spent it.
  EXPECT_EQ(WsClient::Dial(*server_, "/ws/v1/agents/1/chat?ticket=" + t, {}, "", &status), nullptr);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(
      Api(*server_, server_->token_demo, "POST", "/api/v1/ws/ticket", R"({"agent_id":99})").status,
      404);
}

TEST_F(ChatSmoke, AMessageGetsAStreamedTurn) {
  int status = 0;
  auto ws = openChat(1, &status);
  ASSERT_NE(ws, nullptr) << status;
  ASSERT_TRUE(ws->ReadUntil("event", "ready"));
  ws->Write(R"({"type":"message","content":"привет","client_temp_id":"tmp_1"})");
  auto persisted = ws->ReadUntil("event", "message_persisted");
  ASSERT_TRUE(persisted.has_value());
  EXPECT_EQ((*persisted)["role"], "user");
  EXPECT_EQ((*persisted)["client_temp_id"], "tmp_1");
  std::string turn = (*persisted)["turn_id"];
  std::string streamed;
  std::vector<std::string> events;
  Json end;
  while (auto msg = ws->Read()) {
    Json j = base::ParseJson(*msg).value();
    events.push_back(j["event"]);
    EXPECT_EQ(j["turn_id"], turn);
    if (j["event"] == "delta") streamed += j["text"].get<std::string>();
    if (j["event"] == "stream_end") {
      EXPECT_EQ(j["text"], streamed);
    }
    if (j["event"] == "turn_end") {
      end = j;
      break;
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "thinking");
  EXPECT_NE(std::find(events.begin(), events.end(), "reasoning_delta"), events.end());
  EXPECT_GT(end["tokens_used"].get<int>(), 0);
  EXPECT_NE(streamed.find("привет"), std::string::npos);

  // Both messages are in the history, the newest last.
  Json page = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/messages?limit=2").Json();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["content"], "привет");
  EXPECT_EQ(page[1]["role"], "assistant");
}

TEST_F(ChatSmoke, LsRunsOnTheSelectedDevice) {
  Json reg = Api(*server_, server_->token_demo, "POST", "/api/v1/nodes",
                 Json{{"installation_id", "chat-dev"}, {"protocol_versions", {1}}}.dump())
                 .Json();
  int status = 0;
  auto node = WsClient::Dial(*server_, "/ws/v1/nodes/" + reg["node_id"].get<std::string>(),
                             {{"Authorization", "Bearer " + reg["credential"].get<std::string>()}},
                             "quillmere.node.v1", &status);
  ASSERT_NE(node, nullptr);
  node->Write(
      R"({"v":1,"type":"hello","message_id":"h","body":{"protocol_versions":[1],"client_version":"dev"}})");
  Json welcome = base::ParseJson(node->Read().value_or("{}")).value();
  std::string conn = welcome["connection_id"];

  Json ctx = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/execution-context").Json();
  std::string body = Json{{"node_uuid", reg["node_id"]}}.dump();
  std::string path = "/api/v1/execution-contexts/" + ctx["id"].get<std::string>() + "/node";
  EXPECT_EQ(Api(*server_, server_->token_demo, "PUT", path, body).status, 428);
  EXPECT_EQ(Api(*server_, server_->token_demo, "PUT", path, body, {{"If-Match", "999"}}).status,
            412);
  HttpResult set = Api(*server_, server_->token_demo, "PUT", path, body,
                       {{"If-Match", std::to_string(ctx["revision"].get<int>())}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.Json()["selected_node_uuid"], reg["node_id"]);

  auto chat = openChat(1, &status);
  ASSERT_NE(chat, nullptr);
  chat->Write(R"({"type":"message","content":"/ls docs","client_temp_id":"tmp_2"})");
  auto offer = node->ReadUntil("type", "call.offer");
  ASSERT_TRUE(offer.has_value());
  const Json& ob = (*offer)["body"];
  EXPECT_EQ(ob["tool_name"], "list_dir");
  EXPECT_EQ(ob["args_json"], R"({"path":"docs"})");
  auto frame = [&](const std::string& type, const Json& b) {
    node->Write(base::WriteJson(Json{{"v", 1},
                                     {"type", type},
                                     {"message_id", NewUuid()},
                                     {"connection_id", conn},
                                     {"body", b}}));
  };
  std::string id = ob["call_id"];
  frame("call.prepared",
        Json{{"call_id", id}, {"args_digest", ob["args_digest"]}, {"state", "prepared"}});
  ASSERT_TRUE(node->ReadUntil("type", "call.start"));
  frame("call.started", Json{{"call_id", id}, {"started_at", NowRfc3339()}});
  std::string result = "a.txt\nb.txt";
  frame("call.result", Json{{"call_id", id},
                            {"result", result},
                            {"result_digest", Sha256Hex(result)},
                            {"result_id", "res-" + id},
                            {"status", "succeeded"},
                            {"completed_at", NowRfc3339()}});
  ASSERT_TRUE(node->ReadUntil("type", "result.ack"));

  auto tool_end = chat->ReadUntil("event", "tool_end");
  ASSERT_TRUE(tool_end.has_value());
  EXPECT_EQ((*tool_end)["status"], "completed");
  auto end = chat->ReadUntil("event", "stream_end");
  ASSERT_TRUE(end.has_value());
  EXPECT_NE((*end)["text"].get<std::string>().find("b.txt"), std::string::npos);
}

TEST(ChatRest, SendStopAndBusyContext) {
  // Slow steps keep the turn running while the test looks at it.
  auto server_ = DevServer::Start({"--chat-step-ms", "1000"});
  ASSERT_NE(server_, nullptr);
  HttpResult sent =
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"/slow"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string chat_id = sent.Json()["chat_id"];
  EXPECT_FALSE(chat_id.empty());
  EXPECT_EQ(Api(*server_, server_->token_demo, "GET", "/api/v1/agents/2/execution-context")
                .Json()["busy"],
            true);
  EXPECT_EQ(
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"again"})")
          .status,
      409);
  Json stop = Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat",
                  Json{{"content", " /STOP "}, {"chat_id", chat_id}}.dump())
                  .Json();
  EXPECT_EQ(stop["stop_status"], "stopped");
  EXPECT_EQ(stop["chat_id"], chat_id);
  Json again =
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"/stop"})")
          .Json();
  EXPECT_EQ(again["stop_status"], "already_idle");
  Json last = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/2/messages?limit=1").Json();
  EXPECT_EQ(last[0]["role"], "interrupted");
  EXPECT_EQ(
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"  "})")
          .status,
      400);
}

}  // namespace
}  // namespace devserver::testing

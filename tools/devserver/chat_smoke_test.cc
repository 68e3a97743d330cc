// The chat WebSocket of the real devserver binary, and the scripted agent calling a tool on a
// test device through the node channel.
#include <gtest/gtest.h>

#include <thread>

#include "devserver/util.h"
#include "testing/devserver.h"

namespace devserver::testing {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::HttpResult;
using dztest::WsClient;

// Each test gets a fixture and so a server of its own: tickets, history and queued replies don't
// carry over from one test to another. Steps of 1 ms keep the scripted turns short.
class ChatSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::Start({"--chat-step-ms", "1"});
    ASSERT_NE(server_, nullptr);
  }
  // A refused request gives an empty string instead of a failure here, so the caller notices it by
  // the empty ticket or by the dial that fails.
  std::string ticket(int agent) {
    return Api(*server_, server_->token_demo, "POST", "/api/v1/ws/ticket",
               Json{{"agent_id", agent}}.dump())
        .Json()
        .value("ticket", "");
  }
  // Takes a new ticket for each socket, because a ticket works once. On a refused upgrade the
  // result is null and status holds the HTTP code, which is why tests print it or compare it.
  std::unique_ptr<WsClient> openChat(int agent, int* status) {
    return WsClient::Dial(
        server_->Peer(),
        "/ws/v1/agents/" + std::to_string(agent) + "/chat?ticket=" + PercentEncode(ticket(agent)),
        {}, "", status);
  }
  std::unique_ptr<DevServer> server_;
};

TEST_F(ChatSmoke, TicketsAreOneTimeAndBoundToTheAgent) {
  std::string t = ticket(1);
  ASSERT_FALSE(t.empty());
  int status = 0;
  // The ticket was issued for agent 1 and is tried on agent 2. It is then tried on the right agent
  // and must fail as well, so a wrong guess can't be followed by a good use.
  EXPECT_EQ(WsClient::Dial(server_->Peer(), "/ws/v1/agents/2/chat?ticket=" + t, {}, "", &status),
            nullptr);
  EXPECT_EQ(status, 401);
  // The failed use spent it.
  EXPECT_EQ(WsClient::Dial(server_->Peer(), "/ws/v1/agents/1/chat?ticket=" + t, {}, "", &status),
            nullptr);
  EXPECT_EQ(status, 401);
  // An unknown agent is refused when the ticket is asked for, with 404, before any socket is
  // involved.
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
  // The script's frames don't set a turn id themselves, so the loop below also checks that the
  // turn puts the same one on all of its frames.
  std::string turn = (*persisted)["turn_id"];
  std::string streamed;
  std::vector<std::string> events;
  Json end;
  // Ends at turn_end, or when a read yields nothing. In the second case end stays null and the
  // token check after the loop fails.
  while (auto msg = ws->Read()) {
    Json j = base::ParseJson(*msg).value();
    events.push_back(j["event"]);
    EXPECT_EQ(j["turn_id"], turn);
    if (j["event"] == "delta") streamed += j["text"].get<std::string>();
    if (j["event"] == "stream_end") {
      // The client may show either the joined deltas or the final text, so the two must be equal
      // byte for byte. The Cyrillic reply also tests that no letter is lost where the text was
      // cut.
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
  // The script adds at least 40 tokens per reply, so zero would mean that the count was not
  // updated.
  EXPECT_GT(end["tokens_used"].get<int>(), 0);
  EXPECT_NE(streamed.find("привет"), std::string::npos);

  // Both messages are in the history, the newest last.
  Json page = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/messages?limit=2").Json();
  // No wait is needed before reading the history: the reply is stored before turn_end is sent, and
  // that frame has been read.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["content"], "привет");
  EXPECT_EQ(page[1]["role"], "assistant");
}

TEST_F(ChatSmoke, LsRunsOnTheSelectedDevice) {
  // The test plays the device itself. It registers a node, connects with the credential it was
  // given, selects the node for agent 1 and then answers the call that the chat command causes.
  Json reg = Api(*server_, server_->token_demo, "POST", "/api/v1/nodes",
                 Json{{"installation_id", "chat-dev"}, {"protocol_versions", {1}}}.dump())
                 .Json();
  int status = 0;
  auto node = WsClient::Dial(server_->Peer(), "/ws/v1/nodes/" + reg["node_id"].get<std::string>(),
                             {{"Authorization", "Bearer " + reg["credential"].get<std::string>()}},
                             "quillmere.node.v1", &status);
  ASSERT_NE(node, nullptr);
  node->Write(
      R"({"v":1,"type":"hello","message_id":"h","body":{"protocol_versions":[1],"client_version":"dev"}})");
  // The connection id from the welcome frame must be in the device's later frames, so it is kept
  // for the helper below.
  Json welcome = base::ParseJson(node->Read().value_or("{}")).value();
  std::string conn = welcome["connection_id"];

  Json ctx = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/execution-context").Json();
  std::string body = Json{{"node_uuid", reg["node_id"]}}.dump();
  std::string path = "/api/v1/execution-contexts/" + ctx["id"].get<std::string>() + "/node";
  // The selection changes only against a known revision: no If-Match gives 428, a stale or wrong
  // one gives 412, and the revision just read is accepted.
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
  // The chat turn is paused while the device exchange goes on, so the test handles the whole
  // exchange on the node socket first and reads the chat frames afterwards.
  auto offer = node->ReadUntil("type", "call.offer");
  ASSERT_TRUE(offer.has_value());
  const Json& ob = (*offer)["body"];
  EXPECT_EQ(ob["tool_name"], "list_dir");
  // "/ls docs" is split into the command and "docs", which becomes the path. The arguments are
  // compared as exact text because the device gets them as a JSON string along with a digest.
  EXPECT_EQ(ob["args_json"], R"({"path":"docs"})");
  // Wraps a body in the node protocol's envelope, with a new message id for each frame and the
  // connection id of this socket.
  auto frame = [&](const std::string& type, const Json& b) {
    node->Write(base::WriteJson(Json{{"v", 1},
                                     {"type", type},
                                     {"message_id", NewUuid()},
                                     {"connection_id", conn},
                                     {"body", b}}));
  };
  std::string id = ob["call_id"];
  // The call goes through fixed stages: offer, prepared, start, started, result, acknowledgement.
  // The digest from the offer is sent back unchanged.
  frame("call.prepared",
        Json{{"call_id", id}, {"args_digest", ob["args_digest"]}, {"state", "prepared"}});
  ASSERT_TRUE(node->ReadUntil("type", "call.start"));
  frame("call.started", Json{{"call_id", id}, {"started_at", NowRfc3339()}});
  std::string result = "a.txt\nb.txt";
  // The digest is the SHA-256 of exactly the text sent as the result, so changing one means
  // computing the other again.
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
  // The listing has to reach the user and not just the server: the reply spliced in after the
  // device's answer quotes the result.
  EXPECT_NE((*end)["text"].get<std::string>().find("b.txt"), std::string::npos);
}

// Reads a turn's frames until it ends, asks the user, or the message is refused.
std::vector<Json> turnFrames(WsClient& ws) {
  // Three endings are needed. A question has no turn_end, and a refused message starts no turn.
  // Other errors must not stop the reading: "/unsaved" and "/error" both send an error frame and
  // still reach turn_end. Five seconds without a frame also end it.
  std::vector<Json> out;
  while (auto msg = ws.Read(std::chrono::seconds(5))) {
    out.push_back(base::ParseJson(*msg).value());
    std::string event = out.back().value("event", "");
    if (event == "turn_end" || event == "ask_user") break;
    if (event == "error" && out.back().value("status", "") == "rejected") break;
  }
  return out;
}

// Gives the first match, as a pointer into the vector, so it is valid only while the vector is
// unchanged. With "/subagents" the first subagent_completed is the one with status "completed";
// the later one says "failed".
const Json* findEvent(const std::vector<Json>& frames, const std::string& event) {
  for (const Json& f : frames) {
    if (f.value("event", "") == event) return &f;
  }
  return nullptr;
}

// Each command of the scripted agent produces its frames, with the fields the client reads.
TEST_F(ChatSmoke, EveryScriptedFrame) {
  struct Case {
    const char* command;
    const char* event;
    Json fields;  // a subset the frame must carry
  };
  // Neighbouring rows with the same command share one turn, so keep them together: a command that
  // comes back after another row is sent again. The rows for agent ids expect 3 because the socket
  // below is opened on agent 3.
  const Case cases[] = {
      {"/tools", "tool_start", Json{{"tool", "web_search"}, {"detail", "погода в Москве"}}},
      {"/tools", "tool_end", Json{{"status", "completed"}, {"is_async", false}}},
      {"/tools", "tool_batch_end", Json{{"detail", "Выполняю действия"}}},
      {"/tools", "tool_iteration_update", Json{{"detail", "Выполняю действия"}}},
      {"/ask", "ask_user", Json{{"buttons", {"PDF", "Markdown", "Таблица"}}}},
      {"/ask_text", "ask_user", Json{{"buttons", Json::array()}}},
      {"/unsaved", "error", Json{{"client_temp_id", "tmp_c"}, {"status", "persist_failed"}}},
      {"/reject", "error", Json{{"client_temp_id", "tmp_c"}, {"status", "rejected"}}},
      {"/error", "error", Json{{"detail", "provider error 502: upstream timeout (scripted)"}}},
      {"/retry", "retry", Json{{"text", "Модель не отвечает, повторяю попытку (1/3)…"}}},
      {"/persist_failed", "turn_end", Json{{"persist_failed", true}}},
      {"/message", "message", Json{{"text", "Ответ одним сообщением, без потока."}}},
      {"/memory", "extraction_end", Json{{"detail", "3"}}},
      {"/subagents", "subagent_spawned", Json{{"profile", "researcher"}}},
      {"/subagents", "subagent_completed", Json{{"status", "completed"}}},
      {"/todo купить", "todo.updated", Json{{"agent_id", 3}}},
      {"/skill", "tool_start", Json{{"tool", "skill"}}},
      {"привет", "reasoning_delta", Json::object()},
      {"привет", "stream_end", Json::object()},
  };
  int status = 0;
  auto ws = openChat(3, &status);
  ASSERT_NE(ws, nullptr) << status;
  ASSERT_TRUE(ws->ReadUntil("event", "ready"));
  // The turn is over for the server a moment after its last frame.
  auto waitIdle = [&] {
    // Waits up to 200 times 10 ms, about two seconds, and then goes on without failing. A message
    // sent while the turn is still registered would be refused as busy, and that would show up as
    // missing frames.
    for (int i = 0; i < 200; ++i) {
      if (Http(*server_, "GET", "/__control/chat/status").Json()["busy"].empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::string last;
  std::vector<Json> frames;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " -> " + c.event);
    // The command is sent only when it differs from the previous row; otherwise the frames already
    // collected are searched again.
    if (last != c.command) {
      last = c.command;
      waitIdle();
      ws->Write(
          Json{{"type", "message"}, {"content", c.command}, {"client_temp_id", "tmp_c"}}.dump());
      frames = turnFrames(*ws);
      // A question ends the turn; the answer is the next message and gets a turn of its own.
      if (findEvent(frames, "ask_user")) {
        waitIdle();
        ws->Write(R"({"type":"message","content":"PDF","client_temp_id":"tmp_a"})");
        ASSERT_TRUE(ws->ReadUntil("event", "turn_end"));
      }
    }
    const Json* f = findEvent(frames, c.event);
    ASSERT_NE(f, nullptr);
    // Compares just the fields named in the row, so new fields in a frame don't break the test. An
    // empty object checks only that the frame was sent.
    for (const auto& [k, v] : c.fields.items()) EXPECT_EQ((*f)[k], v) << k;
  }
}

TEST_F(ChatSmoke, StopWaitsForAGuardedOperation) {
  int status = 0;
  auto ws = openChat(1, &status);
  ASSERT_NE(ws, nullptr);
  ws->Write(R"({"type":"message","content":"/long","client_temp_id":"tmp_l"})");
  // From this frame on the operation is guarded. It lasts 40 steps, about 40 ms here, and both the
  // second socket and the stop have to arrive within that time.
  ASSERT_TRUE(ws->ReadUntil("event", "tool_start"));
  // A second socket opening now learns the turn in progress.
  auto late = openChat(1, &status);
  ASSERT_NE(late, nullptr);
  auto snapshot = late->ReadUntil("event", "agent_status");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["busy"], true);
  EXPECT_EQ((*snapshot)["active_tools"][0]["name"], "write_file");

  // The stop goes over HTTP, while the notice that it is pending arrives on the chat socket. The
  // test thus covers both ways in which a client learns of it.
  Json stop =
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/1/chat", R"({"content":"/stop"})")
          .Json();
  EXPECT_EQ(stop["stop_status"], "still_running");
  auto pending = ws->ReadUntil("event", "stop_pending");
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE((*pending)["text"].get<std::string>().empty());
  // The tool finishes first and then the turn ends. No stream_end may appear, since the reply
  // queued behind the tool is not played after a stop.
  std::vector<Json> rest = turnFrames(*ws);
  ASSERT_NE(findEvent(rest, "tool_end"), nullptr);
  ASSERT_NE(findEvent(rest, "turn_end"), nullptr);
  EXPECT_EQ(findEvent(rest, "stream_end"), nullptr);
}

TEST_F(ChatSmoke, ControlRefusesDropsAndSendsFrames) {
  auto control = [&](const std::string& path, const Json& body) {
    return Http(*server_, "POST", "/__control/chat/" + path, body.dump()).Json();
  };
  EXPECT_EQ(control("refuse", Json{{"on", true}})["refusing"], true);
  int status = 0;
  // The ticket itself is still issued while chat is refused; it is the upgrade that fails, with
  // 503.
  EXPECT_EQ(openChat(1, &status), nullptr);
  EXPECT_EQ(status, 503);
  control("refuse", Json{{"on", false}});
  auto ws = openChat(1, &status);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->ReadUntil("event", "ready"));

  // The answer counts the sockets that got the frame. The event is none of the script's own, which
  // shows that the frame is passed on as given.
  EXPECT_EQ(control("frame", Json{{"agent_id", 1}, {"frame", {{"event", "kg_progress"}}}})["sent"],
            1);
  EXPECT_TRUE(ws->ReadUntil("event", "kg_progress"));
  Json st = Http(*server_, "GET", "/__control/chat/status").Json();
  EXPECT_EQ(st["sockets"].size(), 1u);

  // No agent is named, so the sockets of all agents are meant, here the one open socket. A drop
  // that is not abrupt sends a close frame, and the client sees code 1001 (going away).
  EXPECT_EQ(control("drop", Json{{"abrupt", false}})["dropped"], 1);
  EXPECT_FALSE(ws->Read(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(ws->Closed());
  EXPECT_EQ(ws->CloseCode(), 1001);
}

TEST_F(ChatSmoke, ControlLosesMessagesAndAddsMarkedHistory) {
  auto control = [&](const std::string& path, const Json& body) {
    return Http(*server_, "POST", "/__control/chat/" + path, body.dump());
  };
  // A negative count is refused, and a missing one means one message.
  EXPECT_EQ(control("lose", Json{{"agent_id", 1}, {"count", -1}}).status, 400);
  EXPECT_EQ(control("lose", Json{{"agent_id", 1}}).Json()["losing"], 1);
  int status = 0;
  auto ws = openChat(1, &status);
  ASSERT_NE(ws, nullptr) << status;
  ASSERT_TRUE(ws->ReadUntil("event", "ready"));
  ws->Write(R"({"type":"message","content":"потеряется","client_temp_id":"tmp_lost"})");
  // Dropped without a close frame, nothing answered and nothing stored.
  EXPECT_FALSE(ws->ReadUntil("event", "message_persisted").has_value());
  EXPECT_TRUE(ws->Closed());
  // A code of 1001 would mean an orderly close. A lost message has to look like a broken
  // connection, in contrast to the drop in the test above.
  EXPECT_NE(ws->CloseCode(), 1001);
  Json page =
      Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/messages?limit=50").Json();
  for (const Json& m : page) EXPECT_NE(m["content"], "потеряется");
  // Only the next message: the following socket works again.
  ws = openChat(1, &status);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->ReadUntil("event", "ready"));
  ws->Write(R"({"type":"message","content":"дойдёт","client_temp_id":"tmp_ok"})");
  EXPECT_TRUE(ws->ReadUntil("event", "message_persisted").has_value());
  // Waits for the end of the turn so that its reply is stored before history is added below. A
  // later reply would become the newest message and break the check on the last one.
  ASSERT_TRUE(ws->ReadUntil("event", "turn_end").has_value());

  EXPECT_EQ(control("messages", Json{{"agent_id", 1},
                                     {"messages", {{{"role", "assistant"}, {"reaction", "meh"}}}}})
                .status,
            400);
  // An unknown agent gives 400 here, even with an empty list, while the reply command in the next
  // test answers 404.
  EXPECT_EQ(control("messages", Json{{"agent_id", 99}, {"messages", Json::array()}}).status, 400);
  Json added = control("messages", Json{{"agent_id", 1},
                                        {"messages",
                                         {{{"role", "user"}, {"content", "старое"}},
                                          {{"role", "assistant"},
                                           {"content", "отмеченное"},
                                           {"reaction", "like"},
                                           {"favorite", true}}}}})
                   .Json();
  ASSERT_EQ(added["ids"].size(), 2u);
  Json last = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/messages?limit=1").Json();
  ASSERT_EQ(last.size(), 1u);
  // The ids come back in the order of the messages sent, so the second is the newest in the
  // history. Its reaction and favorite mark must come back with it.
  EXPECT_EQ(last[0]["id"], added["ids"][1]);
  EXPECT_EQ(last[0]["reaction"], "like");
  EXPECT_EQ(last[0]["favorite"], true);
}

// A queued reply answers the next message whatever it says (a command too), streamed and
// stored unchanged; the replies after it are the scripted ones again.
TEST_F(ChatSmoke, QueuedRepliesAnswerTheNextMessages) {
  auto queue = [&](const Json& body) {
    return Http(*server_, "POST", "/__control/chat/reply", body.dump());
  };
  // The text holds HTML, an image and "$&", which some replace functions treat as a pattern. It
  // must pass through streaming and storage without being escaped, cut or expanded.
  const std::string hostile =
      "<style>body{display:none}</style>\n\n![p](http://127.0.0.1:9/a.gif) $&";
  // The two counts show that replies wait in line. The empty text and the unknown agent after them
  // are refused and must add nothing, or the third "/help" below would not get the scripted
  // answer.
  EXPECT_EQ(queue(Json{{"agent_id", 1}, {"text", hostile}}).Json()["queued"], 1);
  EXPECT_EQ(queue(Json{{"agent_id", 1}, {"text", "второй"}}).Json()["queued"], 2);
  EXPECT_EQ(queue(Json{{"agent_id", 1}, {"text", ""}}).status, 400);
  EXPECT_EQ(queue(Json{{"agent_id", 99}, {"text", "x"}}).status, 404);

  int status = 0;
  auto ws = openChat(1, &status);
  ASSERT_NE(ws, nullptr) << status;
  ASSERT_TRUE(ws->ReadUntil("event", "ready"));
  // The replies come out in the order they were queued, one per turn, although the message is a
  // command with an answer of its own.
  for (const std::string& want : {hostile, std::string("второй")}) {
    ws->Write(R"({"type":"message","content":"/help","client_temp_id":"tmp_q"})");
    auto end = ws->ReadUntil("event", "stream_end");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ((*end)["text"], want);
    ASSERT_TRUE(ws->ReadUntil("event", "turn_end"));
  }
  Json page = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/messages?limit=3").Json();
  ASSERT_EQ(page.size(), 3u);
  // The history now ends with "/help", the first reply, "/help", the second reply. The last three
  // therefore start with the first reply, which must be stored unchanged.
  EXPECT_EQ(page[0]["content"], hostile);
  ws->Write(R"({"type":"message","content":"/help","client_temp_id":"tmp_r"})");
  auto end = ws->ReadUntil("event", "stream_end");
  ASSERT_TRUE(end.has_value());
  // With the queue empty the same command is carried out again, and its list of commands names
  // "/tools".
  EXPECT_NE((*end)["text"].get<std::string>().find("/tools"), std::string::npos);
}

TEST(ChatRest, SendStopAndBusyContext) {
  // Slow steps keep the turn running while the test looks at it.
  auto server_ = DevServer::Start({"--chat-step-ms", "1000"});
  ASSERT_NE(server_, nullptr);
  // "/slow" multiplies the step by 20, so one piece takes 20 seconds and the turn can't end by
  // itself during the checks below. That is why this test starts its own server and doesn't use
  // the fixture's 1 ms steps.
  HttpResult sent =
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"/slow"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // No chat id was sent, so the server makes one up; the stop below passes it back and expects to
  // see the same.
  std::string chat_id = sent.Json()["chat_id"];
  EXPECT_FALSE(chat_id.empty());
  EXPECT_EQ(Api(*server_, server_->token_demo, "GET", "/api/v1/agents/2/execution-context")
                .Json()["busy"],
            true);
  EXPECT_EQ(
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"again"})")
          .status,
      409);
  // The stop is recognised with spaces around it and in capitals. No guarded operation is running,
  // so it takes effect at once and the answer is "stopped", not "still_running".
  Json stop = Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat",
                  Json{{"content", " /STOP "}, {"chat_id", chat_id}}.dump())
                  .Json();
  EXPECT_EQ(stop["stop_status"], "stopped");
  EXPECT_EQ(stop["chat_id"], chat_id);
  // A second stop finds no turn. It is not an error, and it leaves no message: the newest one is
  // still the "interrupted" mark from the first stop.
  Json again =
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"/stop"})")
          .Json();
  EXPECT_EQ(again["stop_status"], "already_idle");
  Json last = Api(*server_, server_->token_demo, "GET", "/api/v1/agents/2/messages?limit=1").Json();
  EXPECT_EQ(last[0]["role"], "interrupted");
  // A message of spaces alone counts as empty and is refused with 400.
  EXPECT_EQ(
      Api(*server_, server_->token_demo, "POST", "/api/v1/agents/2/chat", R"({"content":"  "})")
          .status,
      400);
}

}  // namespace
}  // namespace devserver::testing

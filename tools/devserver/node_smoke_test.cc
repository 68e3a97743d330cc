// The node channel of the real devserver binary, spoken by a test device over loopback.
#include <gtest/gtest.h>

#include "devserver/util.h"
#include "testing/devserver.h"

namespace devserver::testing {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::HttpResult;
using dztest::WsClient;

// Both halves are needed to dial: node_id goes into the URL path and credential into the
// Authorization header. The refusal test builds one by hand with a single wrong half.
struct Registration {
  std::string node_id, credential;
};

// Registers under the demo user's API token. A reply object without these keys gives empty
// strings, so a refused registration shows up only at the next dial.
Registration registerDevice(const DevServer& s, const std::string& installation) {
  Json body = Json{{"installation_id", installation},
                   {"name", "test-pc"},
                   {"os", "linux"},
                   {"arch", "amd64"},
                   {"client_version", "dev"},
                   {"protocol_versions", {1}}};
  Json r = Api(s, s.token_demo, "POST", "/api/v1/nodes", body.dump()).Json();
  return {r.value("node_id", ""), r.value("credential", "")};
}

std::unique_ptr<WsClient> dial(const DevServer& s, const Registration& reg, int* status,
                               const std::string& subprotocol = "quillmere.node.v1") {
  return WsClient::Dial(s.Peer(), "/ws/v1/nodes/" + reg.node_id,
                        {{"Authorization", "Bearer " + reg.credential}}, subprotocol, status);
}

// Builds the envelope around a body. With an empty conn the connection_id key is left out
// altogether, as in hello, which goes out before the server has assigned an id. A given message_id
// lets a reply carry an id derived from the frame it answers; otherwise a new UUID is made.
std::string frame(const std::string& type, const std::string& conn, const Json& body,
                  const std::string& message_id = "") {
  Json f =
      Json{{"v", 1}, {"type", type}, {"message_id", message_id.empty() ? NewUuid() : message_id}};
  if (!conn.empty()) f["connection_id"] = conn;
  f["body"] = body;
  return base::WriteJson(f);
}

// Reads frames until one of the type arrives (server pings are answered on the way).
std::optional<Json> expectFrame(WsClient& ws, const std::string& type) {
  return ws.ReadUntil("type", type);
}

// gtest builds a new fixture for each test, so each one gets its own server with no devices or
// calls left from another. The exact counts checked below, such as one device, rely on that.
class NodeSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::Start();
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
    // server_ without a check.
    ASSERT_NE(server_, nullptr);
  }
  // Dials and completes the handshake; returns the connection id.
  std::string connect(std::unique_ptr<WsClient>* ws, const Registration& reg) {
    // ASSERT macros return void and can't be used in a function that returns a string. Failures
    // are recorded with EXPECT and lead to an empty id, which callers have to check before they go
    // on.
    int status = 0;
    *ws = dial(*server_, reg, &status);
    EXPECT_EQ(status, 101);
    if (!*ws) return "";
    (*ws)->Write(frame("hello", "", Json{{"protocol_versions", {1}}, {"client_version", "dev"}}));
    auto welcome = (*ws)->Read();
    EXPECT_TRUE(welcome.has_value());
    // A missing or unparsable reply becomes an empty object, so the checks below report a failure
    // instead of dereferencing an empty optional.
    Json w = base::ParseJson(welcome.value_or("{}")).value_or(Json::object());
    EXPECT_EQ(w["type"], "welcome");
    return w.value("connection_id", "");
  }
  std::unique_ptr<DevServer> server_;
};

// Does the handshake by hand instead of through connect, because it checks the raw text of the
// welcome frame and the fields of its body.
TEST_F(NodeSmoke, HandshakeHeartbeatAndStatus) {
  Registration reg = registerDevice(*server_, "inst-hs");
  int status = 0;
  auto ws = dial(*server_, reg, &status);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->Subprotocol(), "quillmere.node.v1");
  ws->Write(frame("hello", "", Json{{"protocol_versions", {1}}, {"client_version", "dev"}}));
  auto text = ws->Read();
  ASSERT_TRUE(text.has_value());
  // The envelope's keys come in their fixed order and the body's keys sorted.
  EXPECT_TRUE(text->starts_with("{\"v\":1,\"type\":\"welcome\",\"message_id\":\"")) << *text;
  Json w = base::ParseJson(*text).value();
  std::string conn = w["connection_id"];
  EXPECT_FALSE(conn.empty());
  EXPECT_EQ(w["body"]["protocol_version"], 1);
  EXPECT_GT(w["body"]["heartbeat_seconds"].get<int>(), 0);
  EXPECT_GT(w["body"]["idle_timeout_seconds"].get<int>(), 0);
  EXPECT_TRUE(w["body"]["limits"].is_object());
  EXPECT_TRUE(w["body"]["server_id"].is_string());

  // No reply to node.status is awaited. The ping sent after it is handled later in the same
  // stream, so once its pong is here the status has been taken in and the control API can be asked
  // for it.
  ws->Write(frame("node.status", conn,
                  Json{{"capabilities", {"read_file"}},
                       {"enabled", true},
                       {"policy_revision", 3},
                       {"running_call_ids", Json::array()}}));
  ws->Write(frame("ping", conn, Json{{"nonce", "0011223344556677"}}));
  auto pong = expectFrame(*ws, "pong");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["body"]["nonce"], "0011223344556677");
  EXPECT_EQ((*pong)["connection_id"], conn);

  Json st = Http(*server_, "GET", "/__control/node/status").Json();
  ASSERT_EQ(st["devices"].size(), 1u);
  EXPECT_EQ(st["devices"][0]["connection_id"], conn);
  EXPECT_EQ(st["devices"][0]["status"]["policy_revision"], 3);
  // hello, node.status and ping make three frames from the device.
  EXPECT_GE(st["devices"][0]["frames_in"].get<int>(), 3);

  Json nodes = Api(*server_, server_->token_demo, "GET", "/api/v1/nodes").Json();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["connected"], true);
}

// Plays the device's side of one whole call: the control API creates it, the server offers, the
// device prepares, the server starts, the device reports the start and the result, and the server
// acknowledges.
TEST_F(NodeSmoke, CallConversationFromOfferToAck) {
  Registration reg = registerDevice(*server_, "inst-call");
  std::unique_ptr<WsClient> ws;
  std::string conn = connect(&ws, reg);
  ASSERT_FALSE(conn.empty());

  // The angle brackets in the path are there to test how the arguments are escaped on the wire.
  Json req = Json{{"user", "demo"},         {"agent_id", 1},
                  {"tool", "read_file"},    {"args", Json{{"path", "a<b>.txt"}}},
                  {"max_runtime_ms", 5000}, {"policy", "allow"}};
  HttpResult made = Http(*server_, "POST", "/__control/node/calls", req.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  std::string call_id = made.Json()["call_id"];

  auto offer = expectFrame(*ws, "call.offer");
  ASSERT_TRUE(offer.has_value());
  const Json& ob = (*offer)["body"];
  EXPECT_EQ((*offer)["connection_id"], conn);
  EXPECT_EQ(ob["call_id"], call_id);
  EXPECT_EQ(ob["tool_name"], "read_file");
  EXPECT_EQ(ob["agent_id"], 1);
  EXPECT_EQ(ob["node_id"], reg.node_id);
  EXPECT_NE(ob["owner_user_id"], 0);
  std::string args_json = ob["args_json"];
  EXPECT_EQ(args_json, "{\"path\":\"a\\u003cb\\u003e.txt\"}");
  EXPECT_EQ(ob["args_digest"], Sha256Hex(args_json));
  EXPECT_EQ(ob["policy_snapshot"]["server_agent"]["read_file"], "allow");
  // Kept for comparison with call.start, which must name the same policy revision as the offer.
  int64_t revision = ob["policy_snapshot"]["policy_revision"];

  // The answer's message id is the offer's id with a prefix, and its body repeats the digest from
  // the offer.
  std::string offer_mid = (*offer)["message_id"];
  ws->Write(
      frame("call.prepared", conn,
            Json{{"args_digest", ob["args_digest"]}, {"call_id", call_id}, {"state", "prepared"}},
            "resp-" + offer_mid));
  auto start = expectFrame(*ws, "call.start");
  ASSERT_TRUE(start.has_value());
  const Json& sb = (*start)["body"];
  EXPECT_EQ(sb["call_id"], call_id);
  EXPECT_EQ(sb["policy_revision"], revision);
  EXPECT_EQ(sb["max_runtime_ms"], 5000);
  EXPECT_EQ(sb["args_json"], args_json);
  EXPECT_FALSE(sb["start_nonce"].get<std::string>().empty());
  // At this point call.start has been received but call.started has not been sent, and the call
  // still counts as prepared.
  EXPECT_EQ(Http(*server_, "GET", "/__control/node/calls/" + call_id).Json()["state"], "prepared");

  ws->Write(frame("call.started", conn,
                  Json{{"call_id", call_id}, {"started_at", "2026-01-01T00:00:00Z"}}));
  std::string result = "1\tline one\n";
  ws->Write(frame("call.result", conn,
                  Json{{"call_id", call_id},
                       {"completed_at", "2026-01-01T00:00:01Z"},
                       {"result", result},
                       {"result_digest", Sha256Hex(result)},
                       {"result_id", "res-" + call_id},
                       {"status", "succeeded"}}));
  auto ack = expectFrame(*ws, "result.ack");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)["body"]["call_id"], call_id);
  EXPECT_FALSE((*ack)["body"].contains("error"));

  Json info = Http(*server_, "GET", "/__control/node/calls/" + call_id).Json();
  EXPECT_EQ(info["state"], "acked");
  std::vector<std::string> types;
  // The chain starts at the offer time, so the first recorded frame may not be earlier than the
  // offer. Equal times are accepted, since two neighbouring frames can share a clock reading.
  int64_t last = info["offered_mono_ns"].get<int64_t>();
  for (const Json& f : info["frames"]) {
    types.push_back(f["frame"]["type"]);
    EXPECT_GE(f["mono_ns"].get<int64_t>(), last) << f["frame"]["type"];  // in the frames' order
    last = f["mono_ns"].get<int64_t>();
  }
  // The record holds the frames of both directions in one list, which is why server and device
  // types alternate here.
  EXPECT_EQ(types, (std::vector<std::string>{"call.offer", "call.prepared", "call.start",
                                             "call.started", "call.result", "result.ack"}));
  EXPECT_GT(info["offered_mono_ns"].get<int64_t>(), 0);
  EXPECT_GE(info["acked_mono_ns"].get<int64_t>(), info["offered_mono_ns"].get<int64_t>());

  // A result whose digest does not match is acknowledged with an error.
  HttpResult second = Http(*server_, "POST", "/__control/node/calls", req.dump());
  std::string id2 = second.Json()["call_id"];
  ASSERT_TRUE(expectFrame(*ws, "call.offer"));
  // Sent straight after the offer, with no prepared or started frame between. The digest is that
  // of "y" while the result is "x", and the server still has to answer, so that the device learns
  // why.
  ws->Write(frame("call.result", conn,
                  Json{{"call_id", id2},
                       {"result", "x"},
                       {"result_digest", Sha256Hex("y")},
                       {"result_id", "res-" + id2},
                       {"status", "failed"}}));
  auto bad = expectFrame(*ws, "result.ack");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["body"]["error"], "result_digest mismatch");
}

// The device turns down an offered call, and the server has to record that as the call's final
// state.
TEST_F(NodeSmoke, RefusalsOfTheCallAreRecorded) {
  Registration reg = registerDevice(*server_, "inst-rej");
  std::unique_ptr<WsClient> ws;
  std::string conn = connect(&ws, reg);
  Json req = Json{{"user", "demo"},
                  {"agent_id", 2},
                  {"tool", "write_file"},
                  {"args", Json::object()},
                  {"policy", "deny"}};
  std::string id = Http(*server_, "POST", "/__control/node/calls", req.dump()).Json()["call_id"];
  auto offer = expectFrame(*ws, "call.offer");
  ASSERT_TRUE(offer.has_value());
  // A deny policy does not keep the call from being offered. The snapshot only carries the
  // decision, and it is the device that answers with a rejection.
  EXPECT_EQ((*offer)["body"]["policy_snapshot"]["server_agent"]["write_file"], "deny");
  ws->Write(frame("call.rejected", conn,
                  Json{{"call_id", id},
                       {"message", "tool not allowed: write_file"},
                       {"reason", "permission_denied"}},
                  "rej-" + id));
  Json info;
  // The control answer reflects the frame once the server has read it; it is read in order
  // after a ping, so the pong proves it was handled.
  ws->Write(frame("ping", conn, Json{{"nonce", "1"}}));
  ASSERT_TRUE(expectFrame(*ws, "pong"));
  info = Http(*server_, "GET", "/__control/node/calls/" + id).Json();
  EXPECT_EQ(info["state"], "rejected");
  EXPECT_EQ(Http(*server_, "GET", "/__control/node/calls/nope").status, 404);
}

TEST_F(NodeSmoke, DialRefusalsAndControlFaults) {
  Registration reg = registerDevice(*server_, "inst-dial");
  int status = 0;
  // Each dial below spoils one part of a good request: first the credential, then the subprotocol,
  // then the node id. An unknown node gets the same 401 as a wrong credential.
  EXPECT_EQ(dial(*server_, Registration{reg.node_id, "wrong"}, &status), nullptr);
  EXPECT_EQ(status, 401);
  EXPECT_EQ(dial(*server_, reg, &status, ""), nullptr);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(dial(*server_, Registration{"no-such-node", reg.credential}, &status), nullptr);
  EXPECT_EQ(status, 401);

  // The revoke fault is expected to refuse one dial only: the connect further down uses the same
  // registration and must succeed.
  ASSERT_EQ(Http(*server_, "POST", "/__control/node/revoke", R"({"user":"demo"})").status, 200);
  EXPECT_EQ(dial(*server_, reg, &status), nullptr);
  EXPECT_EQ(status, 401);

  std::unique_ptr<WsClient> ws;
  std::string conn = connect(&ws, reg);
  ASSERT_FALSE(conn.empty());
  // Raw bytes reach the device unchanged.
  Http(*server_, "POST", "/__control/node/raw", "{\"v\":2}");
  // An empty optional is unequal to the text, so a closed or silent connection fails this check
  // too.
  EXPECT_EQ(ws->Read(), "{\"v\":2}");
  // A malformed frame from the device is answered with protocol.error and a close.
  ws->Write("not json");
  auto err = expectFrame(*ws, "protocol.error");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["body"]["code"], "protocol_unsupported");
  // Read also returns nothing when it merely times out, so Closed is checked as well to prove that
  // the server ended the connection.
  EXPECT_FALSE(ws->Read().has_value());
  EXPECT_TRUE(ws->Closed());

  conn = connect(&ws, reg);
  ASSERT_FALSE(conn.empty());
  EXPECT_EQ(Http(*server_, "POST", "/__control/node/drop").Json()["dropped"], 1);
  EXPECT_FALSE(ws->Read().has_value());
  // 1001 is the WebSocket close code for an endpoint that is going away.
  EXPECT_EQ(ws->CloseCode(), 1001);
}

TEST_F(NodeSmoke, HelloMustComeFirstAndNameVersionOne) {
  Registration reg = registerDevice(*server_, "inst-hello");
  int status = 0;
  auto ws = dial(*server_, reg, &status);
  ASSERT_NE(ws, nullptr);
  // Version 2 is the only one on offer, so there is no version in common and the server answers
  // with an error instead of welcome.
  ws->Write(frame("hello", "", Json{{"protocol_versions", {2}}, {"client_version", "dev"}}));
  auto err = expectFrame(*ws, "protocol.error");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["body"]["code"], "protocol_unsupported");

  // Starts over on a new socket, because the rule that hello comes first can only be tested with
  // the first frame of a connection.
  ws = dial(*server_, reg, &status);
  ASSERT_NE(ws, nullptr);
  ws->Write(frame("ping", "", Json{{"nonce", "x"}}));
  ASSERT_TRUE(expectFrame(*ws, "protocol.error").has_value());
}

TEST_F(NodeSmoke, SilenceStopsAnswers) {
  Registration reg = registerDevice(*server_, "inst-silent");
  std::unique_ptr<WsClient> ws;
  std::string conn = connect(&ws, reg);
  ASSERT_EQ(Http(*server_, "POST", "/__control/node/silence", R"({"on":true})").status, 200);
  ws->Write(frame("ping", conn, Json{{"nonce", "quiet"}}));
  // Silence is the expected outcome, so a passing run waits out the whole 300 ms; the short limit
  // keeps the test quick.
  EXPECT_FALSE(ws->Read(std::chrono::milliseconds(300)).has_value());
  Http(*server_, "POST", "/__control/node/silence", R"({"on":false})");
  // The check goes on with a second connection while the first stays open. Its own nonce shows
  // that the pong belongs to the new ping and not to the one sent during the silence.
  std::unique_ptr<WsClient> ws2;
  conn = connect(&ws2, reg);
  ws2->Write(frame("ping", conn, Json{{"nonce", "loud"}}));
  auto pong = expectFrame(*ws2, "pong");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["body"]["nonce"], "loud");
}

}  // namespace
}  // namespace devserver::testing

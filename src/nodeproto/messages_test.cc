#include "nodeproto/messages.h"

#include <gtest/gtest.h>

namespace nodeproto {
namespace {

// Records are filled by position, so moving a member in messages.h changes what these rows mean;
// in CallRejectedBody the message comes before the reason, for example. Optional identifiers
// appear in rows with and without a value, and the call ids c-2, c-1 show that array order is
// kept.
TEST(MessagesTest, EncodedBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {HelloBody{{1}, "v1.45.0"}.Encode(),
       R"({"protocol_versions":[1],"client_version":"v1.45.0"})"},
      {NonceBody{"00ff"}.Encode(), R"({"nonce":"00ff"})"},
      {NodeStatusBody{true, 7, {}}.Encode(),
       R"({"capabilities":["read_file","write_file","edit_file","list_dir","grep","generate_file"],)"
       R"("enabled":true,"policy_revision":7,"running_call_ids":[]})"},
      {NodeStatusBody{false, 0, {"c-2", "c-1"}}.Encode(),
       R"({"capabilities":["read_file","write_file","edit_file","list_dir","grep","generate_file"],)"
       R"("enabled":false,"policy_revision":0,"running_call_ids":["c-2","c-1"]})"},
      {CallPreparedBody{"ab", "c-1", "prepared"}.Encode(),
       R"({"args_digest":"ab","call_id":"c-1","state":"prepared"})"},
      {CallStartedBody{"c-1", "2026-03-01T12:00:05Z"}.Encode(),
       R"({"call_id":"c-1","started_at":"2026-03-01T12:00:05Z"})"},
      {CallCancelledBody{"c-1", ""}.Encode(), R"({"call_id":"c-1"})"},
      {CallCancelledBody{"c-1", "k-1"}.Encode(), R"({"call_id":"c-1","cancel_id":"k-1"})"},
      {CallRejectedBody{"c-1", "tool not allowed: grep", "permission_denied"}.Encode(),
       R"({"call_id":"c-1","message":"tool not allowed: grep","reason":"permission_denied"})"},
      {ProtocolErrorBody{"", "protocol_unsupported", "call_id required"}.Encode(),
       R"({"code":"protocol_unsupported","message":"call_id required"})"},
      {ProtocolErrorBody{"c-1", "protocol_unsupported", "start_nonce required"}.Encode(),
       R"({"call_id":"c-1","code":"protocol_unsupported","message":"start_nonce required"})"},
      {CallResultBody{"c-1", "t", "a<b>&\xE2\x80\xA8", "d", "res-c-1", "succeeded"}.Encode(),
       R"({"call_id":"c-1","completed_at":"t","result":"a\u003cb\u003e\u0026\u2028",)"
       R"("result_digest":"d","result_id":"res-c-1","status":"succeeded"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(MessagesTest, CallIdentityDecodesLenientlyAndStrictly) {
  auto c = CallIdentity::Decode(
      R"({"call_id":"a","CALL_ID":"b","Run_Id":"r","node_id":null,"owner_user_id":5,)"
      R"("agent_id":9007199254740993,"unknown":{"x":1},"args_json":"{}",)"
      R"("policy_snapshot":{"policy_revision":3,"server_agent":{"grep":"allow"},)"
      R"("run_snapshot":null}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->CallID, "b");  // the later of two matching keys fills the field
  EXPECT_EQ(c->RunID, "r");
  EXPECT_EQ(c->NodeID, "");
  EXPECT_EQ(c->OwnerUserID, 5);
  EXPECT_EQ(c->AgentID, 9007199254740993);
  ASSERT_TRUE(c->HasPolicySnapshot);
  EXPECT_EQ(c->PolicySnapshot.PolicyRevision, 3);
  EXPECT_EQ(c->PolicySnapshot.ServerAgent.at("grep"), "allow");
  EXPECT_TRUE(c->PolicySnapshot.RunSnapshot.empty());

  auto none = CallIdentity::Decode(R"({"call_id":"a","policy_snapshot":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasPolicySnapshot);
}

TEST(MessagesTest, MistypedOrMissingBodiesFail) {
  const char* bad[] = {
      R"({"owner_user_id":"1"})",
      R"({"agent_id":1.5})",
      R"({"call_id":5})",
      R"({"policy_snapshot":3})",
      R"({"policy_snapshot":{"server_agent":{"grep":1}}})",
      R"({"args_json":{}})",
      R"([])",
      "",
      R"({"call_id":)",
  };
  for (const char* body : bad) EXPECT_FALSE(CallIdentity::Decode(body)) << body;
  EXPECT_FALSE(WelcomeBody::Decode(R"({"protocol_version":1,"limits":"none"})"));
  EXPECT_FALSE(WelcomeBody::Decode(R"({"server_id":7})"));
  EXPECT_FALSE(ResultAckBody::Decode(""));
}

TEST(MessagesTest, WelcomeAndAck) {
  // The limits object has a member the program does not name, and it is accepted because only the
  // type is checked.
  auto w = WelcomeBody::Decode(
      R"({"protocol_version":1,"server_id":"s","heartbeat_seconds":15,"idle_timeout_seconds":45,)"
      R"("limits":{"max_frame":1}})");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->ProtocolVersion, 1);
  EXPECT_EQ(w->HeartbeatSeconds, 15);
  EXPECT_EQ(w->IdleTimeoutSeconds, 45);
  auto ack = ResultAckBody::Decode(R"({"call_id":"c-1","error":"late"})");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->CallID, "c-1");
  EXPECT_EQ(ack->Error, "late");
}

TEST(MessagesTest, FormatTimeIsUtcWholeSeconds) {
  // The 999 milliseconds tell truncation from rounding: rounding to the nearest second would give
  // 06.
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(12) +
           std::chrono::seconds(5) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatTime(t), "2026-03-01T12:00:05Z");
}

}  // namespace
}  // namespace nodeproto

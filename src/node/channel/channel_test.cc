// The node channel against a scripted WebSocket server on loopback: the opening request, every
// answer to the handshake, every frame while holding, and result delivery with acknowledgements.
#include "node/channel/channel.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"

#include "node/exec/dispatcher.h"
#include "node/exec/executor.h"
#include "node/exec/runner.h"
#include "node/journal/testing/journal_files.h"
#include "node/testing/script_server.h"
#include "node/toolspec/toolspec.h"
#include "nodeproto/identifiers.h"
#include "nodeproto/messages.h"
#include "testing/connect_proxy.h"
#include "testing/proxy_trap.h"

namespace node {
namespace {

using base::Json;
using testing::ScriptPeer;
using testing::ScriptReply;
using testing::ScriptRequest;
using testing::ScriptServer;
using testing::ServerFrame;

// What the script saw, handed to the test thread.
class Seen {
 public:
  void Put(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
    cv_.notify_all();
  }
  std::string Wait(const std::string& key) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return values_.contains(key); });
    return values_.contains(key) ? values_[key] : "<none>";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> values_;
};

// Reads until the device ends the connection and records how.
void recordEnd(ScriptPeer& peer, Seen& seen) {
  while (peer.Read()) {
  }
  seen.Put("close", std::to_string(peer.CloseCode()) + " " + peer.CloseReason());
}

base::Result<std::shared_ptr<Channel>> dial(const ScriptServer& srv) {
  return dialChannel(base::Context::Background(), srv.URL(), "node-1", "cred-1", "v-test");
}

std::string errorText(const base::Status& st) {
  return st ? "" : st.error().message();
}

TEST(ChannelDial, OpeningRequestAndHello) {
  Seen seen;                // outlives the server's threads
  dztest::ProxyTrap proxy;  // the environment's proxy, which a loopback dial never uses
  ScriptServer srv;
  srv.OnSocket([&](ScriptPeer& peer) {
    auto hello = peer.Welcome("c-1");
    seen.Put("hello", hello ? hello->dump() : "");
    recordEnd(peer, seen);
  });
  auto ch = dial(srv);
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ((*ch)->connID(), "c-1");

  Json hello = base::ParseJson(seen.Wait("hello")).value_or(nullptr);
  ASSERT_TRUE(hello.is_object());
  EXPECT_FALSE(hello.contains("connection_id"));
  EXPECT_EQ(hello["body"].dump(), R"({"protocol_versions":[1],"client_version":"v-test"})");
  EXPECT_EQ(hello["message_id"].get<std::string>().size(), 36u);

  ASSERT_EQ(srv.Upgrades().size(), 1u);
  ScriptRequest req = srv.Upgrades()[0];
  EXPECT_EQ(req.target, "/ws/v1/nodes/node-1");
  EXPECT_EQ(req.Header("authorization"), "Bearer cred-1");
  EXPECT_EQ(req.Header("sec-websocket-protocol"), "quillmere.node.v1");
  EXPECT_EQ(req.Header("sec-websocket-extensions"), "");  // no compression offered
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{});
}

std::string portOf(const ScriptServer& srv) {
  std::string url = srv.URL();
  return url.substr(url.rfind(':') + 1);
}

// A remote server behind the environment's proxy: the channel goes through a CONNECT tunnel, as
// the HTTP client's requests do; the name is resolved by the proxy alone.
TEST(ChannelDial, RemoteServerThroughTheEnvironmentsProxy) {
  Seen seen;
  ScriptServer srv;
  srv.OnSocket([&](ScriptPeer& peer) {
    auto hello = peer.Welcome("c-1");
    seen.Put("hello", hello ? "yes" : "no");
    recordEnd(peer, seen);
  });
  dztest::ConnectProxy proxy(dztest::ConnectProxy::Mode::Tunnel, {{"node.test", "127.0.0.1"}});
  std::string authority = "node.test:" + portOf(srv);
  // Credentials in the proxy's address become its Basic authorization.
  std::string withUser = "http://ann:s%3Acret@" + proxy.URL().substr(7);
  ::setenv("http_proxy", withUser.c_str(), 1);
  auto ch =
      dialChannel(base::Context::Background(), "http://" + authority, "node-1", "cred-1", "v-test");
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ((*ch)->connID(), "c-1");
  EXPECT_EQ(seen.Wait("hello"), "yes");
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
  EXPECT_EQ(proxy.Authorizations(),
            std::vector<std::string>{"Basic " + base::EncodeBase64("ann:s:cret")});
  ASSERT_EQ(srv.Upgrades().size(), 1u);
  EXPECT_EQ(srv.Upgrades()[0].Header("host"), authority);
  EXPECT_EQ(srv.Upgrades()[0].Header("authorization"), "Bearer cred-1");
}

TEST(ChannelDial, AProxyThatRefusesTheTunnelIsNamed) {
  using Mode = dztest::ConnectProxy::Mode;
  struct Case {
    Mode mode;
    std::string name;
    std::string error;  // after "node: dial: proxy <address> "
  } cases[] = {
      {Mode::Refuse, "node.test", "refused CONNECT: HTTP 403"},
      {Mode::Tunnel, "elsewhere.test", "refused CONNECT: HTTP 403"},
      {Mode::AskForAuthentication, "node.test", "asks for authentication (HTTP 407)"},
  };
  ScriptServer srv;
  for (const Case& c : cases) {
    dztest::ConnectProxy proxy(c.mode, {{"node.test", "127.0.0.1"}});
    std::string withUser = "http://ann:secret@" + proxy.URL().substr(7);
    ::setenv("https_proxy", withUser.c_str(), 1);
    auto ch = dialChannel(base::Context::Background(), "https://" + c.name + ":" + portOf(srv),
                          "node-1", "cred-1", "v-test");
    ASSERT_FALSE(ch);
    // The proxy is named, its password never.
    EXPECT_EQ(ch.error().message(), "node: dial: proxy " + proxy.URL() + " " + c.error);
    EXPECT_EQ(proxy.Seen().size(), 1u);
  }
  EXPECT_EQ(srv.Upgrades().size(), 0u);
}

TEST(ChannelDial, FirstFrames) {
  const std::string welcome = "welcome";
  struct Case {
    std::string name;
    std::string frame;  // the server's first frame
    std::string err;    // empty: the channel is ready
    int heartbeat = 0, idle = 0;
  } cases[] = {
      {"defaults", ServerFrame("welcome", "c-1", R"({"protocol_version":1,"heartbeat_seconds":0})"),
       "", 10, 30},
      {"given",
       ServerFrame("welcome", "c-1",
                   R"({"protocol_version":1,"heartbeat_seconds":5,"idle_timeout_seconds":60})"),
       "", 5, 60},
      {"version 2", ServerFrame("welcome", "c-1", R"({"protocol_version":2})"),
       "node: некорректный welcome"},
      {"mistyped server_id",
       ServerFrame("welcome", "c-1", R"({"protocol_version":1,"server_id":5})"),
       "node: некорректный welcome"},
      {"no body", ServerFrame("welcome", "c-1", "null"), "node: некорректный welcome"},
      {"revoked",
       ServerFrame("protocol.error", "", R"({"code":"credential_revoked","message":"m"})"),
       "node: сервер отклонил credential устройства"},
      {"unsupported",
       ServerFrame("protocol.error", "", R"({"code":"protocol_unsupported","message":"m"})"),
       "node: сервер не поддерживает протокол устройства"},
      {"other code", ServerFrame("protocol.error", "", R"({"code":"busy","message":"later"})"),
       "node: protocol.error busy: later"},
      {"undecodable error", ServerFrame("protocol.error", "", R"({"code":5})"),
       "node: protocol.error : "},
      {"ping", ServerFrame("ping", "", R"({"nonce":"n"})"), "node: ожидан welcome, получен ping"},
      {"version 2 frame", R"({"v":2,"type":"welcome","message_id":"m","body":{}})",
       "node: неподдерживаемая версия протокола 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;  // outlives the server's threads
    ScriptServer srv;
    srv.OnSocket([&](ScriptPeer& peer) {
      peer.ReadType("hello");
      peer.Write(c.frame);
      recordEnd(peer, seen);
    });
    auto ch = dial(srv);
    if (c.err.empty()) {
      ASSERT_TRUE(ch) << ch.error().message();
      EXPECT_EQ((*ch)->heartbeat(), std::chrono::seconds(c.heartbeat));
      EXPECT_EQ((*ch)->idle(), std::chrono::seconds(c.idle));
      ch->reset();
      EXPECT_EQ(seen.Wait("close"), "0 ");  // dropped with the channel
    } else {
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error().message(), c.err);
      EXPECT_EQ(seen.Wait("close"), "1002 welcome");
    }
  }
}

TEST(ChannelDial, RefusedUpgrades) {
  struct Case {
    int status;
    std::string err;
  } cases[] = {
      {400, "node: сервер не поддерживает протокол устройства"},
      {401, "node: сервер отклонил credential устройства"},
      {403, "node: dial: HTTP 403"},
      {503, "node: dial: HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptServer srv;
    srv.OnUpgrade([&](const ScriptRequest&) { return ScriptReply{c.status, "{}"}; });
    auto ch = dial(srv);
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error().message(), c.err);
  }
  // The identities survive for the manager.
  ScriptServer srv;
  srv.OnUpgrade([](const ScriptRequest&) { return ScriptReply{401, "{}"}; });
  EXPECT_TRUE(base::Is(dial(srv).error(), ErrCredentialRejected));

  // Nobody listening: a network failure.
  std::string url;
  {
    ScriptServer gone;
    url = gone.URL();
  }
  auto ch = dialChannel(base::Context::Background(), url, "node-1", "c", "v");
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().message().starts_with("node: dial: ")) << ch.error().message();
}

TEST(ChannelDial, AddressOfTheChannel) {
  struct Case {
    std::string base, node, url;
  } cases[] = {
      {"http://127.0.0.1:8787", "n-1", "ws://127.0.0.1:8787/ws/v1/nodes/n-1"},
      {"https://q.example/base/", "n-1", "wss://q.example/base/ws/v1/nodes/n-1"},
      {"https://q.example", "../x?y", "wss://q.example/ws/v1/nodes/..%2Fx%3Fy"},
  };
  for (const Case& c : cases) EXPECT_EQ(channelURL(c.base, c.node).value_or("?"), c.url);
}

// Runs hold against a script that greets and then plays `then`; returns hold's error text and
// what the server saw at the end.
std::pair<std::string, std::string> holdAgainst(
    const std::string& welcomeBody, std::function<void(ScriptPeer&)> then,
    const base::Context& ctx = base::Context::Background(),
    std::function<void(Channel&)> prepare = nullptr) {
  Seen seen;  // outlives the server's threads
  ScriptServer srv;
  srv.OnSocket([&](ScriptPeer& peer) {
    peer.Welcome("c-1", welcomeBody);
    then(peer);
    recordEnd(peer, seen);
  });
  auto ch = dial(srv);
  if (!ch) return {"dial: " + ch.error().message(), ""};
  if (prepare) prepare(**ch);
  std::string err = errorText((*ch)->hold(ctx));
  return {err, seen.Wait("close")};
}

TEST(ChannelHold, FramesThatEndTheChannel) {
  const std::string big(1048577 - 2, 'a');
  // About a megabyte, under the message limit: 500,000 nested arrays as the body.
  const std::string deep = R"({"v":1,"type":"pong","message_id":"m","body":)" +
                           std::string(500'000, '[') + std::string(500'000, ']') + "}";
  struct Case {
    std::string name;
    std::string frame;
    std::string err;  // the start of hold's error
    std::string close;
  } cases[] = {
      {"auth.revoked", ServerFrame("auth.revoked", "other", "{}"),
       "node: сервер отклонил credential устройства", "1008 auth revoked"},
      {"revoked credential",
       ServerFrame("protocol.error", "c-1", R"({"code":"credential_revoked","message":"m"})"),
       "node: сервер отклонил credential устройства", "1008 protocol error"},
      {"protocol.error", ServerFrame("protocol.error", "c-1", R"({"code":"x","message":"y"})"),
       "node: protocol.error x: y", "1008 protocol error"},
      {"no type", R"({"v":1,"message_id":"m","body":{}})", "node: кадр без type", "0 "},
      {"not json", "{", "node: некорректный кадр: ", "0 "},
      {"500,000 levels deep", deep, "node: некорректный кадр: nesting deeper than 512 levels",
       "0 "},
      {"1,048,577 bytes", "\"" + big + "\"", "node: чтение: ", "1009 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [err, close] =
        holdAgainst(R"({"protocol_version":1})", [&](ScriptPeer& peer) { peer.Write(c.frame); });
    EXPECT_TRUE(err.starts_with(c.err)) << err;
    EXPECT_EQ(close, c.close);
  }
}

TEST(ChannelHold, ServerCloseAndSilenceAreReadErrors) {
  auto [closed, end1] = holdAgainst(R"({"protocol_version":1})",
                                    [](ScriptPeer& peer) { peer.Close(1001, "going away"); });
  EXPECT_TRUE(closed.starts_with("node: чтение: ")) << closed;

  // Heartbeat 2 s, idle 3 s: the device pings with a fresh nonce on the current connection,
  // and when nothing comes back it drops the connection without a close frame (a second away
  // from the next ping, whose failure would end the channel as well).
  std::string ping;
  auto [silent, end2] =
      holdAgainst(R"({"protocol_version":1,"heartbeat_seconds":2,"idle_timeout_seconds":3})",
                  [&](ScriptPeer& peer) { ping = peer.ReadType("ping").value_or(nullptr).dump(); });
  EXPECT_TRUE(silent.starts_with("node: чтение: ")) << silent;
  EXPECT_EQ(end2, "0 ");
  Json p = base::ParseJson(ping).value_or(nullptr);
  ASSERT_TRUE(p.is_object()) << ping;
  EXPECT_EQ(p["connection_id"], "c-1");
  std::string nonce = p["body"]["nonce"];
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ChannelHold, StopClosesWithBye) {
  base::Context ctx = base::Context::Background().Child();
  auto [err, close] = holdAgainst(R"({"protocol_version":1})", [](ScriptPeer&) {}, ctx,
                                  [&](Channel&) { ctx.Cancel(); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(close, "1000 bye");
}

// A device with a real journal, executor and dispatcher behind the channel.
class ChannelCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = *Journal::Create(dir_.File("node-journal.db"));
    executor_ = std::move(*Executor::Create(journal_, std::make_shared<ProcessRunner>(), {}));
    ASSERT_TRUE(executor_->SetToolsEnabled(true));
    dispatcher_ = std::make_unique<Dispatcher>(*executor_, *journal_, specs_);
  }
  void TearDown() override {
    executor_.reset();
    dispatcher_.reset();
  }
  void attach(Channel& ch) {
    ch.setCalls({dispatcher_.get(), executor_.get()}, base::Context::Background());
    dispatcher_->Attach(ch.connID(), ch.sink());
  }
  // A call with a stored result.
  Record finished(const std::string& id, const std::string& state = "succeeded") {
    base::Context bg = base::Context::Background();
    Record r;
    r.CallID = id;
    r.RunID = "r";
    r.NodeID = "n";
    r.OwnerUserID = 1;
    r.AgentID = 1;
    r.ToolName = "read_file";
    r.ArgsDigest = std::string(64, 'a');
    EXPECT_TRUE(journal_->Prepare(bg, r));
    EXPECT_TRUE(*journal_->MarkStarting(bg, id));
    EXPECT_TRUE(journal_->MarkRunning(bg, id));
    if (state != "running") {
      EXPECT_TRUE(journal_->SaveResult(bg, id, state, "", "text <" + id + ">"));
    }
    return journal_->Get(bg, id)->value();
  }
  std::string stateOf(const std::string& id) {
    return journal_->Get(base::Context::Background(), id)->value().State;
  }

  testing::TempDir dir_;
  ToolkitSpecBuilder specs_{dir_.File("ws")};
  std::shared_ptr<Journal> journal_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ChannelCallsTest, RepliesStaleFramesAndResume) {
  std::vector<Json> got;
  auto [err, close] = holdAgainst(
      R"({"protocol_version":1})",
      [&](ScriptPeer& peer) {
        // A ping on a stale connection is still answered (the lone surrogate escape in its
        // nonce reads as U+FFFD), a stale start is refused and not dispatched, resume is
        // refused; the frames come back in this order and nothing else.
        peer.Write(ServerFrame("ping", "old", R"({"nonce":"n1\ud800"})"));
        peer.Write(ServerFrame("call.start", "old", R"({"call_id":"x"})"));
        peer.Write(ServerFrame("resume", "c-1", "{}"));
        peer.Write(ServerFrame("ping", "c-1", "7"));
        peer.Write(ServerFrame("call.offer", "c-1",
                               R"({"call_id":"x","run_id":"r","node_id":"n","owner_user_id":1,)"
                               R"("agent_id":1,"tool_name":"read_file","args_json":"{}",)"
                               R"("args_digest":")" +
                                   std::string(64, 'b') +
                                   R"(",)"
                                   R"("policy_snapshot":{"policy_revision":1}})"));
        for (int i = 0; i < 5; ++i) {
          auto text = peer.Read();
          if (!text) break;
          got.push_back(base::ParseJson(*text).value_or(nullptr));
        }
        peer.Close(1001, "done");
      },
      base::Context::Background(), [&](Channel& ch) { attach(ch); });
  EXPECT_TRUE(err.starts_with("node: чтение: ")) << err;
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["type"], "pong");
  EXPECT_EQ(got[0]["connection_id"], "c-1");
  EXPECT_EQ(got[0]["body"].dump(), "{\"nonce\":\"n1\xEF\xBF\xBD\"}");
  EXPECT_EQ(got[1]["type"], "protocol.error");
  EXPECT_EQ(got[1]["body"].dump(),
            R"({"code":"protocol_unsupported","message":"stale connection_id"})");
  EXPECT_EQ(got[2]["body"].dump(),
            R"({"code":"protocol_unsupported","message":"resume not supported yet"})");
  EXPECT_EQ(got[3]["body"].dump(), R"({"nonce":""})");
  EXPECT_EQ(got[4]["type"], "call.rejected");  // the offer reached the dispatcher
  EXPECT_EQ(got[4]["message_id"], "rej-x");
}

TEST_F(ChannelCallsTest, ResultsAndAcknowledgements) {
  Record done = finished("a-1");
  Record refused = finished("a-2", "failed");
  Record running = finished("a-3", "running");
  Record lost = finished("a-4");
  std::vector<Json> results;
  auto [err, close] = holdAgainst(
      R"({"protocol_version":1})",
      [&](ScriptPeer& peer) {
        auto result = peer.ReadType("call.result");
        if (result) results.push_back(*result);
        peer.Write(ServerFrame("result.ack", "c-1", R"({"call_id":"a-1"})"));
        peer.Write(ServerFrame("result.ack", "c-1", R"({"call_id":"a-2","error":"unknown"})"));
        peer.Write(ServerFrame("result.ack", "c-1", R"({"error":"no id"})"));
        peer.Write(ServerFrame("result.ack", "other", R"({"call_id":"a-4"})"));
        // Frames are handled in order: once the pong is here, the acks have been recorded.
        peer.Write(ServerFrame("ping", "c-1", R"({"nonce":"z"})"));
        peer.ReadType("pong");
        peer.Close(1001, "done");
      },
      base::Context::Background(),
      [&](Channel& ch) {
        attach(ch);
        // Deliveries come from other threads while the channel is held.
        std::thread([&] {
          EXPECT_TRUE(dispatcher_->DeliverResult(running));  // not terminal: nothing is sent
          EXPECT_TRUE(dispatcher_->DeliverResult(done));
        }).join();
      });
  ASSERT_EQ(results.size(), 1u);
  const Json& b = results[0]["body"];
  EXPECT_EQ(results[0]["connection_id"], "c-1");
  EXPECT_EQ(b["call_id"], "a-1");
  EXPECT_EQ(b["result"], "text <a-1>");
  EXPECT_EQ(b["result_digest"], nodeproto::Sha256Hex("text <a-1>"));
  EXPECT_EQ(b["result_id"], "res-a-1");
  EXPECT_EQ(b["status"], "succeeded");
  EXPECT_EQ(b["completed_at"], nodeproto::FormatTime(done.UpdatedAt));

  EXPECT_EQ(stateOf("a-1"), "acknowledged");
  EXPECT_EQ(stateOf("a-2"), "acknowledged");  // refused by the server: delivery stops too
  EXPECT_EQ(stateOf("a-4"), "succeeded");     // a stale acknowledgement changes nothing
  // With the channel gone, deliveries fail and the result stays in the journal.
  EXPECT_FALSE(dispatcher_->DeliverResult(lost));
  EXPECT_EQ(stateOf("a-4"), "succeeded");
}

TEST_F(ChannelCallsTest, WritersOnManyThreadsNeverInterleave) {
  Record done = finished("w-1");
  constexpr int kThreads = 4, kEach = 25;
  int whole = 0;
  auto [err, close] = holdAgainst(R"({"protocol_version":1})",
                                  [&](ScriptPeer& peer) {
                                    for (int i = 0; i < kThreads * kEach; ++i) {
                                      auto r = peer.ReadType("call.result");
                                      if (r && (*r)["body"]["result"] == "text <w-1>") ++whole;
                                    }
                                    peer.Close(1001, "done");
                                  },
                                  base::Context::Background(),
                                  [&](Channel& ch) {
                                    auto sink = ch.sink().lock();
                                    std::vector<std::thread> writers;
                                    for (int t = 0; t < kThreads; ++t) {
                                      writers.emplace_back([&] {
                                        for (int i = 0; i < kEach; ++i)
                                          EXPECT_TRUE(sink->DeliverResult(done));
                                      });
                                    }
                                    for (auto& w : writers) w.join();
                                  });
  EXPECT_EQ(whole, kThreads * kEach);
}

}  // namespace
}  // namespace node

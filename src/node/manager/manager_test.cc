// The node manager against a scripted server that plays the HTTP API and the node channel:
// the recovery schedule on a substitute clock, re-registration, the terminal errors and Stop.
#include "node/manager/manager.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include <gtest/gtest.h>

#include "client/testing/memory_secret_store.h"
#include "node/channel/channel.h"
#include "node/journal/testing/journal_files.h"
#include "node/testing/script_server.h"
#include "nodeproto/testing/fake_clock.h"
#include "testing/eventually.h"

namespace node {
namespace {

using base::Json;
using dztest::Eventually;
using nodeproto::FakeClock;
using testing::ScriptPeer;
using testing::ScriptReply;
using testing::ScriptRequest;
using testing::ScriptServer;
using namespace std::chrono_literals;

// The server: a signed-in user 7 on server "srv-a"; registrations and upgrades answer from
// queues of scripted replies (then 201 and acceptance); an accepted channel is greeted and
// held until the device leaves, unless `closeAfterWelcome` is set.
class FakeServer {
 public:
  FakeServer() {
    srv.OnHttp([this](const ScriptRequest& r) { return http(r); });
    srv.OnUpgrade([this](const ScriptRequest&) -> std::optional<ScriptReply> {
      std::lock_guard lock(mu);
      if (upgradeReplies.empty()) return std::nullopt;
      auto reply = upgradeReplies.front();
      upgradeReplies.pop_front();
      return reply;
    });
    srv.OnSocket([this](ScriptPeer& peer) {
      std::string first;
      {
        std::lock_guard lock(mu);
        if (!firstFrames.empty()) {
          first = firstFrames.front();
          firstFrames.pop_front();
        }
      }
      if (!peer.ReadType("hello")) return;
      peer.Write(first.empty() ? testing::ServerFrame("welcome", "c-1", R"({"protocol_version":1})")
                               : first);
      if (flapping || closeAfterWelcome.exchange(false)) return peer.Close(1001, "restart");
      if (closeWhenReleased.exchange(false)) {
        std::unique_lock lock(mu);
        releasedCv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        return peer.Close(1001, "restart");
      }
      if (revokeAfterWelcome.exchange(false)) {
        peer.Write(testing::ServerFrame("auth.revoked", "c-1", "{}"));
      }
      while (peer.Read()) {
      }
    });
  }

  ScriptReply http(const ScriptRequest& r) {
    if (r.target == "/api/v1/desktop/capabilities") {
      return {200, R"({"server_id":"srv-a","api_major":1,"desktop_chat":[1],"node_protocol":[1]})"};
    }
    if (r.target == "/api/v1/auth/validate") return {200, R"({"user_id":7,"username":"ann"})"};
    if (r.target == "/api/v1/agents") return {200, "[]"};
    if (r.target == "/api/v1/nodes" && r.method == "POST") {
      std::lock_guard lock(mu);
      registrations.push_back(base::ParseJson(r.body).value_or(nullptr));
      if (!registrationReplies.empty()) {
        auto reply = registrationReplies.front();
        registrationReplies.pop_front();
        return reply;
      }
      return {201, R"({"node_id":"node-1","server_id":"srv-a","owner_user_id":7,)"
                   R"("credential_id":1,"credential":"cred-)" +
                       std::to_string(registrations.size()) + "\"}"};
    }
    return {404, "{}"};
  }

  size_t Registrations() {
    std::lock_guard lock(mu);
    return registrations.size();
  }

  std::mutex mu;
  std::deque<std::optional<ScriptReply>> upgradeReplies;
  std::deque<ScriptReply> registrationReplies;
  std::deque<std::string> firstFrames;
  std::vector<Json> registrations;
  std::atomic<bool> closeAfterWelcome{false};
  std::atomic<bool> flapping{false};  // every connection closes right after its welcome
  // The next connection closes once Release is called.
  std::atomic<bool> closeWhenReleased{false};
  bool released = false;
  std::condition_variable releasedCv;
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    releasedCv.notify_all();
  }
  std::atomic<bool> revokeAfterWelcome{false};
  ScriptServer srv;  // last: its threads end before the fields above go
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = std::make_shared<client::testing::MemorySecretStore>();
    session_ = client::NewSession(secrets_, client::ConnectionStore(dir_.File("connection.json")));
    auto connected = session_->Connect(base::Context::Background(), server_.srv.URL(), "token");
    ASSERT_TRUE(connected.err) << connected.err.error().message();
    manager_ = std::make_unique<Manager>(identity(), *session_, "v-test");
    manager_->SetClock(clock_);
  }
  void TearDown() override { manager_.reset(); }

  client::NodeIdentityStore identity() {
    return client::NewNodeIdentityStore(dir_.File("node-identity.json"));
  }
  std::pair<std::string, std::string> status() {
    auto st = session_->Snapshot();
    return {st.node_status, st.node_error};
  }
  bool statusBecomes(const std::string& s) {
    return Eventually([&] { return status().first == s; });
  }
  size_t upgrades() { return server_.srv.Upgrades().size(); }

  testing::TempDir dir_;
  FakeServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<client::testing::MemorySecretStore> secrets_;
  std::unique_ptr<client::Session> session_;
  std::unique_ptr<Manager> manager_;
};

const std::string kNoServer =
    "Нет связи с сервером: устройство офлайн. Выключите и включите локальные инструменты, чтобы "
    "повторить подключение";

TEST_F(ManagerTest, RegistersDialsAndGoesOnline) {
  EXPECT_EQ(status().first, "");
  EXPECT_EQ(manager_->NodeUUID(), "");  // not registered yet
  manager_->Start();
  manager_->Start();  // a second Start while running does nothing
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(upgrades(), 1u);
  ASSERT_EQ(server_.Registrations(), 1u);
  Json reg = server_.registrations[0];
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(reg["name"], host[0] ? std::string(host) : "Desktop");
  EXPECT_EQ(reg["os"], "linux");
  EXPECT_EQ(reg["arch"], "amd64");
  EXPECT_EQ(reg["client_version"], "v-test");
  EXPECT_EQ(reg["protocol_versions"], Json::array({1}));
  auto id = identity().Load().value().value();
  EXPECT_EQ(id.installation_id, reg["installation_id"]);
  EXPECT_EQ(id.node_uuid, "node-1");
  EXPECT_EQ(id.server_id, "srv-a");
  EXPECT_EQ(id.owner_user_id, 7);
  EXPECT_EQ(manager_->NodeUUID(), "node-1");
  EXPECT_EQ(server_.srv.Upgrades()[0].Header("authorization"), "Bearer cred-1");

  manager_->Stop();
  EXPECT_EQ(status(), (std::pair<std::string, std::string>{"offline", ""}));
  EXPECT_FALSE(manager_->Running());

  // The stored identity and credential are used again: no new registration.
  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(server_.Registrations(), 1u);
}

TEST_F(ManagerTest, ScheduleRunsOutAfterThreeAttempts) {
  for (int i = 0; i < 3; ++i) server_.upgradeReplies.push_back(ScriptReply{503, "{}"});
  manager_->Start();
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_EQ(status().first, "connecting");
  clock_->Advance(60s);
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(60s));  // due at 120 s
  EXPECT_EQ(upgrades(), 2u);
  clock_->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(upgrades(), 3u);
  EXPECT_EQ(status(), (std::pair<std::string, std::string>{"error", kNoServer}));

  // A new Start begins again.
  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(upgrades(), 4u);
}

TEST_F(ManagerTest, AttemptBudgetIsTwentySecondsAndTheDeadline) {
  struct Case {
    std::chrono::nanoseconds left, budget;
  } cases[] = {{180s, 20s}, {20s, 20s}, {7s, 7s}, {0s, 0s}};
  for (const Case& c : cases) EXPECT_EQ(attemptBudget(c.left), c.budget);

  // A clock that jumps past the deadline ends the loop at the next request for an attempt.
  server_.upgradeReplies.push_back(ScriptReply{503, "{}"});
  manager_->Start();
  ASSERT_TRUE(clock_->NextRequest());
  clock_->Advance(200s);
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(status().second, kNoServer);
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(ManagerTest, AttemptIsCutAtThePlansDeadline) {
  // A server that never answers: the third attempt, due at 120 s, starts at 179.5 s on the
  // plan's clock and so may last only half a second.
  server_.upgradeReplies.push_back(ScriptReply{503, "{}"});
  server_.upgradeReplies.push_back(ScriptReply{503, "{}"});
  manager_->Start();
  ASSERT_TRUE(clock_->NextRequest());
  clock_->Advance(60s);
  ASSERT_TRUE(clock_->NextRequest());
  server_.srv.SetBlackHole(true);
  clock_->Advance(119500ms);
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }, 15));
  EXPECT_EQ(status().second, kNoServer);
}

TEST_F(ManagerTest, BrokenChannelStartsAFreshPlan) {
  server_.closeWhenReleased = true;
  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
  clock_->Advance(kEstablishedAfter);
  server_.Release();
  // After the break the next attempt comes at once, with no timer in between.
  ASSERT_TRUE(Eventually([&] { return upgrades() == 2; }));
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_FALSE(clock_->NextRequest(0s));
}

TEST_F(ManagerTest, ChannelEndingWithinTenSecondsOfItsWelcomeIsAFailedAttempt) {
  server_.closeWhenReleased = true;
  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
  clock_->Advance(kEstablishedAfter - 1s);
  server_.Release();
  // The plan's second attempt, due 60 s after the first, waits its turn.
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(51s));
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_TRUE(statusBecomes("connecting"));
  clock_->Advance(51s);
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(upgrades(), 2u);
}

// A server that ends every connection right after its welcome: each such connection is a
// failed attempt, so the schedule's waits apply and it runs out as for an unreachable server.
TEST_F(ManagerTest, FlappingServerGetsOneDialPerStepOfTheSchedule) {
  server_.flapping = true;
  manager_->Start();
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_TRUE(statusBecomes("connecting"));
  clock_->Advance(60s);
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(upgrades(), 2u);
  clock_->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(upgrades(), 3u);
  EXPECT_EQ(status(), (std::pair<std::string, std::string>{"error", kNoServer}));
}

TEST_F(ManagerTest, TerminalFailures) {
  struct Case {
    std::string name;
    std::vector<ScriptReply> registration;
    std::vector<ScriptReply> upgrade;
    std::string firstFrame;
    std::string message;
    size_t registrations;
  } cases[] = {
      {"revoked installation", {{409, "{}"}}, {}, "", kRevokedMessage, 1},
      {"token 401",
       {{401, "{}"}},
       {},
       "",
       "API-токен недействителен — войдите в аккаунт заново",
       1},
      {"token 403",
       {{403, "{}"}},
       {},
       "",
       "API-токен недействителен — войдите в аккаунт заново",
       1},
      {"upgrade 400",
       {},
       {{400, "{}"}},
       "",
       "Сервер не поддерживает протокол устройства — обновите сервер Quillmere",
       1},
      {"protocol_unsupported",
       {},
       {},
       testing::ServerFrame("protocol.error", "",
                            R"({"code":"protocol_unsupported","message":""})"),
       "Сервер не поддерживает протокол устройства — обновите сервер Quillmere",
       1},
      {"credential twice",
       {},
       {{401, "{}"}, {401, "{}"}},
       "",
       "Сервер отклонил credential устройства (в том числе после перерегистрации) — выключите и "
       "включите локальные инструменты",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    for (auto& r : c.registration) server.registrationReplies.push_back(r);
    for (auto& r : c.upgrade) server.upgradeReplies.push_back(r);
    if (!c.firstFrame.empty()) server.firstFrames.push_back(c.firstFrame);
    testing::TempDir dir;
    auto secrets = std::make_shared<client::testing::MemorySecretStore>();
    auto session = client::NewSession(secrets, client::ConnectionStore(dir.File("c.json")));
    ASSERT_TRUE(session->Connect(base::Context::Background(), server.srv.URL(), "t").err);
    Manager manager(client::NewNodeIdentityStore(dir.File("id.json")), *session, "v");
    manager.SetClock(clock_);
    manager.Start();
    ASSERT_TRUE(Eventually([&] { return !manager.Running(); }));
    EXPECT_EQ(session->Snapshot().node_status, "error");
    EXPECT_EQ(session->Snapshot().node_error, c.message);
    EXPECT_EQ(server.Registrations(), c.registrations);
    if (c.registrations == 2) {
      // Re-registration keeps the installation identifier.
      EXPECT_EQ(server.registrations[0]["installation_id"],
                server.registrations[1]["installation_id"]);
    }
  }
}

// A revoked installation is a dead end on the server: the manager forgets it (identity file
// and credential), says so once through the callback, and the next Start registers this
// computer as a new installation and goes online.
TEST_F(ManagerTest, ARevokedInstallationIsForgottenAndTheNextStartRegistersAnew) {
  ASSERT_TRUE(identity().Save({"inst-old", "srv-a", 7, "node-old"}));
  ASSERT_TRUE(session_->SetNodeCredential("cred-old"));
  server_.upgradeReplies.push_back(ScriptReply{401, "{}"});  // the old credential is refused
  server_.registrationReplies.push_back(ScriptReply{409, R"({"error":"revoked"})"});
  std::atomic<int> revoked{0};
  manager_->SetOnRevoked([&] {
    // The status is already there when the owner is told.
    EXPECT_EQ(status().first, "error");
    EXPECT_EQ(status().second, kRevokedMessage);
    ++revoked;
  });
  manager_->Start();
  ASSERT_TRUE(Eventually([&] { return revoked == 1 && !manager_->Running(); }));
  EXPECT_EQ(server_.Registrations(), 1u);
  EXPECT_EQ(server_.registrations[0]["installation_id"], "inst-old");
  EXPECT_EQ(identity().Load().value(), std::nullopt);
  EXPECT_FALSE(session_->NodeCredential());
  EXPECT_EQ(manager_->NodeUUID(), "");

  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
  ASSERT_EQ(server_.Registrations(), 2u);
  std::string fresh = server_.registrations[1]["installation_id"];
  EXPECT_NE(fresh, "inst-old");
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(identity().Load().value()->installation_id, fresh);
  EXPECT_EQ(revoked, 1);
  manager_->Stop();
}

TEST_F(ManagerTest, OneRejectedCredentialIsCuredByRegisteringAgain) {
  server_.upgradeReplies.push_back(ScriptReply{401, "{}"});
  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(server_.Registrations(), 2u);
  EXPECT_EQ(server_.srv.Upgrades()[1].Header("authorization"), "Bearer cred-2");
}

TEST_F(ManagerTest, RedialFailingAfterReRegistrationWaitsForTheNextAttempt) {
  // The first channel is revoked; the device registers again, and the second try's dial
  // answers 503: that try established nothing, so the plan's next attempt waits its 60 s.
  server_.revokeAfterWelcome = true;
  server_.upgradeReplies.push_back(std::nullopt);
  server_.upgradeReplies.push_back(ScriptReply{503, "{}"});
  manager_->Start();
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(upgrades(), 2u);
  EXPECT_EQ(server_.Registrations(), 2u);
  EXPECT_EQ(status().first, "connecting");
  clock_->Advance(60s);
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(upgrades(), 3u);
  EXPECT_EQ(server_.srv.Upgrades()[2].Header("authorization"), "Bearer cred-2");
}

TEST_F(ManagerTest, NoSessionIsTerminal) {
  ASSERT_TRUE(session_->Logout());
  manager_->Start();
  ASSERT_TRUE(Eventually([&] { return !manager_->Running(); }));
  EXPECT_EQ(status().second, "Нет активного подключения к серверу — войдите заново");
}

TEST_F(ManagerTest, IdentityOfAnotherServerOrAMissingCredentialRegistersAgain) {
  struct Case {
    std::string name;
    client::StoredNodeIdentity stored;
    bool credential;
    size_t registrations;
    std::string uuidBefore;  // this login's device before the manager runs
  } cases[] = {
      {"matching", {"inst-1", "srv-a", 7, "node-1"}, true, 0, "node-1"},
      {"other server", {"inst-1", "srv-b", 7, "node-9"}, true, 1, ""},
      {"other user", {"inst-1", "srv-a", 8, "node-9"}, true, 1, ""},
      {"no credential", {"inst-1", "srv-a", 7, "node-1"}, false, 1, "node-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    testing::TempDir dir;
    auto secrets = std::make_shared<client::testing::MemorySecretStore>();
    auto session = client::NewSession(secrets, client::ConnectionStore(dir.File("c.json")));
    ASSERT_TRUE(session->Connect(base::Context::Background(), server.srv.URL(), "t").err);
    auto store = client::NewNodeIdentityStore(dir.File("id.json"));
    ASSERT_TRUE(store.Save(c.stored));
    if (c.credential) {
      ASSERT_TRUE(session->SetNodeCredential("stored-cred"));
    }
    Manager manager(store, *session, "v");
    EXPECT_EQ(manager.NodeUUID(), c.uuidBefore);
    manager.Start();
    ASSERT_TRUE(Eventually([&] { return session->Snapshot().node_status == "online"; }));
    EXPECT_EQ(server.Registrations(), c.registrations);
    EXPECT_EQ(manager.NodeUUID(), "node-1");
    if (c.registrations) {
      EXPECT_EQ(server.registrations[0]["installation_id"], "inst-1");
    }
    manager.Stop();
  }
}

TEST_F(ManagerTest, UnavailableKeyringIsRetried) {
  ASSERT_TRUE(identity().Save({"inst-1", "srv-a", 7, "node-1"}));
  secrets_->FailGet(base::Error("dbus down"));
  manager_->Start();
  EXPECT_EQ(clock_->NextRequest(), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(upgrades(), 0u);
  EXPECT_EQ(status().first, "connecting");
  secrets_->FailGet(std::nullopt);
  ASSERT_TRUE(secrets_->Set(platform::SecretKind::NodeCredential, "srv-a/7", "cred-x"));
  clock_->Advance(60s);
  ASSERT_TRUE(statusBecomes("online"));
  EXPECT_EQ(server_.Registrations(), 0u);
}

TEST_F(ManagerTest, StopDuringTheWaitEndsTheLoopAtOnce) {
  server_.upgradeReplies.push_back(ScriptReply{503, "{}"});
  manager_->Start();
  ASSERT_TRUE(clock_->NextRequest());
  manager_->Stop();  // returns without the clock moving: the loop has ended
  EXPECT_FALSE(manager_->Running());
  EXPECT_EQ(status().first, "offline");
  // Nothing of the old loop is left to change the status later.
  clock_->Advance(600s);
  EXPECT_EQ(status().first, "offline");
  EXPECT_EQ(upgrades(), 1u);

  // Stop while a dial hangs abandons it; the new loop's status is the one that stays.
  server_.srv.SetBlackHole(true);
  manager_->Start();
  ASSERT_TRUE(statusBecomes("connecting"));
  manager_->Stop();
  EXPECT_EQ(status().first, "offline");
  server_.srv.SetBlackHole(false);
  manager_->Start();
  ASSERT_TRUE(statusBecomes("online"));
}

}  // namespace
}  // namespace node

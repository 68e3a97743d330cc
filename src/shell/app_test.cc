/*
 * Runs App against a real client session and a local test server, with a fake executor and a fake
 * node manager that log the calls they get as short words such as "resume", "set-on" or "start".
 * Most checks compare these logs, so an extra call fails a test just as a lacking one does. The
 * session, the fakes and the secret store belong to the fixture and outlive App, which lets a test
 * drop App and then look at what it left behind. Dropping App is also how tests wait for its
 * background tasks. A restart of the program is played by a new session over the same connection
 * file and secrets.
 */
#include "shell/app.h"

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/testing/memory_secret_store.h"
#include "client/testing/test_server.h"
#include "shell/errors.h"
#include "shell/testing/fakes.h"
#include "shell/testing/serve.h"
#include "shell/version.h"

namespace shell {
namespace {

using client::testing::TestServer;
using testing::FakeExecutor;
using testing::FakeManager;
using testing::serveAs;
using Events = std::vector<std::string>;

constexpr char kToken[] = "user-token-xyz";

// Gives a test its own folder, server, session and App. Table tests also call TearDown and SetUp
// by hand between their cases; srv_ and secrets_ then stay the same objects, while the folder, the
// session and App are made anew.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dz-app-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so the template has to be a
    // writable array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    session_ = client::NewSession(secrets_, client::ConnectionStore(dir_ + "/connection.json"));
    // App takes whatever fakes the fixture holds at this moment, so a test that wants fresh ones
    // must assign them before it calls SetUp.
    app_ = App::New(executor_, session_, nodes_);
  }
  void TearDown() override {
    // App goes before the folder, so its background tasks have ended by the time the files are
    // removed. Tests that have already dropped App get here with a null pointer, for which reset
    // does nothing.
    app_.reset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  base::Context ctx() { return base::Context::Background(); }
  // Sets up the server's answers and logs in through App, so App's own steps after a connect run
  // too and show in the logs. A failed ASSERT returns from this helper alone; the calling test
  // goes on.
  void connect(bool admin = false, bool nodeProtocol = true) {
    serveAs(srv_, admin, nodeProtocol);
    auto st = app_->Connect(ctx(), srv_.URL(), kToken);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string dir_;
  TestServer srv_;
  // Shared by the sessions that a test creates one after another: a token stored by the first is
  // there for the resume of the second.
  std::shared_ptr<client::testing::MemorySecretStore> secrets_ =
      std::make_shared<client::testing::MemorySecretStore>();
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeManager> nodes_ = std::make_shared<FakeManager>();
  std::shared_ptr<App> app_;
};

TEST_F(AppTest, StatusTakesTheSwitchFromTheExecutorAndAddsVersionAndUpdates) {
  SetAppVersion("v1.2.3");
  executor_->SetEnabled(true);
  app_->updates().setDefaultURL("https://updates.example/manifest.json");
  app_->updates().setPending("v1.3.0");
  nodes_->nodeUUID = "node-7";
  app_->SetKernelSandbox(true);
  ToolsStatus st = app_->Status();
  // The version is state of the whole process, so it is set back as soon as the status holds its
  // own copy, before the checks.
  SetAppVersion("dev");

  EXPECT_EQ(st.session.state, "disconnected");
  EXPECT_TRUE(st.session.tools_enabled);
  // Comparing the exact text pins the names and order of the fields that the page reads:
  // snake_case inside "session", camelCase around it, and null for "agents" before a connect.
  EXPECT_EQ(
      base::WriteJson(ToolsStatusJson(st)),
      R"({"session":{"state":"disconnected","server_url":"","server_id":"","user_id":0,)"
      R"("username":"","is_admin":false,"agents":null,"tools_enabled":true,)"
      R"("node_supported":false},"version":"v1.2.3",)"
      R"("defaultUpdateURL":"https://updates.example/manifest.json","updateVersion":"v1.3.0",)"
      R"("updateByPackageManager":false,"nodeUUID":"node-7","kernelSandbox":true})");
}

// The node starts when the tools are on and the server speaks the node protocol; with either one
// lacking, the manager gets no call. The executor's "resume" comes in all three cases, since it
// lifts the refusal left by a logout whatever the switch says.
TEST_F(AppTest, ConnectLiftsTheRefusalCopiesTheSwitchAndStartsTheNodeWhenItShould) {
  struct Case {
    bool toolsOn, nodeProtocol;
    Events managerEvents;
  } cases[] = {
      {true, true, {"start"}},
      {true, false, {}},
      {false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.toolsOn << c.nodeProtocol);
    TearDown();
    executor_ = std::make_shared<FakeExecutor>();
    nodes_ = std::make_shared<FakeManager>();
    SetUp();
    // Set before the connect, like a switch kept from an earlier run; Connect must then copy it
    // into the state it returns.
    executor_->SetEnabled(c.toolsOn);
    serveAs(srv_, false, c.nodeProtocol);
    auto st = app_->Connect(ctx(), srv_.URL(), kToken);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->state, "connected");
    EXPECT_EQ(st->tools_enabled, c.toolsOn);
    EXPECT_EQ(executor_->Events(), Events{"resume"});
    EXPECT_EQ(nodes_->Events(), c.managerEvents);
  }
}

// The manager is stopped before its start when the new login differs in server or user from the
// last successful one. The same pair again gives a second "start" with no "stop" between.
TEST_F(AppTest, ALoginAsAnotherServerOrUserRestartsTheNode) {
  struct Login {
    std::string server;
    int64_t user;
    // The server refuses the agents request during this login, so Connect must fail.
    bool fails = false;
  };
  struct Case {
    std::string name;
    std::vector<Login> logins;  // after a first login to srv-a as user 7 with tools on
    // Includes the "start" of the first login. In the last case the failed login to srv-b adds
    // nothing and must not count as the current one: the second try still sees a change from srv-a
    // and adds "stop" and "start".
    Events managerEvents;
  } cases[] = {
      {"same server and user", {{"srv-a", 7}}, {"start", "start"}},
      {"other user", {{"srv-a", 8}}, {"start", "stop", "start"}},
      {"other server", {{"srv-b", 7}}, {"start", "stop", "start"}},
      {"other server after a failed connect",
       {{"srv-b", 7, true}, {"srv-b", 7}},
       {"start", "stop", "start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    executor_ = std::make_shared<FakeExecutor>();
    nodes_ = std::make_shared<FakeManager>();
    SetUp();
    executor_->SetEnabled(true);
    connect();
    for (const Login& login : c.logins) {
      // The URL stays the same for all logins; just the server and user identifiers in the answers
      // change, so a change of server has to be noticed by its identifier.
      serveAs(srv_, false, true, login.server, login.user);
      if (login.fails) srv_.HandleJSON("/api/v1/agents", 500, R"({"error":"down"})");
      auto st = app_->Connect(ctx(), srv_.URL(), kToken);
      ASSERT_EQ(bool(st), !login.fails);
    }
    EXPECT_EQ(nodes_->Events(), c.managerEvents);
    EXPECT_EQ(session_->Snapshot().server_id, c.logins.back().server);
  }
}

// A connect that fails must not even lift the executor's refusal, so both logs stay empty, while
// the session itself shows the failure as its state "error".
TEST_F(AppTest, ConnectFailureIsTheSessionsErrorAndTouchesNothingElse) {
  srv_.HandleJSON("/api/v1/desktop/capabilities", 401, R"({"error":"unauthorized"})");
  auto st = app_->Connect(ctx(), srv_.URL(), kToken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), client::ErrUnauthorized)) << st.error().message();
  EXPECT_EQ(executor_->Events(), Events{});
  EXPECT_EQ(nodes_->Events(), Events{});
  EXPECT_EQ(app_->Status().session.state, "error");
}

TEST_F(AppTest, SwitchingToolsOnNeedsAConnectionToANodeServer) {
  const std::string needConnection = "shell: включение инструментов требует подключения к серверу";
  const std::string needNode =
      "shell: сервер не поддерживает локальные инструменты — обновите сервер Quillmere";
  EXPECT_EQ(app_->SetToolsEnabled(true).error().message(), needConnection);

  connect(false, false);
  EXPECT_EQ(app_->SetToolsEnabled(true).error().message(), needNode);

  // At the next start, while the stored connection is being resumed, the state is
  // "connecting".
  app_.reset();
  // The same file and secrets as before, so this session finds the connection stored by the login
  // above.
  session_ = client::NewSession(secrets_, client::ConnectionStore(dir_ + "/connection.json"));
  app_ = App::New(executor_, session_, nodes_);
  auto gate = srv_.Hold("/api/v1/auth/validate");
  ASSERT_TRUE(app_->ServiceStartup(ctx()));
  // Without this wait the check could run before the resume has reached the server, and the state
  // might not be "connecting" yet.
  gate->WaitArrived();
  EXPECT_EQ(app_->Status().session.state, "connecting");
  EXPECT_EQ(app_->SetToolsEnabled(true).error().message(), needConnection);
  // Must come before the reset: App's end waits for the resume, the resume waits for this answer,
  // and the context from ctx() is not cancelled by anyone.
  gate->Release();
  app_.reset();  // waits for the resume to finish

  // One "resume" from the login and one from the start-up. The three refused switches left no
  // "set-on", so the refusal comes before the executor is asked.
  EXPECT_EQ(executor_->Events(), (Events{"resume", "resume"}));
  EXPECT_EQ(nodes_->Events(), Events{});
}

// A second control of the switch (the tray) is told every change, from wherever it came, with
// the page's rule for whether the switch can be used.
TEST_F(AppTest, TheToolsListenerHearsEveryChangeOfTheSwitch) {
  std::vector<ToolsSwitch> heard;
  app_->SetToolsListener([&](ToolsSwitch s) { heard.push_back(s); });
  using S = ToolsSwitch;
  EXPECT_EQ(app_->ToolsSwitchState(), (S{false, false}));

  connect(false, false);  // a server without devices
  EXPECT_FALSE(app_->SetToolsEnabled(true));
  // The one entry comes from the connect; the refused SetToolsEnabled changed nothing and told
  // nothing.
  EXPECT_EQ(heard, (std::vector<S>{{false, false}}));
  ASSERT_TRUE(app_->Logout());

  connect();
  app_->ToggleToolsInBackground();  // on
  app_.reset();                     // waits for the toggle
  EXPECT_TRUE(executor_->ToolsEnabled());
  // In order: connect without device support, logout, connect with device support, toggle. Reading
  // the list is free of races here, as the task that wrote the last entry was joined by the reset.
  EXPECT_EQ(heard, (std::vector<S>{{false, false}, {false, false}, {false, true}, {true, true}}));
}

TEST_F(AppTest, ToolsSwitchStoresTheFlagAndStartsOrStopsTheNode) {
  // Switching off needs no connection.
  ASSERT_TRUE(app_->SetToolsEnabled(false));
  // The switch was off already, yet the flag is stored again and the manager stopped again:
  // switching off does not depend on the state before.
  EXPECT_EQ(executor_->Events(), Events{"set-off"});
  EXPECT_EQ(nodes_->Events(), Events{"stop"});

  connect();
  ASSERT_TRUE(app_->SetToolsEnabled(true));
  EXPECT_TRUE(app_->Status().session.tools_enabled);
  // The session keeps its own copy of the switch, apart from the one Status takes from the
  // executor; both must follow.
  EXPECT_TRUE(session_->Snapshot().tools_enabled);
  ASSERT_TRUE(app_->SetToolsEnabled(false));
  EXPECT_FALSE(session_->Snapshot().tools_enabled);
  EXPECT_EQ(executor_->Events(), (Events{"set-off", "resume", "set-on", "set-off"}));
  // The connect adds no "start" here because the tools were off at that time.
  EXPECT_EQ(nodes_->Events(), (Events{"stop", "start", "stop"}));
}

TEST_F(AppTest, ARevokedComputerSwitchesToolsOffWithoutStoppingTheManagerAgain) {
  connect();
  ASSERT_TRUE(app_->SetToolsEnabled(true));
  std::vector<ToolsSwitch> heard;
  app_->SetToolsListener([&](ToolsSwitch s) { heard.push_back(s); });
  session_->SetNodeState("error", "отозван");  // what the manager has said
  ASSERT_TRUE(nodes_->onRevoked);
  // Called directly, as the manager would after the server's refusal. App set this callback when
  // it was created.
  nodes_->onRevoked();
  EXPECT_FALSE(executor_->ToolsEnabled());
  EXPECT_FALSE(session_->Snapshot().tools_enabled);
  EXPECT_EQ(session_->Snapshot().node_error, "отозван");  // not overwritten by "offline"
  EXPECT_EQ(nodes_->Events(), (Events{"start"}));
  EXPECT_EQ(heard, (std::vector<ToolsSwitch>{{false, true}}));
  // Switching on again starts the manager, which registers anew.
  ASSERT_TRUE(app_->SetToolsEnabled(true));
  EXPECT_EQ(nodes_->Events(), (Events{"start", "start"}));

  // A callback that comes after the application is gone does nothing.
  auto callback = nodes_->onRevoked;
  app_.reset();
  EXPECT_FALSE(nodes_->onRevoked);
  callback();
}

// The executor stores the switch first; when that fails, its error is returned as it is and
// neither the session's copy nor the node is touched.
TEST_F(AppTest, AFailedExecutorSwitchLeavesSessionAndNodeAsTheyWere) {
  connect();
  executor_->FailSet(base::Error("journal: disk full"));
  auto st = app_->SetToolsEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "journal: disk full");
  EXPECT_FALSE(session_->Snapshot().tools_enabled);
  EXPECT_EQ(nodes_->Events(), Events{});
}

TEST_F(AppTest, LogoutStopsTheNodeThenTheExecutorThenClearsTheSession) {
  connect();
  ASSERT_TRUE(app_->Logout());
  EXPECT_EQ(executor_->Events(), (Events{"resume", "logout"}));
  EXPECT_EQ(nodes_->Events(), Events{"stop"});
  EXPECT_EQ(app_->Status().session.state, "disconnected");
  // The token must be gone from the store too, or the next start could resume the login.
  EXPECT_EQ(secrets_->Size(), 0u);
}

// When the executor refuses the logout, the session is not cleared, so the user can try again from
// a connected state.
TEST_F(AppTest, AFailedExecutorLogoutLeavesTheUserLoggedIn) {
  connect();
  executor_->FailLogout(base::Error("node: executor stopped"));
  auto st = app_->Logout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "node: executor stopped");
  EXPECT_EQ(app_->Status().session.state, "connected");
}

TEST_F(AppTest, ServerPagesFollowTheConnectionAndTheAdminFlag) {
  auto none = app_->ServerPages();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConnected));
  EXPECT_EQ(none.error().message(), "shell: нет активного подключения");

  connect(false);
  auto user = app_->ServerPages().value();
  ASSERT_EQ(user.size(), 4u);
  EXPECT_EQ(user[0].path, "/settings/models");
  EXPECT_EQ(user[3].path, "/settings/subagents");

  ASSERT_TRUE(app_->Logout());
  connect(true);
  auto admin = app_->ServerPages().value();
  // The administrator's list begins with the same four pages as a user's, so index 4 is the first
  // page that needs the admin flag.
  ASSERT_EQ(admin.size(), 15u);
  EXPECT_EQ(admin[4].path, "/settings/providers");
  EXPECT_EQ(admin[14].path, "/settings/system");
  EXPECT_EQ(base::WriteJson(ServerPageSectionJson(admin[14])),
            R"({"path":"/settings/system","title":"Система",)"
            R"("hint":"Перезапуск, обновления, безопасность","admin":true})");
}

TEST_F(AppTest, OpenServerPageOpensOnlyAllowedPagesOfTheServer) {
  struct Case {
    std::string path;
    bool admin;
    // There are two kinds of refusal: the path is no known page, or it is one for administrators.
    // The path is matched exactly, so "/settings/users/" is unknown where "/settings/users" is
    // merely closed to a user. The line break in the last path is a real one, and the expected
    // text shows it escaped.
    std::string error;  // empty: opened
  } cases[] = {
      {"/agents/12/models", false, ""},
      {"/settings/models", false, ""},
      {"/settings/users", true, ""},
      {"/agents//models", false, R"(shell: страница "/agents//models" не разрешена)"},
      {"/agents/x1/models", false, R"(shell: страница "/agents/x1/models" не разрешена)"},
      {"/agents/12/models/", false, R"(shell: страница "/agents/12/models/" не разрешена)"},
      {"/settings/users", false,
       R"(shell: раздел "/settings/users" доступен только администратору)"},
      {"/settings/users/", false, R"(shell: страница "/settings/users/" не разрешена)"},
      {"https://evil.example/", true, R"(shell: страница "https://evil.example/" не разрешена)"},
      {"/agents/1\n/models", false, R"(shell: страница "/agents/1\n/models" не разрешена)"},
  };
  std::vector<std::string> opened;
  app_->SetOpenURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return base::Ok();
  });
  for (bool admin : {false, true}) {
    if (admin) {
      // The admin flag comes with the login, so the second round logs out and connects again.
      ASSERT_TRUE(app_->Logout());
    }
    connect(admin);
    for (const Case& c : cases) {
      if (c.admin != admin) continue;
      SCOPED_TRACE(c.path);
      opened.clear();
      auto st = app_->OpenServerPage(c.path);
      if (c.error.empty()) {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(opened, Events{srv_.URL() + c.path});
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
        // A refused path must not reach the opener at all.
        EXPECT_EQ(opened, Events{});
      }
    }
  }
}

TEST_F(AppTest, OpenServerPageNeedsAClientAndAnOpener) {
  // Neither a connection nor an opener exists here; the missing connection is reported first.
  auto st = app_->OpenServerPage("/settings/models");
  EXPECT_TRUE(base::Is(st.error(), ErrNotConnected));
  connect();
  EXPECT_EQ(app_->OpenServerPage("/settings/models").error().message(),
            "shell: открытие браузера не настроено");
  app_->SetOpenURLOpener([](const std::string&) { return base::Fail(base::Error("no browser")); });
  EXPECT_EQ(app_->OpenServerPage("/settings/models").error().message(), "no browser");
}

TEST_F(AppTest, QuitAppCallsTheQuitFunctionWhenThereIsOne) {
  // Calling an empty std::function throws, so this line also proves that QuitApp looks before it
  // calls.
  app_->QuitApp();  // nothing set: nothing happens
  bool quit = false;
  app_->SetQuitFunc([&] { quit = true; });
  app_->QuitApp();
  EXPECT_TRUE(quit);
}

TEST_F(AppTest, StartupReturnsAtOnceAndTheResumeConnectsAndStartsTheNode) {
  connect();
  ASSERT_TRUE(app_->SetToolsEnabled(true));
  // A new App on a new session, as at the next start of the program.
  app_.reset();
  session_ = client::NewSession(secrets_, client::ConnectionStore(dir_ + "/connection.json"));
  // A fresh fake has an empty log, so the events checked at the end belong to the second start
  // alone; its switch is set on by hand, as if read from disk.
  executor_ = std::make_shared<FakeExecutor>();
  executor_->SetEnabled(true);
  nodes_ = std::make_shared<FakeManager>();
  app_ = App::New(executor_, session_, nodes_);

  auto gate = srv_.Hold("/api/v1/desktop/capabilities");
  EXPECT_EQ(app_->Status().session.state, "disconnected");
  base::Context appCtx = ctx().Child();
  ASSERT_TRUE(app_->ServiceStartup(appCtx));
  gate->WaitArrived();
  EXPECT_EQ(app_->Status().session.state, "connecting");
  // The node must wait for the connect to succeed; here the capabilities answer is still held
  // back.
  EXPECT_EQ(nodes_->Events(), Events{});
  gate->Release();

  app_.reset();  // waits for the resume to finish
  EXPECT_EQ(session_->Snapshot().state, "connected");
  EXPECT_TRUE(session_->Snapshot().tools_enabled);
  EXPECT_EQ(executor_->Events(), Events{"resume"});
  EXPECT_EQ(nodes_->Events(), Events{"start"});
}

TEST_F(AppTest, ShutdownShutsTheExecutorDown) {
  app_->ServiceShutdown();
  EXPECT_EQ(executor_->Events(), Events{"shutdown"});
}

TEST_F(AppTest, WithoutANodeManagerEveryNodeStepIsSkipped) {
  // The App from SetUp ends when the pointer is replaced, so just the one without a manager acts
  // on the session and the executor from here on.
  app_ = App::New(executor_, session_, nullptr);
  connect();
  ASSERT_TRUE(app_->SetToolsEnabled(true));
  ASSERT_TRUE(app_->SetToolsEnabled(false));
  ASSERT_TRUE(app_->Logout());
  EXPECT_EQ(executor_->Events(), (Events{"resume", "set-on", "set-off", "logout"}));
}

}  // namespace
}  // namespace shell

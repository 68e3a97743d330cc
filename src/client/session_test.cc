/*
 * Drives a Session through connect, resume and logout against loopback HTTP servers, then checks
 * the returned result, the snapshot, the client, the stored secrets and the profile file. The
 * fixture supplies a temporary folder, an in-memory secret store and a session built on both. Test
 * and session share that store, so a test can read secrets past the session and switch failures
 * on. Secrets are filed under a scope of server id and user id, such as "srv-a/42", and the
 * profile on disk names the same pair. Races are staged with server gates instead of sleeps.
 */
#include "client/session.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/testing/memory_secret_store.h"
#include "client/testing/test_server.h"

namespace client {
namespace {

using platform::SecretKind;
using testing::MemorySecretStore;
using testing::TestServer;

// Tests search the profile file and error texts for this string to prove that the token does not
// leak, so it must not resemble anything that legitimately appears there.
constexpr char kToken[] = "user-token-xyz";

// A loopback server that answers as server `serverID` for user `userID`.
void serveAs(TestServer& srv, const std::string& serverID, int64_t userID,
             const std::string& nodeProtocol = "[1]", const std::string& agents = "[]") {
  // `nodeProtocol` and `agents` are spliced in as raw JSON text, so "[1]" arrives as an array, not
  // a string. Tests that need a rejecting server call HandleJSON again for one of these paths
  // afterwards.
  srv.HandleJSON("/api/v1/desktop/capabilities", 200,
                 R"({"server_id":")" + serverID +
                     R"(","api_major":1,"desktop_chat":[1],"node_protocol":)" + nodeProtocol + "}");
  srv.HandleJSON(
      "/api/v1/auth/validate", 200,
      R"({"user_id":)" + std::to_string(userID) + R"(,"username":"ann","is_admin":false})");
  srv.HandleJSON("/api/v1/agents", 200, agents);
}

// Lowers the size limit of files this process writes, so that saving a new file fails while
// the files already there stay readable.
class FileSizeLimit {
 public:
  // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process. With the signal
  // ignored the write fails with an error code instead, and the code under test can report it.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    // Only the soft limit goes down. The hard limit stays as it was, because an unprivileged
    // process could not raise it again in the destructor.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit covers the whole process, including the threads of the test servers, so an instance
  // should live only around the call that has to fail.
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_;
};

class SessionTest : public ::testing::Test {
 protected:
  // Also called by hand from ResumeOutcomes to get a new folder and session between table rows. It
  // does not empty `secrets_`.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dz-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    profilePath_ = dir_ + "/connection.json";
    session_ = NewSession(secrets_, ConnectionStore(profilePath_));
  }
  // Removes recursively because some tests leave a non-empty folder where the profile file would
  // be.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  base::Context ctx() { return base::Context::Background(); }
  ConnectionStore profiles() { return ConnectionStore(profilePath_); }
  // Reads the disk through a separate ConnectionStore, so the answer does not depend on what the
  // session remembers. The result of Load is unwrapped unchecked: use this only where the profile
  // is absent, which gives nullopt, or readable.
  std::optional<StoredConnection> profile() { return profiles().Load().value(); }
  std::optional<std::string> secret(SecretKind kind, const std::string& scope) {
    return secrets_->Peek(kind, scope);
  }
  // Returns the raw bytes instead of parsed fields, so a token would be found wherever in the file
  // it had been written.
  std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ConnectResult connect(const TestServer& srv, const std::string& token = kToken) {
    return session_->Connect(ctx(), srv.URL(), token);
  }

  std::string dir_;
  std::string profilePath_;
  // Created with the fixture object and not in SetUp, so secrets outlive a manual TearDown and
  // SetUp within one test.
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::unique_ptr<Session> session_;
};

// Compares the whole JSON text, which pins the key order, the null for an empty agent list and the
// absence of `last_error`, `node_status` and `node_error` while they are empty.
TEST_F(SessionTest, StartsDisconnected) {
  EXPECT_EQ(
      base::WriteJson(SessionStateJson(session_->Snapshot())),
      R"({"state":"disconnected","server_url":"","server_id":"","user_id":0,"username":"","is_admin":false,"agents":null,"tools_enabled":false,"node_supported":false})");
  EXPECT_EQ(session_->Client(), nullptr);
}

TEST_F(SessionTest, ConnectStoresTokenAndProfileAndShowsTheUser) {
  TestServer srv;
  serveAs(srv, "srv-a", 42, "[1]", R"([{"id":7,"name":"<Helper>","description":"d"}])");
  ConnectResult r = connect(srv);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(
      base::WriteJson(SessionStateJson(r.state)),
      R"({"state":"connected","server_url":")" + srv.URL() +
          R"(","server_id":"srv-a","user_id":42,"username":"ann","is_admin":false,"agents":[{"id":7,"name":"\u003cHelper\u003e","description":"d"}],"tools_enabled":false,"node_supported":true})");
  EXPECT_EQ(session_->Snapshot(), r.state);
  ASSERT_NE(session_->Client(), nullptr);
  EXPECT_EQ(session_->Client()->BaseURL(), srv.URL());
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-a/42"), kToken);
  EXPECT_EQ(profile(), (StoredConnection{srv.URL(), "srv-a", 42}));
  EXPECT_EQ(fileText(profilePath_).find(kToken), std::string::npos);
  EXPECT_EQ(session_->Restore("srv-a", 42).value(), kToken);

  // Both setters change the live snapshot without a new connect. Now that they have values,
  // `node_status` and `node_error` appear at the end of the object.
  session_->SetToolsEnabled(true);
  session_->SetNodeState("online", "last <error>");
  EXPECT_TRUE(
      base::WriteJson(SessionStateJson(session_->Snapshot()))
          .ends_with(
              R"("tools_enabled":true,"node_supported":true,"node_status":"online","node_error":"last \u003cerror\u003e"})"));
}

// A server that offers only node protocol 2 is still good enough to connect to; just the node
// feature is off. Its empty agent array is written as null, the same as before any connect.
TEST_F(SessionTest, NodeSupportAndEmptyAgentList) {
  TestServer srv;
  serveAs(srv, "srv-a", 42, "[2]", "[]");
  ConnectResult r = connect(srv);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.state.node_supported);
  std::string json = base::WriteJson(SessionStateJson(r.state));
  EXPECT_NE(json.find(R"("agents":null)"), std::string::npos) << json;
}

TEST_F(SessionTest, FailedConnectStoresNothingAndKeepsThePreviousClient) {
  TestServer good, unauthorized, incompatible;
  serveAs(good, "srv-a", 42);
  serveAs(unauthorized, "srv-b", 1);
  unauthorized.HandleJSON("/api/v1/auth/validate", 401, "{}");
  serveAs(incompatible, "srv-c", 1);
  incompatible.HandleJSON("/api/v1/desktop/capabilities", 200, R"({"api_major":2})");
  std::string deadURL;
  {
    // The server stops at the end of this block and its port closes, which leaves a well-formed
    // loopback URL that nobody answers.
    TestServer gone;
    deadURL = gone.URL();
  }
  ASSERT_TRUE(connect(good).err);
  auto previous = session_->Client();

  struct Case {
    std::string address;
    std::string wantPrefix;
  };
  // The cases run from a bad scheme to an incompatible server. Plain HTTP is refused for
  // example.test but accepted for the loopback servers, which is why `good` can connect at all.
  const Case cases[] = {
      {"ftp://x", "client: некорректный адрес сервера"},
      {"http://example.test", "client: для удалённого сервера требуется HTTPS"},
      {deadURL, "client: сеть недоступна: "},
      {unauthorized.URL(), "client: токен недействителен"},
      {incompatible.URL(), "client: сервер не поддерживает Desktop-чат"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ConnectResult r = session_->Connect(ctx(), c.address, "other-token");
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.err.error().message().starts_with(c.wantPrefix)) << r.err.error().message();
    // Fields not set here keep their defaults, so comparing the whole struct also proves that
    // server id, user and agents were cleared. `server_url` stays that of the last good server,
    // not the address just tried.
    SessionState want;
    want.state = "error";
    want.server_url = good.URL();
    want.last_error = r.err.error().message();
    EXPECT_EQ(r.state, want);
    // The very same client object must remain, not an equal one built anew, so that its holders
    // are not cut off by a failed attempt.
    EXPECT_EQ(session_->Client(), previous);
  }
  EXPECT_EQ(secrets_->Size(), 1u);
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-a/42"), kToken);
  EXPECT_EQ(profile(), (StoredConnection{good.URL(), "srv-a", 42}));
}

// The token is written before the profile, so a store that refuses it must stop the connect while
// there is still no profile file.
TEST_F(SessionTest, TokenThatCannotBeStoredLeavesNothing) {
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  secrets_->FailSet(base::Error("keyring set api-token: Secret Service is gone"));
  ConnectResult r = connect(srv);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(),
            "keyring недоступен: keyring set api-token: Secret Service is gone");
  EXPECT_EQ(r.state.state, "error");
  EXPECT_EQ(r.state.last_error, r.err.error().message());
  EXPECT_EQ(profile(), std::nullopt);
  EXPECT_EQ(session_->Client(), nullptr);
}

// A store that stayed locked because its prompt failed is reported by that prompt's error,
// which tells a declined prompt from one still waiting for the user.
TEST_F(SessionTest, AStoreLockedAfterAFailedPromptIsReportedByThePrompt) {
  // The text is passed as an argument to "{}" so that it is taken literally. What matters is the
  // wrapped error: `locked` carries ErrSecretStoreLocked and can be recognised by it, while `gone`
  // below carries nothing of the kind.
  const base::Error waiting = base::Wrapf(
      base::Error("keyring ждёт пользователя: запрос пароля без ответа 300 с"), "{}",
      "keyring unlock store: keyring ждёт пользователя: запрос пароля без ответа 300 с");
  const base::Error locked = base::Wrapf(platform::ErrSecretStoreLocked, "{}",
                                         "keyring set api-token: хранилище секретов заблокировано");
  const base::Error gone("keyring set api-token: Secret Service is gone");
  // The unlock error replaces the write error only if the write failed as locked and Unlock fails
  // too. In the second case Unlock succeeds, so the write error is shown; in the third the write
  // failed for another reason, so the waiting prompt is not mentioned.
  struct Case {
    std::optional<base::Error> unlock, set;
    std::string want;
  } cases[] = {
      {waiting, locked,
       "keyring недоступен: keyring unlock store: keyring ждёт пользователя: запрос пароля без "
       "ответа 300 с"},
      {std::nullopt, locked,
       "keyring недоступен: keyring set api-token: хранилище секретов заблокировано"},
      {waiting, gone, "keyring недоступен: keyring set api-token: Secret Service is gone"},
  };
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Clears the switches of the previous case and connects properly first, because
    // SetNodeCredential needs an active session before it gets as far as the store.
    secrets_->FailUnlock(std::nullopt);
    secrets_->FailSet(std::nullopt);
    ASSERT_TRUE(connect(srv).err);
    secrets_->FailUnlock(c.unlock);
    secrets_->FailSet(c.set);
    // The node credential's write, and a connect.
    auto stored = session_->SetNodeCredential("cred");
    ASSERT_FALSE(stored);
    // SetNodeCredential returns the error without the "keyring недоступен: " prefix that Connect
    // adds, so the prefix is put in front here to check both against one text.
    EXPECT_EQ("keyring недоступен: " + stored.error().message(), c.want);
    ConnectResult r = connect(srv);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().message(), c.want);
  }
}

// By the time the profile save fails the token is already stored, so Connect has to delete it
// again. It may do so here because no readable profile on disk claims the scope.
TEST_F(SessionTest, ProfileThatCannotBeSavedTakesTheTokenBack) {
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  // The rename cannot replace a non-empty folder; what is on disk cannot be loaded either.
  ASSERT_EQ(::mkdir(profilePath_.c_str(), 0700), 0);
  std::ofstream(profilePath_ + "/x") << "x";

  ConnectResult r = connect(srv);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(
      r.err.error().message().starts_with("профиль подключения не сохранён: profile rename: "))
      << r.err.error().message();
  EXPECT_EQ(r.state.state, "error");
  EXPECT_EQ(secrets_->Size(), 0u);
  EXPECT_EQ(session_->Client(), nullptr);

  // When the rollback fails too, both failures are told.
  secrets_->FailDelete(base::Error("keyring delete api-token: locked"));
  r = connect(srv);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().message().ends_with(
      "; откат секрета не выполнен: keyring delete api-token: locked"))
      << r.err.error().message();
  EXPECT_EQ(r.state.last_error, r.err.error().message());
}

TEST_F(SessionTest, FailedSaveKeepsTheTokenWhenTheProfileOnDiskNamesTheSameScope) {
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  ASSERT_TRUE(connect(srv).err);
  // Changes the secret behind the session's back, so that finding "new-token" at the end can only
  // come from the second connect.
  ASSERT_TRUE(secrets_->Set(SecretKind::APIToken, "srv-a/42", "old-token"));
  ConnectResult r;
  {
    // Eight bytes are fewer than a profile needs, so the save fails while writing and never
    // reaches the rename; the old file stays intact. The block ends before the assertions so that
    // their output is not cut by the limit.
    FileSizeLimit limit(8);
    r = connect(srv, "new-token");
  }
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(
      r.err.error().message().starts_with("профиль подключения не сохранён: profile write: "))
      << r.err.error().message();
  // The stored profile still belongs to the scope, so its (replaced) token stays with it.
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-a/42"), "new-token");
  EXPECT_EQ(profile(), (StoredConnection{srv.URL(), "srv-a", 42}));
}

// Connecting again as srv-a/42 overwrites the token and leaves the node credential alone. Moving
// to srv-b/7 deletes both secrets of the old scope, and the node credential is then looked up
// under the new one, where none exists.
TEST_F(SessionTest, ReconnectKeepsTheScopeAndSwitchingUserDropsTheOldOne) {
  TestServer a, b;
  serveAs(a, "srv-a", 42);
  serveAs(b, "srv-b", 7);
  ASSERT_TRUE(connect(a).err);
  ASSERT_TRUE(session_->SetNodeCredential("cred-a"));
  ASSERT_TRUE(connect(a, "token-2").err);
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-a/42"), "token-2");
  EXPECT_EQ(session_->NodeCredential().value(), "cred-a");

  ASSERT_TRUE(connect(b, "token-b").err);
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-a/42"), std::nullopt);
  EXPECT_EQ(secret(SecretKind::NodeCredential, "srv-a/42"), std::nullopt);
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-b/7"), "token-b");
  EXPECT_EQ(profile(), (StoredConnection{b.URL(), "srv-b", 7}));
  EXPECT_TRUE(base::Is(session_->NodeCredential().error(), platform::ErrSecretNotFound));
}

TEST_F(SessionTest, OvertakenConnectStoresNothing) {
  TestServer slow, fast;
  serveAs(slow, "srv-slow", 1);
  serveAs(fast, "srv-fast", 2);
  auto gate = slow.Hold("/api/v1/agents");

  ConnectResult first;
  std::thread t([&] { first = connect(slow, "slow-token"); });
  // Makes sure the first connect is in flight before the second starts. The second then completes
  // while the first is still held, so the order does not depend on timing.
  gate->WaitArrived();
  ConnectResult second = connect(fast, "fast-token");
  gate->Release();
  // `first` is written by the other thread and may be read only after this join.
  t.join();

  ASSERT_TRUE(second.err);
  ASSERT_FALSE(first.err);
  // The newer connect wins even though the older one got good answers from its server: srv-slow/1
  // must reach neither the store nor the profile.
  EXPECT_TRUE(base::Is(first.err.error(), ErrConnectCancelled));
  EXPECT_EQ(first.err.error().message(), "client: подключение отменено");
  SessionState now = session_->Snapshot();
  EXPECT_EQ(now.state, "connected");
  EXPECT_EQ(now.server_id, "srv-fast");
  EXPECT_EQ(secrets_->Size(), 1u);
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-fast/2"), "fast-token");
  EXPECT_EQ(profile(), (StoredConnection{fast.URL(), "srv-fast", 2}));
  EXPECT_EQ(session_->Client()->BaseURL(), fast.URL());
}

TEST_F(SessionTest, LogoutDuringConnectLeavesNothingBehind) {
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  auto gate = srv.Hold("/api/v1/agents");
  ConnectResult r;
  std::thread t([&] { r = connect(srv); });
  gate->WaitArrived();
  // Logout has to return while the connect is still held, since the gate opens only afterwards. A
  // Logout that waited for the running connect would hang here.
  ASSERT_TRUE(session_->Logout());
  gate->Release();
  t.join();

  ASSERT_FALSE(r.err);
  EXPECT_TRUE(base::Is(r.err.error(), ErrConnectCancelled));
  EXPECT_EQ(session_->Snapshot().state, "disconnected");
  EXPECT_EQ(secrets_->Size(), 0u);
  EXPECT_EQ(profile(), std::nullopt);
  EXPECT_EQ(session_->Client(), nullptr);
}

TEST_F(SessionTest, LogoutRemovesProfileAndSecrets) {
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  ASSERT_TRUE(connect(srv).err);
  ASSERT_TRUE(session_->SetNodeCredential("cred"));
  ASSERT_TRUE(session_->Logout());
  EXPECT_EQ(session_->Snapshot().state, "disconnected");
  EXPECT_EQ(session_->Client(), nullptr);
  EXPECT_EQ(secrets_->Size(), 0u);
  EXPECT_FALSE(::access(profilePath_.c_str(), F_OK) == 0);
  // Without a session the error differs from the ErrSecretNotFound of a connected user who has no
  // credential.
  EXPECT_EQ(session_->NodeCredential().error().message(), "client: нет активной сессии");
}

TEST_F(SessionTest, LogoutFailuresAreJoined) {
  TestServer srv;
  serveAs(srv, "srv-a", 42);
  ASSERT_TRUE(connect(srv).err);
  // Puts a non-empty folder in place of the profile file, so that removing the profile fails as
  // well as deleting the secrets.
  ASSERT_EQ(::unlink(profilePath_.c_str()), 0);
  ASSERT_EQ(::mkdir(profilePath_.c_str(), 0700), 0);
  std::ofstream(profilePath_ + "/x") << "x";
  secrets_->FailDelete(base::Error("keyring delete: locked"));
  auto out = session_->Logout();
  ASSERT_FALSE(out);
  const std::string& msg = out.error().message();
  EXPECT_TRUE(msg.starts_with("удаление профиля: profile remove: ")) << msg;
  // The delete error appears twice because the token and the node credential are deleted
  // separately, and neither the profile failure nor the first delete failure stops what follows.
  EXPECT_TRUE(msg.ends_with("\nудаление секретов: keyring delete: locked\nkeyring delete: locked"))
      << msg;
  EXPECT_EQ(session_->Snapshot().state, "disconnected");
}

TEST_F(SessionTest, ResumeOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> profileText;  // written raw; nullopt: no file
    bool storeToken;
    std::string server;  // "ok", "401", "dead"
    std::string wantState;
    std::string wantError;  // exact, or a prefix when it ends with ": "
    bool profileKept;
    bool secretsKept;
  };
  TestServer ok, rejecting;
  serveAs(ok, "srv-a", 42);
  serveAs(rejecting, "srv-a", 42);
  rejecting.HandleJSON("/api/v1/desktop/capabilities", 401, "{}");
  std::string deadURL;
  {
    TestServer gone;
    deadURL = gone.URL();
  }
  auto profileFor = [](const std::string& url) {
    return R"({"server_url":")" + url + R"(","server_id":"srv-a","user_id":42})";
  };
  // Files go away when the token is missing or rejected, since a retry could not help. They stay
  // when the profile is incomplete or unreadable, or when the server cannot be reached, so that a
  // later start can try again.
  const Case cases[] = {
      {"no profile", std::nullopt, false, "", "disconnected", "", false, false},
      {"incomplete profile", R"({"server_url":"https://a.test"})", false, "", "disconnected", "",
       true, false},
      {"unreadable profile", "{not json", false, "", "error",
       "профиль подключения не читается: profile parse: ", true, false},
      {"profile without token", profileFor(ok.URL()), false, "", "disconnected", "", false, false},
      {"token accepted", profileFor(ok.URL()), true, "", "connected", "", true, true},
      {"token rejected", profileFor(rejecting.URL()), true, "", "error",
       "сохранённый токен недействителен — войдите заново", false, false},
      {"network down", profileFor(deadURL), true, "", "error", "client: сеть недоступна: ", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the row a new folder and session, but secrets carry over. The row order therefore
    // matters: "token accepted" leaves two secrets behind, and a following row that expects none
    // must have them deleted by Resume.
    TearDown();
    SetUp();
    if (c.profileText) std::ofstream(profilePath_) << *c.profileText;
    if (c.storeToken) {
      ASSERT_TRUE(secrets_->Set(SecretKind::APIToken, "srv-a/42", kToken));
      ASSERT_TRUE(secrets_->Set(SecretKind::NodeCredential, "srv-a/42", "cred"));
    }
    SessionState st = session_->Resume(ctx());
    EXPECT_EQ(st, session_->Snapshot());
    EXPECT_EQ(st.state, c.wantState);
    // A trailing ": " marks a prefix, used where the rest of the message varies. An empty
    // `wantError` takes the exact branch and demands that there be no error.
    if (c.wantError.ends_with(": ")) {
      EXPECT_TRUE(st.last_error.starts_with(c.wantError)) << st.last_error;
    } else {
      EXPECT_EQ(st.last_error, c.wantError);
    }
    EXPECT_EQ(st.last_error.find(kToken), std::string::npos);
    EXPECT_EQ(::access(profilePath_.c_str(), F_OK) == 0, c.profileKept);
    // Two stands for the token and the node credential, which are kept or removed together.
    EXPECT_EQ(secrets_->Size(), c.secretsKept ? 2u : 0u);
  }
}

TEST_F(SessionTest, ResumeReportsABrokenStoreAndFailedCleanups) {
  TestServer rejecting;
  serveAs(rejecting, "srv-a", 42);
  rejecting.HandleJSON("/api/v1/auth/validate", 403, "{}");
  ASSERT_TRUE(profiles().Save({rejecting.URL(), "srv-a", 42}));
  ASSERT_TRUE(secrets_->Set(SecretKind::APIToken, "srv-a/42", kToken));

  // A store that fails to answer is not the same as a missing token: the profile has to survive,
  // whereas a token that is really absent makes Resume drop it.
  secrets_->FailGet(base::Error("keyring get api-token: no bus"));
  SessionState st = session_->Resume(ctx());
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.last_error, "keyring недоступен: keyring get api-token: no bus");
  EXPECT_TRUE(profile().has_value());

  secrets_->FailGet(std::nullopt);
  // Now the token can be read and the server rejects it with 403, but the cleanup fails. The
  // profile is removed all the same, and one delete error per secret is added to the message.
  secrets_->FailDelete(base::Error("keyring delete: locked"));
  st = session_->Resume(ctx());
  EXPECT_EQ(st.last_error,
            "сохранённый токен недействителен — войдите заново (очистка секретов не удалась: "
            "keyring delete: locked\nkeyring delete: locked)");
  EXPECT_FALSE(profile().has_value());
}

TEST_F(SessionTest, LogoutAfterAFailedResumeDeletesOnlyTheProfile) {
  std::string deadURL;
  {
    TestServer gone;
    deadURL = gone.URL();
  }
  ASSERT_TRUE(profiles().Save({deadURL, "srv-a", 42}));
  ASSERT_TRUE(secrets_->Set(SecretKind::APIToken, "srv-a/42", kToken));
  // The token stays stored after a network failure, yet the session has no active scope. That is
  // why the next calls find no session and Logout has nothing to delete by.
  ASSERT_EQ(session_->Resume(ctx()).state, "error");
  EXPECT_EQ(session_->NodeCredential().error().message(), "client: нет активной сессии");
  ASSERT_TRUE(session_->Logout());
  EXPECT_FALSE(profile().has_value());
  EXPECT_EQ(secret(SecretKind::APIToken, "srv-a/42"), kToken);  // no scope was known
}

}  // namespace
}  // namespace client

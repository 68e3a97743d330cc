// The session with the system keyring, against a real gnome-keyring-daemon (run through
// scripts/with-keyring.sh): the token stored at connect brings the next start back, and
// logout leaves no secret behind. A locked keyring keeps the saved connection, and a person
// typing its password does not hold the session up.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client/session.h"
#include "client/testing/test_server.h"
#include "platform/keyring_os.h"
#include "platform/testing/keyring.h"

namespace client {
namespace {

TEST(SessionKeyringTest, ConnectResumeLogout) {
  char tmpl[] = "/tmp/dz-session-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string profilePath = std::string(tmpl) + "/connection.json";
  testing::TestServer srv;
  srv.HandleJSON("/api/v1/desktop/capabilities", 200,
                 R"({"server_id":"srv-k","api_major":1,"desktop_chat":[1],"node_protocol":[1]})");
  srv.HandleJSON("/api/v1/auth/validate", 200, R"({"user_id":5,"username":"kim"})");
  srv.HandleJSON("/api/v1/agents", 200, "[]");
  auto keyring = std::make_shared<platform::OSKeyring>();

  {
    Session first(keyring, ConnectionStore(profilePath));
    ConnectResult r = first.Connect(base::Context::Background(), srv.URL(), "kim-token");
    ASSERT_TRUE(r.err) << r.err.error().message();
    ASSERT_TRUE(first.SetNodeCredential("kim-node"));
  }
  EXPECT_EQ(keyring->Get(platform::SecretKind::APIToken, "srv-k/5").value(), "kim-token");

  Session next(keyring, ConnectionStore(profilePath));
  SessionState st = next.Resume(base::Context::Background());
  EXPECT_EQ(st.state, "connected") << st.last_error;
  EXPECT_EQ(st.username, "kim");
  EXPECT_EQ(next.NodeCredential().value(), "kim-node");
  EXPECT_EQ(srv.RequestsTo("/api/v1/auth/validate").back().Header("Authorization"),
            "Bearer kim-token");

  ASSERT_TRUE(next.Logout());
  for (auto kind : {platform::SecretKind::APIToken, platform::SecretKind::NodeCredential}) {
    EXPECT_TRUE(base::Is(keyring->Get(kind, "srv-k/5").error(), platform::ErrSecretNotFound));
  }
  EXPECT_NE(::access(profilePath.c_str(), F_OK), 0);
  ::rmdir(tmpl);
}

void serveUser(testing::TestServer& srv) {
  srv.HandleJSON("/api/v1/desktop/capabilities", 200,
                 R"({"server_id":"srv-l","api_major":1,"desktop_chat":[1],"node_protocol":[1]})");
  srv.HandleJSON("/api/v1/auth/validate", 200, R"({"user_id":8,"username":"lee"})");
  srv.HandleJSON("/api/v1/agents", 200, "[]");
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 300 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

TEST(SessionKeyringTest, LockedKeyringKeepsTheConnectionAndDoesNotHoldTheSession) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(platform::testing::StartPrompter());
  char tmpl[] = "/tmp/dz-session-locked-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string profilePath = std::string(tmpl) + "/connection.json";
  testing::TestServer srv;
  serveUser(srv);
  auto keyring = std::make_shared<platform::OSKeyring>();
  {
    Session first(keyring, ConnectionStore(profilePath));
    ASSERT_TRUE(first.Connect(base::Context::Background(), srv.URL(), "lee-token").err);
  }
  ASSERT_TRUE(platform::testing::LockDefaultCollection());

  // The next start: the user declines the unlock prompt. The store is unavailable; the saved
  // connection stays for a later start.
  platform::testing::ExpectDecline();
  Session next(keyring, ConnectionStore(profilePath));
  SessionState st = next.Resume(base::Context::Background());
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.last_error,
            "keyring недоступен: keyring get api-token: хранилище секретов заблокировано");
  EXPECT_EQ(::access(profilePath.c_str(), F_OK), 0) << "the saved connection must stay";

  // A connect while the person types the password slowly: a logout meanwhile is not held up
  // by the prompt, and wins over the connect. (The declined prompt closes first.)
  ASSERT_TRUE(eventually([] { return !platform::testing::Prompting(); }));
  platform::testing::ExpectPassword(3000ms);
  Session third(keyring, ConnectionStore(profilePath));
  ConnectResult connected;
  std::thread connecting(
      [&] { connected = third.Connect(base::Context::Background(), srv.URL(), "lee-token-2"); });
  ASSERT_TRUE(eventually([] { return platform::testing::Prompting(); }));
  EXPECT_TRUE(third.Logout());
  EXPECT_TRUE(platform::testing::Prompting()) << "logout waited for the password prompt";
  connecting.join();
  ASSERT_FALSE(connected.err);
  EXPECT_TRUE(base::Is(connected.err.error(), ErrConnectCancelled))
      << connected.err.error().message();
  // The keyring is unlocked now; the first token is untouched.
  EXPECT_EQ(keyring->Get(platform::SecretKind::APIToken, "srv-l/8").value(), "lee-token");
  ASSERT_TRUE(keyring->Delete(platform::SecretKind::APIToken, "srv-l/8"));
  ::unlink(profilePath.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace client

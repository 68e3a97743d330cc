// The session on a desktop that has no keyring yet, against a real gnome-keyring-daemon (run
// through scripts/with-keyring.sh) that asks gcr's mock prompter for passwords: the first
// connect has the keyring created, which prompts for its new password; a person typing it for
// longer than a keyring call may last is waited for, without holding the session up.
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

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, int seconds = 10) {
  for (int i = 0; i < seconds * 50 && !done(); ++i) std::this_thread::sleep_for(20ms);
  return done();
}

class FreshKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::testing::StartFreshDesktopKeyring());
    char tmpl[] = "/tmp/dz-session-fresh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    srv_.HandleJSON(
        "/api/v1/desktop/capabilities", 200,
        R"({"server_id":"srv-f","api_major":1,"desktop_chat":[1],"node_protocol":[1]})");
    srv_.HandleJSON("/api/v1/auth/validate", 200, R"({"user_id":3,"username":"fay"})");
    srv_.HandleJSON("/api/v1/agents", 200, "[]");
  }
  void TearDown() override {
    ASSERT_TRUE(eventually([] { return !platform::testing::Prompting(); }));
    ::unlink((dir_ + "/connection.json").c_str());
    ::rmdir(dir_.c_str());
  }
  ConnectionStore profile() { return ConnectionStore(dir_ + "/connection.json"); }

  std::string dir_;
  testing::TestServer srv_;
};

TEST_F(FreshKeyringTest, FirstConnectCreatesTheKeyringWhileThePersonTypes) {
  auto keyring = std::make_shared<platform::OSKeyring>();  // the program's limits: 10 s, 5 min
  Session session(keyring, profile());
  platform::testing::ExpectPassword(15s);  // longer than any keyring call may take
  ConnectResult connected;
  std::thread connecting(
      [&] { connected = session.Connect(base::Context::Background(), srv_.URL(), "fay-token"); });
  ASSERT_TRUE(eventually([] { return platform::testing::Prompting(); }));
  // The prompt runs outside the session's lock: the session answers while the person types.
  (void)session.Snapshot();
  EXPECT_TRUE(platform::testing::Prompting()) << "the session waited for the prompt";
  connecting.join();
  ASSERT_TRUE(connected.err) << connected.err.error().message();
  EXPECT_EQ(connected.state.state, "connected");
  EXPECT_FALSE(platform::testing::Expecting());
  EXPECT_EQ(keyring->Get(platform::SecretKind::APIToken, "srv-f/3").value(), "fay-token");
}

}  // namespace
}  // namespace client

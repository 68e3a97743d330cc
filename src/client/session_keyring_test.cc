// The session with the system keyring, against a real gnome-keyring-daemon (run through
// scripts/with-keyring.sh): the token stored at connect brings the next start back, and
// logout leaves no secret behind.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/session.h"
#include "client/testing/test_server.h"
#include "platform/keyring_os.h"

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

}  // namespace
}  // namespace client

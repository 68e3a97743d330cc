// The session with the system keyring when no Secret Service can be reached: a connect fails
// at once with "keyring недоступен: ..." and leaves nothing stored.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/session.h"
#include "client/testing/test_server.h"
#include "platform/keyring_os.h"

namespace client {
namespace {

TEST(SessionKeyringUnavailableTest, ConnectReportsTheKeyringAndStoresNothing) {
  // Before any bus connection of this process: the session bus is a socket that is not there.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dz-no-bus", 1);
  char tmpl[] = "/tmp/dz-session-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string profilePath = std::string(tmpl) + "/connection.json";

  testing::TestServer srv;
  srv.HandleJSON("/api/v1/desktop/capabilities", 200,
                 R"({"server_id":"srv-a","api_major":1,"desktop_chat":[1]})");
  srv.HandleJSON("/api/v1/auth/validate", 200, R"({"user_id":42})");
  srv.HandleJSON("/api/v1/agents", 200, "[]");
  Session s(std::make_shared<platform::OSKeyring>(), ConnectionStore(profilePath));

  ConnectResult r = s.Connect(base::Context::Background(), srv.URL(), "the-token");
  ASSERT_FALSE(r.err);
  const std::string& msg = r.err.error().message();
  EXPECT_TRUE(msg.starts_with("keyring недоступен: keyring set api-token: ")) << msg;
  EXPECT_EQ(msg.find("the-token"), std::string::npos);
  EXPECT_EQ(r.state.state, "error");
  EXPECT_EQ(r.state.last_error, msg);
  EXPECT_NE(::access(profilePath.c_str(), F_OK), 0);

  // At start, a stored profile whose token cannot be read is kept for the next start.
  ASSERT_TRUE(ConnectionStore(profilePath).Save({srv.URL(), "srv-a", 42}));
  SessionState st = s.Resume(base::Context::Background());
  EXPECT_EQ(st.state, "error");
  EXPECT_TRUE(st.last_error.starts_with("keyring недоступен: keyring get api-token: "))
      << st.last_error;
  EXPECT_EQ(::access(profilePath.c_str(), F_OK), 0);
  ::unlink(profilePath.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace client

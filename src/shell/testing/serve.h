// Test support: a loopback test server that answers the three requests of a connect as server
// "srv-a" for user 7 ("ann"), or as the server and user given.
#pragma once

#include <cstdint>
#include <string>

#include "client/testing/test_server.h"

namespace shell::testing {

inline void serveAs(client::testing::TestServer& srv, bool admin, bool nodeProtocol = true,
                    const std::string& serverID = "srv-a", int64_t userID = 7) {
  srv.HandleJSON("/api/v1/desktop/capabilities", 200,
                 R"({"server_id":")" + serverID + R"(","api_major":1,"desktop_chat":[1],)" +
                     R"("node_protocol":)" + (nodeProtocol ? "[1]" : "[]") + "}");
  srv.HandleJSON("/api/v1/auth/validate", 200,
                 R"({"user_id":)" + std::to_string(userID) + R"(,"username":"ann","is_admin":)" +
                     (admin ? "true" : "false") + "}");
  srv.HandleJSON("/api/v1/agents", 200, R"([{"id":1,"name":"Мира"}])");
}

}  // namespace shell::testing

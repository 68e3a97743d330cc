// Test support: a loopback test server that answers the three requests of a connect as server
// "srv-a" for user 7 ("ann").
#pragma once

#include <string>

#include "client/testing/test_server.h"

namespace shell::testing {

inline void serveAs(client::testing::TestServer& srv, bool admin, bool nodeProtocol = true) {
  srv.HandleJSON("/api/v1/desktop/capabilities", 200,
                 std::string(R"({"server_id":"srv-a","api_major":1,"desktop_chat":[1],)") +
                     R"("node_protocol":)" + (nodeProtocol ? "[1]" : "[]") + "}");
  srv.HandleJSON("/api/v1/auth/validate", 200,
                 std::string(R"({"user_id":7,"username":"ann","is_admin":)") +
                     (admin ? "true" : "false") + "}");
  srv.HandleJSON("/api/v1/agents", 200, R"([{"id":1,"name":"Мира"}])");
}

}  // namespace shell::testing

// The HTTP surface of the real devserver binary, over loopback.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testing/devserver.h"

namespace devserver::testing {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::HttpResult;

// One server process serves the whole suite, so what a test registers or revokes is still there
// for the tests after it.
class HttpSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it, which has to
    // happen after the last test.
    server_ = DevServer::Start().release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DevServer* server_;
};
DevServer* HttpSmoke::server_ = nullptr;

TEST_F(HttpSmoke, FirstLinesNameUrlAndFreshTokens) {
  EXPECT_TRUE(server_->url.starts_with("http://127.0.0.1:"));
  EXPECT_GT(server_->port, 0);
  EXPECT_FALSE(server_->token_demo.empty());
  EXPECT_FALSE(server_->token_admin.empty());
  EXPECT_NE(server_->token_demo, server_->token_admin);
}

TEST_F(HttpSmoke, EveryApiPathNeedsAValidToken) {
  // The unknown path belongs in this list: under /api/v1 the token is checked before the route, so
  // it gives 401 and not 404.
  for (const char* path : {"/api/v1/desktop/capabilities", "/api/v1/auth/validate",
                           "/api/v1/agents", "/api/v1/nodes", "/api/v1/no/such/thing"}) {
    for (const std::string& token : {std::string(), std::string("wrong")}) {
      std::map<std::string, std::string> h;
      // A missing header and a wrong token have to give the same answer, so each path is asked
      // twice.
      if (!token.empty()) h["Authorization"] = "Bearer " + token;
      HttpResult r = Http(*server_, "GET", path, "", h);
      EXPECT_EQ(r.status, 401) << path;
      Json body = r.Json();
      EXPECT_EQ(body["error"], "unauthorized") << path;
      EXPECT_TRUE(body["message"].is_string()) << path;
    }
  }
}

TEST_F(HttpSmoke, CapabilitiesValidateAndAgents) {
  HttpResult caps = Api(*server_, server_->token_demo, "GET", "/api/v1/desktop/capabilities");
  ASSERT_EQ(caps.status, 200);
  Json c = caps.Json();
  EXPECT_EQ(c["api_major"], 1);
  EXPECT_EQ(c["desktop_chat"], Json::array({1}));
  EXPECT_EQ(c["node_protocol"], Json::array({1}));
  EXPECT_FALSE(c["server_id"].get<std::string>().empty());

  Json demo = Api(*server_, server_->token_demo, "GET", "/api/v1/auth/validate").Json();
  EXPECT_EQ(demo["username"], "demo");
  EXPECT_NE(demo["user_id"], 0);
  EXPECT_EQ(demo["is_admin"], false);
  Json admin = Api(*server_, server_->token_admin, "GET", "/api/v1/auth/validate").Json();
  EXPECT_EQ(admin["username"], "admin");
  EXPECT_EQ(admin["is_admin"], true);

  Json agents = Api(*server_, server_->token_demo, "GET", "/api/v1/agents").Json();
  ASSERT_TRUE(agents.is_array());
  // These are the three agents that the default seed gives to demo. The assertion also keeps the
  // loop below from passing on an empty list.
  ASSERT_EQ(agents.size(), 3u);
  for (const Json& a : agents) {
    for (const char* key :
         {"id", "name", "description", "soul_name", "avatar_path", "default_model_id",
          "thinking_level", "last_tokens_max", "last_tokens_used", "context_max_tokens"}) {
      // Only the presence of the key is checked, so a null value passes.
      EXPECT_TRUE(a.contains(key)) << key;
    }
  }
}

TEST_F(HttpSmoke, RegistrationAnswersCreatedThenForcedAndRevokedStatuses) {
  const std::string body =
      R"({"installation_id":"inst-reg","name":"pc","os":"linux","arch":"amd64",)"
      R"("client_version":"dev","protocol_versions":[1]})";
  HttpResult first = Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", body);
  // The steps below compare against this node id and credential, so the test cannot go on without
  // them.
  ASSERT_EQ(first.status, 201);
  Json reg = first.Json();
  EXPECT_FALSE(reg["node_id"].get<std::string>().empty());
  EXPECT_FALSE(reg["credential"].get<std::string>().empty());
  EXPECT_EQ(reg["owner_user_id"],
            Api(*server_, server_->token_demo, "GET", "/api/v1/auth/validate").Json()["user_id"]);

  // The same installation keeps its node id and gets a new credential.
  Json again = Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", body).Json();
  EXPECT_EQ(again["node_id"], reg["node_id"]);
  EXPECT_NE(again["credential"], reg["credential"]);

  // This control call sets the status of the next registration, and it needs no token.
  ASSERT_EQ(Http(*server_, "POST", "/__control/node/registration", R"({"status":409})").status,
            200);
  HttpResult forced = Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", body);
  EXPECT_EQ(forced.status, 409);
  EXPECT_EQ(forced.Json()["error"], "installation_revoked");
  // One-shot: the next registration is served normally.
  EXPECT_EQ(Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", body).status, 201);

  // Three bodies a client can get wrong: no installation id, broken JSON, and an id of the wrong
  // type. Each has to give 400 and not a server error.
  EXPECT_EQ(Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", R"({"name":"x"})").status,
            400);
  EXPECT_EQ(Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", "{broken").status, 400);
  EXPECT_EQ(Api(*server_, server_->token_demo, "POST", "/api/v1/nodes",
                R"({"installation_id":7,"protocol_versions":[1]})")
                .status,
            400);

  // A revoked device cannot register again.
  Json nodes = Api(*server_, server_->token_demo, "GET", "/api/v1/nodes").Json();
  ASSERT_TRUE(nodes.is_array());
  // DELETE takes the numeric id, but registration returned the node's UUID, so the list is
  // searched for the match. 0 means that none was found.
  int64_t id = 0;
  for (const Json& n : nodes) {
    if (n["node_uuid"] == reg["node_id"]) id = n["id"].get<int64_t>();
  }
  ASSERT_NE(id, 0);
  EXPECT_EQ(
      Api(*server_, server_->token_demo, "DELETE", "/api/v1/nodes/" + std::to_string(id)).status,
      200);
  // The same status as the forced one above, this time from the stored revocation. The
  // installation id stays unusable for the rest of the suite.
  EXPECT_EQ(Api(*server_, server_->token_demo, "POST", "/api/v1/nodes", body).status, 409);
}

TEST_F(HttpSmoke, MalformedRequestsAreAnsweredAndTheServerLives) {
  // The body is valid JSON but not an object, which has to be refused as well.
  EXPECT_EQ(Api(*server_, server_->token_demo, "POST", "/api/v1/ws/ticket", "[1,2]").status, 400);
  EXPECT_EQ(Api(*server_, server_->token_demo, "PATCH", "/api/v1/agents").status, 405);
  // No token is sent, yet the answer is 400 and not 401: the transport rejects a target that does
  // not decode before any handler sees it.
  EXPECT_EQ(Http(*server_, "GET", "/api/v1/%zz").status, 400);
  EXPECT_EQ(Http(*server_, "GET", "/nothing-here").status, 404);
  EXPECT_EQ(Http(*server_, "POST", "/__control/node/calls", "not json").status, 400);
  // An ordinary request at the end shows that the process survived the bad ones.
  EXPECT_EQ(Api(*server_, server_->token_demo, "GET", "/api/v1/auth/validate").status, 200);
}

TEST(DevServerStart, RefusesRemoteAddressAndStopsCleanlyOnSigterm) {
  // This test starts a server of its own, because stopping the shared one would break the suite.
  auto s = DevServer::Start();
  ASSERT_NE(s, nullptr);
  int status = s->Stop();
  // Stop returns the raw wait status, so a normal exit has to be told from a death by signal
  // before the exit code is read.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  pid_t pid = fork();
  if (pid == 0) {
    std::string bin = std::string(std::getenv("DZ_BIN_DIR")) + "/quillmere-devserver";
    execl(bin.c_str(), bin.c_str(), "--listen", "0.0.0.0:0", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers of the copied
    // test process, and 127 differs from the expected 2, so a missing binary fails the test.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

}  // namespace
}  // namespace devserver::testing

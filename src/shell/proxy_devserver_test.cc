// The proxy against the development server: a real server speaking the API the page uses.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "client/testing/memory_secret_store.h"
#include "shell/app.h"
#include "shell/testing/fakes.h"
#include "testing/devserver.h"

namespace shell {
namespace {

using Headers = std::map<std::string, std::string>;

// Each test gets a fresh server process, directory, session and App, because gtest builds a new
// fixture per test. Only the executor is a fake; requests travel over real HTTP.
class ProxyDevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dztest::DevServer::Start();
    ASSERT_NE(server_, nullptr) << "quillmere-devserver did not start from " << dztest::BinDir();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dz-proxy-dev-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    session_ = client::NewSession(std::make_shared<client::testing::MemorySecretStore>(),
                                  client::ConnectionStore(dir_ + "/connection.json"));
    app_ = App::New(std::make_shared<testing::FakeExecutor>(), session_, nullptr);
    auto st = app_->Connect(ctx(), server_->url, server_->token_demo);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    // The App goes before the directory that holds its session's connection.json.
    app_.reset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  base::Context ctx() { return base::Context::Background(); }
  // For requests that must get an answer. An HTTP error status still counts as one, so tests
  // compare status themselves; only a transport failure fails here, and the empty DTO then lets
  // the test run on.
  ApiResponseDTO api(ApiRequestDTO req) {
    auto r = app_->ApiRequest(ctx(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(ApiResponseDTO{});
  }

  std::unique_ptr<dztest::DevServer> server_;
  std::string dir_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<App> app_;
};

TEST_F(ProxyDevserverTest, RequestsCarryTheSessionsTokenWhateverThePageSends) {
  // The page supplies a wrong Authorization header on purpose: a 200 shows that the server judged
  // another token.
  auto agents = api({.method = "GET",
                     .path = "/api/v1/agents",
                     .headers = {{"Authorization", "Bearer not-the-token"}}});
  EXPECT_EQ(agents.status, 200);
  auto list = base::ParseJson(agents.bodyText).value();
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 3u);

  // Through ApiRequest a 404 is an ordinary response with its body, not a failed Result.
  auto missing = api({.method = "GET", .path = "/api/v1/agents/99/messages"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.bodyText.find("\"error\""), std::string::npos);
}

TEST_F(ProxyDevserverTest, AFormUploadLandsAndReadBlobBringsItBack) {
  ASSERT_EQ(api({.method = "POST",
                 .path = "/api/v1/agents/1/workspace/mkdir",
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"path":"up"})"})
                .status,
            201);
  auto up = api({.method = "POST",
                 .path = "/api/v1/agents/1/workspace/upload",
                 .form = {{.name = "path", .value = "up"},
                          {.name = "file",
                           .filename = "hi.txt",
                           .contentType = "text/plain",
                           .contentB64 = "aGVsbG8gd29ybGQ="}}});
  ASSERT_EQ(up.status, 201) << up.bodyText;

  auto blob = app_->ReadBlob(ctx(), "/api/v1/agents/1/workspace/read?path=up/hi.txt");
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->contentB64, "aGVsbG8gd29ybGQ=");
  // 16 Base64 characters with one pad: 16 / 4 * 3 - 1 = 11 bytes.
  EXPECT_EQ(blob->size, 11);

  // Here the slash inside the query value is percent-encoded, while the read above sent it plain.
  auto png = app_->ReadBlob(ctx(), "/api/v1/agents/1/workspace/read?path=images%2Fpixel.png");
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->mimeType, "image/png");

  // ReadBlob, unlike ApiRequest, turns an HTTP error status into a failed Result whose message
  // quotes the status and the body.
  auto missing = app_->ReadBlob(ctx(), "/api/v1/agents/1/workspace/read?path=missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("shell: HTTP 404: {"))
      << missing.error().message();
}

TEST_F(ProxyDevserverTest, IfMatchReachesTheServer) {
  // The id and the current revision come from the server, so the test depends on no fixed values.
  auto context =
      base::ParseJson(api({.method = "GET", .path = "/api/v1/agents/1/execution-context"}).bodyText)
          .value();
  std::string path = "/api/v1/execution-contexts/" + context["id"].get<std::string>() + "/node";
  int64_t revision = context["revision"].get<int64_t>();
  // The device choice needs If-Match with the revision: 428 without it, 412 on a stale one.
  struct Case {
    // The cases spell the header name in different letter cases, none of them the usual one. The
    // accepted request comes last, so the refused ones are judged against the revision read above.
    Headers headers;
    int status;
  } cases[] = {
      {{}, 428},
      {{{"if-match", std::to_string(revision + 5)}}, 412},
      {{{"IF-MATCH", std::to_string(revision)}}, 200},
  };
  for (const Case& c : cases) {
    Headers h = c.headers;
    h["Content-Type"] = "application/json";
    auto r = api({.method = "PUT", .path = path, .headers = h, .body = R"({"node_uuid":null})"});
    EXPECT_EQ(r.status, c.status) << r.bodyText;
  }
}

}  // namespace
}  // namespace shell

namespace shell {
namespace {

using namespace std::chrono_literals;

// A server that stops answering is told apart from a network that is down.
TEST_F(ProxyDevserverTest, AServerThatStopsAnsweringIsNotANetworkFailure) {
  // The fault covers one path only, which is why the agents request further down still succeeds.
  auto fault = dztest::Http(*server_, "POST", "/__control/api/fault",
                            R"({"path":"/api/v1/agents/1/workspace/tree","no_answer":true})");
  ASSERT_EQ(fault.status, 200) << fault.body;
  // The short deadline ends the wait; the message must blame the silent server, not the network.
  auto stalled = app_->ApiRequest(ctx().WithTimeout(300ms),
                                  {.method = "GET", .path = "/api/v1/agents/1/workspace/tree"});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "shell: client: сервер не отвечает");
  auto blob = app_->ReadBlob(ctx().WithTimeout(300ms), "/api/v1/agents/1/workspace/tree");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(), "shell: client: сервер не отвечает");
  // Other paths still answer; clearing the fault brings the path back.
  EXPECT_EQ(api({.method = "GET", .path = "/api/v1/agents"}).status, 200);
  ASSERT_EQ(dztest::Http(*server_, "POST", "/__control/api/fault", R"({"clear":true})").status,
            200);
  EXPECT_EQ(api({.method = "GET", .path = "/api/v1/agents/1/workspace/tree"}).status, 200);

  server_.reset();  // nothing listens any more
  // Five seconds leave room for the refused connection to be reported before the deadline, which
  // would give the other message. Only the start of the text is compared.
  auto down = app_->ApiRequest(ctx().WithTimeout(5s), {.method = "GET", .path = "/api/v1/agents"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("shell: client: сеть недоступна: "))
      << down.error().message();
}

}  // namespace
}  // namespace shell

#include "client/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "client/testing/test_server.h"
#include "testing/proxy_trap.h"

namespace client {
namespace {

using testing::Gate;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

constexpr char kToken[] = "secret-token-123";
constexpr char kCaps[] =
    R"({"server_id":"srv-a","api_major":1,"desktop_chat":[1],"node_protocol":[1],"features":{"x":true},"limits":{}})";

std::shared_ptr<const Client> newClient(const TestServer& srv, TransportOptions opts = {}) {
  return Client::Create(srv.URL(), kToken, std::move(opts)).value();
}

base::Context ctx() {
  return base::Context::Background();
}

void expectNoToken(const base::Error& err) {
  EXPECT_EQ(err.message().find(kToken), std::string::npos) << err.message();
}

TEST(ClientTest, JSONRequestsAreSignedAndDecoded) {
  TestServer srv;
  srv.HandleJSON(
      "/api/v1/desktop/capabilities", 200,
      R"({"SERVER_ID":"srv-a","Api_Major":1,"desktop_chat":[2,1],"node_protocol":[],"other":5})");
  srv.HandleJSON("/api/v1/auth/validate", 200,
                 R"({"user_id":42,"username":"ann","is_admin":true})");
  srv.HandleJSON("/api/v1/agents", 200,
                 R"([{"id":7,"name":"Helper","description":"d"},{"id":8,"name":"B"}])");
  auto c = newClient(srv);
  EXPECT_EQ(c->BaseURL(), srv.URL());

  auto caps = c->Capabilities(ctx());
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ(caps->server_id, "srv-a");
  EXPECT_EQ(caps->api_major, 1);
  EXPECT_TRUE(caps->node_protocol.empty());

  auto me = c->Me(ctx());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->user_id, 42);
  EXPECT_EQ(me->username, "ann");
  EXPECT_TRUE(me->is_admin);

  auto agents = c->Agents(ctx());
  ASSERT_TRUE(agents) << agents.error().message();
  EXPECT_EQ(*agents, (std::vector<Agent>{{7, "Helper", "d"}, {8, "B", ""}}));

  for (const TestRequest& r : srv.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_FALSE(r.HasHeader("User-Agent"));
  }
}

TEST(ClientTest, IncompatibleCapabilities) {
  const std::string answers[] = {
      R"({"server_id":"s","api_major":2,"desktop_chat":[1]})",
      R"({"server_id":"s","api_major":1,"desktop_chat":[2]})",
      R"({"server_id":"s","api_major":1})",
  };
  TestServer srv;
  auto c = newClient(srv);
  for (const auto& body : answers) {
    srv.HandleJSON("/api/v1/desktop/capabilities", 200, body);
    auto caps = c->Capabilities(ctx());
    ASSERT_FALSE(caps) << body;
    EXPECT_TRUE(base::Is(caps.error(), ErrIncompatible));
    EXPECT_EQ(caps.error().message(), "client: сервер не поддерживает Desktop-чат");
  }
}

TEST(ClientTest, JSONAnswerStatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    const base::Error* is;
    std::string message;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {401, "{}", &ErrUnauthorized, "client: токен недействителен"},
      {403, "{}", &ErrUnauthorized, "client: токен недействителен"},
      {404, "{}", &ErrServer, "client: ошибка сервера: HTTP 404"},
      {500, "oops", &ErrServer, "client: ошибка сервера: HTTP 500"},
      {200, R"({"user_id":0,"username":"x"})", nullptr, "client: сервер не вернул пользователя"},
      {200, "not json", nullptr, "client: некорректный ответ сервера: "},
      {200, R"({"user_id":"7"})", nullptr, "client: некорректный ответ сервера: "},
  };
  TestServer srv;
  auto c = newClient(srv);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    SCOPED_TRACE(cs.body);
    srv.HandleJSON("/api/v1/auth/validate", cs.status, cs.body);
    auto me = c->Me(ctx());
    ASSERT_FALSE(me);
    if (cs.is) {
      EXPECT_TRUE(base::Is(me.error(), *cs.is));
    }
    if (cs.message.ends_with(": ")) {
      EXPECT_TRUE(me.error().message().starts_with(cs.message)) << me.error().message();
    } else {
      EXPECT_EQ(me.error().message(), cs.message);
    }
  }
}

TEST(ClientTest, AgentsNullIsEmptyAndAnswersAreCutAt4MiB) {
  TestServer srv;
  auto c = newClient(srv);
  srv.HandleJSON("/api/v1/agents", 200, "null");
  EXPECT_EQ(c->Agents(ctx()).value(), std::vector<Agent>{});

  // Valid JSON, but only when read whole: the cut at 4 MiB makes it fail to decode.
  std::string big = R"([{"id":1,"name":")" + std::string(4 * 1024 * 1024, 'a') + R"("}])";
  srv.HandleJSON("/api/v1/agents", 200, big);
  auto cut = c->Agents(ctx());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("client: некорректный ответ сервера: "));

  std::string fits = R"([{"id":1,"name":")" + std::string(4 * 1024 * 1024 - 20, 'a') + R"("}])";
  ASSERT_LE(fits.size(), 4u * 1024 * 1024);
  srv.HandleJSON("/api/v1/agents", 200, fits);
  EXPECT_EQ(c->Agents(ctx()).value().at(0).name.size(), 4u * 1024 * 1024 - 20);
}

TEST(ClientTest, RegisterNodeSendsTheRecordAndMapsStatuses) {
  struct Case {
    int status;
    std::string body;
    const base::Error* is;
    std::string message;  // empty: success
  };
  const std::string ok =
      R"({"node_id":"n-1","server_id":"srv-a","owner_user_id":42,"credential_id":5,"credential":"c"})";
  const Case cases[] = {
      {201, ok, nullptr, ""},
      {201, R"({"node_id":"","credential":"c"})", nullptr,
       "client: сервер не вернул node_id/credential"},
      {201, R"({"node_id":"n"})", nullptr, "client: сервер не вернул node_id/credential"},
      {201, "[", nullptr, "client: некорректный ответ регистрации: "},
      {200, ok, nullptr, "client: неожиданный статус регистрации: HTTP 200"},
      {409, "{}", &ErrInstallationRevoked, "client: устройство отозвано на сервере"},
      {401, "{}", &ErrUnauthorized, "client: токен недействителен"},
      {403, "{}", &ErrUnauthorized, "client: токен недействителен"},
      {400, "{}", &ErrServer, "client: ошибка сервера: HTTP 400"},
      {503, "{}", &ErrServer, "client: ошибка сервера: HTTP 503"},
  };
  TestServer srv;
  auto c = newClient(srv);
  RegisterNodeRequest req{"inst-<1>", "pc & co", "linux", "amd64", "dev", {1}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    SCOPED_TRACE(cs.body);
    srv.HandleJSON("/api/v1/nodes", cs.status, cs.body);
    auto got = c->RegisterNode(ctx(), req);
    if (cs.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->node_id, "n-1");
      EXPECT_EQ(got->owner_user_id, 42);
      EXPECT_EQ(got->credential_id, 5);
      EXPECT_EQ(got->credential, "c");
      continue;
    }
    ASSERT_FALSE(got);
    if (cs.is) {
      EXPECT_TRUE(base::Is(got.error(), *cs.is));
    }
    if (cs.message.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(cs.message)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), cs.message);
    }
  }
  TestRequest sent = srv.RequestsTo("/api/v1/nodes").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(
      sent.body,
      R"({"installation_id":"inst-\u003c1\u003e","name":"pc \u0026 co","os":"linux","arch":"amd64","client_version":"dev","protocol_versions":[1]})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), std::string("Bearer ") + kToken);

  srv.HandleJSON("/api/v1/nodes", 201, ok);
  ASSERT_TRUE(c->RegisterNode(ctx(), RegisterNodeRequest{"i", "n", "linux", "amd64", "dev", {}}));
  EXPECT_TRUE(
      srv.RequestsTo("/api/v1/nodes").back().body.ends_with(R"("protocol_versions":null})"));
}

TEST(ClientTest, DoSendsWhatTheCallerGaveAndStreamsTheAnswer) {
  TestServer srv;
  const std::string big(1024 * 1024 + 10, 'z');
  srv.Handle("/api/v1/things", [&](const TestRequest&) {
    return TestResponse{500, {{"Content-Type", "text/plain"}, {"X-Extra", "1"}}, big};
  });
  auto c = newClient(srv);
  auto resp = c->Do(ctx(), "PUT", "/api/v1/things?a=1", "application/json", R"({"k":1})",
                    {{"if-match", "v1"}, {"idempotency-key", ""}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 500);
  EXPECT_EQ(resp->headers().Get("content-type"), "text/plain");
  EXPECT_EQ(resp->headers().Get("X-Extra"), "1");
  // The caller's cap holds exactly; the rest stays readable.
  EXPECT_EQ(resp->ReadAtMost(1024 * 1024 + 1).value().size(), 1024u * 1024 + 1);
  EXPECT_EQ(resp->ReadAtMost(100).value(), std::string(9, 'z'));
  char b[8];
  EXPECT_EQ(resp->Read(b).value(), 0u);
  resp->Close();

  TestRequest sent = srv.Requests().at(0);
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.target, "/api/v1/things?a=1");
  EXPECT_EQ(sent.body, R"({"k":1})");
  EXPECT_EQ(sent.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("If-Match"), "v1");
  EXPECT_FALSE(sent.HasHeader("Idempotency-Key"));
  EXPECT_FALSE(sent.HasHeader("Accept"));
  EXPECT_FALSE(sent.HasHeader("Expect"));

  // Without content type and body nothing of the kind is sent.
  ASSERT_TRUE(c->Do(ctx(), "GET", "/api/v1/things", "", std::nullopt, {}));
  TestRequest get = srv.Requests().at(1);
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.HasHeader("Content-Type"));
  EXPECT_EQ(get.body, "");
}

TEST(ClientTest, RequestsThatWouldChangeShapeAreRefusedBeforeSending) {
  TestServer srv;
  auto c = newClient(srv);
  struct Case {
    std::string method, path;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"GET", "/api/v1/x", {{"If-Match", "a\r\nX-Evil: 1"}}},
      {"GET", "/api/v1/x", {{"Bad Name", "v"}}},
      {"GE T", "/api/v1/x", {}},
      {"GET", "/api/v1/a b", {}},
  };
  for (const auto& cs : cases) {
    auto r = c->Do(ctx(), cs.method, cs.path, "", std::nullopt, cs.headers);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("client: build request: ")) << r.error().message();
    expectNoToken(r.error());
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(CheckRedirectTest, SameHostNameOnlyAndNeverDownFromHTTPS) {
  struct Case {
    std::string base, target;
    bool follow;
  };
  const Case cases[] = {
      {"https://a.test", "https://a.test:8443/x", true},
      {"https://a.test/api", "https://a.test/other", true},
      {"https://a.test", "https://b.test", false},
      {"https://a.test", "http://a.test", false},
      {"https://a.test", "HTTP://a.test/x", false},
      {"http://127.0.0.1:80", "https://127.0.0.1:8443/x", true},
      {"http://127.0.0.1:80", "http://127.0.0.1:81/x", true},
      {"http://127.0.0.1:80", "http://localhost:80/x", false},
      {"https://a.test", "https://A.test/x", false},
      {"https://a.test", "https://evil.test@a.test/x", true},
      {"https://a.test", "https://a.test@evil.test/x", false},
      {"http://127.0.0.1:80", "http://127.0.0.1.evil.test/x", false},
      {"http://127.0.0.1:80", "http://127.0.0.1:80.evil.test/x", false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.base + " -> " + cs.target);
    auto d = checkRedirect(cs.base, cs.target);
    if (cs.follow) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, RedirectDecision::Follow);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(),
                "client: redirect уводит токен с " + cs.base + " на " + cs.target);
    }
  }
  EXPECT_EQ(checkRedirect("::not a url", "https://a.test").value(),
            RedirectDecision::UseLastResponse);
}

TEST(ClientTest, RedirectToTheSameHostIsFollowedWithTheToken) {
  TestServer a, b;
  a.Handle("/api/v1/agents",
           [&](const TestRequest&) { return TestResponse::Redirect(307, b.URL() + "/moved"); });
  b.HandleJSON("/moved", 200, R"([{"id":3}])");
  auto c = newClient(a);
  EXPECT_EQ(c->Agents(ctx()).value(), (std::vector<Agent>{{3, "", ""}}));
  TestRequest followed = b.RequestsTo("/moved").at(0);
  EXPECT_EQ(followed.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(followed.Header("Accept"), "application/json");
}

TEST(ClientTest, RefusedRedirectsNeverReachTheTarget) {
  TestServer plainTarget;
  plainTarget.HandleJSON("/api/v1/agents", 200, "[]");
  TestServer tlsSource(TestServer::Mode::TLS);
  TestServer plainSource;
  struct Case {
    std::string name;
    TestServer* source;
    std::string target;
  };
  const Case cases[] = {
      {"another host name", &plainSource, plainTarget.URL("localhost") + "/api/v1/agents"},
      {"down from https", &tlsSource, plainTarget.URL() + "/api/v1/agents"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    cs.source->Handle("/api/v1/agents",
                      [&](const TestRequest&) { return TestResponse::Redirect(302, cs.target); });
    auto c = newClient(*cs.source, {cs.source == &tlsSource ? tlsSource.CAFile() : ""});
    auto got = c->Agents(ctx());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "client: сеть недоступна: client: redirect уводит токен с " +
                                         cs.source->URL() + " на " + cs.target);
    expectNoToken(got.error());
  }
  EXPECT_TRUE(plainTarget.Requests().empty());
}

TEST(ClientTest, RedirectsEndAfterTen) {
  TestServer srv;
  srv.Handle("/loop", [&](const TestRequest&) { return TestResponse::Redirect(302, "/loop"); });
  auto c = newClient(srv);
  auto r = c->Do(ctx(), "GET", "/loop", "", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "client: сеть недоступна: client: остановлено после 10 перенаправлений");
  EXPECT_EQ(srv.RequestsTo("/loop").size(), 11u);
}

TEST(ClientTest, RedirectMethodRules) {
  struct Case {
    int status;
    std::string wantMethod, wantBody;
  };
  const Case cases[] = {{301, "GET", ""},
                        {302, "GET", ""},
                        {303, "GET", ""},
                        {307, "POST", "payload"},
                        {308, "POST", "payload"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.status);
    TestServer srv;
    srv.Handle("/from",
               [&](const TestRequest&) { return TestResponse::Redirect(cs.status, "/to"); });
    srv.HandleJSON("/to", 200, "{}");
    auto r = newClient(srv)->Do(ctx(), "POST", "/from", "text/plain", "payload", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 200);
    TestRequest to = srv.RequestsTo("/to").at(0);
    EXPECT_EQ(to.method, cs.wantMethod);
    EXPECT_EQ(to.body, cs.wantBody);
    EXPECT_EQ(to.HasHeader("Content-Type"), cs.wantMethod == "POST");
  }
}

TEST(ClientTest, TransportFailuresAreNetworkErrors) {
  std::string deadURL;
  {
    TestServer gone;
    deadURL = gone.URL();
  }
  auto c = Client::Create(deadURL, kToken).value();
  auto caps = c->Capabilities(ctx());
  ASSERT_FALSE(caps);
  EXPECT_TRUE(caps.error().message().starts_with("client: сеть недоступна: "))
      << caps.error().message();
  auto reg = c->RegisterNode(ctx(), {"i", "n", "linux", "amd64", "dev", {1}});
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().message().starts_with("client: сеть недоступна: "));
}

TEST(ClientTest, LoopbackNeverGoesThroughTheEnvironmentsProxy) {
  TestServer srv;
  srv.HandleJSON("/api/v1/desktop/capabilities", 200, kCaps);
  dztest::ProxyTrap trap;  // every proxy variable points at it while it lives
  for (std::string url : {srv.URL(), srv.URL("localhost")}) {
    auto caps = Client::Create(url, kToken).value()->Capabilities(ctx());
    EXPECT_TRUE(caps) << url << ": " << caps.error().message();
  }
  // Nothing need listen on [::1]; whatever the outcome, the request goes there directly.
  (void)Client::Create("http://[::1]:" + std::to_string(srv.Port()), kToken)
      .value()
      ->Capabilities(ctx());
  EXPECT_EQ(trap.Seen(), std::vector<std::string>{});

  // A remote server keeps the proxy: the trap is asked for a tunnel (which carries no token).
  auto remote = Client::Create("https://remote.example", kToken).value()->Capabilities(ctx());
  EXPECT_FALSE(remote);
  EXPECT_EQ(trap.Seen(), std::vector<std::string>{"CONNECT remote.example:443 HTTP/1.1"});
}

TEST(ClientTest, TLSVerifiesTheCertificate) {
  TestServer srv(TestServer::Mode::TLS);
  srv.HandleJSON("/api/v1/desktop/capabilities", 200, kCaps);
  auto trusted = newClient(srv, {srv.CAFile()});
  ASSERT_TRUE(trusted->Capabilities(ctx())) << trusted->Capabilities(ctx()).error().message();
  EXPECT_EQ(Client::Create(srv.URL("localhost"), kToken, {srv.CAFile()})
                .value()
                ->Capabilities(ctx())
                .value()
                .server_id,
            "srv-a");

  // The system's roots do not know the test's certificate.
  auto system = newClient(srv);
  auto refused = system->Capabilities(ctx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("client: сеть недоступна: "));
  EXPECT_EQ(srv.RequestsTo("/api/v1/desktop/capabilities").size(), 2u);
}

TEST(ClientTest, CancellingTheContextEndsTheRequestAndTheBody) {
  TestServer srv;
  auto gate = srv.Hold("/api/v1/agents");
  srv.HandleJSON("/api/v1/agents", 200, "[]");
  srv.HandleJSON("/api/v1/blob", 200, std::string(100000, 'b'));
  auto c = newClient(srv);

  base::Context waiting = base::Context::Background().Child();
  base::Result<std::vector<Agent>> got = std::vector<Agent>{};
  std::thread t([&] { got = c->Agents(waiting); });
  gate->WaitArrived();
  waiting.Cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(got.error().message(), "client: сеть недоступна: context canceled");
  gate->Release();

  base::Context reading = base::Context::Background().Child();
  auto resp = c->Do(reading, "GET", "/api/v1/blob", "", std::nullopt, {});
  ASSERT_TRUE(resp);
  reading.Cancel();
  auto body = resp->ReadAtMost(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace client

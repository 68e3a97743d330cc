// The browser host end to end: the real dozerezad-odududa-webhost process, called over HTTP as
// the page calls it, connected to the real development server, with a real keyring daemon
// (the test runs under scripts/with-keyring.sh).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/devserver.h"
#include "testing/http_client.h"

namespace webhost {
namespace {

using dztest::Child;
using dztest::DevServer;
using dztest::Http;
using dztest::HttpResult;
using dztest::Loopback;
using Json = base::Json;

// Ends in a dot because call() appends the bare method name: "Status" becomes the path
// /bridge/quillmere/desktop/internal/shell.App.Status.
constexpr char kApp[] = "quillmere/desktop/internal/shell.App.";

// gtest builds a new fixture for each test, so every test has its own development server, host
// process, configuration directory and secret. A fatal failure in SetUp skips the test body but
// still runs TearDown.
class WebhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::Start();
    ASSERT_NE(server_, nullptr) << "quillmere-devserver did not start";
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/dz-webhost-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    config_ = tmpl;
    // Port 0 lets the system pick a free port, so a busy port can't fail the test. The real port
    // is known only from the host's first output line.
    host_ =
        Child::Start({dztest::BinDir() + "/dozerezad-odududa-webhost", "--listen", "127.0.0.1:0"},
                     {"XDG_CONFIG_HOME=" + config_});
    ASSERT_NE(host_, nullptr);
    auto line = host_->ReadLine();
    ASSERT_TRUE(line) << host_->Stderr();
    // http://127.0.0.1:PORT/#secret=HEX
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line->starts_with(prefix)) << *line;
    size_t slash = line->find("/#secret=");
    ASSERT_NE(slash, std::string::npos) << *line;
    port_ = static_cast<uint16_t>(std::stoi(line->substr(prefix.size(), slash - prefix.size())));
    // 9 is the length of "/#secret=". The secret runs to the end of the line, which ReadLine
    // returns without its newline.
    secret_ = line->substr(slash + 9);
    ASSERT_EQ(secret_.size(), 64u);
  }
  void TearDown() override { std::filesystem::remove_all(config_); }

  // A bridge call with the page's secret; every answer is kept for the token check.
  HttpResult call(const std::string& method, const Json& args) {
    HttpResult a = Http(Loopback(port_), "POST", "/bridge/" + std::string(kApp) + method,
                        base::WriteJson(args), {{"X-Bridge-Secret", secret_}});
    // Kept whatever the status, so error bodies are searched for the token too. Requests made with
    // Http directly are not recorded.
    answers_.push_back(a.body);
    return a;
  }
  // Bridge arguments are a JSON array with one element per parameter; the whole request object is
  // the single argument.
  HttpResult api(const Json& dto) { return call("ApiRequest", Json::array({dto})); }

  // Asks Status until `done` holds for it (at most a minute, the way the page polls).
  Json waitForStatus(const std::function<bool(const Json&)>& done) {
    // A timeout is not reported: the last status is returned either way, so the caller has to
    // check the condition again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json st;
    while (std::chrono::steady_clock::now() < deadline) {
      st = call("Status", Json::array()).Json();
      if (done(st)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return st;
  }
  // Ends the host with `sig` and returns its remaining standard output.
  std::string stop(int sig, int* status) {
    // With 0 no signal is sent, for a host that is already ending by itself. Output is then read
    // to its end before the exit status is taken, and SetUp has already consumed the address line,
    // so only what follows it is returned. The status is a raw wait status, to be read with
    // WIFEXITED and WEXITSTATUS.
    if (sig) kill(host_->pid(), sig);
    std::string rest;
    while (auto line = host_->ReadLine()) rest += *line + "\n";
    *status = host_->Signal(0);
    return rest;
  }

  // Declared before host_, so it is destroyed after it: members go in reverse order.
  std::unique_ptr<DevServer> server_;
  std::string config_;
  std::unique_ptr<Child> host_;
  uint16_t port_ = 0;
  std::string secret_;
  std::vector<std::string> answers_;
};

TEST_F(WebhostTest, ServesThePageAndGuardsEveryCallWithTheSecret) {
  HttpResult page = Http(Loopback(port_), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(Http(Loopback(port_), "GET", "/favicon-32x32.png").Header("content-type"), "image/png");
  EXPECT_EQ(Http(Loopback(port_), "GET", "/../../etc/passwd").status, 404);

  const std::string status = "/bridge/" + std::string(kApp) + "Status";
  // A missing secret and a wrong one get the same 403.
  EXPECT_EQ(Http(Loopback(port_), "POST", status, "[]").status, 403);
  EXPECT_EQ(Http(Loopback(port_), "POST", status, "[]", {{"X-Bridge-Secret", "00"}}).status, 403);
  HttpResult ok = Http(Loopback(port_), "POST", status, "[]", {{"X-Bridge-Secret", secret_}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Json()["session"]["state"], "disconnected");
  // Connect takes an address and a token. One argument too few is a malformed call and gives 400,
  // while an error from the method itself gives 500, as the next test shows.
  EXPECT_EQ(call("Connect", Json::array({server_->url})).status, 400);

  int exit = 0;
  std::string rest = stop(SIGTERM, &exit);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << host_->Stderr();
  EXPECT_EQ(rest, "dozerezad-odududa: завершён\n");
}

TEST_F(WebhostTest, ThePageWorksThroughTheHostAndNeverSeesTheToken) {
  HttpResult connected = call("Connect", Json::array({server_->url, server_->token_demo}));
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.Json()["state"], "connected");
  EXPECT_EQ(connected.Json()["username"], "demo");

  // Bad inputs get their exact message and never reach the server.
  struct Case {
    Json dto;
    std::string error;
  } cases[] = {
      {{{"method", "get"}, {"path", "/api/v1/agents"}}, R"(shell: метод "get" не разрешён)"},
      {{{"method", "GET"}, {"path", "/api/v2/dz-marker"}},
       "shell: путь не разрешён: /api/v2/dz-marker"},
      {{{"method", "GET"}, {"path", "/api/v1/dz-marker/../x"}},
       "shell: путь не разрешён: /api/v1/dz-marker/../x"},
      {{{"method", "POST"},
        {"path", "/api/v1/dz-marker"},
        {"headers", {{"If-Match", "1"}, {"if-match", "2"}}}},
       "shell: конфликтующие значения заголовка If-Match"},
  };
  // 500 is the status of the bridge call itself; the method's message is in the "error" field of
  // the body.
  for (const Case& c : cases) {
    HttpResult a = api(c.dto);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.Json()["error"], c.error);
  }
  // ReadBlob takes a bare path instead of a request object, yet refuses a path with ".." in the
  // same words as ApiRequest.
  HttpResult blob = call("ReadBlob", Json::array({"/api/v1/dz-marker/../../x"}));
  EXPECT_EQ(blob.Json()["error"], "shell: путь не разрешён: /api/v1/dz-marker/../../x");

  // Statuses of the server reach the page as statuses.
  HttpResult missing = api({{"method", "GET"}, {"path", "/api/v1/agents/99/messages"}});
  // Two statuses are in play: the outer 200 says the bridge call worked, the inner "status" is the
  // server's own answer.
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.Json()["status"], 404);
  // The page's bogus Authorization header must not displace the host's credentials: the server
  // still answers 200.
  HttpResult unauthorized = api({{"method", "GET"},
                                 {"path", "/api/v1/agents"},
                                 {"headers", {{"Authorization", "Bearer nope"}}}});
  EXPECT_EQ(unauthorized.Json()["status"], 200);

  // Local tools on: the device registers and comes online, and a call of the server runs in a
  // worker process of the host and comes back acknowledged.
  ASSERT_EQ(call("SetToolsEnabled", Json::array({true})).status, 200);
  Json st = waitForStatus(
      [](const Json& s) { return s["session"].value("node_status", "") == "online"; });
  ASSERT_EQ(st["session"].value("node_status", ""), "online") << st.dump();
  EXPECT_EQ(st["session"]["tools_enabled"], true);

  // The last colon is the one before the port; the first would be the one after "http".
  uint16_t serverPort =
      static_cast<uint16_t>(std::stoi(server_->url.substr(server_->url.rfind(':') + 1)));
  Json offer = {{"user", "demo"},
                {"agent_id", 1},
                {"tool", "list_dir"},
                {"args", {{"path", "."}}},
                {"policy_snapshot",
                 {{"server_agent", {{"list_dir", "allow"}}},
                  {"owner_allowance", {{"list_dir", "allow"}}},
                  {"run_snapshot", {{"list_dir", "allow"}}},
                  {"policy_revision", 1}}}};
  // Sent straight to the development server, not through the host, so it needs no bridge secret.
  HttpResult offered =
      Http(Loopback(serverPort), "POST", "/__control/node/calls", base::WriteJson(offer));
  ASSERT_EQ(offered.status, 200) << offered.body;
  std::string callID = offered.Json()["call_id"];
  Json record;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    record = Http(Loopback(serverPort), "GET", "/__control/node/calls/" + callID).Json();
    if (record.value("state", "") == "acked") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(record.value("state", ""), "acked") << record.dump();
  // "acked" alone does not tell how the call ended, so the outcome is taken from the call.result
  // frame; if there were several, the last one would decide.
  bool succeeded = false;
  for (const Json& f : record["frames"]) {
    if (f["frame"].value("type", "") == "call.result") {
      succeeded = f["frame"]["body"].value("status", "") == "succeeded";
    }
  }
  EXPECT_TRUE(succeeded) << record.dump();

  HttpResult logout = call("Logout", Json::array());
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(call("Status", Json::array()).Json()["session"]["state"], "disconnected");

  int exit = 0;
  std::string rest = stop(SIGINT, &exit);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  EXPECT_EQ(rest, "dozerezad-odududa: завершён\n");

  // Checked after the host has exited, so the answers and its standard error cover the whole run,
  // from Connect to shutdown.
  for (const std::string& a : answers_)
    EXPECT_EQ(a.find(server_->token_demo), std::string::npos) << a;
  EXPECT_EQ(host_->Stderr().find(server_->token_demo), std::string::npos) << host_->Stderr();
  // The server never saw the refused requests.
  server_->Stop();
  // Stopped first so that the log is complete. The marker occurs only in paths that the host must
  // refuse; the lowercase "get" case has an ordinary path and is not covered by this search.
  EXPECT_EQ(server_->Stderr().find("dz-marker"), std::string::npos) << server_->Stderr();
}

// A download is the browser's own request to an address of the host: the file streamed as an
// attachment, once; the address is worth nothing after, and no other one opens anything.
TEST_F(WebhostTest, ADownloadAddressServesItsOneFileOnce) {
  ASSERT_EQ(call("Connect", Json::array({server_->url, server_->token_demo})).status, 200);
  auto put = server_->Control("POST", "/__control/workspace/file",
                              Json{{"agent_id", 1},
                                   {"path", "dl/отчёт \"1\".bin"},
                                   {"base64", "AAECAw=="},
                                   {"mime_type", "application/x-test"}});
  ASSERT_EQ(put.status, 200);
  HttpResult started = call(
      "DownloadFile",
      Json::array(
          {"/api/v1/agents/1/workspace/read?path=dl%2F%D0%BE%D1%82%D1%87%D1%91%D1%82%20%221%22.bin",
           "отчёт \"1\".bin"}));
  ASSERT_EQ(started.status, 200) << started.body;
  Json t = started.Json();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/download/";
  ASSERT_TRUE(t["url"].get<std::string>().starts_with(prefix)) << t.dump();
  // "/download/" is 10 characters, so starting 10 before the end of the prefix drops the scheme,
  // host and port and keeps the path with its token.
  std::string target = t["url"].get<std::string>().substr(prefix.size() - 10);  // "/download/…"
  EXPECT_EQ(t["state"], "waiting");

  // The browser's request carries no secret: the token is its whole authorisation.
  HttpResult file = Http(Loopback(port_), "GET", target, "", {});
  ASSERT_EQ(file.status, 200) << file.body;
  // The explicit length is needed: the data begins with a zero byte, and without it the string
  // would be empty.
  EXPECT_EQ(file.body, std::string("\0\1\2\3", 4));
  EXPECT_EQ(file.Header("content-type"), "application/x-test");
  EXPECT_EQ(file.Header("content-length"), "4");
  // The plain filename is an ASCII fallback in which each unsafe byte becomes "_": the five
  // Cyrillic letters are ten UTF-8 bytes, hence ten underscores, and each quote gives one more.
  // The exact name travels percent-encoded in filename*.
  EXPECT_EQ(file.Header("content-disposition"),
            "attachment; filename=\"__________ _1_.bin\"; "
            "filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%20%221%22.bin");
  EXPECT_EQ(file.Header("cache-control"), "no-store");
  // Asked only after the body has arrived in full; "done" as a field counts bytes and matches the
  // content length of 4.
  Json end = call("TransferProgress", Json::array({t["id"], 0, "waiting"})).Json();
  EXPECT_EQ(end["state"], "done") << end.dump();
  EXPECT_EQ(end["done"], 4);

  // In order: the address already used, the same with its last character set to "0", an empty
  // token and two attempts to climb out of /download/. If the token already ended in "0" the
  // second equals the first and is refused all the same. One status and message for all of them
  // tells the caller nothing about why.
  for (const std::string& other :
       {target, target.substr(0, target.size() - 1) + "0", std::string("/download/"),
        std::string("/download/../bridge/x"), std::string("/download/%2e%2e/index.html")}) {
    HttpResult refused = Http(Loopback(port_), "GET", other, "", {});
    EXPECT_EQ(refused.status, 404) << other;
    EXPECT_EQ(refused.Json()["error"], "shell: ссылка скачивания недействительна") << other;
  }
}

TEST_F(WebhostTest, QuitAppEndsTheHostInOrder) {
  // The answer must still arrive although the call ends the host: Run waits for open connections
  // before it shuts down.
  EXPECT_EQ(call("QuitApp", Json::array()).status, 200);
  int exit = 0;
  // No signal here, so a clean exit can only come from QuitApp.
  std::string rest = stop(0, &exit);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
  EXPECT_EQ(rest, "dozerezad-odududa: завершён\n");
}

}  // namespace
}  // namespace webhost

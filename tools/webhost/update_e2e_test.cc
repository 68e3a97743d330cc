// Self-update end to end: a copy of the browser test host (the App of the product with its
// update service) in a temporary folder, given the public half of a key pair made for this run,
// checks the development server's update channel over TLS, installs a signed executable in its
// own place and starts it, and quits in order. A second development server, plain, is the
// Quillmere server the host connects to and whose tool calls run during the update.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/http_transport.h"
#include "testing/devserver.h"
#include "testing/held_file.h"
#include "testing/http_client.h"
#include "update/testing/test_key.h"

namespace webhost {
namespace {

using base::Json;
using dztest::Child;
using dztest::DevServer;
using dztest::Http;
using dztest::HttpResult;
using dztest::Loopback;
using update::testing::Base64;
using update::testing::TestKey;
namespace fs = std::filesystem;

constexpr char kApp[] = "quillmere/desktop/internal/shell.App.";
constexpr char kManifestPath[] = "/updates/desktop/stable-linux-amd64.json";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

using dztest::HeldFile;

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    updates_ = DevServer::Start({"--tls"});
    ASSERT_NE(updates_, nullptr);
    char tmpl[] = "/tmp/dz-update-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/install");
    exe_ = dir_ + "/install/dozerezad-odududa";
    original_ = readFile(dztest::BinDir() + "/dozerezad-odududa-webhost");
    ASSERT_FALSE(original_.empty());
    std::ofstream(exe_, std::ios::binary) << original_;
    ::chmod(exe_.c_str(), 0755);
    // The new release: a program that says which version it is and with what it was started.
    newExe_ = "#!/bin/sh\necho \"v9.9.9 $*\" > '" + dir_ + "/started'\n";
    transport_ = client::HttpTransport::Create({.caFile = updates_->cert_file});
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(dir_);
  }

  void startHost(bool withKey) {
    std::vector<std::string> argv{exe_, "--listen", "127.0.0.1:0", "--update-ca",
                                  updates_->cert_file};
    if (withKey) argv.insert(argv.end(), {"--update-key", key_.PublicKeyBase64()});
    host_ = Child::Start(argv, {"XDG_CONFIG_HOME=" + dir_ + "/config"});
    ASSERT_NE(host_, nullptr);
    auto line = host_->ReadLine();
    ASSERT_TRUE(line) << host_->Stderr();
    size_t colon = line->rfind(':'), slash = line->find("/#secret=");
    ASSERT_NE(slash, std::string::npos) << *line;
    port_ = static_cast<uint16_t>(std::stoi(line->substr(colon + 1, slash - colon - 1)));
    secret_ = line->substr(slash + 9);
  }
  HttpResult call(const std::string& method, const Json& args) {
    return Http(Loopback(port_), "POST", "/bridge/" + std::string(kApp) + method,
                base::WriteJson(args), {{"X-Bridge-Secret", secret_}});
  }
  // The update channel's control API (over TLS).
  void release(const Json& body) {
    client::HttpRequest req{.method = "POST",
                            .url = updates_->url + "/__control/update/release",
                            .headers = {},
                            .body = base::WriteJson(body)};
    auto res =
        transport_->RoundTrip(base::Context::Background(), std::move(req),
                              [](const std::string&) -> base::Result<client::RedirectDecision> {
                                return client::RedirectDecision::UseLastResponse;
                              });
    ASSERT_TRUE(res.has_value()) << res.error().message();
    ASSERT_EQ(res->status(), 200);
  }
  void publish(const std::string& version, const std::string& fault = "") {
    release({{"version", version},
             {"executable_b64", Base64(newExe_)},
             {"signature", key_.SignBase64(newExe_)},
             {"fault", fault}});
  }
  std::string manifestURL() const { return updates_->url + kManifestPath; }
  std::string applyError(const std::string& expected) {
    HttpResult a = call("ApplyUpdate", Json::array({manifestURL(), true, expected}));
    EXPECT_EQ(a.status, 500) << a.body;
    return a.Json().value("error", "");
  }

  TestKey key_;
  std::unique_ptr<DevServer> updates_;
  std::shared_ptr<client::HttpTransport> transport_;
  std::string dir_, exe_, original_, newExe_;
  std::unique_ptr<Child> host_;
  uint16_t port_ = 0;
  std::string secret_;
};

TEST_F(UpdateEndToEnd, RefusalsChangeNothing) {
  startHost(true);
  publish("9.9.9");
  HttpResult checked = call("CheckUpdate", Json::array({manifestURL()}));
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.Json(), Json::parse(R"({"hasUpdate":true,"version":"9.9.9","activeCalls":0})"));

  struct Case {
    std::string fault, version, expected, error;
  };
  const Case cases[] = {
      {"tampered", "9.9.9", "9.9.9", "update: bad manifest: payload digest mismatch"},
      {"missing", "9.9.9", "9.9.9", "update: артефакт не прошёл проверку: HTTP 404"},
      {"", "9.9.10", "9.9.9", "shell: манифест изменился: показан 9.9.9, доступен 9.9.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.version);
    publish(c.version, c.fault);
    std::string error = applyError(c.expected);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(readFile(exe_), original_);
  }
  HttpResult status = call("Status", Json::array());
  EXPECT_EQ(status.Json()["updateByPackageManager"], false);
  EXPECT_EQ(call("QuitApp", Json::array()).status, 200);
  EXPECT_EQ(host_->ReadLine(), "dozerezad-odududa: завершён");

  // A host without a key refuses every release.
  startHost(false);
  publish("9.9.9");
  EXPECT_EQ(applyError("9.9.9"), "update: no public key configured");
  EXPECT_EQ(readFile(exe_), original_);
}

// A hostile update channel: the unsigned manifest is as large as it likes, points at a local
// device, or is redirected (itself or its executable) to plain http. Each is an error with its
// text; the host keeps running and its executable is unchanged.
TEST_F(UpdateEndToEnd, AHostileChannelGetsErrorsNeverACrashOrAHang) {
  startHost(true);
  publish("9.9.9");
  const std::string noLocal =
      "update: артефакт не прошёл проверку: схема file не поддерживается для манифеста по https";
  struct Case {
    std::string name;
    Json channel;
    std::string check, apply;  // the errors' beginnings; an empty check succeeds
  };
  const Case cases[] = {
      {"a manifest of 2 MiB",
       {{"manifest_padding", 2 << 20}},
       "shell: манифест: update: bad manifest: larger than 1048576 bytes",
       "shell: манифест: update: bad manifest: larger than 1048576 bytes"},
      {"an executable at /dev/zero",
       {{"manifest_padding", 0},
        {"manifest_content_type", "text/plain"},
        {"manifest_body",
         update::testing::SignedManifest(key_, "9.9.9", "file:///dev/zero", newExe_)}},
       "",
       noLocal},
      {"a manifest redirected to http",
       {{"manifest_body", ""}, {"manifest_redirect", "http://127.0.0.1:9/m.json"}},
       "shell: манифест: update: download: redirect must stay on https: http://127.0.0.1:9/m.json",
       "shell: манифест: update: download: redirect must stay on https: http://127.0.0.1:9/m.json"},
      {"an executable redirected to http",
       {{"manifest_redirect", ""}, {"artifact_redirect", "http://127.0.0.1:9/exe"}},
       "",
       "update: download: redirect must stay on https: http://127.0.0.1:9/exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release(c.channel);
    HttpResult checked = call("CheckUpdate", Json::array({manifestURL()}));
    if (c.check.empty()) {
      EXPECT_EQ(checked.status, 200) << checked.body;
    } else {
      EXPECT_EQ(checked.status, 500);
      EXPECT_TRUE(checked.Json().value("error", "").starts_with(c.check)) << checked.body;
    }
    std::string error = applyError("9.9.9");
    EXPECT_TRUE(error.starts_with(c.apply)) << error;
    EXPECT_EQ(readFile(exe_), original_);
    EXPECT_EQ(call("Status", Json::array()).status, 200);
  }
  // The channel behaves again: the same host installs.
  release({{"artifact_redirect", ""}});
  HttpResult checked = call("CheckUpdate", Json::array({manifestURL()}));
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(call("QuitApp", Json::array()).status, 200);
  EXPECT_EQ(host_->ReadLine(), "dozerezad-odududa: завершён");
}

TEST_F(UpdateEndToEnd, InstallsStopsRunningCallsFirstAndRelaunches) {
  auto quillmere = DevServer::Start();
  ASSERT_NE(quillmere, nullptr);
  startHost(true);
  ASSERT_EQ(call("Connect", Json::array({quillmere->url, quillmere->token_demo})).status, 200);
  ASSERT_EQ(call("SetToolsEnabled", Json::array({true})).status, 200);
  ASSERT_TRUE(eventually([&] {
    return call("Status", Json::array()).Json()["session"].value("node_status", "") == "online";
  }));

  // Two calls that run until their files are let go, which they are not here.
  std::string ws = dir_ + "/config/dozerezad-odududa/node-workspace/agent-1";
  HeldFile p1(ws + "/p1"), p2(ws + "/p2");
  ASSERT_TRUE(p1.Made() && p2.Made());
  std::vector<std::string> ids;
  for (const char* name : {"p1", "p2"}) {
    Json offer = {{"user", "demo"},
                  {"agent_id", 1},
                  {"tool", "read_file"},
                  {"args", {{"path", name}}},
                  {"policy_snapshot",
                   {{"server_agent", {{"read_file", "allow"}}},
                    {"owner_allowance", {{"read_file", "allow"}}},
                    {"run_snapshot", {{"read_file", "allow"}}},
                    {"policy_revision", 1}}}};
    HttpResult offered = Http(*quillmere, "POST", "/__control/node/calls", base::WriteJson(offer));
    ASSERT_EQ(offered.status, 200) << offered.body;
    ids.push_back(offered.Json()["call_id"]);
  }
  auto callRecord = [&](const std::string& id) {
    return Http(*quillmere, "GET", "/__control/node/calls/" + id).Json();
  };
  auto callState = [&](const std::string& id) { return callRecord(id).value("state", ""); };
  ASSERT_TRUE(
      eventually([&] { return callState(ids[0]) == "started" && callState(ids[1]) == "started"; }));

  publish("9.9.9");
  ASSERT_TRUE(eventually([&] {
    return call("CheckUpdate", Json::array({manifestURL()})).Json().value("activeCalls", 0) == 2;
  }));
  // A tampered executable is refused and the calls keep running.
  publish("9.9.9", "tampered");
  EXPECT_TRUE(applyError("9.9.9").starts_with("update: bad manifest: payload digest mismatch"));
  for (const auto& id : ids) EXPECT_EQ(callState(id), "started") << callRecord(id).dump();

  publish("9.9.9");
  HttpResult applied = call("ApplyUpdate", Json::array({manifestURL(), true, "9.9.9"}));
  ASSERT_EQ(applied.status, 200) << applied.body << host_->Stderr();
  EXPECT_EQ(applied.Json(), Json::parse(R"({"newVersion":"9.9.9","relaunched":true})"));
  // The calls were stopped (and their results delivered) before the answer.
  for (const auto& id : ids) EXPECT_NE(callState(id), "started") << id;

  EXPECT_EQ(readFile(exe_), newExe_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), original_);
  // The new program ran, with the arguments of the old one.
  ASSERT_TRUE(eventually([&] { return !readFile(dir_ + "/started").empty(); }));
  EXPECT_EQ(readFile(dir_ + "/started"), "v9.9.9 --listen 127.0.0.1:0 --update-ca " +
                                             updates_->cert_file + " --update-key " +
                                             key_.PublicKeyBase64() + "\n");
  EXPECT_EQ(call("Status", Json::array()).Json()["updateVersion"], "");

  // The page quits the old one after the announcement.
  EXPECT_EQ(call("QuitApp", Json::array()).status, 200);
  EXPECT_EQ(host_->ReadLine(), "dozerezad-odududa: завершён");
  int status = host_->Signal(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace webhost

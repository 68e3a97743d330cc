// The whole node runtime for real: the development server on loopback, a device assembled as
// the program does it, and the product executable as the tool worker. Calls are driven through
// the server's control API.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "node/journal/testing/journal_files.h"
#include "node/testing/device.h"
#include "nodeproto/testing/fake_clock.h"
#include "testing/devserver.h"
#include "testing/eventually.h"
#include "testing/heap_in_use.h"
#include "testing/held_file.h"

namespace node {
namespace {

using base::Json;
using dztest::DevServer;
using dztest::Eventually;
using testing::TestDevice;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string worker() {
  return dztest::BinDir() + "/dozerezad-odududa";
}

// Runs the worker directly, as the reference for what a call must return.
std::pair<int, std::string> runWorker(const std::string& tool, const Json& args,
                                      const std::string& workspace) {
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  std::string argsEnv = "QUILLMERE_NODE_TOOL_ARGS=" + base::WriteJson(args);
  std::string wsEnv = "QUILLMERE_NODE_TOOL_WORKSPACE=" + workspace;
  std::string path = worker();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    if (::chdir(workspace.c_str()) != 0) ::_exit(127);
    char* argv[] = {path.data(), const_cast<char*>("--node-tool-run"),
                    const_cast<char*>(tool.c_str()), nullptr};
    char* envp[] = {argsEnv.data(), wsEnv.data(), nullptr};
    ::execve(path.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

Json callRequest(const std::string& tool, const Json& args) {
  return Json{{"user", "demo"}, {"agent_id", 1},       {"tool", tool},
              {"args", args},   {"max_runtime_ms", 0}, {"policy", "allow"}};
}

// The frames of one type that the server received for a call.
std::vector<Json> received(const Json& call, const std::string& type) {
  std::vector<Json> out;
  if (!call.is_object() || !call["frames"].is_array()) return out;
  for (const Json& f : call["frames"]) {
    if (f["direction"] == "in" && f["frame"]["type"] == type) out.push_back(f["frame"]);
  }
  return out;
}

class NodeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::Start();
    ASSERT_NE(server_, nullptr);
    device_ = TestDevice::Create(server_->url, server_->token_demo, dir_.File("data"), worker());
    ASSERT_NE(device_, nullptr);
    // The recovery schedule on a clock that stands still unless a test moves it.
    device_->manager().SetClock(clock_);
    device_->manager().Start();
    ASSERT_TRUE(Eventually([&] { return !server_->DeviceConnection().empty(); }));
    EXPECT_EQ(device_->NodeStatus(), "online");
  }
  void TearDown() override {
    device_.reset();
    server_.reset();
  }

  // Waits until the call has ended on the server; its record.
  Json finished(const std::string& id,
                const std::set<std::string>& states = {"acked", "rejected"}) {
    Json call;
    bool ok = Eventually([&] {
      call = server_->Call(id);
      return call.is_object() && states.contains(call.value("state", ""));
    });
    EXPECT_TRUE(ok) << id << " " << call.dump();
    return call;
  }
  std::string journalState(const std::string& id) {
    auto r = device_->journal().Get(base::Context::Background(), id);
    return r && *r ? (*r)->State : "";
  }
  std::string workspace() { return device_->workspace(1); }

  testing::TempDir dir_;
  std::shared_ptr<nodeproto::FakeClock> clock_ = std::make_shared<nodeproto::FakeClock>();
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<TestDevice> device_;
};

TEST_F(NodeEndToEnd, SixToolsReturnTheWorkersExactResult) {
  std::string twin = dir_.File("twin");
  for (const std::string& ws : {workspace(), twin}) {
    writeFile(ws + "/src/main.txt", "first line\nsecond <line> & more\n");
  }
  struct Case {
    std::string tool;
    Json args;
  } cases[] = {
      {"write_file", {{"path", "notes/a.txt"}, {"content", "alpha\nbeta <b>\n"}}},
      {"read_file", {{"path", "notes/a.txt"}}},
      {"edit_file", {{"path", "notes/a.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}}},
      {"list_dir", {{"path", "."}, {"recursive", true}}},
      {"grep", {{"pattern", "gam+a|second"}, {"path", "."}}},
      {"generate_file", {{"filename", "report.txt"}, {"content", "report body"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    std::string id = server_->Offer(callRequest(c.tool, c.args));
    ASSERT_FALSE(id.empty());
    Json call = finished(id);
    EXPECT_EQ(call["state"], "acked");
    auto results = received(call, "call.result");
    ASSERT_EQ(results.size(), 1u);
    auto [code, expected] = runWorker(c.tool, c.args, twin);
    EXPECT_EQ(code, 0);
    // Texts that name the workspace name the device's own.
    for (size_t at; (at = expected.find(twin)) != std::string::npos;) {
      expected.replace(at, twin.size(), workspace());
    }
    EXPECT_EQ(results[0]["body"]["result"], expected);
    EXPECT_EQ(results[0]["body"]["status"], "succeeded");
    EXPECT_FALSE(expected.starts_with("Error")) << expected;
    // The server counts the call acknowledged when it sends the acknowledgement; the device
    // records it once the frame has arrived.
    EXPECT_TRUE(Eventually([&] { return journalState(id) == "acknowledged"; })) << journalState(id);
  }
  std::ifstream edited(workspace() + "/notes/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(edited), {}), "alpha\ngamma <b>\n");
}

TEST_F(NodeEndToEnd, RefusedPolicyIsRejected) {
  Json req = callRequest("write_file", {{"path", "x.txt"}, {"content", "x"}});
  req["policy"] = "deny";
  std::string id = server_->Offer(req);
  Json call = finished(id);
  EXPECT_EQ(call["state"], "rejected");
  auto rejected = received(call, "call.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["body"]["reason"], "permission_denied");
  EXPECT_EQ(rejected[0]["body"]["message"], "tool not allowed: write_file");
  EXPECT_FALSE(std::filesystem::exists(workspace() + "/x.txt"));
}

using dztest::HeldFile;

TEST_F(NodeEndToEnd, CancelStopsARunningWorker) {
  HeldFile held(workspace() + "/held");
  ASSERT_TRUE(held.Made());
  std::string id = server_->Offer(callRequest("read_file", {{"path", "held"}}));
  finished(id, {"started"});
  ASSERT_EQ(server_->Control("POST", "/__control/node/calls/" + id + "/cancel").status, 200);
  // The file is still held: only a stopped worker can have ended the call.
  Json call = finished(id, {"acked"});
  EXPECT_EQ(received(call, "call.cancelled").size(), 1u);
  auto results = received(call, "call.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["body"]["status"], "failed");
}

TEST_F(NodeEndToEnd, ResultFinishedWhileDisconnectedGoesOutAfterTheNextHandshake) {
  HeldFile held(workspace() + "/held", "late text");
  ASSERT_TRUE(held.Made());
  std::string id = server_->Offer(callRequest("read_file", {{"path", "held"}}));
  finished(id, {"started"});
  std::string first = server_->DeviceConnection();
  ASSERT_TRUE(Eventually([&] { return held.OpenedElsewhere(); }));
  device_->manager().Stop();
  held.Release();
  ASSERT_TRUE(Eventually([&] { return journalState(id) == "succeeded"; }));
  EXPECT_EQ(received(server_->Call(id), "call.result").size(), 0u);

  device_->manager().Start();
  Json call = finished(id, {"acked"});
  auto results = received(call, "call.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0]["connection_id"], first);
  EXPECT_NE(results[0]["body"]["result"].get<std::string>().find("late text"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return journalState(id) == "acknowledged"; }));
}

TEST_F(NodeEndToEnd, EveryCallIsAcknowledgedOnceAcrossRandomDrops) {
  const int kCalls = kSanitized ? 100 : 500;
  const int kBatch = 8;
  std::string twin = dir_.File("twin");
  std::string text;
  for (int i = 0; i < 16; ++i)
    text += "line " + std::to_string(i) + " of the small file, padded...\n";
  writeFile(workspace() + "/small.txt", text);
  writeFile(twin + "/small.txt", text);
  Json args = {{"path", "small.txt"}};
  std::string expected = runWorker("read_file", args, twin).second;

  std::mt19937 rng(20260301);
  std::vector<std::string> done;
  int lost = 0, drops = 0;
  while (static_cast<int>(done.size()) < kCalls) {
    int n = std::min<int>(kBatch, kCalls - static_cast<int>(done.size()));
    int dropAt = rng() % 3 == 0 ? static_cast<int>(rng() % n) : -1;
    std::vector<std::pair<std::string, std::string>> batch;  // call id, connection of its offer
    for (int i = 0; i < n; ++i) {
      if (i == dropAt) {
        // The channel has lasted: its loss starts a fresh plan, with an attempt at once.
        clock_->Advance(kEstablishedAfter);
        server_->Control("POST", "/__control/node/drop", Json{{"abrupt", rng() % 2 == 0}});
        ++drops;
      }
      std::string conn = server_->DeviceConnection();
      std::string id = server_->Offer(callRequest("read_file", args));
      ASSERT_FALSE(id.empty());
      batch.emplace_back(id, conn);
    }
    for (auto& [id, conn] : batch) {
      // Done when acknowledged. Lost when the offer or start went down with its connection:
      // the device is on a newer connection and never started the call.
      bool settled = Eventually([&] {
        std::string state = server_->Call(id).value("state", "");
        if (state == "acked") return true;
        std::string now = server_->DeviceConnection();
        std::string local = journalState(id);
        return !now.empty() && now != conn && (local.empty() || local == "prepared") &&
               server_->Call(id).value("state", "") != "acked";
      });
      ASSERT_TRUE(settled) << id;
      if (server_->Call(id).value("state", "") == "acked") {
        done.push_back(id);
      } else {
        ++lost;
      }
    }
  }
  std::cout << "calls " << done.size() << ", drops " << drops << ", lost before start " << lost
            << "\n";

  // Everything settles: no result waits in the journal.
  ASSERT_TRUE(Eventually([&] {
    auto undelivered = device_->journal().Undelivered(base::Context::Background());
    return undelivered && undelivered->empty();
  }));
  std::map<std::string, size_t> deliveries;
  for (const std::string& id : done) {
    Json call = server_->Call(id);
    auto results = received(call, "call.result");
    ASSERT_GE(results.size(), 1u) << id;
    // A result may go out more than once (again after a reconnection, or from the re-sending
    // at a handshake racing the executor's own delivery), always the same.
    for (const Json& r : results) {
      EXPECT_EQ(r["body"]["result"], expected) << id;
      EXPECT_EQ(r["body"]["status"], "succeeded") << id;
      EXPECT_EQ(r["body"]["result_id"], "res-" + id);
    }
    deliveries[id] = results.size();
    EXPECT_EQ(journalState(id), "acknowledged") << id;
  }

  // After one more reconnection nothing acknowledged is sent again.
  std::string before = server_->DeviceConnection();
  clock_->Advance(kEstablishedAfter);
  server_->Control("POST", "/__control/node/drop", Json{{"abrupt", false}});
  ASSERT_TRUE(Eventually([&] {
    std::string now = server_->DeviceConnection();
    return !now.empty() && now != before;
  }));
  std::string probe = server_->Offer(callRequest("read_file", args));
  finished(probe);
  for (const std::string& id : done) {
    EXPECT_EQ(received(server_->Call(id), "call.result").size(), deliveries[id]) << id;
  }
}

// The device as a process of its own, so that it can be killed.
class DeviceProcess {
 public:
  DeviceProcess(const DevServer& s, const std::string& dataDir) {
    const char* tests = std::getenv("DZ_TEST_BIN_DIR");
    std::string path = std::string(tests ? tests : ".") + "/node_test_device";
    std::string w = worker();
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execl(path.c_str(), path.c_str(), s.url.c_str(), s.token_demo.c_str(), dataDir.c_str(),
              w.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[16] = {};
    EXPECT_GT(::read(out[0], buf, sizeof buf - 1), 0);  // "started"
    ::close(out[0]);
  }
  ~DeviceProcess() { End(SIGTERM); }
  // Sends the signal and waits; the exit status.
  int End(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

TEST(NodeCrash, KilledDeviceRecoversItsCalls) {
  auto server = DevServer::Start();
  ASSERT_NE(server, nullptr);
  testing::TempDir dir;
  std::string data = dir.File("data");
  std::string ws = data + "/node-workspace/agent-1";
  writeFile(ws + "/a.txt", "some text\n");

  auto device = std::make_unique<DeviceProcess>(*server, data);
  ASSERT_TRUE(Eventually([&] { return !server->DeviceConnection().empty(); }));
  std::string first = server->DeviceConnection();

  // Finished but never acknowledged.
  std::vector<std::string> unacked;
  for (int i = 0; i < 3; ++i) {
    Json req = callRequest("read_file", {{"path", "a.txt"}});
    req["ack"] = false;
    unacked.push_back(server->Offer(req));
  }
  // Running when the device dies.
  HeldFile p1(ws + "/p1"), p2(ws + "/p2");
  std::vector<std::string> running{server->Offer(callRequest("read_file", {{"path", "p1"}})),
                                   server->Offer(callRequest("read_file", {{"path", "p2"}}))};
  for (const auto& id : unacked) {
    ASSERT_TRUE(Eventually([&] { return server->Call(id).value("state", "") == "result"; }));
  }
  for (const auto& id : running) {
    ASSERT_TRUE(Eventually([&] { return server->Call(id).value("state", "") == "started"; }));
  }

  int status = device->End(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));
  p1.Release();
  p2.Release();

  device = std::make_unique<DeviceProcess>(*server, data);
  std::string second;
  ASSERT_TRUE(Eventually([&] {
    second = server->DeviceConnection();
    return !second.empty() && second != first;
  }));
  for (const auto& id : unacked) {
    ASSERT_TRUE(Eventually([&] {
      auto results = received(server->Call(id), "call.result");
      return results.size() == 2 && results[1]["connection_id"] == second;
    })) << id;
  }
  ASSERT_EQ(device->End(SIGTERM), 0);

  auto journal = Journal::Create(data + "/node-journal.db");
  ASSERT_TRUE(journal) << journal.error().message();
  base::Context bg = base::Context::Background();
  for (const auto& id : running) {
    auto r = (*journal)->Get(bg, id);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->State, "unknown");
    EXPECT_EQ((*r)->ResultPayload, "");
    EXPECT_EQ(received(server->Call(id), "call.result").size(), 0u);
  }
  for (const auto& id : unacked) {
    auto r = (*journal)->Get(bg, id);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->State, "succeeded");
    EXPECT_NE((*r)->ResultPayload.find("some text"), std::string::npos);
  }
}

// The activity record after a kill: the call that was running is "unknown", and the one that had
// finished while its result went unacknowledged completes its delivery after the restart.
TEST(NodeCrash, ActivityAfterAKillShowsUnknownAndCompletesDelivery) {
  auto server = DevServer::Start();
  ASSERT_NE(server, nullptr);
  testing::TempDir dir;
  std::string data = dir.File("data");
  std::string ws = data + "/node-workspace/agent-1";
  auto device = std::make_unique<DeviceProcess>(*server, data);
  ASSERT_TRUE(Eventually([&] { return !server->DeviceConnection().empty(); }));

  HeldFile finishes(ws + "/finishes", "finished text"), interrupted(ws + "/interrupted");
  std::string done = server->Offer(callRequest("read_file", {{"path", "finishes"}}));
  std::string cut = server->Offer(callRequest("read_file", {{"path", "interrupted"}}));
  for (const auto& id : {done, cut}) {
    ASSERT_TRUE(Eventually([&] { return server->Call(id).value("state", "") == "started"; }));
  }
  ASSERT_TRUE(Eventually([&] { return finishes.OpenedElsewhere(); }));
  ASSERT_TRUE(Eventually([&] { return interrupted.OpenedElsewhere(); }));

  // The server stops answering, so the finished call's result waits unacknowledged.
  ASSERT_EQ(server->Control("POST", "/__control/node/silence", Json{{"on", true}}).status, 200);
  finishes.Release();
  auto journal = Journal::Create(data + "/node-journal.db");
  ASSERT_TRUE(journal) << journal.error().message();
  base::Context bg = base::Context::Background();
  ASSERT_TRUE(Eventually([&] {
    auto r = (*journal)->Get(bg, done);
    return r && *r && (*r)->State == "succeeded";
  }));
  EXPECT_TRUE(WIFSIGNALED(device->End(SIGKILL)));
  interrupted.Release();
  ASSERT_EQ(server->Control("POST", "/__control/node/silence", Json{{"on", false}}).status, 200);

  device = std::make_unique<DeviceProcess>(*server, data);
  ASSERT_TRUE(Eventually([&] { return server->Call(done).value("state", "") == "acked"; }));
  ASSERT_TRUE(Eventually([&] {
    auto r = (*journal)->Get(bg, done);
    return r && *r && (*r)->State == "acknowledged";
  }));
  ASSERT_EQ(device->End(SIGTERM), 0);

  auto page = (*journal)->ListActivity(bg, {});
  ASSERT_TRUE(page) << page.error().message();
  std::map<std::string, ActivityEntry> byID;
  for (const auto& e : page->entries) byID[e.callID] = e;
  ASSERT_TRUE(byID.contains(done) && byID.contains(cut));
  EXPECT_EQ(byID[done].Status(), "succeeded");
  EXPECT_EQ(byID[done].delivery, "acknowledged");
  EXPECT_NE(byID[done].resultHead.find("finished text"), std::string::npos);
  EXPECT_EQ(byID[cut].Status(), "unknown");
  EXPECT_EQ(byID[cut].delivery, "");
  EXPECT_GT(byID[cut].finishedAt, 0);
}

}  // namespace
}  // namespace node

namespace node {
namespace {

TEST(NodeTls, SecureChannelCarriesCalls) {
  auto server = DevServer::Start({"--tls"});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->url.starts_with("https://")) << server->url;
  testing::TempDir dir;
  auto device = TestDevice::Create(server->url, server->token_demo, dir.File("data"), worker(),
                                   server->cert_file);
  ASSERT_NE(device, nullptr);
  writeFile(device->workspace(1) + "/a.txt", "over tls\n");
  device->manager().Start();
  std::string id = server->Offer(callRequest("read_file", {{"path", "a.txt"}}));
  ASSERT_FALSE(id.empty());
  Json call;
  ASSERT_TRUE(Eventually([&] {
    call = server->Call(id);
    return call.value("state", "") == "acked";
  }));
  auto results = received(call, "call.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0]["body"]["result"].get<std::string>().find("over tls"), std::string::npos);
  EXPECT_EQ(device->NodeStatus(), "online");
}

// A server that closes every connection right after its welcome: one dial per step of the
// recovery schedule (the schedule on a substitute clock), then the device gives up; nothing of
// the attempts stays in memory, and once the server behaves a new start connects.
TEST(NodeFlapping, OneDialPerStepOfTheScheduleAndMemoryGivenBack) {
  using namespace std::chrono_literals;
  auto server = DevServer::Start();
  ASSERT_NE(server, nullptr);
  testing::TempDir dir;
  auto device = TestDevice::Create(server->url, server->token_demo, dir.File("data"), worker());
  ASSERT_NE(device, nullptr);
  auto clock = std::make_shared<nodeproto::FakeClock>();
  device->manager().SetClock(clock);
  auto dials = [&] {
    return server->Control("GET", "/__control/node/status").json.value("dials", -1);
  };
  ASSERT_EQ(server->Control("POST", "/__control/node/flap", Json{{"on", true}}).status, 200);

  size_t heapBefore = dztest::HeapInUse();
  device->manager().Start();
  // Attempts at 0 s and 60 s each end in a wait for the next one; the third is the last.
  EXPECT_EQ(clock->NextRequest(20s), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(dials(), 1);
  clock->Advance(60s);
  EXPECT_EQ(clock->NextRequest(20s), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(dials(), 2);
  clock->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return !device->manager().Running(); }));
  EXPECT_EQ(device->session().Snapshot().node_error, kOfflineMessage);
  EXPECT_EQ(dials(), 3);
  EXPECT_LT(dztest::HeapInUse(), heapBefore + 10 * 1024 * 1024);

  ASSERT_EQ(server->Control("POST", "/__control/node/flap", Json{{"on", false}}).status, 200);
  device->manager().Start();
  ASSERT_TRUE(Eventually([&] { return !server->DeviceConnection().empty(); }));
  EXPECT_EQ(device->NodeStatus(), "online");
  EXPECT_EQ(dials(), 4);
}

}  // namespace
}  // namespace node

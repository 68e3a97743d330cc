// Driver of bench/call-roundtrip: the development server on loopback, a device assembled as
// the program does it (journal, executor, dispatcher, channel, manager) and the product
// executable as its worker. N read_file calls of a 1 KB file go through the control API, first
// one at a time, then 8 in flight (a new call offered as each one ends); each call is timed
// from the server's sending of the offer to its sending of the acknowledgement of the result
// (the server stamps both). Beside every sequential call the worker alone runs on the same
// file (one whole process, fork to exit), so both are measured on the same machine state.
//
// usage: bench-call_roundtrip BIN_DIR [N]
// The last line printed is "ratio: X" (median call / median worker process).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "node/testing/device.h"
#include "node/undo/preimages.h"
#include "testing/devserver.h"
#include "testing/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
using dztest::DevServer;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Reads a call's record from the control API over one connection kept alive: a new connection
// (and event loop) for every poll would take processor time from the device being measured,
// on both this side and the server's.
class CallPoller {
 public:
  explicit CallPoller(const std::string& url) {
    // url is "http://HOST:PORT"
    auto hostPort = url.substr(url.find("//") + 2);
    auto colon = hostPort.rfind(':');
    host_ = hostPort.substr(0, colon);
    endpoint_ = {boost::asio::ip::make_address(host_),
                 static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)))};
  }

  // GET /__control/node/calls/{id}; null when the server cannot be reached.
  base::Json Call(const std::string& id) {
    namespace http = boost::beast::http;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!socket_.is_open()) socket_.connect(endpoint_);
        http::request<http::empty_body> req{http::verb::get, "/__control/node/calls/" + id, 11};
        req.set(http::field::host, host_);
        req.keep_alive(true);
        http::write(socket_, req);
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        if (!res.keep_alive()) reset();
        return base::ParseJson(res.body()).value_or(nullptr);
      } catch (const std::exception&) {
        reset();  // the server closed the connection: one more try on a new one
      }
    }
    return nullptr;
  }

 private:
  void reset() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
  }

  std::string host_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// Whether the call's result says it ran: a call that failed (the worker could not start, the
// file was refused) ends in a fraction of the time and would make the figures meaningless. The
// reason goes to standard output: the script sends the device's log on standard error away.
bool succeeded(const base::Json& call) {
  for (const auto& f : call.value("frames", base::Json::array())) {
    const base::Json& frame = f.value("frame", base::Json::object());
    if (frame.value("type", "") != "call.result") continue;
    const base::Json& body = frame.value("body", base::Json::object());
    if (body.value("status", "") == "succeeded") return true;
    std::printf("call %s: %s: %s\n", call.value("call_id", "").c_str(),
                body.value("status", "").c_str(), body.value("result", "").c_str());
    return false;
  }
  return false;
}

// When the server sent the offer and the acknowledgement (the machine's monotonic clock, which
// this program's steady clock also reads), and the steps between the frames it sent and got.
struct Timing {
  int64_t offered = 0, acked = 0;  // 0: the call did not end well
  struct Step {
    std::string name;  // "call.offer → call.prepared"
    bool device;       // up to a frame the device sent: the device's time
    double micros;
  };
  std::vector<Step> steps;
  bool ok() const { return offered != 0 && acked >= offered; }
};

Timing timing(const base::Json& call) {
  Timing t{call.value("offered_mono_ns", int64_t{0}), call.value("acked_mono_ns", int64_t{0}), {}};
  const base::Json* prev = nullptr;
  for (const auto& f : call.value("frames", base::Json::array())) {
    if (prev) {
      t.steps.push_back(
          {prev->at("frame").value("type", "") + " → " + f.at("frame").value("type", ""),
           f.value("direction", "") == "in",
           (f.value("mono_ns", int64_t{0}) - prev->value("mono_ns", int64_t{0})) / 1e3});
    }
    prev = &f;
  }
  return t;
}

// Waits until the call is acknowledged; an empty timing when it did not succeed. The server
// stamps the times, so the polls can be sparse: each is an HTTP request and a JSON answer that
// take processor time from the device being measured.
Timing waitAcked(CallPoller& poller, const std::string& id) {
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    base::Json call = poller.Call(id);
    if (call.value("state", "") == "acked") {
      if (!succeeded(call)) return {};
      return timing(call);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// The median of each step of the sequential calls, in the order the frames come.
void printSteps(const std::vector<Timing::Step>& steps) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, bool> device;
  for (const auto& s : steps) {
    if (!times.contains(s.name)) order.push_back(s.name);
    times[s.name].push_back(s.micros);
    device[s.name] = s.device;
  }
  for (const auto& name : order) {
    std::printf("  %-32s median %8.0f µs   (%s)\n", name.c_str(), percentile(times[name], 0.5),
                device[name] ? "device" : "server");
  }
}

// One whole worker process on the file, started with posix_spawn as a light parent would.
// `tool` and `argsJSON` default to read_file of small.txt; `preimage`, when given, is the
// folder a writing tool keeps its pre-image in.
Clock::duration runWorker(const std::string& worker, const std::string& ws,
                          const char* tool = "read_file",
                          const std::string& argsJSON = "{\"path\":\"small.txt\"}",
                          const std::string& preimage = "") {
  std::string args = "QUILLMERE_NODE_TOOL_ARGS=" + argsJSON;
  std::string wsEnv = "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws;
  std::string preEnv = "QUILLMERE_NODE_TOOL_PREIMAGE=" + preimage;
  char* argv[] = {const_cast<char*>(worker.c_str()), const_cast<char*>("--node-tool-run"),
                  const_cast<char*>(tool), nullptr};
  char* envp[] = {args.data(), wsEnv.data(), preimage.empty() ? nullptr : preEnv.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, worker.c_str(), &actions, nullptr, argv, envp) == 0) {
    ::waitpid(pid, &status, 0);
  }
  auto took = Clock::now() - t0;
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-call_roundtrip BIN_DIR [N]\n");
    return 2;
  }
  ::setenv("DZ_BIN_DIR", argv[1], 1);
  int n = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string worker = std::string(argv[1]) + "/dozerezad-odududa";

  char tmpl[] = "/tmp/dz-bench-roundtrip-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  int rc = 1;
  {
    auto server = DevServer::Start();
    if (!server) {
      std::fprintf(stderr, "the development server did not start\n");
      return 1;
    }
    auto device =
        node::testing::TestDevice::Create(server->url, server->token_demo, dir + "/data", worker);
    if (!device) return 1;
    std::string ws = device->workspace(1);
    std::filesystem::create_directories(ws);
    {
      std::ofstream f(ws + "/small.txt");
      for (int i = 1; i <= 16; ++i) {
        f << "line " << (i < 10 ? "0" : "") << i
          << " of the small file, padded to sixty-four bytes....\n";
      }
    }
    device->manager().Start();
    if (!dztest::Eventually([&] { return !server->DeviceConnection().empty(); })) return 1;
    CallPoller poller(server->url);

    base::Json request = {{"user", "demo"},      {"agent_id", 1},
                          {"tool", "read_file"}, {"args", {{"path", "small.txt"}}},
                          {"max_runtime_ms", 0}, {"policy", "allow"}};
    std::vector<Timing::Step> steps;  // of the sequential calls
    auto one = [&]() -> double {
      std::string id = server->Offer(request);
      if (id.empty()) return -1;
      Timing t = waitAcked(poller, id);
      if (!t.ok()) return -1;
      steps.insert(steps.end(), t.steps.begin(), t.steps.end());
      return (t.acked - t.offered) / 1e3;
    };
    for (int i = 0; i < 10; ++i) {  // warm-up
      if (one() < 0) return 1;
    }
    steps.clear();
    std::vector<double> seq, alone;
    for (int i = 0; i < n; ++i) {
      double t = one();
      if (t < 0) return 1;
      seq.push_back(t);
      alone.push_back(micros(runWorker(worker, ws)));
    }

    std::vector<double> par;
    const int64_t wall0 = monoNanos();
    int64_t lastAck = wall0;
    // Eight calls stay in flight: each acknowledgement found lets the next call be offered.
    // The oldest call is waited for first; later ones that ended meanwhile are found at once.
    std::deque<std::string> inFlight;
    int offeredCalls = 0;
    const auto offerNext = [&] {
      if (offeredCalls == n) return;
      inFlight.push_back(server->Offer(request));
      ++offeredCalls;
    };
    while (offeredCalls < std::min(n, 8)) offerNext();
    while (!inFlight.empty()) {
      Timing t = waitAcked(poller, inFlight.front());
      inFlight.pop_front();
      if (!t.ok()) return 1;
      par.push_back((t.acked - t.offered) / 1e3);
      lastAck = std::max(lastAck, t.acked);
      offerNext();
    }
    double wall = (lastAck - wall0) / 1e3;

    std::printf("%d read_file calls of a 1 KB file each way; journal in %s\n", n, dir.c_str());
    std::printf("sequential   median %8.0f µs   p95 %8.0f µs   %6.1f calls/s\n",
                percentile(seq, 0.5), percentile(seq, 0.95),
                1e6 * seq.size() / std::accumulate(seq.begin(), seq.end(), 0.0));
    printSteps(steps);
    std::printf("8 in flight  median %8.0f µs   p95 %8.0f µs   %6.1f calls/s\n",
                percentile(par, 0.5), percentile(par, 0.95), 1e6 * par.size() / wall);
    std::printf("worker alone median %8.0f µs   p95 %8.0f µs\n", percentile(alone, 0.5),
                percentile(alone, 0.95));
    // What the pre-image costs a write call: write_file over a 1 KB file, the worker alone,
    // without a pre-image folder and with a fresh entry of the store per call (the bytes read,
    // two files written and flushed, the folder flushed); then the program's filing of those
    // bytes by their digest once the worker has ended (hashed, linked or found stored already,
    // noted, both folders flushed), which comes after the result has been handed on.
    {
      const std::string writeArgs =
          "{\"content\":\"" + std::string(1024, 'w') + "\",\"path\":\"small.txt\"}";
      node::PreimageStore store(dir + "/bench-preimages");
      std::vector<double> plain, kept, filed;
      for (int i = 0; i < std::min(n, 100); ++i) {
        plain.push_back(std::chrono::duration<double, std::micro>(
                            runWorker(worker, ws, "write_file", writeArgs))
                            .count());
        std::string id = "bench-" + std::to_string(i);
        auto pre = store.PrepareCall(id, ws);
        if (!pre) return 1;
        kept.push_back(std::chrono::duration<double, std::micro>(
                           runWorker(worker, ws, "write_file", writeArgs, *pre))
                           .count());
        auto t0 = Clock::now();
        if (!store.File(id)) return 1;
        filed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::printf(
          "write_file alone median %8.0f µs; with its pre-image %8.0f µs (+%.0f µs); "
          "filed by digest afterwards %6.0f µs\n",
          percentile(plain, 0.5), percentile(kept, 0.5),
          percentile(kept, 0.5) - percentile(plain, 0.5), percentile(filed, 0.5));
    }
    std::printf("ratio: %.2f\n", percentile(seq, 0.5) / percentile(alone, 0.5));
    rc = 0;
  }
  std::filesystem::remove_all(dir);
  return rc;
}

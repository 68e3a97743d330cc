// A real HTTP/1.1 server on loopback for the tests of the server client and its users. Plain
// or TLS (with a certificate made for the run; CAFile() names it so the client under test can
// trust it). Handlers answer by path; a Gate holds the answers of one path until the test
// releases them, which is how tests drive races without timing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace client::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (name compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static TestResponse JSON(int status, std::string body);
  static TestResponse Redirect(int status, std::string location);
};

using Handler = std::function<TestResponse(const TestRequest&)>;

// Requests that reach a gate wait there until Release.
class Gate {
 public:
  // Blocks until `n` requests in total have arrived at the gate.
  void WaitArrived(int n = 1);
  void Release();
  // Called on the server's side: counts the arrival and waits for the release.
  void Pass();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

class TestServer {
 public:
  enum class Mode { Plain, TLS };
  explicit TestServer(Mode mode = Mode::Plain);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"; `host` replaces 127.0.0.1.
  std::string URL(std::string_view host = "127.0.0.1") const;
  // The PEM file of the server's certificate (TLS only); the certificate is valid for
  // localhost and 127.0.0.1.
  const std::string& CAFile() const { return caFile_; }

  // Answers requests whose path (without query) equals `path`; others get 404.
  void Handle(std::string path, Handler h);
  void HandleJSON(std::string path, int status, std::string body);
  // Requests to `path` wait at the returned gate before their handler runs. The server
  // releases every gate when it stops.
  std::shared_ptr<Gate> Hold(std::string path);

  // Every request received so far, in order of arrival.
  std::vector<TestRequest> Requests() const;
  std::vector<TestRequest> RequestsTo(std::string_view path) const;

  void Stop();

  struct Conn;

 private:
  void acceptLoop();
  void serve(Conn* c);
  TestResponse dispatch(const TestRequest& req);

  Mode mode_;
  uint16_t port_ = 0;
  std::string caFile_;
  std::string tempDir_;
  struct Impl;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;             // guarded by mu_
  std::map<std::string, std::shared_ptr<Gate>> gates_;  // guarded by mu_
  std::vector<TestRequest> requests_;                   // guarded by mu_
  std::list<std::unique_ptr<Conn>> conns_;              // guarded by mu_
  bool stopping_ = false;                               // guarded by mu_
  std::thread acceptThread_;
};

}  // namespace client::testing

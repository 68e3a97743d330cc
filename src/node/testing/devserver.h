// The real development server as a child process for end-to-end tests and benchmarks, with a
// small blocking client of its control API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/devserver.h"

namespace node::testing {

struct ControlAnswer {
  int status = 0;
  base::Json json;  // null when the body is not JSON
};

class DevServer {
 public:
  // Starts the server (see dztest::DevServer::Start); nullptr when that fails.
  static std::unique_ptr<DevServer> Start(std::vector<std::string> extraArgs = {});

  const std::string& URL() const { return server_->url; }
  const std::string& DemoToken() const { return server_->token_demo; }
  // The certificate's PEM file when started with --tls, else empty.
  const std::string& CertFile() const { return server_->cert_file; }

  ControlAnswer Control(const std::string& method, const std::string& target,
                        const base::Json& body = nullptr) const;

  // Offers a call (POST /__control/node/calls), retrying while no device is connected (at
  // most `waitSeconds`); the call id, or empty.
  std::string Offer(const base::Json& request, int waitSeconds = 60) const;
  // GET /__control/node/calls/{id}.
  base::Json Call(const std::string& id) const;
  // The connection of the one connected device whose node.status has arrived, or empty.
  std::string DeviceConnection() const;

 private:
  explicit DevServer(std::unique_ptr<dztest::DevServer> server) : server_(std::move(server)) {}
  std::unique_ptr<dztest::DevServer> server_;
};

// Polls `pred` every few milliseconds until it holds or `seconds` pass; whether it held.
template <typename Pred>
bool Eventually(Pred pred, int seconds = 60);

// Where the test binaries find the product's executables.
using dztest::BinDir;

}  // namespace node::testing

#include <chrono>
#include <thread>

template <typename Pred>
bool node::testing::Eventually(Pred pred, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

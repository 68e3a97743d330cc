// The real development server (quillmere-devserver) as a child process for end-to-end tests
// and benchmarks, with a small blocking client of its control API.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace node::testing {

struct ControlAnswer {
  int status = 0;
  base::Json json;  // null when the body is not JSON
};

class DevServer {
 public:
  // Starts the binary on 127.0.0.1:0 and reads its first lines; nullptr when that fails.
  // It is looked up in $DZ_BIN_DIR, then in the normal build's bin folder (sanitizer builds
  // leave the development server out).
  static std::unique_ptr<DevServer> Start(std::vector<std::string> extraArgs = {});
  ~DevServer();

  const std::string& URL() const { return url_; }
  const std::string& DemoToken() const { return tokenDemo_; }
  // The certificate's PEM file when started with --tls, else empty.
  const std::string& CertFile() const { return certFile_; }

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
  DevServer() = default;
  pid_t pid_ = -1;
  std::string url_, host_, tokenDemo_, certFile_;
  int port_ = 0;
};

// Polls `pred` every few milliseconds until it holds or `seconds` pass; whether it held.
template <typename Pred>
bool Eventually(Pred pred, int seconds = 60);

// Where the test binaries find the product's executables.
std::string BinDir();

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

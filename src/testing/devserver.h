// Test support: the real development server (quillmere-devserver) as a child process on a free
// loopback port, with the address and tokens it announces and a small blocking client of its
// control API, for end-to-end tests and benchmarks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/child.h"
#include "testing/http_client.h"

namespace dztest {

struct ControlAnswer {
  int status = 0;
  base::Json json;  // null when the body is not JSON
};

class DevServer {
 public:
  // Starts it on 127.0.0.1:0 with `extra_args` and reads the lines it starts with; nullptr
  // when it did not announce itself within 20 s. The binary is $DZ_DEVSERVER, else the one in
  // BinDir(), else the normal build's (sanitizer builds may leave the server out; it is a
  // stand-in, not a part under test).
  static std::unique_ptr<DevServer> Start(std::vector<std::string> extra_args = {});
  ~DevServer();

  // SIGTERM and wait; the wait status as waitpid gives it (-1 once stopped).
  int Stop();
  // Its log (standard error) so far.
  std::string Stderr() const;
  // Where requests to it go (over TLS when it was started with --tls).
  HttpPeer Peer() const { return {host, port, cert_file}; }

  // A request to its control API, with a JSON body unless `body` is null.
  ControlAnswer Control(const std::string& method, const std::string& target,
                        const base::Json& body = nullptr) const;
  // Offers a call (POST /__control/node/calls), retrying while no device is connected (at
  // most `wait_seconds`); the call id, or empty.
  std::string Offer(const base::Json& request, int wait_seconds = 60) const;
  // GET /__control/node/calls/{id}.
  base::Json Call(const std::string& id) const;
  // The connection of the one connected device whose node.status has arrived, or empty.
  std::string DeviceConnection() const;

  std::string url, host;
  uint16_t port = 0;
  std::string token_demo, token_admin;
  std::string cert_file;  // the certificate's PEM file when started with --tls

 private:
  DevServer() = default;
  std::unique_ptr<Child> child_;
};

// One request to the server (see Http above).
HttpResult Http(const DevServer& s, const std::string& method, const std::string& target,
                const std::string& body = "",
                const std::map<std::string, std::string>& headers = {});
// The same with "Authorization: Bearer <token>" (and a JSON content type for a body, unless
// `headers` name one).
HttpResult Api(const DevServer& s, const std::string& token, const std::string& method,
               const std::string& target, const std::string& body = "",
               std::map<std::string, std::string> headers = {});

}  // namespace dztest

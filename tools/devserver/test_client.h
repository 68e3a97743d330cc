// Test helpers: small blocking HTTP and WebSocket clients, with bounded waits, of the real
// quillmere-devserver started as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/devserver.h"

namespace devserver::testing {

// The development server under test, started as a child process.
using DevServer = dztest::DevServer;

struct HttpResult {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  base::Json Json() const;
};

HttpResult Http(const DevServer& s, const std::string& method, const std::string& target,
                const std::string& body = "",
                const std::map<std::string, std::string>& headers = {});
// The same with "Authorization: Bearer <token>".
HttpResult Api(const DevServer& s, const std::string& token, const std::string& method,
               const std::string& target, const std::string& body = "",
               std::map<std::string, std::string> headers = {});

class WsClient {
 public:
  // Opens a WebSocket; on a refused upgrade returns nullptr and sets *status.
  static std::unique_ptr<WsClient> Dial(const DevServer& s, const std::string& target,
                                        const std::map<std::string, std::string>& headers,
                                        const std::string& subprotocol, int* status);
  ~WsClient();
  void Write(const std::string& text);
  // The next message, or nullopt when the connection ended or nothing came in time.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message whose JSON has this value at `key` (others are skipped).
  std::optional<base::Json> ReadUntil(const std::string& key, const std::string& value,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Closed() const { return closed_; }
  int CloseCode() const { return close_code_; }
  std::string Subprotocol() const { return subprotocol_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  int close_code_ = 0;
  std::string subprotocol_;
};

}  // namespace devserver::testing

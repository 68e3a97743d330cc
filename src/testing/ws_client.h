// Test support: a small blocking WebSocket client, with bounded waits, of the development server
// started as a child process.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "testing/devserver.h"

namespace dztest {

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

}  // namespace dztest

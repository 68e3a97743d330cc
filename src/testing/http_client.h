// Test support: blocking clients of the servers of the build (the development server, the
// browser test host): one HTTP/1.1 request, plain or over TLS, and a WebSocket with bounded
// waits. Every wait has a deadline, so a server that never answers fails the request instead of
// holding the test until CTest's limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace dztest {

// Where a request goes; over TLS, trusting the certificate in this PEM file, when cert_file is
// set.
struct HttpPeer {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string cert_file;
};

// A plain server on 127.0.0.1.
inline HttpPeer Loopback(uint16_t port) {
  HttpPeer peer;
  peer.port = port;
  return peer;
}

// How long one request may take from the connect to the last byte of the answer, and how long
// a WebSocket's connect and upgrade may take.
inline constexpr std::chrono::milliseconds kHttpDeadline{90'000};

struct HttpResult {
  int status = 0;  // 0 when no answer came
  // Empty when an answer came; otherwise why none did, for instance
  // "GET /x on 127.0.0.1:8787: no answer within 90000 ms".
  std::string error;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // The body as JSON; null when it is not JSON.
  base::Json Json() const;
  // The value of the header with this lower-case name; empty when the answer has none.
  std::string Header(const std::string& name) const;
};

// Sends the request with these headers (and Host: the peer's host) and reads the whole answer
// within `deadline`. A request cut off by it also says so on standard error, so the test's log
// names the request that got no answer.
HttpResult Http(const HttpPeer& peer, const std::string& method, const std::string& target,
                const std::string& body = "",
                const std::map<std::string, std::string>& headers = {},
                std::chrono::milliseconds deadline = kHttpDeadline);

class WsClient {
 public:
  // Opens a WebSocket (plain; the peer's cert_file is not used) within `deadline`; on a refused
  // upgrade returns nullptr and sets *status (0 when no answer came).
  static std::unique_ptr<WsClient> Dial(const HttpPeer& peer, const std::string& target,
                                        const std::map<std::string, std::string>& headers,
                                        const std::string& subprotocol, int* status,
                                        std::chrono::milliseconds deadline = kHttpDeadline);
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

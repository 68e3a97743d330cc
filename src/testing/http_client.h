// Test support: one blocking HTTP/1.1 request, plain or over TLS, to a server of the build (the
// development server, the browser test host).
#pragma once

#include <cstdint>
#include <map>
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

struct HttpResult {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  // The body as JSON; null when it is not JSON.
  base::Json Json() const;
  // The value of the header with this lower-case name; empty when the answer has none.
  std::string Header(const std::string& name) const;
};

// Sends the request with these headers (and Host: the peer's host) and reads the whole answer.
HttpResult Http(const HttpPeer& peer, const std::string& method, const std::string& target,
                const std::string& body = "",
                const std::map<std::string, std::string>& headers = {});

}  // namespace dztest

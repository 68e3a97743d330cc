// The listening socket and its HTTP sessions: plain TCP, or TLS on every connection when a
// certificate is given. HTTP requests go to HandleHttp, upgrade requests to HandleUpgrade.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "devserver/app.h"

namespace devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8787;
  std::string cert_pem, key_pem;  // both set: TLS
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds and listens; nothing is accepted before Start.
  static base::Result<std::unique_ptr<Server>> Create(App& app, const ServerOptions& options);
  virtual uint16_t Port() const = 0;
  virtual void Start() = 0;
  // Stops accepting and ends every open connection.
  virtual void Stop() = 0;
};

}  // namespace devserver

// Hands an accepted upgrade request over to a WebSocket session. Only the transport files
// include this header, because it pulls in the network library.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "devserver/ws_peer.h"

namespace devserver {

class SessionRegistry;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

void StartWebSocket(boost::beast::tcp_stream&& stream, HttpRequest&& req, UpgradeDecision d,
                    SessionRegistry& registry);
void StartWebSocket(TlsStream&& stream, HttpRequest&& req, UpgradeDecision d,
                    SessionRegistry& registry);

// Live sessions, so that a stop can end them all.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Shutdown() = 0;
};

class SessionRegistry {
 public:
  void Add(const std::shared_ptr<Closable>& s);
  void ShutdownAll();

 private:
  std::vector<std::weak_ptr<Closable>> sessions_;
};

}  // namespace devserver

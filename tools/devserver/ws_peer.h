// The seam between the WebSocket transport (which alone uses the network library) and the
// logic of the two channels, the node channel and the chat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devserver/http_message.h"

namespace devserver {

// One open WebSocket as the logic sees it. Every method may be called after the connection has
// ended; they then do nothing. All calls happen on the server's I/O thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string bytes) = 0;
  // The closing handshake with this code and reason, after the frames already queued.
  virtual void Close(uint16_t code, std::string reason) = 0;
  // Ends the TCP connection at once, without a close frame.
  virtual void Drop() = 0;
};

// The logic of one connection. OnClosed comes exactly once, after which the handler must let
// go of its peer.
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  virtual void OnOpen(std::shared_ptr<WsPeer> peer) = 0;
  virtual void OnMessage(std::string data, bool binary) = 0;
  virtual void OnClosed() = 0;
};

// What to do with an upgrade request: refuse it with an HTTP answer, or accept it.
struct UpgradeDecision {
  std::optional<Response> refusal;
  std::shared_ptr<WsHandler> handler;
  std::string subprotocol;  // echoed in the handshake answer when not empty
  size_t read_limit = 1 << 20;
};

}  // namespace devserver

// One chat socket of the chat WebSocket: it passes the client's frames to the hub and sends
// the hub's events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "devserver/chat_hub.h"
#include "devserver/ws_peer.h"

namespace devserver {

// One chat socket.
class ChatConn : public WsHandler, public std::enable_shared_from_this<ChatConn> {
 public:
  ChatConn(ChatHub& hub, int64_t user_id, int64_t agent_id)
      : user_id(user_id), agent_id(agent_id), hub_(hub) {}
  void OnOpen(std::shared_ptr<WsPeer> p) override {
    peer_ = std::move(p);
    Send(base::Json{{"event", "ready"}});
    hub_.SendStatus(*this);
  }
  void OnMessage(std::string data, bool) override {
    if (peer_) hub_.OnClientFrame(*this, data);
  }
  void OnClosed() override {
    peer_.reset();
    hub_.Remove(this);
  }
  void Send(const base::Json& event) {
    if (peer_) peer_->SendText(base::WriteJson(event));
  }
  void Release() { peer_.reset(); }
  void End(bool abrupt) {
    if (!peer_) return;
    abrupt ? peer_->Drop() : peer_->Close(1001, "dropped by control");
  }

  int64_t user_id;
  int64_t agent_id;

 private:
  ChatHub& hub_;
  std::shared_ptr<WsPeer> peer_;
};

}  // namespace devserver

/*
 * Builds the node and chat hubs on a reference to the App and, on destruction, shuts chat down
 * before nodes.
 */
#include "devserver/app.h"

#include "devserver/chat_hub.h"
#include "devserver/node_hub.h"

namespace devserver {

App::App(boost::asio::io_context& io_context, State initial, Config cfg)
    : io(io_context), state(std::move(initial)), config(std::move(cfg)) {
  nodes = std::make_unique<NodeHub>(*this);
  chat = std::make_unique<ChatHub>(*this);
}

App::~App() {
  if (chat) chat->Shutdown();
  if (nodes) nodes->Shutdown();
}

}  // namespace devserver

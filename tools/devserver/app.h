// The server's object graph, shared by the handlers. Everything in it is used from the one I/O
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "devserver/state.h"
#include "devserver/updates.h"

namespace devserver {

class NodeHub;
class ChatHub;

struct Config {
  int node_heartbeat_seconds = 10;
  int node_idle_timeout_seconds = 30;
  int node_hello_timeout_seconds = 20;
  // Pause between the streamed pieces of a scripted reply; "/slow" multiplies it.
  int chat_step_ms = 30;
  // Longest wait of the scripted agent for a tool call on a device.
  int device_call_timeout_seconds = 120;
  std::string state_path;  // written on request and at a clean stop when not empty
  std::string base_url;    // the server's own address ("url:" of its first line)
};

// A fault of the HTTP API set through the control API: requests with this path (and method,
// when given) are refused with a status and an error code, get no answer at all, get their
// usual answer slowly or only its start, or have their body left unread.
struct ApiFault {
  std::string method;  // empty: any
  std::string path;
  int status = 0;
  std::string error, message;
  base::Json fields;  // null: none
  bool no_answer = false;
  int slow_pieces = 0;  // > 0: answered as always, in that many pieces 250 ms apart
  // >= 0: answered as always, but only the head and this many bytes of the body are sent, and
  // the connection is then held open, silent.
  int64_t stall_after_bytes = -1;
  // The request's head is read, then nothing more of it, and no answer comes (a server that
  // stops reading an upload).
  bool stop_reading = false;
  int remaining = 0;  // requests it still applies to; 0: until cleared
};

struct App {
  App(boost::asio::io_context& io_context, State initial, Config cfg);
  ~App();

  boost::asio::io_context& io;
  State state;
  Config config;
  std::unique_ptr<NodeHub> nodes;
  std::unique_ptr<ChatHub> chat;
  UpdateRelease update;
  std::vector<ApiFault> faults;
  // The largest file a chat attachment or a workspace upload may carry (32 MiB unless the
  // control API sets another), and whether the capabilities publish it.
  int64_t max_upload_bytes = 32 << 20;
  bool publish_upload_limit = true;
  // How many requests reached each "METHOD /api/v1/…" path (without the query) since the
  // start or the last reset: whether a client sent something at all.
  std::map<std::string, int64_t> api_requests;
};

}  // namespace devserver

// One WebSocket client connection of the node channel, over plain TCP or TLS. Every operation
// blocks its caller until it is done, fails, runs past its deadline or its context ends; the
// network work itself runs on the connection's own I/O thread, so a reader and a writer on two
// threads never touch the stream at the same time.
//
// A read or write that runs out of time, or whose context ends, drops the connection: the
// stream is in no state to continue after an interrupted frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nodeproto/writer.h"

namespace node {

struct WsDialRequest {
  std::string Url;  // ws:// or wss:// with host, optional port and target
  std::string Authorization;
  std::string Subprotocol;
  std::string CaFile;  // empty: the system's roots
  size_t ReadLimit = 0;
  // An HTTP proxy ("http://[user:password@]host[:port]") through which the connection is
  // tunnelled with CONNECT; empty: a direct connection.
  std::string Proxy;
};

// What a failed dial knows: the HTTP status of a refused upgrade (0 when the server gave none).
struct WsDialFailure {
  int HttpStatus = 0;
  base::Error Err;
};

class WsConn final : public nodeproto::FrameWriter {
 public:
  // Connects and performs the opening handshake within `ctx`. No compression is offered. A
  // server that names a subprotocol other than the one offered is refused.
  static std::expected<std::unique_ptr<WsConn>, WsDialFailure> Dial(const base::Context& ctx,
                                                                    const WsDialRequest& req);
  ~WsConn() override;

  // Writes one text message; `ctx`'s deadline bounds it.
  base::Status WriteText(const base::Context& ctx, std::string_view bytes) override;
  // Reads one whole message (text or binary); fails when nothing complete arrives within
  // `idle` (then the connection is dropped), or when `ctx` ends.
  base::Result<std::string> Read(const base::Context& ctx, std::chrono::nanoseconds idle);
  // The closing handshake with this code and reason, given at most a few seconds; the
  // connection is dropped afterwards in any case. Must not overlap a write.
  void Close(uint16_t code, std::string_view reason);
  // Ends the TCP connection at once, without a close frame. Safe from any thread.
  void Drop();

  struct Impl;

 private:
  explicit WsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How long the closing handshake may take before the connection is simply dropped.
inline constexpr std::chrono::seconds kCloseTimeout{3};

}  // namespace node

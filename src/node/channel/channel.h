// The node channel: one WebSocket connection of the device to the server, from the opening
// handshake (hello, welcome) to its close. `hold` runs it: reads frames, answers pings, keeps its
// own heartbeat, watches for silence, routes call frames to the dispatcher, writes the
// dispatcher's answers and records the server's acknowledgements. As the dispatcher's result
// sink it also sends call.result frames for the executor.
//
// Tasks: the holding task (the manager's) and one read task per hold. Frames are written from
// the holding task, from the executor's waiting tasks (through the sink) and from the manager
// during attachment; writeMu_ makes every write exclusive, so frames never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "node/channel/channel_conn.h"
#include "node/channel/channel_options.h"
#include "node/exec/interfaces.h"
#include "nodeproto/envelope.h"

namespace node {

class Dispatcher;
class Executor;

// The connection errors that the manager recognises by identity.
extern const base::Error& ErrCredentialRejected;  // "node: сервер отклонил credential устройства"
extern const base::Error&
    ErrProtocolUnsupported;  // "node: сервер не поддерживает протокол устройства"

inline constexpr size_t kMaxInboundMessage = 1048576;
inline constexpr std::chrono::seconds kDialTimeout{20};
inline constexpr std::chrono::seconds kDefaultHeartbeat{10};
inline constexpr std::chrono::seconds kDefaultIdle{30};

// What a channel carries calls to: the dispatcher and the executor.
struct CallSite {
  node::Dispatcher* Dispatcher = nullptr;
  node::Executor* Executor = nullptr;
};

class Channel final : public std::enable_shared_from_this<Channel>, public ResultSink {
 public:
  ~Channel() override;

  // The identifier that the server gave in welcome.
  const std::string& connID() const { return connID_; }
  std::chrono::nanoseconds heartbeat() const { return heartbeat_; }
  std::chrono::nanoseconds idle() const { return idle_; }

  // Gives the channel its call site and the context of result deliveries. While no call site
  // is set, call frames and acknowledgements are ignored.
  void setCalls(CallSite calls, base::Context ctx);

  // Runs the connection until `ctx` ends (then closes 1000 "bye" and returns none) or the
  // connection fails (returns the error). Called once; the read task has ended on return.
  base::Status hold(const base::Context& ctx);

  // Writes one device frame with a new message identifier and this connection's identifier.
  base::Status send(const base::Context& ctx, std::string_view type, std::string_view body);
  // Writes a ready-made frame unchanged.
  base::Status writeProto(const base::Context& ctx, const nodeproto::Envelope& env);

  // Sends the record's call.result over this connection under the delivery context (a
  // background context while none is set); a record in no terminal state is ignored.
  base::Status DeliverResult(const Record& record) override;
  // The channel as a result sink, held weakly by whoever delivers to it: once the channel is
  // gone, deliveries fail and their results wait in the journal for the next connection.
  std::weak_ptr<ResultSink> sink();

 private:
  friend base::Result<std::shared_ptr<Channel>> dialChannel(const base::Context&, std::string_view,
                                                            std::string_view, std::string_view,
                                                            std::string_view,
                                                            const ChannelOptions&);
  explicit Channel(std::unique_ptr<WsConn> conn) : conn_(std::move(conn)) {}

  // Closes with a code and reason; 1006 drops the connection without a close frame.
  void close(uint16_t code, std::string_view reason);
  // Handles one received frame; an error means the channel ends with it.
  std::optional<base::Error> handleFrame(const base::Context& ctx, const nodeproto::Envelope& env);
  std::optional<base::Error> handleCallFrame(const base::Context& ctx,
                                             const nodeproto::Envelope& env);
  void handleAck(const nodeproto::Envelope& env, Executor* executor);
  std::pair<std::optional<CallSite>, std::optional<base::Context>> calls() const;

  const std::unique_ptr<WsConn> conn_;
  std::string connID_;
  std::chrono::nanoseconds heartbeat_ = kDefaultHeartbeat;
  std::chrono::nanoseconds idle_ = kDefaultIdle;

  std::mutex writeMu_;  // held for each frame write and for the closing handshake

  mutable std::mutex callsMu_;  // guards calls_ and ctx_ (set by the manager, read by the sink)
  std::optional<CallSite> calls_;
  std::optional<base::Context> ctx_;
};

// Opens a channel to `baseURL` + "/ws/v1/nodes/" + nodeID with the device credential and
// performs the protocol handshake, all within 20 s and `ctx`.
base::Result<std::shared_ptr<Channel>> dialChannel(const base::Context& ctx,
                                                   std::string_view baseURL,
                                                   std::string_view nodeID,
                                                   std::string_view credential,
                                                   std::string_view clientVersion,
                                                   const ChannelOptions& options = {});

// The channel's address for a server base address ("https://h/x" → "wss://h/x/ws/v1/nodes/id");
// the node identifier is written as one escaped path segment.
base::Result<std::string> channelURL(std::string_view baseURL, std::string_view nodeID);

}  // namespace node

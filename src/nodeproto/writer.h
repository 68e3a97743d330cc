// Writing frames. The connection is reached through FrameWriter, so the same code serves the
// WebSocket channel and tests. Each write is allowed at most 10 s, and never longer than the
// caller's own context.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "nodeproto/envelope.h"

namespace nodeproto {

inline constexpr std::chrono::seconds WriteTimeout{10};

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Writes one text message. `ctx` carries the write's deadline.
  virtual base::Status WriteText(const base::Context& ctx, std::string_view bytes) = 0;
};

// Builds an envelope (v 1, a new message identifier, `connectionID` left out when empty) around
// `body` and writes it. An encoding failure returns "marshal <type>: <cause>" and writes nothing.
base::Status writeEnvelope(const base::Context& ctx, FrameWriter& conn, std::string_view type,
                           std::string_view connectionID, std::string_view body);

// Writes a ready-made envelope unchanged (its message_id and connection_id kept).
base::Status writeBuiltEnvelope(const base::Context& ctx, FrameWriter& conn, const Envelope& env);

}  // namespace nodeproto

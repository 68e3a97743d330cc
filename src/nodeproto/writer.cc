/*
 * Encodes the whole envelope before touching the connection; writeEnvelope fills in a new one and
 * hands it to writeBuiltEnvelope, so both share the same encoding, error and timeout handling.
 */
#include "nodeproto/writer.h"

#include "nodeproto/identifiers.h"

namespace nodeproto {

base::Status writeBuiltEnvelope(const base::Context& ctx, FrameWriter& conn, const Envelope& env) {
  auto frame = encodeEnvelope(env);
  if (!frame)
    return base::Fail(base::Wrapf(frame.error(), "marshal {}: {}", env.Type, frame.error()));
  // The timeout starts after encoding, so it covers the write alone.
  base::Context writeCtx = ctx.WithTimeout(WriteTimeout);
  return conn.WriteText(writeCtx, *frame);
}

base::Status writeEnvelope(const base::Context& ctx, FrameWriter& conn, std::string_view type,
                           std::string_view connectionID, std::string_view body) {
  Envelope env;
  env.Type = type;
  env.MessageID = newMessageID();
  env.ConnectionID = connectionID;
  env.Body = body;
  return writeBuiltEnvelope(ctx, conn, env);
}

}  // namespace nodeproto

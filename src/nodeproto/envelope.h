// The frame of the node protocol: one JSON object per WebSocket text message,
//
//   {"v":1,"type":"call.prepared","message_id":"resp-…","connection_id":"c-1","body":{…}}
//
// with the keys in that order and `connection_id` left out when empty. The body travels as raw
// JSON text: what the device received is kept byte for byte for the second decoding step that
// depends on the type, and what it built is written compacted, never re-ordered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nodeproto/protocol.h"

namespace nodeproto {

struct Envelope {
  int64_t V = ProtocolVersion;
  MessageType Type;
  std::string MessageID;
  std::string ConnectionID;
  // Raw JSON text of the body; empty when the frame had none (or null).
  std::string Body;
};

// A received frame: the same five fields, the body kept raw.
using InboundEnvelope = Envelope;

// The frame's text. Fails when the body is not valid JSON; writes nothing else that could fail.
base::Result<std::string> encodeEnvelope(const Envelope& env);

// `body` compacted (no insignificant white space) with the program's string escapes and
// invalid UTF-8 replaced; an empty body becomes "null". Member order and number spelling stay.
base::Result<std::string> compactBody(std::string_view body);

// Decodes one received message. Errors, checked in this order:
//   "node: некорректный кадр: <decoder message>"   not JSON, not an object, a field mistyped
//   "node: неподдерживаемая версия протокола <v>"  v is not 1 (absent counts as 0)
//   "node: кадр без type"                          type empty or absent
// It looks at neither connection_id nor body.
base::Result<InboundEnvelope> parseInbound(std::string_view frame);

}  // namespace nodeproto

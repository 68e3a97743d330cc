// The frames with which the dispatcher answers the server's call frames. Each carries v 1 and
// the connection identifier that the dispatcher was attached with, and a message identifier
// derived from the request: "resp-" + the request's identifier for answers, "rej-" + the call
// identifier for refusals, "err" or "err-" + the call identifier for malformed frames.
#pragma once

#include <string>
#include <string_view>

#include "nodeproto/envelope.h"

namespace node {

// An answer of `type` to the request with identifier `requestID`.
nodeproto::Envelope answerFrame(std::string_view connectionID, std::string_view type,
                                std::string_view requestID, std::string body);

// call.rejected with the call identifier, reason and message.
nodeproto::Envelope rejectedFrame(std::string_view connectionID, std::string_view callID,
                                  std::string_view reason, std::string_view message);

// protocol.error "protocol_unsupported" with `message`: the "err" form without a call
// identifier when `callID` is empty, else the "err-" form that names the call.
nodeproto::Envelope protocolErrorFrame(std::string_view connectionID, std::string_view callID,
                                       std::string_view message);

}  // namespace node

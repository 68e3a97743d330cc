#include "node/exec/dispatch_frames.h"

#include <utility>

#include "nodeproto/messages.h"
#include "nodeproto/protocol.h"

namespace node {
namespace {

nodeproto::Envelope frame(std::string_view connectionID, std::string_view type,
                          std::string messageID, std::string body) {
  nodeproto::Envelope env;
  env.Type = std::string(type);
  env.MessageID = std::move(messageID);
  env.ConnectionID = std::string(connectionID);
  env.Body = std::move(body);
  return env;
}

}  // namespace

nodeproto::Envelope answerFrame(std::string_view connectionID, std::string_view type,
                                std::string_view requestID, std::string body) {
  return frame(connectionID, type, "resp-" + std::string(requestID), std::move(body));
}

nodeproto::Envelope rejectedFrame(std::string_view connectionID, std::string_view callID,
                                  std::string_view reason, std::string_view message) {
  nodeproto::CallRejectedBody body{std::string(callID), std::string(message), std::string(reason)};
  return frame(connectionID, nodeproto::TypeCallRejected, "rej-" + std::string(callID),
               body.Encode());
}

nodeproto::Envelope protocolErrorFrame(std::string_view connectionID, std::string_view callID,
                                       std::string_view message) {
  nodeproto::ProtocolErrorBody body{
      std::string(callID), std::string(nodeproto::CodeProtocolUnsupported), std::string(message)};
  std::string id = callID.empty() ? "err" : "err-" + std::string(callID);
  return frame(connectionID, nodeproto::TypeProtocolError, std::move(id), body.Encode());
}

}  // namespace node

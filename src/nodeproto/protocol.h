// The vocabulary of the node protocol: its version, the message types, the error codes and the
// call states that travel on the wire. All three vocabularies are plain strings so that a name
// the device does not know (a newer server's message type, say) survives decoding unchanged.
#pragma once

#include <string>
#include <string_view>

namespace nodeproto {

inline constexpr int ProtocolVersion = 1;
inline constexpr std::string_view Subprotocol = "quillmere.node.v1";

// The name of a message in the catalogue.
using MessageType = std::string;

// Device to server.
inline constexpr std::string_view TypeHello = "hello";
inline constexpr std::string_view TypePing = "ping";
inline constexpr std::string_view TypePong = "pong";
inline constexpr std::string_view TypeNodeStatus = "node.status";
inline constexpr std::string_view TypeCallPrepared = "call.prepared";
inline constexpr std::string_view TypeCallStarted = "call.started";
inline constexpr std::string_view TypeCallCancelled = "call.cancelled";
inline constexpr std::string_view TypeCallRejected = "call.rejected";
inline constexpr std::string_view TypeProtocolError = "protocol.error";
inline constexpr std::string_view TypeCallResult = "call.result";
// Server to device (besides ping, pong and protocol.error).
inline constexpr std::string_view TypeWelcome = "welcome";
inline constexpr std::string_view TypeAuthRevoked = "auth.revoked";
inline constexpr std::string_view TypeCallOffer = "call.offer";
inline constexpr std::string_view TypeCallStart = "call.start";
inline constexpr std::string_view TypeCallCancel = "call.cancel";
inline constexpr std::string_view TypeResultAck = "result.ack";
inline constexpr std::string_view TypeResume = "resume";

// A code carried as `code` in protocol.error, as `reason` in call.rejected and by journal
// refusals.
using ErrorCode = std::string;

inline constexpr std::string_view CodeProtocolUnsupported = "protocol_unsupported";
inline constexpr std::string_view CodeCredentialRevoked = "credential_revoked";
inline constexpr std::string_view CodeUnsupportedCapability = "unsupported_capability";
inline constexpr std::string_view CodeNodeDisabled = "node_disabled";
inline constexpr std::string_view CodePermissionDenied = "permission_denied";
inline constexpr std::string_view CodeStaleRevision = "stale_revision";
inline constexpr std::string_view CodeCallExpired = "call_expired";
inline constexpr std::string_view CodeCallConflict = "call_conflict";
inline constexpr std::string_view CodeJournalFull = "journal_full";

// The state of a call in the device's journal.
using LocalState = std::string;

inline constexpr std::string_view StatePrepared = "prepared";
inline constexpr std::string_view StateStarting = "starting";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateSucceeded = "succeeded";
inline constexpr std::string_view StateFailed = "failed";
inline constexpr std::string_view StateCancelled = "cancelled";
inline constexpr std::string_view StateUnknown = "unknown";
inline constexpr std::string_view StateAcknowledged = "acknowledged";

// The states whose call has a result that can be sent. "acknowledged" is not one of them: its
// result has already been confirmed and dropped.
struct TerminalLocalStatesSet {
  static constexpr std::string_view members[] = {StateSucceeded, StateFailed, StateCancelled,
                                                 StateUnknown};
  constexpr bool Contains(std::string_view state) const {
    for (std::string_view m : members) {
      if (m == state) return true;
    }
    return false;
  }
};
inline constexpr TerminalLocalStatesSet TerminalLocalStates{};

// The six tools that a device offers, in the order node.status lists them.
inline constexpr std::string_view Capabilities[] = {"read_file", "write_file", "edit_file",
                                                    "list_dir",  "grep",       "generate_file"};

}  // namespace nodeproto

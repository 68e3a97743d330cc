// The message catalogue: one record per body, with Encode for what the device sends and Decode
// for what it receives. Encoded bodies are compact JSON objects with their keys in ascending
// byte order — except hello's, whose two keys keep their declared order. Decoding follows the
// program's rules: unknown keys ignored, keys matched regardless of case (exact match
// preferred), a mistyped field fails the whole body, null leaves a field empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "nodeproto/protocol.h"

namespace nodeproto {

// ---- device to server ----

struct HelloBody {
  std::vector<int64_t> ProtocolVersions{ProtocolVersion};
  std::string ClientVersion;
  std::string Encode() const;
};

// Used for ping and pong alike.
struct NonceBody {
  std::string Nonce;
  std::string Encode() const;
  static base::Result<NonceBody> Decode(std::string_view body);
};

struct NodeStatusBody {
  bool Enabled = false;
  int64_t PolicyRevision = 0;
  std::vector<std::string> RunningCallIDs;  // written as [] when empty, never null
  std::string Encode() const;               // capabilities are always the six tools
};

struct CallPreparedBody {
  std::string ArgsDigest;
  std::string CallID;
  LocalState State;
  std::string Encode() const;
};

struct CallStartedBody {
  std::string CallID;
  std::string StartedAt;  // see FormatTime
  std::string Encode() const;
};

struct CallCancelledBody {
  std::string CallID;
  std::string CancelID;  // left out when empty
  std::string Encode() const;
};

struct CallRejectedBody {
  std::string CallID;
  std::string Message;
  ErrorCode Reason;
  std::string Encode() const;
};

// protocol.error in both directions. CallID is written only when non-empty.
struct ProtocolErrorBody {
  std::string CallID;
  ErrorCode Code;
  std::string Message;
  std::string Encode() const;
  static base::Result<ProtocolErrorBody> Decode(std::string_view body);
};

struct CallResultBody {
  std::string CallID;
  std::string CompletedAt;
  std::string Result;
  std::string ResultDigest;
  std::string ResultID;
  LocalState Status;
  std::string Encode() const;
};

// ---- server to device ----

struct WelcomeBody {
  int64_t ProtocolVersion = 0;
  std::string ServerID;
  int64_t HeartbeatSeconds = 0;
  int64_t IdleTimeoutSeconds = 0;
  base::Json Limits;  // decoded for its type, not used
  static base::Result<WelcomeBody> Decode(std::string_view body);
};

// The server's view of which tools a call may use: tool name to "allow" or "deny" per layer.
struct PolicySnapshot {
  int64_t PolicyRevision = 0;
  std::map<std::string, std::string> ServerAgent;
  std::map<std::string, std::string> OwnerAllowance;
  std::map<std::string, std::string> RunSnapshot;
};

// The shared body of call.offer, call.start and call.cancel.
struct CallIdentity {
  std::string CallID;
  std::string RunID;
  std::string NodeID;
  int64_t OwnerUserID = 0;
  int64_t AgentID = 0;
  std::string ExecutionContextID;
  std::string ToolName;
  std::string ArgsJSON;
  std::string ArgsDigest;
  int64_t PolicyRevision = 0;
  int64_t MaxRuntimeMS = 0;
  int64_t OfferTTLMS = 0;
  std::string StartNonce;
  std::string ArgsBlobID;
  std::string CancelID;
  bool HasPolicySnapshot = false;  // false when absent or null
  nodeproto::PolicySnapshot PolicySnapshot;
  static base::Result<CallIdentity> Decode(std::string_view body);
};

struct ResultAckBody {
  std::string CallID;
  std::string Error;
  static base::Result<ResultAckBody> Decode(std::string_view body);
};

// A time as the protocol writes it: UTC, RFC 3339, whole seconds, zone "Z"
// ("2026-03-01T12:00:05Z").
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace nodeproto

// The server's side of the node channel: the handshake (hello → welcome), heartbeats, the
// devices' status reports, and the conversation of each tool call (offer → prepared → start →
// started → result → result.ack). Calls come from the control API and from the scripted agent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "devserver/app.h"
#include "devserver/ws_peer.h"

namespace devserver {

class NodeConn;

// What a caller asks for when it offers a call to a device.
struct CallRequest {
  int64_t user_id = 0;
  int64_t agent_id = 0;
  std::string node_uuid;  // empty: the user's most recently connected device
  std::string tool;
  std::string args_json;
  std::optional<std::string> args_digest;  // default: SHA-256 of args_json
  std::string policy = "allow";            // the server layer's entry for the tool
  std::optional<base::SortedJson> policy_snapshot;
  std::optional<int64_t> start_policy_revision;
  int64_t max_runtime_ms = 0;
  bool auto_start = true;
  bool ack = true;
  std::string ack_error;  // sent as `error` of result.ack when not empty
};

struct CallOutcome {
  std::string state;   // "result", "acked", "rejected", "lost"
  std::string status;  // call.result status, or the rejection's reason
  std::string text;    // the result text, or the rejection's message
};

struct CallRecord {
  std::string id, run_id, node_uuid, connection_id;
  CallRequest request;
  int64_t policy_revision = 0;
  std::string state = "offered";
  base::Json frames = base::Json::array();
  // When call.offer and result.ack were sent, in nanoseconds of the system's monotonic clock
  // (the steady clock of every process on this machine); 0 until then.
  int64_t offered_mono_ns = 0;
  int64_t acked_mono_ns = 0;
  std::function<void(const CallOutcome&)> on_done;
  bool done_reported = false;
};

class NodeHub {
 public:
  explicit NodeHub(App& app);
  ~NodeHub();

  // Decides an upgrade request for /ws/v1/nodes/{node_uuid}.
  UpgradeDecision Authorize(const Request& req, const std::string& node_uuid);

  // Offers a call; the answer is the call id, or an HTTP status with a message.
  std::variant<std::string, std::pair<int, std::string>> Offer(
      CallRequest req, std::function<void(const CallOutcome&)> on_done = nullptr);
  const CallRecord* Call(const std::string& call_id) const;
  bool Cancel(const std::string& call_id);

  bool Connected(const std::string& node_uuid) const;
  // Ends the device's channel because its registration was revoked.
  void Revoked(const std::string& node_uuid);

  // Lets go of every connection (at the server's stop).
  void Shutdown();

  // Control of faults.
  int DropAll(bool abrupt);
  void RevokeNextDial(int64_t user_id) { revoke_next_.insert(user_id); }
  void SetNextRegistrationStatus(int status) { registration_status_ = status; }
  std::optional<int> TakeRegistrationStatus();
  void SetSilence(bool on) { silent_ = on; }
  // While on, every connection is closed (1001 "flapping") right after its welcome.
  void SetFlapping(bool on) { flapping_ = on; }
  bool Silent() const { return silent_; }
  int SendRaw(const std::string& bytes, bool binary, const std::string& connection_id);
  base::Json StatusJson() const;

  // Used by connections.
  void OnFrame(NodeConn& conn, const std::string& text);
  void Remove(NodeConn* conn);
  App& app() { return app_; }

 private:
  void handleHello(NodeConn& conn, const base::Json& frame);
  void handleCallFrame(NodeConn& conn, const std::string& type, const base::Json& frame);
  void sendStart(NodeConn& conn, CallRecord& call);
  void finish(CallRecord& call, CallOutcome outcome);
  NodeConn* connectionFor(int64_t user_id, const std::string& node_uuid) const;
  void record(const std::string& call_id, const char* direction, const base::Json& frame);
  void trimCalls();

  App& app_;
  std::vector<std::shared_ptr<NodeConn>> conns_;
  std::map<std::string, CallRecord> calls_;
  std::deque<std::string> call_order_;
  std::set<int64_t> revoke_next_;
  std::optional<int> registration_status_;
  bool silent_ = false;
  bool flapping_ = false;
  uint64_t connect_seq_ = 0;  // accepted dials since the start: the status's "dials"

  friend class NodeConn;
};

}  // namespace devserver

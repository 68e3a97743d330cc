#include "devserver/node_hub.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;
using base::SortedJson;

constexpr const char* kSubprotocol = "quillmere.node.v1";
// A device frame carries at most a 512 KiB result plus its envelope; anything up to 2 MiB is
// read, larger messages end the connection.
constexpr size_t kReadLimit = 2 << 20;
// When this is exceeded, trimCalls forgets the oldest calls. The frame limit below works the other
// way: the first 64 frames of a call are kept and later ones are not recorded.
constexpr size_t kMaxCalls = 10000;
constexpr size_t kMaxFramesPerCall = 64;

// The steady clock never runs backwards, so differences between two readings hold even when the
// wall clock is adjusted.
int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Builds the envelope as text. The body is inserted as it stands and must already be valid JSON,
// while the other strings are quoted here. Before welcome there is no connection id, and the field
// is then left out rather than sent empty.
std::string envelopeText(const std::string& type, const std::string& message_id,
                         const std::string& connection_id, const std::string& body) {
  std::string out = "{\"v\":1,\"type\":" + base::QuoteJson(type) +
                    ",\"message_id\":" + base::QuoteJson(message_id);
  if (!connection_id.empty()) out += ",\"connection_id\":" + base::QuoteJson(connection_id);
  out += ",\"body\":" + body + "}";
  return out;
}

// Looks for an exact, case-sensitive match in a comma-separated list. For "a, quillmere.node.v1"
// the first item is "a"; the second loses its leading space and matches.
bool offersSubprotocol(const std::string& header) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string::npos) comma = header.size();
    std::string item = header.substr(pos, comma - pos);
    item.erase(0, item.find_first_not_of(" \t"));
    // For an item that is all blanks, find_last_not_of gives npos and npos + 1 wraps to 0, so this
    // clears the string.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == kSubprotocol) return true;
    pos = comma + 1;
  }
  return false;
}

// A missing key, a value that is not a string and a body that is not an object all read as an
// empty string. Callers therefore cannot tell "absent" from "empty".
std::string bodyString(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One device connection.
class NodeConn : public WsHandler, public std::enable_shared_from_this<NodeConn> {
 public:
  NodeConn(NodeHub& hub, std::string node_uuid, int64_t user_id, uint64_t seq)
      : node_uuid(std::move(node_uuid)),
        user_id(user_id),
        seq(seq),
        hub_(hub),
        hello_timer_(hub.app().io),
        idle_timer_(hub.app().io),
        ping_timer_(hub.app().io) {}

  void OnOpen(std::shared_ptr<WsPeer> p) override {
    peer_ = std::move(p);
    connected_at = NowRfc3339();
    // Until welcome this is the only timer running; resetIdle does nothing while connection_id is
    // empty.
    arm(hello_timer_, hub_.app().config.node_hello_timeout_seconds, [](NodeConn& c) {
      base::log::Warn("devserver node: no hello", {{"node_id", c.node_uuid}});
      c.CloseWith(1008, "hello timeout");
    });
  }

  void OnMessage(std::string data, bool) override {
    ++frames_in;
    if (!open()) return;
    // Runs before the frame is looked at, so even a malformed or ignored frame counts as a sign of
    // life.
    resetIdle();
    hub_.OnFrame(*this, data);
  }

  void OnClosed() override {
    hello_timer_.cancel();
    idle_timer_.cancel();
    ping_timer_.cancel();
    peer_.reset();
    hub_.Remove(this);
  }

  // Writes one server frame; returns it as JSON for the call records.
  Json Send(const std::string& type, const SortedJson& body, std::string message_id = "") {
    // The text is built and then parsed again so that the call records show the frame exactly as
    // it went out. Null means nothing was sent, and record skips null frames.
    if (message_id.empty()) message_id = NewUuid();
    std::string text = envelopeText(type, message_id, connection_id, base::WriteJson(body));
    if (hub_.Silent() || !open()) return nullptr;
    ++frames_out;
    peer_->SendText(text);
    return base::ParseJson(text).value_or(nullptr);
  }

  // Writes bytes without an envelope and without asking Silent(), so control can send malformed
  // data even while the server is silenced.
  void SendRaw(std::string bytes, bool binary) {
    if (!open()) return;
    ++frames_out;
    binary ? peer_->SendBinary(std::move(bytes)) : peer_->SendText(std::move(bytes));
  }

  void ProtocolError(const std::string& code, const std::string& message) {
    Send("protocol.error", SortedJson{{"code", code}, {"message", message}});
  }

  void CloseWith(uint16_t code, std::string reason) {
    if (open()) peer_->Close(code, std::move(reason));
  }
  void DropNow() {
    if (open()) peer_->Drop();
  }

  // After welcome: the server's own heartbeat and the watch for a silent device.
  void StartHeartbeat() {
    // By now handleHello has set connection_id, which resetIdle needs; the call made in OnMessage
    // for the hello frame itself did nothing.
    hello_timer_.cancel();
    resetIdle();
    schedulePing();
  }

  bool open() const { return peer_ != nullptr; }

  // Does the same as OnClosed but without calling back into the hub, because Shutdown has already
  // emptied the hub's list.
  void Release() {
    hello_timer_.cancel();
    idle_timer_.cancel();
    ping_timer_.cancel();
    peer_.reset();
  }

  std::string node_uuid;
  int64_t user_id;
  // Order of the dial, taken from connect_seq_. A higher number is a newer connection, which is
  // how connectionFor chooses.
  uint64_t seq;
  // Empty also means "no hello accepted yet": OnFrame, resetIdle, connectionFor and Connected all
  // test for that.
  std::string connection_id;  // set by welcome
  std::string client_version;
  std::string connected_at;
  Json last_status = nullptr;
  // frames_stale counts frames that named another connection_id; they are included in frames_in as
  // well.
  int64_t frames_in = 0, frames_out = 0, frames_stale = 0;

 private:
  template <typename Fn>
  void arm(boost::asio::steady_timer& t, int seconds, Fn fn) {
    // A setting of zero or less becomes one second, so a timer that arms itself again cannot spin.
    // Setting a new expiry also cancels the wait still pending on this timer, whose handler then
    // gets an error and returns.
    t.expires_after(std::chrono::seconds(std::max(seconds, 1)));
    // The handler holds only a weak pointer, so a pending timer does not keep a closed connection
    // alive. This needs the object to be owned by a shared_ptr, as Authorize creates it.
    t.async_wait([weak = weak_from_this(), fn](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || !self->open()) return;
      fn(*self);
    });
  }

  void resetIdle() {
    if (connection_id.empty()) return;
    arm(idle_timer_, hub_.app().config.node_idle_timeout_seconds, [](NodeConn& c) {
      // A silenced server stops watching too: it pretends to be gone, not the device.
      if (c.hub_.Silent()) return c.resetIdle();
      base::log::Warn("devserver node: device silent, closing",
                      {{"node_id", c.node_uuid}, {"connection_id", c.connection_id}});
      c.CloseWith(1001, "idle timeout");
    });
  }

  void schedulePing() {
    // Each ping arms the next one. While the server is silent Send writes nothing, but the chain
    // goes on, so pings resume when the silence ends.
    arm(ping_timer_, hub_.app().config.node_heartbeat_seconds, [](NodeConn& c) {
      c.Send("ping", SortedJson{{"nonce", RandomHex(8)}});
      c.schedulePing();
    });
  }

  NodeHub& hub_;
  std::shared_ptr<WsPeer> peer_;
  boost::asio::steady_timer hello_timer_, idle_timer_, ping_timer_;
};

NodeHub::NodeHub(App& app) : app_(app) {}
NodeHub::~NodeHub() = default;

UpgradeDecision NodeHub::Authorize(const Request& req, const std::string& node_uuid) {
  UpgradeDecision d;
  // The dialer gets the same 401 whatever the cause; the actual reason goes only to the log.
  auto unauthorized = [&](const char* why) {
    base::log::Warn("devserver node: dial refused", {{"node_id", node_uuid}, {"err", why}});
    d.refusal = ErrorResponse(401, "unauthorized", "invalid device credential");
    return d;
  };
  Node* node = app_.state.NodeByUuid(node_uuid);
  std::string auth = req.Header("authorization");
  if (!node || !auth.starts_with("Bearer ")) return unauthorized("unknown node or no credential");
  if (node->state != "active") return unauthorized("node revoked");
  // substr(7) cuts off "Bearer ", which is seven characters long. The state holds a SHA-256 of the
  // credential, so the hash of the token is what gets compared.
  if (!ConstantTimeEqual(Sha256Hex(auth.substr(7)), node->credential_sha256)) {
    return unauthorized("credential mismatch");
  }
  // erase both tests and uses up the entry, so RevokeNextDial refuses one dial. It comes after the
  // credential check, so a dial with a wrong credential does not consume it.
  if (revoke_next_.erase(node->owner_user_id) > 0) return unauthorized("revoked by control");
  if (!offersSubprotocol(req.Header("sec-websocket-protocol"))) {
    d.refusal =
        ErrorResponse(400, "protocol_unsupported", "subprotocol quillmere.node.v1 required");
    return d;
  }
  // One channel per device: a new dial replaces the old connection.
  for (auto& c : conns_) {
    if (c->node_uuid == node_uuid) c->CloseWith(1008, "replaced by a new connection");
  }
  // The connection is listed from here on but takes no calls until its hello has been answered.
  auto conn = std::make_shared<NodeConn>(*this, node_uuid, node->owner_user_id, ++connect_seq_);
  conns_.push_back(conn);
  d.handler = conn;
  d.subprotocol = kSubprotocol;
  d.read_limit = kReadLimit;
  return d;
}

void NodeHub::Remove(NodeConn* conn) {
  // Matched by address, not by device: a replaced connection and its successor share a node_uuid,
  // and only the closed one may go.
  std::erase_if(conns_, [&](const auto& c) { return c.get() == conn; });
  if (Node* n = app_.state.NodeByUuid(conn->node_uuid)) n->last_seen_at = NowRfc3339();
}

void NodeHub::OnFrame(NodeConn& conn, const std::string& text) {
  auto parsed = base::ParseJson(text);
  // Text that does not parse becomes null and so meets the same refusal as JSON that is not an
  // object.
  Json frame = parsed ? std::move(*parsed) : Json(nullptr);
  // A silenced server neither answers nor closes, even on a bad frame. OnMessage has already
  // counted it.
  if (silent_) return;
  if (!frame.is_object()) {
    conn.ProtocolError("protocol_unsupported", "invalid frame: not a JSON object");
    return conn.CloseWith(1002, "protocol error");
  }
  auto v = frame.find("v");
  auto type = frame.find("type");
  if (v == frame.end() || !v->is_number_integer() || v->get<int64_t>() != 1) {
    conn.ProtocolError("protocol_unsupported", "unsupported protocol version");
    return conn.CloseWith(1002, "protocol error");
  }
  if (type == frame.end() || !type->is_string() || type->get<std::string>().empty()) {
    conn.ProtocolError("protocol_unsupported", "frame without type");
    return conn.CloseWith(1002, "protocol error");
  }
  std::string t = type->get<std::string>();
  if (conn.connection_id.empty()) {
    if (t != "hello") {
      conn.ProtocolError("protocol_unsupported", "hello required");
      return conn.CloseWith(1002, "protocol error");
    }
    return handleHello(conn, frame);
  }
  // Done before the connection_id check, so a frame ignored as stale still updates when the device
  // was last seen.
  if (Node* n = app_.state.NodeByUuid(conn.node_uuid)) n->last_seen_at = NowRfc3339();
  // Every device frame after hello names the connection it belongs to.
  if (bodyString(frame, "connection_id") != conn.connection_id) {
    ++conn.frames_stale;
    base::log::Warn("devserver node: frame with another connection_id ignored",
                    {{"type", t}, {"connection_id", conn.connection_id}});
    return;
  }
  const Json& body = frame.contains("body") ? frame["body"] : Json(nullptr);
  if (t == "ping") {
    conn.Send("pong", SortedJson{{"nonce", bodyString(body, "nonce")}});
  } else if (t == "pong") {
    // Any frame already counts as life.
  } else if (t == "node.status") {
    conn.last_status = body;
  } else if (t.starts_with("call.") || t == "protocol.error") {
    handleCallFrame(conn, t, frame);
  } else {
    base::log::Warn("devserver node: unknown frame type ignored", {{"type", t}});
  }
}

void NodeHub::handleHello(NodeConn& conn, const Json& frame) {
  std::vector<int64_t> versions;
  std::string client_version;
  Json body = frame.contains("body") ? frame["body"] : Json(nullptr);
  auto st = base::ObjectDecoder()
                .Field("protocol_versions", &versions)
                .Field("client_version", &client_version)
                .Decode(body);
  if (!st || !body.is_object()) {
    conn.ProtocolError("protocol_unsupported", "invalid hello body");
    return conn.CloseWith(1002, "protocol error");
  }
  if (std::find(versions.begin(), versions.end(), 1) == versions.end()) {
    conn.ProtocolError("protocol_unsupported", "no common protocol version");
    return conn.CloseWith(1002, "protocol error");
  }
  conn.client_version = client_version;
  conn.connection_id = "conn-" + NewUuid();
  const Config& cfg = app_.config;
  conn.Send("welcome", SortedJson{{"heartbeat_seconds", cfg.node_heartbeat_seconds},
                                  {"idle_timeout_seconds", cfg.node_idle_timeout_seconds},
                                  {"limits", SortedJson{{"max_frame_bytes", 1 << 20},
                                                        {"max_result_bytes", 512 << 10}}},
                                  {"protocol_version", 1},
                                  {"server_id", app_.state.server_id}});
  if (flapping_) return conn.CloseWith(1001, "flapping");
  conn.StartHeartbeat();
  base::log::Info("devserver node: connected",
                  {{"node_id", conn.node_uuid}, {"connection_id", conn.connection_id}});
}

// Does nothing for an unknown call or a null frame, so callers can pass the result of Send
// straight in. The call must already be in calls_.
void NodeHub::record(const std::string& call_id, const char* direction, const Json& frame) {
  auto it = calls_.find(call_id);
  if (it == calls_.end() || frame.is_null()) return;
  if (it->second.frames.size() >= kMaxFramesPerCall) return;
  it->second.frames.push_back(
      Json{{"direction", direction}, {"mono_ns", monoNanos()}, {"frame", frame}});
}

void NodeHub::handleCallFrame(NodeConn& conn, const std::string& type, const Json& frame) {
  const Json& body = frame.contains("body") ? frame["body"] : Json(nullptr);
  std::string call_id = bodyString(body, "call_id");
  auto it = calls_.find(call_id);
  if (type == "call.result") {
    std::string result = bodyString(body, "result");
    std::string status = bodyString(body, "status");
    std::string ack_error;
    // The digest is taken over the result text as received. A missing result_digest reads as empty
    // and counts as a mismatch.
    if (it == calls_.end()) {
      ack_error = "unknown call_id";
    } else if (bodyString(body, "result_digest") != Sha256Hex(result)) {
      ack_error = "result_digest mismatch";
    }
    if (call_id.empty()) {
      base::log::Warn("devserver node: call.result without call_id");
      return;
    }
    // The device gets an answer even for a call that is not on record, but there is no record to
    // add the frames to.
    if (it == calls_.end()) {
      conn.Send("result.ack", SortedJson{{"call_id", call_id}, {"error", ack_error}});
      return;
    }
    CallRecord& call = it->second;
    record(call_id, "in", frame);
    // A repeated call.result leaves an acked call acked. It is acknowledged again, while
    // acked_mono_ns keeps the first time and finish reports nothing more.
    if (call.state != "acked") call.state = "result";
    // With ack off the call stays in "result" and the device gets no result.ack, though the caller
    // is still told the outcome.
    if (!call.request.ack) return finish(call, {"result", status, result});
    // An error found here takes precedence over the one the caller asked to have sent.
    if (ack_error.empty()) ack_error = call.request.ack_error;
    SortedJson ack{{"call_id", call_id}};
    if (!ack_error.empty()) ack["error"] = ack_error;
    record(call_id, "out", conn.Send("result.ack", ack));
    if (call.acked_mono_ns == 0) call.acked_mono_ns = monoNanos();
    call.state = "acked";
    return finish(call, {"acked", status, result});
  }
  if (it == calls_.end()) {
    base::log::Warn("devserver node: frame for an unknown call",
                    {{"type", type}, {"call_id", call_id}});
    return;
  }
  CallRecord& call = it->second;
  record(call_id, "in", frame);
  if (type == "call.prepared") {
    // Only the first call.prepared counts, so a repeated one cannot send a second call.start.
    if (call.state != "offered") return;
    call.state = "prepared";
    // The state field in the body must also say "prepared". Without auto_start the call waits
    // here, since nothing else sends call.start.
    if (call.request.auto_start && bodyString(body, "state") == "prepared") sendStart(conn, call);
  } else if (type == "call.started") {
    if (call.state == "prepared") call.state = "started";
  } else if (type == "call.rejected" || type == "protocol.error") {
    // A call that already has its result keeps its state; a late rejection is recorded but does
    // not overwrite it.
    if (call.state == "offered" || call.state == "prepared" || call.state == "started") {
      call.state = "rejected";
    }
    // The two frame types name the cause differently: call.rejected has "reason" and
    // protocol.error has "code".
    std::string reason = bodyString(body, type == "call.rejected" ? "reason" : "code");
    finish(call, {"rejected", reason, bodyString(body, "message")});
  }
  // call.cancelled is only recorded.
}

void NodeHub::sendStart(NodeConn& conn, CallRecord& call) {
  const CallRequest& r = call.request;
  SortedJson body{{"agent_id", r.agent_id},
                  {"args_digest", r.args_digest.value_or(Sha256Hex(r.args_json))},
                  {"args_json", r.args_json},
                  {"call_id", call.id},
                  {"execution_context_id", ""},
                  {"max_runtime_ms", r.max_runtime_ms},
                  {"node_id", call.node_uuid},
                  {"owner_user_id", r.user_id},
                  {"policy_revision", r.start_policy_revision.value_or(call.policy_revision)},
                  {"run_id", call.run_id},
                  {"start_nonce", RandomHex(16)},
                  {"tool_name", r.tool}};
  if (Agent* a = app_.state.AgentById(r.agent_id)) body["execution_context_id"] = a->context_id;
  record(call.id, "out", conn.Send("call.start", body));
}

void NodeHub::finish(CallRecord& call, CallOutcome outcome) {
  if (call.done_reported || !call.on_done) return;
  // Set before the callback runs, so the outcome is reported at most once even if the callback
  // leads back here. The callback is moved to a local because it may call Offer, whose trimCalls
  // can erase this record; call must not be used after fn returns.
  call.done_reported = true;
  auto fn = std::move(call.on_done);
  fn(outcome);
}

// Picks the newest connection of this user that has completed hello and is still open. An empty
// node_uuid accepts any of the user's devices. While an old connection is closing, both may be
// listed, and the higher seq wins.
NodeConn* NodeHub::connectionFor(int64_t user_id, const std::string& node_uuid) const {
  NodeConn* best = nullptr;
  for (const auto& c : conns_) {
    if (c->connection_id.empty() || !c->open() || c->user_id != user_id) continue;
    if (!node_uuid.empty() && c->node_uuid != node_uuid) continue;
    if (!best || c->seq > best->seq) best = c.get();
  }
  return best;
}

std::variant<std::string, std::pair<int, std::string>> NodeHub::Offer(
    CallRequest req, std::function<void(const CallOutcome&)> on_done) {
  if (silent_) return std::pair{409, std::string("the node channel is silenced")};
  NodeConn* conn = connectionFor(req.user_id, req.node_uuid);
  if (!conn) return std::pair{409, std::string("no connected device")};
  CallRecord call;
  call.id = "call-" + NewUuid();
  call.run_id = "run-" + NewUuid();
  call.node_uuid = conn->node_uuid;
  call.connection_id = conn->connection_id;
  call.policy_revision = app_.state.policy_revision;
  SortedJson snapshot;
  if (req.policy_snapshot) {
    snapshot = *req.policy_snapshot;
    // An integer revision in the caller's snapshot replaces the server's current one on the
    // record, so that call.start later repeats the revision the device saw in the offer.
    if (snapshot.contains("policy_revision") && snapshot["policy_revision"].is_number_integer()) {
      call.policy_revision = snapshot["policy_revision"].get<int64_t>();
    }
  } else {
    snapshot = SortedJson{{"owner_allowance", SortedJson{{req.tool, "allow"}}},
                          {"policy_revision", call.policy_revision},
                          // A device runs a tool only when all three layers allow it.
                          {"run_snapshot", SortedJson{{req.tool, "allow"}}},
                          {"server_agent", SortedJson{{req.tool, req.policy}}}};
  }
  SortedJson body{{"agent_id", req.agent_id},
                  {"args_digest", req.args_digest.value_or(Sha256Hex(req.args_json))},
                  {"args_json", req.args_json},
                  {"call_id", call.id},
                  {"execution_context_id", ""},
                  {"node_id", call.node_uuid},
                  {"offer_ttl_ms", 60000},
                  {"owner_user_id", req.user_id},
                  {"policy_snapshot", snapshot},
                  {"run_id", call.run_id},
                  {"tool_name", req.tool}};
  // Without a matching agent the id stays an empty string, so the key is present either way.
  if (Agent* a = app_.state.AgentById(req.agent_id)) body["execution_context_id"] = a->context_id;
  // req is moved from here, so body has to be complete before this line.
  call.request = std::move(req);
  call.on_done = std::move(on_done);
  std::string id = call.id;
  // Stored before sending because record looks the call up by id; the other way round, the offer
  // would be missing from its frames.
  calls_.emplace(id, std::move(call));
  call_order_.push_back(id);
  calls_[id].offered_mono_ns = monoNanos();
  record(id, "out", conn->Send("call.offer", body));
  trimCalls();
  return id;
}

// Age alone decides, not state: call number 10001 pushes out the first. A later frame for a
// dropped call is treated as one for an unknown call.
void NodeHub::trimCalls() {
  while (call_order_.size() > kMaxCalls) {
    calls_.erase(call_order_.front());
    call_order_.pop_front();
  }
}

// The pointer refers into calls_ and stays valid until trimCalls drops that call, so callers
// should not keep it across further offers.
const CallRecord* NodeHub::Call(const std::string& call_id) const {
  auto it = calls_.find(call_id);
  return it == calls_.end() ? nullptr : &it->second;
}

bool NodeHub::Cancel(const std::string& call_id) {
  auto it = calls_.find(call_id);
  if (it == calls_.end()) return false;
  // Looked up by device rather than by the stored connection_id, so a device that has reconnected
  // gets the cancel on its new connection.
  NodeConn* conn = connectionFor(it->second.request.user_id, it->second.node_uuid);
  if (!conn) return false;
  record(call_id, "out",
         conn->Send("call.cancel",
                    SortedJson{{"call_id", call_id}, {"cancel_id", "cancel-" + RandomHex(6)}}));
  // The call's state is unchanged here; a call.result can still arrive and finish it.
  return true;
}

bool NodeHub::Connected(const std::string& node_uuid) const {
  for (const auto& c : conns_) {
    if (c->node_uuid == node_uuid && !c->connection_id.empty() && c->open()) return true;
  }
  return false;
}

void NodeHub::Revoked(const std::string& node_uuid) {
  for (const auto& c : conns_) {
    if (c->node_uuid != node_uuid) continue;
    // An explicit empty object, because a default-constructed value would be written as null.
    c->Send("auth.revoked", SortedJson::object());
    c->CloseWith(1008, "auth revoked");
  }
}

void NodeHub::Shutdown() {
  // The list is taken over first, so a Remove that arrives while connections are being released
  // finds nothing to erase.
  auto all = std::move(conns_);
  conns_.clear();
  for (const auto& c : all) c->Release();
}

int NodeHub::DropAll(bool abrupt) {
  // Works on a copy of the shared pointers: a connection that removes itself while being closed
  // changes conns_ but not the list walked here, and stays alive until the loop is done.
  auto all = conns_;
  for (const auto& c : all) abrupt ? c->DropNow() : c->CloseWith(1001, "dropped by control");
  return static_cast<int>(all.size());
}

// Reading clears the value, so a status set by control applies to one registration only.
std::optional<int> NodeHub::TakeRegistrationStatus() {
  auto s = registration_status_;
  registration_status_.reset();
  return s;
}

int NodeHub::SendRaw(const std::string& bytes, bool binary, const std::string& connection_id) {
  int n = 0;
  for (const auto& c : conns_) {
    // An empty connection_id selects all connections, including those still waiting for hello.
    if (!connection_id.empty() && c->connection_id != connection_id) continue;
    c->SendRaw(bytes, binary);
    ++n;
  }
  return n;
}

Json NodeHub::StatusJson() const {
  Json devices = Json::array();
  for (const auto& c : conns_) {
    const User* u = app_.state.UserById(c->user_id);
    devices.push_back(Json{{"node_id", c->node_uuid},
                           {"user", u ? u->username : ""},
                           {"connection_id", c->connection_id},
                           {"client_version", c->client_version},
                           {"connected_at", c->connected_at},
                           {"status", c->last_status},
                           {"frames_in", c->frames_in},
                           {"frames_out", c->frames_out},
                           {"frames_stale", c->frames_stale}});
  }
  return Json{
      {"silent", silent_}, {"flapping", flapping_}, {"dials", connect_seq_}, {"devices", devices}};
}

}  // namespace devserver

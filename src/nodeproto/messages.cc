/*
 * Converts message bodies between C++ structs and the JSON text carried in a frame's body.
 * Encoders build a JSON tree and write it out; decoders hand the raw text through decodeBody to an
 * ObjectDecoder that fills a local struct, returned only if the whole decoding succeeds. Nothing
 * is shared between calls. The decoders check shape and types, not meaning, so callers must still
 * judge the values.
 */
#include "nodeproto/messages.h"

#include <chrono>

#include <fmt/format.h>

namespace nodeproto {
namespace {

using base::ObjectDecoder;
using base::SortedJson;

// Decodes a required body: an absent or empty body is an error, null decodes to nothing.
base::Status decodeBody(const ObjectDecoder& decoder, std::string_view body) {
  // parseInbound leaves Envelope.Body empty for a null body as well as a missing one, so either
  // fails here when that field is passed in; only the literal text null gets as far as the
  // decoder.
  if (body.empty()) return base::Fail(base::Error("empty body"));
  return decoder.DecodeText(body);
}

// Starts from an explicit array, so an empty list is written as [] and not as null.
SortedJson stringArray(const std::vector<std::string>& items) {
  SortedJson arr = SortedJson::array();
  for (const std::string& s : items) arr.push_back(s);
  return arr;
}

}  // namespace

std::string HelloBody::Encode() const {
  // Unlike the other encoders this one uses base::Json, and sets protocol_versions first, which is
  // not alphabetical; changing the type could change the member order of the text.
  base::Json body = base::Json::object();
  body["protocol_versions"] = ProtocolVersions;
  body["client_version"] = ClientVersion;
  return base::WriteJson(body);
}

std::string NonceBody::Encode() const {
  return base::WriteJson(SortedJson{{"nonce", Nonce}});
}

base::Result<NonceBody> NonceBody::Decode(std::string_view body) {
  NonceBody b;
  TRY(decodeBody(ObjectDecoder().Field("nonce", &b.Nonce), body));
  return b;
}

std::string NodeStatusBody::Encode() const {
  SortedJson caps = SortedJson::array();
  for (std::string_view c : Capabilities) caps.push_back(std::string(c));
  return base::WriteJson(SortedJson{{"capabilities", caps},
                                    {"enabled", Enabled},
                                    {"policy_revision", PolicyRevision},
                                    {"running_call_ids", stringArray(RunningCallIDs)}});
}

std::string CallPreparedBody::Encode() const {
  return base::WriteJson(
      SortedJson{{"args_digest", ArgsDigest}, {"call_id", CallID}, {"state", State}});
}

std::string CallStartedBody::Encode() const {
  return base::WriteJson(SortedJson{{"call_id", CallID}, {"started_at", StartedAt}});
}

std::string CallCancelledBody::Encode() const {
  SortedJson body{{"call_id", CallID}};
  // An empty cancel_id is left out altogether, so the reader sees a missing member instead of an
  // empty string.
  if (!CancelID.empty()) body["cancel_id"] = CancelID;
  return base::WriteJson(body);
}

std::string CallRejectedBody::Encode() const {
  return base::WriteJson(SortedJson{{"call_id", CallID}, {"message", Message}, {"reason", Reason}});
}

std::string ProtocolErrorBody::Encode() const {
  SortedJson body{{"code", Code}, {"message", Message}};
  if (!CallID.empty()) body["call_id"] = CallID;
  return base::WriteJson(body);
}

base::Result<ProtocolErrorBody> ProtocolErrorBody::Decode(std::string_view body) {
  ProtocolErrorBody b;
  TRY(decodeBody(ObjectDecoder()
                     .Field("call_id", &b.CallID)
                     .Field("code", &b.Code)
                     .Field("message", &b.Message),
                 body));
  return b;
}

std::string CallResultBody::Encode() const {
  return base::WriteJson(SortedJson{{"call_id", CallID},
                                    {"completed_at", CompletedAt},
                                    {"result", Result},
                                    {"result_digest", ResultDigest},
                                    {"result_id", ResultID},
                                    {"status", Status}});
}

base::Result<WelcomeBody> WelcomeBody::Decode(std::string_view body) {
  WelcomeBody b;
  // The limits are kept as a JSON tree for later reading; only their outer shape is checked here,
  // and a number or array fails the whole welcome.
  auto limits = [&b](const base::Json& v) -> base::Status {
    if (!v.is_object()) {
      return base::Fail(base::Error("cannot decode limits: want an object"));
    }
    b.Limits = v;
    return base::Ok();
  };
  TRY(decodeBody(ObjectDecoder()
                     .Field("protocol_version", &b.ProtocolVersion)
                     .Field("server_id", &b.ServerID)
                     .Field("heartbeat_seconds", &b.HeartbeatSeconds)
                     .Field("idle_timeout_seconds", &b.IdleTimeoutSeconds)
                     .Field("limits", limits),
                 body));
  return b;
}

base::Result<CallIdentity> CallIdentity::Decode(std::string_view body) {
  CallIdentity c;
  // Fills a separate snapshot and moves it in only after it decodes, so HasPolicySnapshot is never
  // true for a half-read one. The flag tells an absent snapshot from one whose fields are all at
  // their defaults.
  auto snapshot = [&c](const base::Json& v) -> base::Status {
    // The namespace is needed: inside CallIdentity the bare name finds the member PolicySnapshot,
    // not the type.
    nodeproto::PolicySnapshot s;
    TRY(ObjectDecoder()
            .Field("policy_revision", &s.PolicyRevision)
            .Field("server_agent", &s.ServerAgent)
            .Field("owner_allowance", &s.OwnerAllowance)
            .Field("run_snapshot", &s.RunSnapshot)
            .Decode(v));
    c.PolicySnapshot = std::move(s);
    c.HasPolicySnapshot = true;
    return base::Ok();
  };
  // A missing member is no error and leaves the field at its initial value, so code that needs
  // one, such as call_id, has to check it afterwards.
  TRY(decodeBody(ObjectDecoder()
                     .Field("call_id", &c.CallID)
                     .Field("run_id", &c.RunID)
                     .Field("node_id", &c.NodeID)
                     .Field("owner_user_id", &c.OwnerUserID)
                     .Field("agent_id", &c.AgentID)
                     .Field("execution_context_id", &c.ExecutionContextID)
                     .Field("tool_name", &c.ToolName)
                     .Field("args_json", &c.ArgsJSON)
                     .Field("args_digest", &c.ArgsDigest)
                     .Field("policy_revision", &c.PolicyRevision)
                     .Field("max_runtime_ms", &c.MaxRuntimeMS)
                     .Field("offer_ttl_ms", &c.OfferTTLMS)
                     .Field("start_nonce", &c.StartNonce)
                     .Field("args_blob_id", &c.ArgsBlobID)
                     .Field("cancel_id", &c.CancelID)
                     .Field("policy_snapshot", snapshot),
                 body));
  return c;
}

base::Result<ResultAckBody> ResultAckBody::Decode(std::string_view body) {
  ResultAckBody b;
  TRY(decodeBody(ObjectDecoder().Field("call_id", &b.CallID).Field("error", &b.Error), body));
  return b;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, where a cast would round towards zero: half a second before
  // 1970 gives 1969-12-31T23:59:59Z, and the time of day below can't be negative. Fractions are
  // dropped.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  // With 90061.9 s since the epoch, secs is 90061, day is 1 and 3661 s remain, giving
  // 1970-01-02T01:01:01Z.
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace nodeproto

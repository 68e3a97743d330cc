/*
 * Turns the server's JSON answers into records and builds the JSON for agents and for the
 * registration request. The object decoders bind keys to the members of a fresh record and hand
 * that record out only when the whole text decoded; on failure TRY passes the error to the caller.
 * The agent list is an array, so it is parsed first and decoded item by item.
 */
#include "client/records.h"

#include <algorithm>

namespace client {

namespace {

// The decoder holds pointers into `*a`, so the record must stay in place until decoding is done.
base::ObjectDecoder agentDecoder(Agent* a) {
  base::ObjectDecoder d;
  d.Field("id", &a->id).Field("name", &a->name).Field("description", &a->description);
  return d;
}

}  // namespace

bool hasVersion(const std::vector<int64_t>& versions, int64_t v) {
  // An empty list gives false, so a version list absent from the answer supports nothing.
  return std::find(versions.begin(), versions.end(), v) != versions.end();
}

base::Result<Capabilities> decodeCapabilities(std::string_view text) {
  Capabilities c;
  TRY(base::ObjectDecoder()
          .Field("server_id", &c.server_id)
          .Field("api_major", &c.api_major)
          .Field("desktop_chat", &c.desktop_chat)
          .Field("node_protocol", &c.node_protocol)
          .Field("features", &c.features)
          .Field("limits", &c.limits)
          .DecodeText(text));
  return c;
}

base::Result<Me> decodeMe(std::string_view text) {
  Me m;
  TRY(base::ObjectDecoder()
          .Field("user_id", &m.user_id)
          .Field("username", &m.username)
          .Field("is_admin", &m.is_admin)
          .DecodeText(text));
  return m;
}

base::Result<std::vector<Agent>> decodeAgents(std::string_view text) {
  base::Json value = TRY(base::ParseJson(text));
  std::vector<Agent> agents;
  // JSON null counts as an empty list, while any other non-array, such as `{}`, is an error naming
  // its type.
  if (value.is_null()) return agents;
  if (!value.is_array()) {
    return base::Fail(base::Errorf("cannot decode {} into a list of agents", value.type_name()));
  }
  for (const base::Json& item : value) {
    Agent a;
    // One bad item fails the whole list, and the agents decoded before it are dropped.
    TRY(agentDecoder(&a).Decode(item));
    agents.push_back(std::move(a));
  }
  return agents;
}

base::Result<RegisterNodeResponse> decodeRegisterNodeResponse(std::string_view text) {
  RegisterNodeResponse r;
  TRY(base::ObjectDecoder()
          .Field("node_id", &r.node_id)
          .Field("server_id", &r.server_id)
          .Field("owner_user_id", &r.owner_user_id)
          .Field("credential_id", &r.credential_id)
          .Field("credential", &r.credential)
          .DecodeText(text));
  return r;
}

base::Json agentJson(const Agent& a) {
  base::Json j = base::Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["description"] = a.description;
  return j;
}

base::Json registerNodeRequestJson(const RegisterNodeRequest& r) {
  base::Json j = base::Json::object();
  j["installation_id"] = r.installation_id;
  j["name"] = r.name;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["client_version"] = r.client_version;
  j["protocol_versions"] =
      r.protocol_versions.empty() ? base::Json(nullptr) : base::Json(r.protocol_versions);
  return j;
}

}  // namespace client

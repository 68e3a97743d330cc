/*
 * Turns a SessionState into the JSON object for the user interface, with agents nested through
 * agentJson. The three optional texts are tested one by one, so `node_status` can appear without
 * `node_error`, while the flags are written even when false.
 */
#include "client/session_state.h"

namespace client {

base::Json SessionStateJson(const SessionState& s) {
  base::Json j = base::Json::object();
  j["state"] = s.state;
  j["server_url"] = s.server_url;
  j["server_id"] = s.server_id;
  j["user_id"] = s.user_id;
  j["username"] = s.username;
  j["is_admin"] = s.is_admin;
  if (s.agents.empty()) {
    j["agents"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const Agent& a : s.agents) list.push_back(agentJson(a));
    j["agents"] = std::move(list);
  }
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  j["tools_enabled"] = s.tools_enabled;
  j["node_supported"] = s.node_supported;
  if (!s.node_status.empty()) j["node_status"] = s.node_status;
  if (!s.node_error.empty()) j["node_error"] = s.node_error;
  return j;
}

}  // namespace client

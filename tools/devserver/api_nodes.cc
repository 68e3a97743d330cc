/*
 * Registers a user's devices as nodes, lists and revokes them, and selects the node an agent works
 * on. HandleNodesApi resolves the path and the ownership, then passes the found node or agent to a
 * helper that changes the shared State. Each agent's context carries a revision that goes up
 * whenever its selected node is set or is cleared by a revocation. Clients read that revision from
 * the ETag and must send it back in If-Match, so a change based on an old view is refused.
 */
#include <algorithm>

#include "devserver/api.h"
#include "devserver/chat_hub.h"
#include "devserver/node_hub.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;

// The connected flag is asked from the node hub at the time of the call, while the other values
// come from the stored record. An empty last_seen_at becomes JSON null.
Json nodeJson(const App& app, const Node& n) {
  return Json{{"id", n.id},
              {"node_uuid", n.uuid},
              {"name", n.name},
              {"os", n.os},
              {"arch", n.arch},
              {"client_version", n.client_version},
              {"connected", app.nodes->Connected(n.uuid)},
              {"last_seen_at", n.last_seen_at.empty() ? Json(nullptr) : Json(n.last_seen_at)},
              {"state", n.state},
              {"created_at", n.created_at}};
}

// Having no selected node is stored as an empty string but reported as null. The busy flag is
// asked from the chat hub on each call.
Json contextJson(const App& app, const Agent& a) {
  return Json{{"id", a.context_id},
              {"agent_id", a.id},
              {"revision", a.context_revision},
              {"selected_node_uuid",
               a.selected_node_uuid.empty() ? Json(nullptr) : Json(a.selected_node_uuid)},
              {"busy", app.chat->Busy(a.id)}};
}

Response registerNode(ApiCall& call) {
  App& app = call.app;
  // A forced status is answered before the body is read, so such a request neither creates a node
  // nor changes a credential.
  if (auto forced = app.nodes->TakeRegistrationStatus()) {
    if (*forced == 409) return ErrorResponse(409, "installation_revoked", "installation revoked");
    if (*forced == 401 || *forced == 403) {
      return ErrorResponse(*forced, "unauthorized", "missing or invalid API token");
    }
    if (*forced >= 400) return ErrorResponse(*forced, "forced", "status forced by control");
    // A success status other than 201 (a fault the client must refuse) with a plausible body.
    return JsonResponse(*forced, Json{{"node_id", "n-forced"}, {"credential", "forced"}});
  }
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  std::string installation_id, name, os, arch, client_version;
  std::vector<int64_t> versions;
  auto st = base::ObjectDecoder()
                .Field("installation_id", &installation_id)
                .Field("name", &name)
                .Field("os", &os)
                .Field("arch", &arch)
                .Field("client_version", &client_version)
                .Field("protocol_versions", &versions)
                .Decode(*body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  // Problems are collected per field instead of stopping at the first, so one answer can name
  // several of them.
  Json fields = Json::object();
  if (installation_id.empty() || installation_id.size() > 200) {
    fields["installation_id"] = "required, at most 200 characters";
  }
  if (name.size() > 200) fields["name"] = "at most 200 characters";
  // The list may hold other versions as long as 1 is among them: [1, 2] passes, while [2] or an
  // empty list is refused.
  if (std::find(versions.begin(), versions.end(), 1) == versions.end()) {
    fields["protocol_versions"] = "must contain 1";
  }
  if (!fields.empty()) return BadRequest("invalid registration", fields);

  State& s = app.state;
  // The lookup is by user and installation together. A repeated registration therefore finds its
  // earlier node and keeps the id, uuid and creation time; only the descriptive fields and the
  // credential are replaced below.
  Node* node = s.NodeByInstallation(call.user.id, installation_id);
  if (node && node->state != "active") {
    return ErrorResponse(409, "installation_revoked", "installation revoked");
  }
  if (!node) {
    Node n;
    n.id = s.NextNodeId();
    n.uuid = NewUuid();
    n.owner_user_id = call.user.id;
    n.installation_id = installation_id;
    n.created_at = NowRfc3339();
    s.nodes.push_back(std::move(n));
    // The local n has been moved from, so the updates below must go to the element now stored in
    // the list.
    node = &s.nodes.back();
  }
  node->name = name.empty() ? "Desktop" : name;
  node->os = os;
  node->arch = arch;
  node->client_version = client_version;
  // Each registration issues a new credential; the previous one stops working.
  std::string credential = "qmn_" + RandomHex(32);
  node->credential_id = s.NextCredentialId();
  // Only the hash is kept in the node. The plain credential appears in this one response, so a
  // client that loses it has to register again.
  node->credential_sha256 = Sha256Hex(credential);
  // The node_id sent to the client is the uuid, not the numeric id that the device list shows as
  // id.
  return JsonResponse(201, Json{{"node_id", node->uuid},
                                {"server_id", s.server_id},
                                {"owner_user_id", call.user.id},
                                {"credential_id", node->credential_id},
                                {"credential", credential}});
}

// Accepts either the numeric id or the uuid. Text that is no number, or a number that matches no
// node, is tried as a uuid. A node of another user gives nullptr, so callers answer as if it did
// not exist.
Node* userNode(ApiCall& call, const std::string& key) {
  Node* n = nullptr;
  if (auto id = ParseInt(key)) n = call.app.state.NodeById(*id);
  if (!n) n = call.app.state.NodeByUuid(key);
  return n && n->owner_user_id == call.user.id ? n : nullptr;
}

Response revokeNode(ApiCall& call, Node& node) {
  // Revoking twice is harmless: the second call skips the changes and reports the same state with
  // 200. The record itself stays in the list, which is how a later registration of the same
  // installation is recognised and refused.
  if (node.state == "active") {
    node.state = "revoked";
    node.credential_sha256.clear();
    for (Agent& a : call.app.state.agents) {
      if (a.selected_node_uuid == node.uuid) {
        a.selected_node_uuid.clear();
        // The revision must move along with the cleared selection. If it was 4, it is now 5, and a
        // client still sending If-Match 4 gets 412 instead of overwriting a state it has not seen.
        ++a.context_revision;
      }
    }
    call.app.nodes->Revoked(node.uuid);
  }
  return JsonResponse(200, Json{{"id", node.id}, {"node_uuid", node.uuid}, {"state", node.state}});
}

// If-Match carries the revision as text; a quoted entity tag is accepted too.
std::optional<int64_t> ifMatchRevision(const std::string& header) {
  // The weak prefix goes first, then one pair of quotes, so W/"7", "7" and 7 all give 7. Text that
  // is no number after that gives nullopt.
  std::string v = header;
  if (v.starts_with("W/")) v = v.substr(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return ParseInt(v);
}

// The checks run from the header to the body: missing If-Match 428, unreadable 400, outdated 412,
// busy agent 409, and then the node itself. The agent is changed only after all of them have
// passed.
Response setContextNode(ApiCall& call, Agent& agent) {
  App& app = call.app;
  std::string if_match = call.req.Header("if-match");
  if (if_match.empty()) {
    return ErrorResponse(428, "precondition_required", "If-Match with the revision required");
  }
  auto revision = ifMatchRevision(if_match);
  if (!revision) return BadRequest("If-Match must carry the revision");
  if (*revision != agent.context_revision) {
    return ErrorResponse(412, "revision_mismatch", "execution context was changed meanwhile");
  }
  if (app.chat->Busy(agent.id)) {
    return ErrorResponse(409, "agent_busy", "the agent is running a turn");
  }
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  std::string node_uuid;
  if (auto st = base::ObjectDecoder().Field("node_uuid", &node_uuid).Decode(*body); !st) {
    return BadRequest("invalid body: " + st.error().message());
  }
  // An empty node_uuid is valid and clears the selection, so the checks on the node are skipped
  // for it.
  if (!node_uuid.empty()) {
    Node* n = app.state.NodeByUuid(node_uuid);
    if (!n || n->owner_user_id != call.user.id) {
      return BadRequest("unknown device", Json{{"node_uuid", "unknown device"}});
    }
    if (n->state != "active") {
      return BadRequest("device is revoked", Json{{"node_uuid", "device is revoked"}});
    }
  }
  agent.selected_node_uuid = node_uuid;
  // The revision rises even when the same node is selected again, so each successful PUT makes the
  // earlier ETag outdated.
  ++agent.context_revision;
  Response r = JsonResponse(200, contextJson(app, agent));
  r.headers.emplace_back("ETag", "\"" + std::to_string(agent.context_revision) + "\"");
  return r;
}

}  // namespace

std::optional<Response> HandleNodesApi(ApiCall& call) {
  const std::string& method = call.req.method;
  if (call.Match({"nodes"})) {
    if (method == "POST") return registerNode(call);
    if (method != "GET") return MethodNotAllowed();
    Json list = Json::array();
    for (const Node& n : call.app.state.nodes) {
      if (n.owner_user_id == call.user.id) list.push_back(nodeJson(call.app, n));
    }
    return JsonResponse(200, list);
  }
  if (call.Match({"nodes", "*"})) {
    if (method != "DELETE") return MethodNotAllowed();
    Node* n = userNode(call, call.seg[1]);
    if (!n) return NotFound("device not found");
    return revokeNode(call, *n);
  }
  if (call.Match({"agents", "*", "execution-context"})) {
    if (method != "GET") return MethodNotAllowed();
    auto id = call.Id(1);
    Agent* a = id ? call.app.state.AgentFor(call.user, *id) : nullptr;
    if (!a) return NotFound("agent not found");
    Response r = JsonResponse(200, contextJson(call.app, *a));
    r.headers.emplace_back("ETag", "\"" + std::to_string(a->context_revision) + "\"");
    return r;
  }
  if (call.Match({"execution-contexts", "*", "node"})) {
    if (method != "PUT") return MethodNotAllowed();
    Agent* a = call.app.state.AgentByContext(call.seg[1]);
    // AgentByContext is not given the user, unlike AgentFor above, so the owner has to be compared
    // here. Both failures give the same 404.
    if (!a || a->owner_user_id != call.user.id) return NotFound("execution context not found");
    return setContextNode(call, *a);
  }
  return std::nullopt;
}

}  // namespace devserver

/*
 * Answers the API requests for the capabilities document, the check of the caller's identity, the
 * caller's own agents and the ticket that opens a chat socket. HandleCoreApi tries its paths in
 * turn and returns an empty optional when none fits, so the caller can tell "not mine" from an
 * answer. A path that fits but has the wrong method is still answered here, with MethodNotAllowed.
 * Tickets are made and later redeemed by the chat hub.
 */
#include "devserver/api.h"
#include "devserver/chat_hub.h"

namespace devserver {

using base::Json;

Json AgentJson(const Agent& a) {
  return Json{{"id", a.id},
              {"name", a.name},
              {"description", a.description},
              {"soul_name", a.soul_name},
              {"avatar_path", a.avatar_path},
              {"default_model_id", a.default_model_id},
              {"thinking_level", a.thinking_level},
              {"last_tokens_max", a.last_tokens_max},
              {"last_tokens_used", a.last_tokens_used},
              {"context_max_tokens", a.context_max_tokens}};
}

std::optional<Response> HandleCoreApi(ApiCall& call) {
  App& app = call.app;
  const std::string& method = call.req.method;
  if (call.Match({"desktop", "capabilities"})) {
    if (method != "GET") return MethodNotAllowed();
    Json limits = Json{{"node_frame_bytes", 1 << 20}};
    // With publishing off the key is left out altogether, while app.max_upload_bytes keeps its
    // value and uploads are still held to it.
    if (app.publish_upload_limit) limits["max_upload_bytes"] = app.max_upload_bytes;
    return JsonResponse(
        200, Json{{"server_id", app.state.server_id},
                  {"api_major", 1},
                  {"desktop_chat", Json::array({1})},
                  {"node_protocol", Json::array({1})},
                  {"features", Json{{"chat_ws", true}, {"workspace", true}, {"nodes", true}}},
                  {"limits", limits}});
  }
  if (call.Match({"auth", "validate"})) {
    if (method != "GET") return MethodNotAllowed();
    return JsonResponse(200, Json{{"user_id", call.user.id},
                                  {"username", call.user.username},
                                  {"is_admin", call.user.is_admin}});
  }
  if (call.Match({"agents"})) {
    if (method != "GET") return MethodNotAllowed();
    Json list = Json::array();
    for (const Agent& a : app.state.agents) {
      if (a.owner_user_id == call.user.id) list.push_back(AgentJson(a));
    }
    return JsonResponse(200, list);
  }
  if (call.Match({"ws", "ticket"})) {
    if (method != "POST") return MethodNotAllowed();
    Response err;
    auto body = call.JsonBody(&err);
    if (!body) return err;
    auto id = body->find("agent_id");
    // The order matters: the end check guards the dereference, and the type check guards get. 0,
    // -3, 1.5 and "1" all end in a 400.
    if (id == body->end() || !id->is_number_integer() || id->get<int64_t>() <= 0) {
      return BadRequest("agent_id required", Json{{"agent_id", "required"}});
    }
    if (!app.state.AgentFor(call.user, id->get<int64_t>())) return NotFound("agent not found");
    // expires_in is in seconds and has to agree with kTicketLifetimeMs in the chat hub, which is
    // 60000 ms.
    return JsonResponse(200,
                        Json{{"ticket", app.chat->IssueTicket(call.user.id, id->get<int64_t>())},
                             {"expires_in", 60}});
  }
  return std::nullopt;
}

}  // namespace devserver

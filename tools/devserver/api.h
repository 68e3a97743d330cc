// The HTTP API under /api/v1/, split by area. Each handler answers the paths of its area and
// returns nullopt for any other path.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "devserver/app.h"
#include "devserver/http_message.h"

namespace devserver {

struct ApiCall {
  App& app;
  const Request& req;
  User& user;
  std::vector<std::string> seg;  // path segments after /api/v1

  // True when the segments are exactly `pattern`, "*" matching any one segment.
  bool Match(std::initializer_list<const char*> pattern) const;
  // Segment i as a positive id, or nullopt.
  std::optional<int64_t> Id(size_t i) const;
  // The body as a JSON object; an error answer when it is not one. An empty body is {}.
  std::optional<base::Json> JsonBody(Response* error) const;
};

Response MethodNotAllowed();
Response NotFound(std::string what = "not found");
Response BadRequest(std::string message, base::Json fields = nullptr);

std::optional<Response> HandleCoreApi(ApiCall& call);       // capabilities, me, agents, ticket
std::optional<Response> HandleNodesApi(ApiCall& call);      // devices, execution contexts
std::optional<Response> HandleChatApi(ApiCall& call);       // history, chat, reactions, ...
std::optional<Response> HandleWorkspaceApi(ApiCall& call);  // workspace, uploads, todos
std::optional<Response> HandleProfileApi(ApiCall& call);    // profile

// Avatar images are plain image addresses of the page, loaded without the API token.
Response AvatarImage(App& app, const std::vector<std::string>& seg);

// The whole HTTP surface, and the decision on WebSocket upgrades.
Response HandleHttp(App& app, const Request& req);
// Whether a fault leaves the body of this request unread (and the request unanswered); a
// fault so taken counts as applied.
bool StopsReading(App& app, const std::string& method, const std::string& path);
Response HandleControl(App& app, const Request& req);
struct UpgradeDecision;
UpgradeDecision HandleUpgrade(App& app, const Request& req);

base::Json AgentJson(const Agent& a);

}  // namespace devserver

/*
 * Turns a parsed request into an answer, and an upgrade request into a decision. HandleHttp tries
 * its sources in a fixed order: the control API, the update channel, injected faults, the API
 * handlers behind a token check, then a plain web page; the first that answers wins. The handlers
 * receive an ApiCall, whose helpers match path segments and read ids and bodies. StopsReading
 * shares the fault list in App with HandleHttp, and each spends only its own kind of fault.
 */
#include <algorithm>

#include "base/log.h"
#include "devserver/api.h"
#include "devserver/chat_hub.h"
#include "devserver/node_hub.h"
#include "devserver/util.h"
#include "devserver/ws_peer.h"

namespace devserver {

bool ApiCall::Match(std::initializer_list<const char*> pattern) const {
  if (pattern.size() != seg.size()) return false;
  size_t i = 0;
  for (const char* p : pattern) {
    if (std::string_view(p) != "*" && seg[i] != p) return false;
    ++i;
  }
  return true;
}

// A missing segment, text that is not a number, and zero all end as nullopt, so callers have a
// single failure to check.
std::optional<int64_t> ApiCall::Id(size_t i) const {
  if (i >= seg.size()) return std::nullopt;
  auto v = ParseInt(seg[i]);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// An empty body counts as {}. On nullopt *error holds the 400 to send; on success it is left
// untouched.
std::optional<base::Json> ApiCall::JsonBody(Response* error) const {
  if (req.body.empty()) return base::Json::object();
  auto parsed = base::ParseJson(req.body);
  if (!parsed) {
    *error = BadRequest("invalid JSON body: " + parsed.error().message());
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    *error = BadRequest("the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

Response MethodNotAllowed() {
  return ErrorResponse(405, "method_not_allowed", "method not allowed");
}
Response NotFound(std::string what) {
  return ErrorResponse(404, "not_found", std::move(what));
}
Response BadRequest(std::string message, base::Json fields) {
  return ErrorResponse(400, "bad_request", std::move(message), std::move(fields));
}

// Spends one use of the first matching stop_reading fault. An empty fault method matches every
// method. A remaining of 2 applies twice and is then erased, while 0 skips the countdown and keeps
// the fault in place.
bool StopsReading(App& app, const std::string& method, const std::string& path) {
  for (auto it = app.faults.begin(); it != app.faults.end(); ++it) {
    if (!it->stop_reading || it->path != path) continue;
    if (!it->method.empty() && it->method != method) continue;
    // The erase invalidates the iterator, so the loop must not go on after it; the return below
    // sees to that.
    if (it->remaining > 0 && --it->remaining == 0) app.faults.erase(it);
    return true;
  }
  return false;
}

Response HandleHttp(App& app, const Request& req) {
  const std::string& path = req.path;
  if (path.starts_with("/__control/")) {
    if (!req.peer_loopback) return ErrorResponse(403, "forbidden", "control API is loopback only");
    return HandleControl(app, req);
  }
  // Update paths end here, so the request counts and the faults below do not touch them.
  if (auto r = HandleUpdates(app, req)) return std::move(*r);
  // Counted before faults and the token check, so requests answered by a fault or with 401 count
  // too.
  if (path.starts_with("/api/v1/")) ++app.api_requests[req.method + " " + path];
  int slowPieces = 0;
  int64_t stallAfter = -1;
  for (auto it = app.faults.begin(); it != app.faults.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != req.method)) continue;
    if (it->stop_reading) continue;  // taken before the body was read (StopsReading)
    // The delay is only remembered here and put on the handler's answer later. The break is needed
    // because the erase may have invalidated the iterator.
    if (it->slow_pieces > 0 || it->stall_after_bytes >= 0) {  // answered as always, only slowly
      slowPieces = it->slow_pieces;
      stallAfter = it->stall_after_bytes;
      if (it->remaining > 0 && --it->remaining == 0) app.faults.erase(it);
      break;
    }
    Response r;
    if (it->no_answer) {
      r.no_answer = true;
    } else {
      r = ErrorResponse(it->status, it->error, it->message, it->fields);
    }
    if (it->remaining > 0 && --it->remaining == 0) app.faults.erase(it);
    return r;
  }
  std::vector<std::string> seg = SplitPath(path);
  if (seg.size() >= 2 && seg[0] == "api" && seg[1] == "v1") {
    seg.erase(seg.begin(), seg.begin() + 2);
    // Avatars are served before the token check, so an image request needs no Authorization
    // header.
    if (!seg.empty() && seg[0] == "avatars") {
      if (req.method != "GET") return MethodNotAllowed();
      return AvatarImage(app, seg);
    }
    std::string auth = req.Header("authorization");
    User* user = auth.starts_with("Bearer ") ? app.state.UserByToken(auth.substr(7)) : nullptr;
    if (!user) return ErrorResponse(401, "unauthorized", "missing or invalid API token");
    ApiCall call{app, req, *user, std::move(seg)};
    // Each handler returns nullopt for a call it does not know, which passes the call to the next.
    // The segments were moved into the call, so seg is not to be used from here on.
    for (auto handler :
         {HandleCoreApi, HandleNodesApi, HandleChatApi, HandleWorkspaceApi, HandleProfileApi}) {
      if (auto r = handler(call)) {
        // A handler's own piece count stays when the fault asks for fewer. For the stall, -1 means
        // no fault, while 0 is a real position.
        r->slow_pieces = std::max(r->slow_pieces, slowPieces);
        if (stallAfter >= 0) r->stall_after_bytes = stallAfter;
        return std::move(*r);
      }
    }
    return NotFound();
  }
  if (req.method == "GET" &&
      (path == "/" || path.starts_with("/settings") || path.starts_with("/agents/"))) {
    // The server's own web pages, which the client opens in a browser.
    Response r;
    r.content_type = "text/html; charset=utf-8";
    // Percent-encoding turns "<", ">" and "&" into escapes, so the path shows as text and adds no
    // markup.
    r.body =
        "<!doctype html><meta charset=utf-8><title>Quillmere devserver</title>"
        "<h1>Quillmere development server</h1><p>Page: " +
        PercentEncode(path) + "</p>";
    return r;
  }
  return NotFound();
}

// Only the path shape is judged here; the chosen hub decides about the node or agent named in the
// fourth segment. Any other shape is refused with 404.
UpgradeDecision HandleUpgrade(App& app, const Request& req) {
  std::vector<std::string> seg = SplitPath(req.path);
  if (seg.size() == 4 && seg[0] == "ws" && seg[1] == "v1" && seg[2] == "nodes") {
    return app.nodes->Authorize(req, seg[3]);
  }
  if (seg.size() == 5 && seg[0] == "ws" && seg[1] == "v1" && seg[2] == "agents" &&
      seg[4] == "chat") {
    return app.chat->Authorize(req, seg[3]);
  }
  UpgradeDecision d;
  d.refusal = NotFound();
  return d;
}

}  // namespace devserver

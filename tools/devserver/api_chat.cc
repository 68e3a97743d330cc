// History, sending, questions, reactions, favourites, models, providers, commands and chat
// attachments.
#include <algorithm>
#include <utility>

#include "devserver/api.h"
#include "devserver/chat_hub.h"
#include "devserver/multipart.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;

// Upper bound on `limit` for both the history and the favourites; a larger value is lowered to it,
// not refused.
constexpr int64_t kMaxPage = 200;

// The scripted agent's commands, as the composer offers them.
const Json& commandList() {
  // Built once, on the first call, and shared by later ones, so the returned reference stays
  // valid.
  static const Json kCommands = Json::array({
      Json{{"name", "/help"}, {"description", "Список команд сценарного агента"}},
      Json{{"name", "/tools"},
           {"description", "Вызовы инструментов (tool_start, tool_end, tool_batch_end)"}},
      Json{{"name", "/ask"}, {"description", "Вопрос пользователю с кнопками"}},
      Json{{"name", "/ask_text"}, {"description", "Вопрос пользователю без кнопок"}},
      Json{{"name", "/error"}, {"description", "Ход завершается ошибкой"}},
      Json{{"name", "/retry"}, {"description", "Повтор запроса к модели"}},
      Json{{"name", "/persist_failed"}, {"description", "Ответ не сохранён"}},
      Json{{"name", "/unsaved"}, {"description", "Сообщение принято, но не сохранено"}},
      Json{{"name", "/slow"}, {"description", "Медленный ответ"}},
      Json{{"name", "/long"}, {"description", "Долгая операция: остановка ждёт её конца"}},
      Json{{"name", "/silent"}, {"description", "Агент замолкает посреди хода"}},
      Json{{"name", "/skill"}, {"description", "Навык: начало, шаг, конец"}},
      Json{{"name", "/subagents"}, {"description", "Запуск суб-агентов"}},
      Json{{"name", "/todo"}, {"description", "Обновление списка задач"}},
      Json{{"name", "/memory"}, {"description", "Извлечение фактов в память"}},
      Json{{"name", "/message"}, {"description", "Ответ одним сообщением без потока"}},
      Json{{"name", "/ls"}, {"description", "list_dir на выбранном устройстве"}},
      Json{{"name", "/read"}, {"description", "read_file PATH на выбранном устройстве"}},
      Json{{"name", "/stop"}, {"description", "Остановить агента"}},
  });
  return kCommands;
}

// Nullopt has two meanings: a missing or empty parameter leaves `err` alone, while one that does
// not parse fills it. The caller therefore sets err.status to 0 first and tests it afterwards. If
// two parameters are bad, the later call's answer replaces the earlier one.
std::optional<int64_t> queryInt(const Request& req, const char* key, Response* err) {
  auto it = req.query.find(key);
  if (it == req.query.end() || it->second.empty()) return std::nullopt;
  auto v = ParseInt(it->second);
  if (!v)
    *err = BadRequest(std::string(key) + " must be a non-negative integer",
                      Json{{key, "must be a non-negative integer"}});
  return v;
}

Response listMessages(ApiCall& call, Agent& agent) {
  Response err;
  // Zero marks "no error yet"; without it the check after the two queries could not tell a bad
  // parameter from an absent one.
  err.status = 0;
  auto limit = queryInt(call.req, "limit", &err);
  auto before = queryInt(call.req, "before", &err);
  if (err.status) return err;
  // No limit gives 50, limit=0 gives 1 and limit=500 gives 200.
  int64_t n = std::clamp<int64_t>(limit.value_or(50), 1, kMaxPage);
  auto end = agent.messages.end();
  if (before) {
    // The binary search relies on agent.messages being in ascending id order. It stops at the
    // first id not below `before`, so that message itself is left out and a client can pass the
    // oldest id it holds to get the page preceding it.
    end = std::lower_bound(agent.messages.begin(), agent.messages.end(), *before,
                           [](const Json& m, int64_t v) { return m["id"].get<int64_t>() < v; });
  }
  // The step back is capped by the messages available, so `begin` cannot pass the start. With ids
  // 1 to 10, before=8 and limit=3 give 5, 6, 7; before=3 and limit=50 give 1, 2.
  auto begin = end - std::min<int64_t>(n, end - agent.messages.begin());
  // Oldest first, as a page of history is merged.
  return JsonResponse(200, Json(std::vector<Json>(begin, end)));
}

Response sendChat(ApiCall& call, Agent& agent) {
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  std::string content, chat_id;
  auto st =
      base::ObjectDecoder().Field("content", &content).Field("chat_id", &chat_id).Decode(*body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  // Text of only spaces, tabs and line breaks counts as empty. Other text is passed on as
  // received, without trimming.
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
    return BadRequest("content required", Json{{"content", "required"}});
  }
  // The limit is 262144 bytes, not characters: Cyrillic letters take two bytes each in UTF-8, so
  // about 131072 of them fit.
  if (content.size() > (256 << 10))
    return BadRequest("content too long", Json{{"content", "too long"}});
  return call.app.chat->RestSend(call.user, agent, content, chat_id);
}

Response setReaction(ApiCall& call, Json& message) {
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  auto it = body->find("reaction");
  // A missing key clears the reaction just as an explicit null does, so an empty body, which
  // JsonBody reads as {}, clears it too. The key is erased rather than set to null, and erasing an
  // absent key does nothing.
  if (it == body->end() || it->is_null()) {
    message.erase("reaction");
    return JsonResponse(200, Json{{"message_id", message["id"]}, {"reaction", nullptr}});
  }
  if (!it->is_string() || (*it != "like" && *it != "dislike")) {
    return BadRequest("reaction must be like, dislike or null",
                      Json{{"reaction", "like, dislike or null"}});
  }
  message["reaction"] = *it;
  return JsonResponse(200, Json{{"message_id", message["id"]}, {"reaction", *it}});
}

// Gathers every favourite before cutting out the page, because `total` has to count them all and
// not just those returned. Walking the history backwards puts the newest first, the opposite of
// listMessages.
Response favorites(ApiCall& call, Agent& agent) {
  Response err;
  err.status = 0;
  auto limit = queryInt(call.req, "limit", &err);
  auto offset = queryInt(call.req, "offset", &err);
  if (err.status) return err;
  Json all = Json::array();
  for (auto it = agent.messages.rbegin(); it != agent.messages.rend(); ++it) {
    if (it->value("favorite", false)) all.push_back(*it);
  }
  int64_t total = static_cast<int64_t>(all.size());
  // An offset past the end is lowered to `total`, which gives an empty page with the right total.
  // With 45 favourites, offset=40 and limit=20 return indices 40 to 44; offset=60 returns none.
  int64_t from = std::min(offset.value_or(0), total);
  int64_t n = std::clamp<int64_t>(limit.value_or(20), 1, kMaxPage);
  Json page = Json::array();
  for (int64_t i = from; i < std::min(total, from + n); ++i) page.push_back(all[i]);
  return JsonResponse(200, Json{{"messages", page}, {"total", total}});
}

// Keeps the order of agent.model_ids and skips ids that no longer resolve to a model, so the list
// can be shorter than the ids.
Json modelsOf(const App& app, const Agent& agent) {
  Json list = Json::array();
  for (int64_t id : agent.model_ids) {
    if (const Json* m = app.state.ModelById(id)) list.push_back(*m);
  }
  return list;
}

Response setModels(ApiCall& call, Agent& agent) {
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  std::vector<int64_t> ids;
  // Zero stands for "no default named"; the first id of the list is then taken below.
  int64_t def = 0;
  auto st =
      base::ObjectDecoder().Field("model_ids", &ids).Field("default_model_id", &def).Decode(*body);
  if (!st) return BadRequest("invalid body: " + st.error().message());
  if (ids.empty())
    return BadRequest("at least one model required", Json{{"model_ids", "required"}});
  // Every check comes before the first assignment to the agent, so a refused request leaves its
  // models as they were.
  for (int64_t id : ids) {
    if (!call.app.state.ModelById(id)) {
      return BadRequest("unknown model",
                        Json{{"model_ids", "unknown model " + std::to_string(id)}});
    }
  }
  if (def == 0) def = ids.front();
  if (std::find(ids.begin(), ids.end(), def) == ids.end()) {
    return BadRequest("default model must be one of model_ids",
                      Json{{"default_model_id", "must be one of model_ids"}});
  }
  agent.model_ids = ids;
  agent.default_model_id = def;
  return JsonResponse(
      200,
      Json{{"model_ids", ids}, {"default_model_id", def}, {"models", modelsOf(call.app, agent)}});
}

Response uploadChatFile(ApiCall& call, Agent& agent) {
  auto parts = ParseMultipart(call.req.Header("content-type"), call.req.body);
  if (!parts) return BadRequest(parts.error().message());
  const FormPart* file = nullptr;
  for (const FormPart& p : *parts) {
    // A part named "file" counts only if it carries a filename; when several do, the last one
    // wins.
    if (p.name == "file" && p.filename) file = &p;
  }
  if (!file) return BadRequest("form part file required", Json{{"file", "required"}});
  // std::cmp_greater compares by value even when one side is signed and the other unsigned.
  if (std::cmp_greater(file->data.size(), call.app.max_upload_bytes))
    return ErrorResponse(413, "too_large", "file too large");
  // Drops any folder part, with either slash: "C:\docs\a.txt" becomes "a.txt". With no separator
  // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string name = file->filename->substr(file->filename->find_last_of("/\\") + 1);
  auto clean = CleanWorkspacePath("uploads/" + name);
  // A path that reduces to "uploads" itself is refused, since storing it would replace the
  // folder's entry with a file.
  if (name.empty() || !clean || *clean == "uploads") {
    return BadRequest("bad file name", Json{{"file", "bad file name"}});
  }
  // The lookup creates the folder entry if the workspace has none yet, so the first upload needs
  // no preparation.
  WorkspaceEntry& dir = agent.workspace["uploads"];
  dir.is_dir = true;
  WorkspaceEntry e;
  e.content = file->data;
  e.mime_type = file->content_type.empty() ? MimeTypeFor(name) : file->content_type;
  e.modified_at = NowRfc3339();
  // Copied out because `e` is moved into the workspace before the answer is built.
  std::string mime = e.mime_type;
  // An entry already stored under the same path is replaced.
  agent.workspace[*clean] = std::move(e);
  return JsonResponse(201, Json{{"id", call.app.state.NextFileId()},
                                {"filename", name},
                                {"mime_type", mime},
                                {"size", file->data.size()},
                                {"path", *clean}});
}

}  // namespace

// Routes by path shape first and method second, so a known path with the wrong method answers 405.
// Nullopt means the path belongs to another area, while a Response, even a 404, is final.
std::optional<Response> HandleChatApi(ApiCall& call) {
  const std::string& method = call.req.method;
  if (call.Match({"providers"})) {
    if (method != "GET") return MethodNotAllowed();
    Json list = Json::array();
    for (const Json& p : call.app.state.providers) list.push_back(p);
    return JsonResponse(200, list);
  }
  if (call.seg.size() < 3 || call.seg[0] != "agents") return std::nullopt;
  // The third segment decides ownership before the agent is looked up. Otherwise another area's
  // path under agents would get "agent not found" here instead of being passed on.
  static const char* kOwn[] = {"messages",  "chat",   "pending_ask", "topic-break",
                               "favorites", "models", "commands",    "files"};
  if (std::none_of(std::begin(kOwn), std::end(kOwn),
                   [&](const char* s) { return call.seg[2] == s; })) {
    return std::nullopt;
  }
  auto id = call.Id(1);
  // A malformed id and an agent that AgentFor does not give this user end in the same 404.
  Agent* agent = id ? call.app.state.AgentFor(call.user, *id) : nullptr;
  if (!agent) return NotFound("agent not found");
  App& app = call.app;

  if (call.Match({"agents", "*", "messages"})) {
    return method == "GET" ? listMessages(call, *agent) : MethodNotAllowed();
  }
  if (call.seg.size() >= 4 && call.seg[2] == "messages") {
    auto mid = call.Id(3);
    // May be null; each branch tests the method before the pointer, so a wrong method gets 405
    // even for a message that does not exist.
    Json* message = mid ? app.state.MessageById(*agent, *mid) : nullptr;
    if (call.seg.size() == 4) {
      if (method != "GET") return MethodNotAllowed();
      return message ? JsonResponse(200, *message) : NotFound("message not found");
    }
    if (call.Match({"agents", "*", "messages", "*", "reaction"})) {
      if (method != "PUT") return MethodNotAllowed();
      return message ? setReaction(call, *message) : NotFound("message not found");
    }
    if (call.Match({"agents", "*", "messages", "*", "favorite"})) {
      if (method != "PUT") return MethodNotAllowed();
      if (!message) return NotFound("message not found");
      // The body is not read: each PUT flips the flag, so a second one restores the earlier state.
      // The status in the answer tells the client which state it reached.
      bool now = !message->value("favorite", false);
      (*message)["favorite"] = now;
      return JsonResponse(200, Json{{"message_id", (*message)["id"]},
                                    {"status", now ? "favorited" : "unfavorited"}});
    }
    return NotFound();
  }
  if (call.Match({"agents", "*", "chat"})) {
    return method == "POST" ? sendChat(call, *agent) : MethodNotAllowed();
  }
  if (call.Match({"agents", "*", "pending_ask"})) {
    if (method != "GET") return MethodNotAllowed();
    auto ask = app.chat->PendingAsk(agent->id);
    return ask ? JsonResponse(200, *ask) : NoContent();
  }
  if (call.Match({"agents", "*", "topic-break"})) {
    if (method != "POST") return MethodNotAllowed();
    // Checked before anything is stored, so a refused break leaves no message in the history and
    // sends no event.
    if (app.chat->Busy(agent->id))
      return ErrorResponse(409, "agent_busy", "the agent is running a turn");
    // The message is stored before the broadcast because the event carries the id read back from
    // the stored entry.
    Json& m = app.state.AddMessage(*agent, MakeMessage(agent->id, "topic_break", "", call.user.id));
    app.chat->Broadcast(agent->id, Json{{"event", "message_persisted"},
                                        {"role", "topic_break"},
                                        {"message_id", m["id"]},
                                        {"text", ""}});
    return JsonResponse(201, m);
  }
  if (call.Match({"agents", "*", "favorites"})) {
    return method == "GET" ? favorites(call, *agent) : MethodNotAllowed();
  }
  if (call.Match({"agents", "*", "models"})) {
    if (method == "GET") return JsonResponse(200, modelsOf(app, *agent));
    return method == "PUT" ? setModels(call, *agent) : MethodNotAllowed();
  }
  if (call.Match({"agents", "*", "commands"})) {
    return method == "GET" ? JsonResponse(200, commandList()) : MethodNotAllowed();
  }
  if (call.Match({"agents", "*", "files", "upload"})) {
    return method == "POST" ? uploadChatFile(call, *agent) : MethodNotAllowed();
  }
  // Reached by paths whose third segment is ours but whose shape matched nothing above, such as
  // agents/1/files/other.
  return NotFound();
}

}  // namespace devserver

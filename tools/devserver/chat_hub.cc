/*
 * Keeps the live side of the chat: the one-use tickets, the open sockets and the running turn of
 * each agent. A client first obtains a ticket, Authorize trades it for a ChatConn, and the frames
 * of that socket then reach OnClientFrame, which starts or stops a turn. RestSend drives the same
 * turns over plain HTTP. Turns are keyed by agent and not by socket, so a turn goes on when a
 * socket closes, and a socket opened later catches up through SendStatus. Nothing is locked,
 * because all of it runs on the one I/O thread.
 */
#include "devserver/chat_hub.h"

#include <algorithm>

#include "devserver/chat_conn.h"
#include "devserver/chat_turn.h"
#include "devserver/util.h"

namespace devserver {

using base::Json;

namespace {

constexpr size_t kMaxTickets = 10000;
constexpr int64_t kTicketLifetimeMs = 60000;
// 262144 bytes, not characters: a Cyrillic letter takes two bytes in UTF-8.
constexpr size_t kMaxContent = 256 << 10;
// Well above kMaxContent, so a message somewhat too long still arrives and can be rejected with a
// reason.
constexpr size_t kReadLimit = 1 << 20;

}  // namespace

ChatHub::ChatHub(App& app) : app_(app) {}
ChatHub::~ChatHub() {
  Shutdown();
}

void ChatHub::Shutdown() {
  for (auto& [id, t] : turns_) t->Stop();
  turns_.clear();
  // The list is moved out first, so that a Remove call during the release cannot change the vector
  // being walked. A second Shutdown finds both containers empty and does nothing.
  auto all = std::move(conns_);
  conns_.clear();
  for (auto& c : all) c->Release();
}

std::string ChatHub::IssueTicket(int64_t user_id, int64_t agent_id) {
  int64_t now = NowMillis();
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expires_ms < now; });
  // Expired tickets are already gone here. If the table is still full, the entry at the start of
  // the map makes room; it is not chosen by age.
  if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
  std::string ticket = "wst_" + RandomHex(24);
  tickets_[ticket] = Ticket{user_id, agent_id, now + kTicketLifetimeMs};
  return ticket;
}

UpgradeDecision ChatHub::Authorize(const Request& req, const std::string& agent_id) {
  UpgradeDecision d;
  auto id = ParseInt(agent_id);
  auto q = req.query.find("ticket");
  // Holds a copy, because the entry is erased before the ticket is judged.
  std::optional<Ticket> ticket;
  if (q != req.query.end()) {
    auto it = tickets_.find(q->second);
    if (it != tickets_.end()) {
      ticket = it->second;
      tickets_.erase(it);  // one use, whatever the outcome
    }
  }
  // Checked after the ticket is spent, so a client refused here needs a new ticket for its next
  // attempt.
  if (refuse_upgrades_) {
    d.refusal = ErrorResponse(503, "unavailable", "chat sockets refused by control");
    return d;
  }
  // The ticket is bound to its agent: one issued for agent 1 does not open the socket of agent 2.
  // Missing, foreign and expired tickets get the same answer.
  if (!ticket || !id || ticket->agent_id != *id || ticket->expires_ms < NowMillis()) {
    d.refusal = ErrorResponse(401, "unauthorized", "invalid or expired ticket");
    return d;
  }
  // The ticket names only ids, so the user and the agent are looked up again at the time of use.
  User* user = app_.state.UserById(ticket->user_id);
  if (!user || !app_.state.AgentFor(*user, *id)) {
    d.refusal = ErrorResponse(404, "not_found", "agent not found");
    return d;
  }
  auto conn = std::make_shared<ChatConn>(*this, user->id, *id);
  // The hub shares ownership of the connection until Remove or Shutdown lets it go.
  conns_.push_back(conn);
  d.handler = conn;
  d.read_limit = kReadLimit;
  return d;
}

void ChatHub::SendStatus(ChatConn& conn) {
  // A socket that opens while a turn runs learns its state right after "ready".
  auto t = turns_.find(conn.agent_id);
  // Silence means idle: a status is sent only while a turn runs.
  if (t == turns_.end()) return;
  const Turn& turn = *t->second;
  conn.Send(Json{{"event", "agent_status"},
                 {"busy", true},
                 {"turn_id", turn.turn_id},
                 {"text", ""},
                 {"streaming_text", turn.streamed},
                 {"reasoning_text", turn.reasoning},
                 {"active_tools", turn.active_tools}});
}

void ChatHub::Remove(ChatConn* conn) {
  // This may drop the last reference and destroy the connection, which is why ChatConn::OnClosed
  // calls Remove as its final step.
  std::erase_if(conns_, [&](const auto& c) { return c.get() == conn; });
}

void ChatHub::Broadcast(int64_t agent_id, const Json& event) {
  for (auto& c : conns_) {
    if (c->agent_id == agent_id) c->Send(event);
  }
}

bool ChatHub::Busy(int64_t agent_id) const {
  return turns_.contains(agent_id);
}

std::optional<Json> ChatHub::PendingAsk(int64_t agent_id) const {
  auto it = pending_ask_.find(agent_id);
  if (it == pending_ask_.end()) return std::nullopt;
  return it->second;
}

void ChatHub::TurnFinished(int64_t agent_id) {
  turns_.erase(agent_id);
}

void ChatHub::OnClientFrame(ChatConn& conn, const std::string& text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    conn.Send(Json{{"event", "error"}, {"status", "bad_request"}, {"text", "invalid frame"}});
    return;
  }
  std::string type, content, client_temp_id, action;
  Json media = nullptr;
  auto st = base::ObjectDecoder()
                .Field("type", &type)
                .Field("content", &content)
                .Field("client_temp_id", &client_temp_id)
                .Field("action", &action)
                .Field("media", &media)
                .Decode(*parsed);
  // client_temp_id is sent back so that the client can match the error to its message; it is empty
  // if the frame gave none that could be read.
  if (!st) {
    conn.Send(Json{{"event", "error"},
                   {"client_temp_id", client_temp_id},
                   {"status", "bad_request"},
                   {"text", "invalid frame: " + st.error().message()}});
    return;
  }
  if (type == "control") {
    // Other control actions and, below, other frame types are ignored without an answer.
    if (action == "stop") stop(conn.agent_id);
    return;
  }
  if (type != "message") return;
  // Loses the next messages of this agent on request: the socket is cut with no error and no turn.
  // With a count of 2, two messages are lost and the entry then disappears. Control frames
  // returned above and do not use up the count.
  if (auto lose = lose_next_.find(conn.agent_id); lose != lose_next_.end() && lose->second > 0) {
    if (--lose->second == 0) lose_next_.erase(lose);
    conn.End(true);
    return;
  }
  auto reject = [&](const std::string& why) {
    conn.Send(Json{{"event", "error"},
                   {"client_temp_id", client_temp_id},
                   {"status", "rejected"},
                   {"text", why}});
  };
  bool has_media = media.is_array() && !media.empty();
  // Blank text is fine as long as there is at least one attachment.
  if (Trimmed(content).empty() && !has_media) return reject("Пустое сообщение");
  if (content.size() > kMaxContent) return reject("Сообщение слишком длинное");
  if (!media.is_null() && (!media.is_array() || media.size() > 20))
    return reject("Некорректные вложения");
  User* user = app_.state.UserById(conn.user_id);
  Agent* agent = app_.state.AgentById(conn.agent_id);
  if (!user || !agent) return reject("Агент недоступен");
  if (LowerAscii(Trimmed(content)) == "/reject")
    return reject("Сообщение отклонено сервером (сценарий /reject)");
  // startTurn returns a text only when it refuses, and that text becomes the reason the client
  // sees.
  if (auto busy = startTurn(*user, *agent, content, client_temp_id, media)) reject(*busy);
}

Response ChatHub::RestSend(User& user, Agent& agent, const std::string& content,
                           std::string chat_id) {
  // The chat id is only handed back in the answer; the turn itself is found by agent.
  if (chat_id.empty()) chat_id = "chat-" + std::to_string(agent.id) + "-" + RandomHex(4);
  if (LowerAscii(Trimmed(content)) == "/stop") {
    return JsonResponse(200, Json{{"chat_id", chat_id}, {"stop_status", stop(agent.id)}});
  }
  if (auto busy = startTurn(user, agent, content, "", nullptr)) {
    return ErrorResponse(409, "agent_busy", *busy);
  }
  return JsonResponse(200, Json{{"chat_id", chat_id}, {"status", "accepted"}});
}

std::string ChatHub::stop(int64_t agent_id) {
  // A pending question is dropped even when no turn is running.
  pending_ask_.erase(agent_id);
  auto it = turns_.find(agent_id);
  if (it == turns_.end()) return "already_idle";
  Turn& turn = *it->second;
  // A guarded turn is not cut off. The request is noted in stop_requested, and the notice goes out
  // once, however often stop is repeated.
  if (turn.guarded) {
    if (!turn.stop_requested) {
      turn.stop_requested = true;
      turn.Emit(Json{{"event", "stop_pending"},
                     {"text", "Ожидаем завершения записи файла, затем остановлюсь."}});
    }
    return "still_running";
  }
  EndStopped(agent_id);
  return "stopped";
}

void ChatHub::EndStopped(int64_t agent_id) {
  auto it = turns_.find(agent_id);
  if (it == turns_.end()) return;
  // Copied out of the map, because the turn still has to emit its last events after its entry is
  // erased.
  auto turn = it->second;
  turn->Stop();
  turns_.erase(it);
  if (Agent* agent = app_.state.AgentById(agent_id)) {
    // The message is stored first, since the event has to carry its id. turn_end comes last.
    Json& m = app_.state.AddMessage(
        *agent, MakeMessage(agent_id, "interrupted", "Остановлено пользователем", 0));
    turn->Emit(Json{{"event", "message_persisted"},
                    {"role", "interrupted"},
                    {"message_id", m["id"]},
                    {"text", m["content"]}});
    turn->Emit(Json{{"event", "turn_end"},
                    {"tokens_used", agent->last_tokens_used},
                    {"tokens_max", agent->last_tokens_max},
                    {"persist_failed", false}});
  }
}

int ChatHub::DropSockets(int64_t agent_id, bool abrupt) {
  // Walks a copy, because ending a socket can lead to Remove, which changes conns_. The copy also
  // keeps each connection alive during the loop.
  auto all = conns_;
  int n = 0;
  for (const auto& c : all) {
    // An agent_id of 0 or less means the sockets of all agents.
    if (agent_id > 0 && c->agent_id != agent_id) continue;
    c->End(abrupt);
    ++n;
  }
  return n;
}

int ChatHub::SendFrame(int64_t agent_id, const Json& frame) {
  int n = 0;
  for (const auto& c : conns_) {
    if (c->agent_id != agent_id) continue;
    c->Send(frame);
    ++n;
  }
  return n;
}

Json ChatHub::StatusJson() const {
  Json sockets = Json::array();
  for (const auto& c : conns_)
    sockets.push_back(Json{{"agent_id", c->agent_id}, {"user_id", c->user_id}});
  Json busy = Json::array();
  for (const auto& [agent, turn] : turns_) busy.push_back(agent);
  Json losing = Json::object();
  // JSON object keys are strings, so the agent id is converted.
  for (const auto& [agent, n] : lose_next_) losing[std::to_string(agent)] = n;
  return Json{
      {"refusing", refuse_upgrades_}, {"sockets", sockets}, {"busy", busy}, {"losing", losing}};
}

}  // namespace devserver

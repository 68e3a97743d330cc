// The chat WebSocket and the scripted agent behind it: the hub holds the tickets, the open chat
// sockets (chat_conn.h) and the running turns (chat_turn.h). Each user message starts a turn
// whose frames (thinking, deltas, tool calls, questions, errors, turn_end ...) are sent to every
// chat socket open on that agent. Commands in the message choose what the turn shows
// (chat_script.cc; see README.md for the list).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "devserver/app.h"
#include "devserver/http_message.h"
#include "devserver/ws_peer.h"

namespace devserver {

class ChatConn;
class Turn;

class ChatHub {
 public:
  explicit ChatHub(App& app);
  ~ChatHub();

  // Decides an upgrade request for /ws/v1/agents/{agent}/chat?ticket=...
  UpgradeDecision Authorize(const Request& req, const std::string& agent_id);
  // A one-time ticket for one user and agent, valid for 60 seconds.
  std::string IssueTicket(int64_t user_id, int64_t agent_id);

  void Shutdown();

  // Control API: refuse chat upgrades (503) while on; end the chat sockets (of one agent, or
  // all when 0) with a close frame or by dropping the TCP connection; send a frame as it is;
  // the hub's state.
  void SetRefuseUpgrades(bool on) { refuse_upgrades_ = on; }
  // The agent's next `count` chat messages are read and then their socket is dropped (no close
  // frame), with nothing stored or answered: a message lost with its connection.
  void LoseNext(int64_t agent_id, int count) { lose_next_[agent_id] = count; }
  int DropSockets(int64_t agent_id, bool abrupt);
  int SendFrame(int64_t agent_id, const base::Json& frame);
  // Queues a reply: the agent's next turn answers with this text (streamed and stored as any
  // reply) instead of its scripted one. Answers how many replies wait for that agent.
  size_t QueueReply(int64_t agent_id, std::string text);
  base::Json StatusJson() const;

  bool Busy(int64_t agent_id) const;
  std::optional<base::Json> PendingAsk(int64_t agent_id) const;
  // POST /agents/{agent}/chat: a message or "/stop" sent over HTTP.
  Response RestSend(User& user, Agent& agent, const std::string& content, std::string chat_id);

  // Used by connections and turns.
  void OnClientFrame(ChatConn& conn, const std::string& text);
  void SendStatus(ChatConn& conn);
  void Remove(ChatConn* conn);
  void Broadcast(int64_t agent_id, const base::Json& event);
  void TurnFinished(int64_t agent_id);
  // Ends a running turn now: the "interrupted" message and turn_end.
  void EndStopped(int64_t agent_id);
  void SetPendingAsk(int64_t agent_id, base::Json ask) { pending_ask_[agent_id] = std::move(ask); }
  App& app() { return app_; }

 private:
  struct Ticket {
    int64_t user_id = 0;
    int64_t agent_id = 0;
    int64_t expires_ms = 0;
  };
  // Starts a turn for a user's message; the answer is an error text when the agent is busy.
  // With the scripted agent, in chat_script.cc.
  std::optional<std::string> startTurn(User& user, Agent& agent, const std::string& content,
                                       const std::string& client_temp_id, const base::Json& media);
  // "stopped", "already_idle", or "still_running" while the turn finishes an operation first.
  std::string stop(int64_t agent_id);

  App& app_;
  std::map<std::string, Ticket> tickets_;
  std::vector<std::shared_ptr<ChatConn>> conns_;
  std::map<int64_t, std::shared_ptr<Turn>> turns_;
  std::map<int64_t, base::Json> pending_ask_;
  std::map<int64_t, int> lose_next_;
  std::map<int64_t, std::deque<std::string>> queued_replies_;
  bool refuse_upgrades_ = false;
};

}  // namespace devserver

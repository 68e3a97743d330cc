// The scripted agent: the commands a message may start with and the steps of the turn each
// one shows (see README.md for the list).
#include <algorithm>
#include <chrono>
#include <functional>

#include <boost/asio/steady_timer.hpp>

#include "devserver/chat_hub.h"
#include "devserver/chat_turn.h"
#include "devserver/node_hub.h"
#include "devserver/util.h"

namespace devserver {

using base::Json;

namespace {

// Splits a text into about n pieces without cutting a UTF-8 character.
std::vector<std::string> pieces(const std::string& text, size_t n) {
  // The result has about n pieces, not exactly n. Ten ASCII bytes with n = 3 give a step of 3 and
  // four pieces of 3, 3, 3 and 1. An empty text gives no pieces, so a caller then adds no steps
  // for it.
  std::vector<std::string> out;
  // Both lower bounds of 1 matter: n = 0 would divide by zero, and a text shorter than n would
  // give a step of 0, with which the loop below would never advance.
  size_t step = std::max<size_t>(1, text.size() / std::max<size_t>(n, 1));
  size_t pos = 0;
  while (pos < text.size()) {
    // A cut may land inside a character, so the end moves on over UTF-8 continuation bytes
    // (10xxxxxx). "привет" is 12 bytes; with n = 8 the step is 1, each cut moves one byte further,
    // and six whole letters come out.
    size_t end = std::min(text.size(), pos + step);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The steps that stream a reply and end the turn.
void addReply(Turn& turn, int step_ms, std::string text, bool persist = true, bool memory = false) {
  // The steps added here run after this function has returned, so their lambdas hold copies of the
  // texts and flags and no references to the parameters.
  std::string reasoning = "Пользователь ждёт ответа; формулирую его по шагам.";
  // The reasoning is 92 bytes, so the step is 30. The first two cuts fall inside a letter and move
  // one byte on, which gives three pieces of 31, 31 and 30 bytes.
  for (const std::string& p : pieces(reasoning, 3)) {
    turn.Add(step_ms, [p](Turn& t) {
      t.reasoning += p;
      t.Emit(Json{{"event", "reasoning_delta"}, {"text", p}});
    });
  }
  for (const std::string& p : pieces(text, 8)) {
    // Each piece is added to the turn as well as sent, so the turn itself holds what has been
    // streamed up to now. The joined deltas must equal the text of stream_end below.
    turn.Add(step_ms, [p](Turn& t) {
      t.streamed += p;
      t.Emit(Json{{"event", "delta"}, {"text", p}});
    });
  }
  // The closing step keeps a fixed order: stream_end with the whole text, then the stored message
  // and its id, then the optional extraction frames, and turn_end last. A client that reads up to
  // turn_end can therefore rely on the reply being in the history already, unless persist is
  // false.
  turn.Add(step_ms, [text, reasoning, persist, memory](Turn& t) {
    t.Emit(Json{{"event", "stream_end"}, {"text", text}, {"reasoning_text", reasoning}});
    App& app = t.hub.app();
    Agent* agent = app.state.AgentById(t.agent_id);
    // The agent is looked up when the step runs, since it may be gone by then. In that case
    // nothing is stored and no turn_end is sent; the step that startTurn adds last still calls
    // TurnFinished.
    if (!agent) return;
    if (persist) {
      Json m = MakeMessage(t.agent_id, "assistant", text, 0);
      m["reasoning"] = reasoning;
      Json& saved = app.state.AddMessage(*agent, std::move(m));
      t.Emit(Json{{"event", "message_persisted"},
                  {"role", "assistant"},
                  {"message_id", saved["id"]},
                  {"text", text}});
    }
    if (memory) {
      t.Emit(Json{{"event", "extraction_start"}});
      t.Emit(Json{{"event", "extraction_end"}, {"detail", "3"}});
    }
    // Usage grows by 40 plus a quarter of the reply's bytes and is capped at the agent's context
    // size. From 100 used tokens, a 200-byte reply leads to 100 + 40 + 50 = 190. Bytes are
    // counted, not letters, so Cyrillic text weighs about twice as much as Latin.
    agent->last_tokens_used =
        std::min(agent->context_max_tokens,
                 agent->last_tokens_used + 40 + static_cast<int64_t>(text.size() / 4));
    agent->last_tokens_max = agent->context_max_tokens;
    t.Emit(Json{{"event", "turn_end"},
                {"tokens_used", agent->last_tokens_used},
                {"tokens_max", agent->last_tokens_max},
                {"persist_failed", !persist}});
  });
}

// Builds one entry of a recorded batch. The completion time is taken here, so call this when the
// tool ends, not when it starts. The detail text also serves as the arguments preview, while args
// is kept whole as JSON text inside a string.
Json toolEntry(const std::string& tool, const std::string& call_id, const std::string& args,
               const std::string& status, const std::string& detail, const std::string& started) {
  return Json{{"tool", tool},      {"call_id", call_id},    {"args_preview", detail},
              {"args_full", args}, {"status", status},      {"took", "0.3s"},
              {"detail", detail},  {"started_at", started}, {"completed_at", NowRfc3339()}};
}

// The tool batch, recorded as one "tool_iteration" message; answers its id.
Json recordBatch(Turn& t, const Json& entries) {
  App& app = t.hub.app();
  Agent* agent = app.state.AgentById(t.agent_id);
  // Without the agent there is nowhere to store the batch, and no tool_batch_end is sent. The null
  // answer is what a caller that needs the id has to test for.
  if (!agent) return nullptr;
  const char* title = "Выполняю действия";
  Json content = Json{{"title", title}, {"entries", entries}};
  // The message's content is a string holding JSON with the title and entries, so a later change
  // has to write the whole string again, as addScriptedTools does.
  Json& saved = app.state.AddMessage(
      *agent, MakeMessage(t.agent_id, "tool_iteration", base::WriteJson(content), 0));
  t.Emit(Json{{"event", "tool_batch_end"},
              {"detail", title},
              {"tools", entries},
              {"message_id", saved["id"]}});
  return saved["id"];
}

// Plays two made-up tool calls one after the other, records them as one batch and then changes
// that batch. Each call takes one step to start and four to run, so with the record and the update
// the whole lasts 12 steps before the reply begins.
void addScriptedTools(Turn& turn, int step_ms) {
  struct Fake {
    const char* tool;
    const char* detail;
    const char* args;
  };
  static const Fake kFakes[] = {
      {"web_search", "погода в Москве", "{\"query\":\"погода в Москве\"}"},
      {"read_file", "notes/README.md", "{\"path\":\"notes/README.md\"}"}};
  // The entries are filled by the tool_end steps and read by the two steps after them, all long
  // after this function returns. Shared ownership keeps the one array alive for them.
  auto entries = std::make_shared<Json>(Json::array());
  for (const Fake& f : kFakes) {
    // The id is made once, before the steps, and copied into both, so that tool_start and tool_end
    // of a call carry the same one. The start time can't be known yet, so it travels through a
    // shared string which the first step fills in.
    std::string call_id = "tc-" + RandomHex(6);
    auto started = std::make_shared<std::string>();
    turn.Add(step_ms, [f, call_id, started](Turn& t) {
      *started = NowRfc3339();
      t.active_tools.push_back(
          Json{{"name", f.tool}, {"call_id", call_id}, {"started_at", *started}});
      t.Emit(Json{{"event", "tool_start"},
                  {"tool", f.tool},
                  {"call_id", call_id},
                  {"detail", f.detail},
                  {"arguments", f.args},
                  {"started_at", *started}});
    });
    turn.Add(step_ms * 4, [f, call_id, started, entries](Turn& t) {
      // The calls don't overlap, so clearing the whole list removes just the call that has ended.
      t.active_tools = Json::array();
      // The entry is built before the frame so that tool_end can reuse its completed_at; the live
      // frame and the recorded batch then show the same time.
      Json e = toolEntry(f.tool, call_id, f.args, "completed", f.detail, *started);
      entries->push_back(e);
      t.Emit(Json{{"event", "tool_end"},
                  {"tool", f.tool},
                  {"call_id", call_id},
                  {"status", "completed"},
                  {"took", "0.3s"},
                  {"detail", f.detail},
                  {"completed_at", e["completed_at"]},
                  {"is_async", false},
                  {"task_id", ""}});
    });
  }
  // Holds null until the record step puts the message id here, and null again if the agent was
  // gone at that moment. The update step tests for a number before it looks the message up.
  auto id = std::make_shared<Json>();
  turn.Add(step_ms, [entries, id](Turn& t) { *id = recordBatch(t, *entries); });
  // The recorded batch changes afterwards: its search found more.
  turn.Add(step_ms, [entries, id](Turn& t) {
    App& app = t.hub.app();
    Agent* agent = app.state.AgentById(t.agent_id);
    Json* stored =
        agent && id->is_number() ? app.state.MessageById(*agent, id->get<int64_t>()) : nullptr;
    if (!stored) return;
    // The change is made on a copy. Entry 0 is web_search, because its end step ran first; its
    // detail gets the new text and its args_preview keeps the old one. The stored message and the
    // update frame both use this copy, so the history and the screen agree.
    Json updated = *entries;
    updated[0]["detail"] = "погода в Москве: 3 источника";
    (*stored)["content"] =
        base::WriteJson(Json{{"title", "Выполняю действия"}, {"entries", updated}});
    t.Emit(Json{{"event", "tool_iteration_update"},
                {"message_id", *id},
                {"tools", updated},
                {"detail", "Выполняю действия"}});
  });
}

// A tool call that must finish before a stop takes effect ("/long"): a stop meanwhile answers
// stop_pending (REST: "still_running") and ends the turn when the call is over.
void addGuardedTool(Turn& turn, int step_ms) {
  auto started = std::make_shared<std::string>();
  turn.Add(step_ms, [started](Turn& t) {
    *started = NowRfc3339();
    // The flag stays on from here until the tool_end step. The call id is built from the turn id,
    // so both steps arrive at the same value without sharing anything.
    t.guarded = true;
    t.active_tools.push_back(
        Json{{"name", "write_file"}, {"call_id", t.turn_id + "-w"}, {"started_at", *started}});
    t.Emit(Json{{"event", "tool_start"},
                {"tool", "write_file"},
                {"call_id", t.turn_id + "-w"},
                {"detail", "report.md"},
                {"arguments", "{\"path\":\"report.md\"}"},
                {"started_at", *started}});
  });
  // The call lasts 40 steps, which is 40 ms with a 1 ms step. That is the time in which a stop has
  // to arrive to be held back by the guard.
  turn.Add(step_ms * 40, [](Turn& t) {
    t.guarded = false;
    t.active_tools = Json::array();
    t.Emit(Json{{"event", "tool_end"},
                {"tool", "write_file"},
                {"call_id", t.turn_id + "-w"},
                {"status", "completed"},
                {"took", "1.2s"},
                {"detail", "report.md"},
                {"completed_at", NowRfc3339()},
                {"is_async", false},
                {"task_id", ""}});
    // A stop asked for during the call takes effect here, once the flag is off and tool_end has
    // been sent. The reply steps queued behind this one are then not played.
    if (t.stop_requested) t.hub.EndStopped(t.agent_id);
  });
}

// "/skill": a skill begins (a "skill" call with action "begin"), does one step of work, and
// ends (a "skill" call with action "end").
void addSkill(Turn& turn, int step_ms) {
  // Adds the start and end steps of one call. The turn is captured by reference, which is fine
  // because the helper is used only while addSkill runs; the inner lambdas run later, so they copy
  // the strings and work on the turn handed to them.
  auto call = [step_ms, &turn](const std::string& suffix, const std::string& tool,
                               const std::string& args, const std::string& detail) {
    turn.Add(step_ms, [=](Turn& t) {
      t.Emit(Json{{"event", "tool_start"},
                  {"tool", tool},
                  {"call_id", t.turn_id + suffix},
                  {"detail", detail},
                  {"arguments", args},
                  {"started_at", NowRfc3339()}});
    });
    // The end frame repeats the arguments. For the "skill" tool they hold the action, so the end
    // of a begin call can be told from the end of an end call.
    turn.Add(step_ms * 3, [=](Turn& t) {
      t.Emit(Json{{"event", "tool_end"},
                  {"tool", tool},
                  {"call_id", t.turn_id + suffix},
                  {"arguments", args},
                  {"status", "completed"},
                  {"took", "0.1s"},
                  {"detail", detail},
                  {"completed_at", NowRfc3339()},
                  {"is_async", false},
                  {"task_id", ""}});
    });
  };
  // The suffixes must differ within the turn, since the call ids are the turn id plus the suffix.
  call("-s1", "skill", R"({"action":"begin","name":"report","goal":"Собрать отчёт"})", "report");
  call("-s2", "read_file", R"({"path":"notes/README.md"})", "notes/README.md");
  call("-s3", "skill", R"({"action":"end","name":"report"})", "report");
}

// "/ls [PATH]" and "/read PATH": the tool runs on the device selected for the agent.
void addDeviceCall(Turn& turn, int step_ms, const std::string& tool, const std::string& path) {
  // The device is looked up when the step runs, not when the message arrives, so the selection and
  // connection that count are those of this moment.
  turn.Add(step_ms, [tool, path, step_ms](Turn& t) {
    App& app = t.hub.app();
    Agent* agent = app.state.AgentById(t.agent_id);
    std::string node = agent ? agent->selected_node_uuid : "";
    if (node.empty() || !app.nodes->Connected(node)) {
      // The TurnFinished step is already queued by now, so the reply is put in with Splice; it has
      // to play before that step.
      t.Splice([step_ms](Turn& spliced) {
        addReply(spliced, step_ms,
                 "Устройство для агента не выбрано или не подключено — выберите его в панели "
                 "«устройства» и включите локальные инструменты.");
      });
      return;
    }
    // An empty path means the current directory for list_dir only. For read_file the caller has to
    // give a path, which startTurn checks.
    Json args =
        tool == "list_dir" ? Json{{"path", path.empty() ? "." : path}} : Json{{"path", path}};
    std::string args_json = base::WriteJson(args);
    std::string started = NowRfc3339();
    // The outcome can come from the device, from a failed offer or from the timeout. All copies of
    // cont share this flag, so the first outcome is used and later ones are ignored.
    auto finished = std::make_shared<bool>(false);
    // The continuation holds the turn weakly, so a waiting call doesn't keep a finished turn
    // alive. If the turn is gone or was stopped while the device worked, the outcome is dropped
    // without a frame or a message.
    auto cont = [weak = t.weak_from_this(), tool, args_json, path, started, step_ms,
                 finished](const CallOutcome& out) {
      auto self = weak.lock();
      if (!self || self->stopped || *finished) return;
      *finished = true;
      // Success needs both a state other than "rejected" or "lost" and the status "succeeded". The
      // timeout below, with state "lost" and status "timeout", thus gives an error frame and a
      // reply that names "timeout".
      bool ok = out.state != "rejected" && out.state != "lost" && out.status == "succeeded";
      std::string detail = path.empty() ? "." : path;
      self->active_tools = Json::array();
      self->Emit(Json{{"event", "tool_end"},
                      {"tool", tool},
                      {"call_id", self->turn_id + "-dev"},
                      {"status", ok ? "completed" : "error"},
                      {"took", ""},
                      {"detail", detail},
                      {"completed_at", NowRfc3339()},
                      {"is_async", false},
                      {"task_id", ""}});
      recordBatch(*self, Json::array({toolEntry(tool, self->turn_id + "-dev", args_json,
                                                ok ? "completed" : "error", detail, started)}));
      std::string reply =
          ok ? "Результат `" + tool + "` на устройстве:\n\n```\n" + out.text + "\n```"
             : "Инструмент `" + tool + "` на устройстве не выполнен (" + out.status +
                   "): " + out.text;
      // The reply steps go in before Resume. The other way round, the turn could move on to its
      // last step without an answer. The lambda captures locals by reference, so it must run
      // before Splice returns.
      self->Splice([&](Turn& spliced) { addReply(spliced, step_ms, reply); });
      self->Resume();
    };
    CallRequest req;
    req.user_id = t.user_id;
    req.agent_id = t.agent_id;
    req.node_uuid = node;
    req.tool = tool;
    req.args_json = args_json;
    req.max_runtime_ms = 60000;
    // The tool is listed and tool_start is sent before the offer, so that tool_end can't reach the
    // client ahead of it.
    t.active_tools.push_back(
        Json{{"name", tool}, {"call_id", t.turn_id + "-dev"}, {"started_at", started}});
    t.Emit(Json{{"event", "tool_start"},
                {"tool", tool},
                {"call_id", t.turn_id + "-dev"},
                {"detail", path.empty() ? "." : path},
                {"arguments", args_json},
                {"started_at", started}});
    auto offered = app.nodes->Offer(req, cont);
    // Holds the queued steps until cont calls Resume. Without the pause the turn would go on to
    // TurnFinished while the device is still working.
    t.Pause();
    // Offer answers with an error pair when the call could not be offered. Its text becomes the
    // outcome at once, which resumes the turn, and no timer is started.
    if (auto* failure = std::get_if<std::pair<int, std::string>>(&offered)) {
      return cont(CallOutcome{"lost", "not_connected", failure->second});
    }
    // The agent waits a bounded time for the device.
    auto timer = std::make_shared<boost::asio::steady_timer>(app.io);
    timer->expires_after(std::chrono::seconds(app.config.device_call_timeout_seconds));
    // The handler owns the timer; without that the timer would be destroyed at the end of this
    // step and the wait cancelled. It isn't cancelled when the device answers, so it runs out
    // later and the finished flag makes that call do nothing.
    timer->async_wait([timer, cont](const boost::system::error_code& ec) {
      if (!ec) cont(CallOutcome{"lost", "timeout", "устройство не ответило вовремя"});
    });
  });
}

}  // namespace

// Creates the agent's queue on first use. The count includes the new reply: the first call answers
// 1 and the second 2 if no turn has taken one in between.
size_t ChatHub::QueueReply(int64_t agent_id, std::string text) {
  auto& queue = queued_replies_[agent_id];
  queue.push_back(std::move(text));
  return queue.size();
}

// Builds the whole list of steps first and then starts it. A returned text means that no turn was
// started and nothing was stored; nullopt means that the turn is running.
std::optional<std::string> ChatHub::startTurn(User& user, Agent& agent, const std::string& content,
                                              const std::string& client_temp_id,
                                              const Json& media) {
  if (Busy(agent.id)) return "Агент занят — дождитесь конца хода или остановите его";
  auto turn = std::make_shared<Turn>(*this, agent.id, user.id, "turn-" + RandomHex(8));
  // The turn is registered before its first frame, so from here on the agent has a turn in the
  // map.
  turns_[agent.id] = turn;
  int step = app_.config.chat_step_ms;
  std::string text = Trimmed(content);
  std::string word = LowerAscii(text.substr(0, text.find_first_of(" \n")));
  std::string rest = Trimmed(text.size() > word.size() ? text.substr(word.size()) : "");
  // Whatever the user sends next uses up the open question, even when a queued reply answers it
  // instead of the branch for answers.
  bool answered_ask = pending_ask_.erase(agent.id) > 0;

  if (word == "/unsaved") {
    // The message is taken but not stored: a delivery error with status "persist_failed".
    if (!client_temp_id.empty()) {
      turn->Emit(Json{{"event", "error"},
                      {"client_temp_id", client_temp_id},
                      {"status", "persist_failed"},
                      {"text", "Сообщение принято, но не сохранено (сценарий /unsaved)."}});
    }
  } else {
    // The message is stored and echoed as it was typed; the trimmed text serves just to choose and
    // word the reply. Both happen here directly and not in a step, so message_persisted goes out
    // before "thinking".
    Json user_msg = MakeMessage(agent.id, "user", content, user.id);
    if (media.is_array() && !media.empty()) user_msg["attachments"] = media;
    if (!client_temp_id.empty()) user_msg["client_temp_id"] = client_temp_id;
    Json& saved = app_.state.AddMessage(agent, std::move(user_msg));
    turn->Emit(Json{{"event", "message_persisted"},
                    {"role", "user"},
                    {"message_id", saved["id"]},
                    {"client_temp_id", client_temp_id},
                    {"text", content}});
  }
  std::string agent_name = agent.name;
  turn->Add(step, [agent_name](Turn& t) {
    t.Emit(Json{{"event", "thinking"}, {"agent_name", agent_name}});
  });

  // The order of these branches is a rule: a queued reply comes first, then the answer to an open
  // question, and only then the commands. So "/help" sent while a reply is queued gets that reply.
  auto queued = queued_replies_.find(agent.id);
  if (queued != queued_replies_.end() && !queued->second.empty()) {
    std::string reply = std::move(queued->second.front());
    queued->second.pop_front();
    // An empty queue is removed from the map, and the iterator must not be used after this.
    if (queued->second.empty()) queued_replies_.erase(queued);
    addReply(*turn, step, std::move(reply));
  } else if (answered_ask) {
    // The whole text counts as the answer, so a command sent in reply to a question is quoted back
    // and not carried out.
    addReply(*turn, step, "Принято: «" + text + "». Продолжаю с этим вариантом.");
  } else if (word == "/help") {
    std::string help = "Команды сценарного агента devserver:\n\n";
    for (const char* c : {"/tools", "/ask", "/ask_text", "/error", "/retry", "/persist_failed",
                          "/unsaved", "/slow", "/long", "/silent", "/skill", "/subagents", "/todo",
                          "/memory", "/message", "/reject", "/ls [ПУТЬ]", "/read ПУТЬ", "/stop"}) {
      help += std::string("- `") + c + "`\n";
    }
    addReply(*turn, step, help);
  } else if (word == "/tools") {
    addScriptedTools(*turn, step);
    addReply(*turn, step, "Готово: нашёл прогноз и прочитал README.");
  } else if (word == "/ask") {
    std::vector<std::string> buttons = {"PDF", "Markdown", "Таблица"};
    // The question is recorded before the frame is sent, so an answer finds it. No turn_end
    // follows: the turn finishes after this step, and the next message starts a new turn that
    // takes the answer.
    turn->Add(step, [buttons](Turn& t) {
      std::string call_id = "ask-" + RandomHex(6);
      std::string question = "Какой формат отчёта выбрать?";
      t.hub.SetPendingAsk(t.agent_id,
                          Json{{"call_id", call_id}, {"question", question}, {"options", buttons}});
      t.Emit(Json{{"event", "ask_user"},
                  {"call_id", call_id},
                  {"text", question + "\n\nOptions: PDF, Markdown, Таблица"},
                  {"buttons", buttons}});
    });
  } else if (word == "/error") {
    turn->Add(step, [](Turn& t) { t.Emit(Json{{"event", "delta"}, {"text", "Начинаю…"}}); });
    turn->Add(step, [](Turn& t) {
      std::string failure = "Модель вернула ошибку";
      std::string detail = "provider error 502: upstream timeout (scripted)";
      // The failure is stored as an assistant message marked is_error, so it stays in the history.
      // The turn still closes with a turn_end, here with zero token counts, as addReply is not
      // used.
      if (Agent* a = t.hub.app().state.AgentById(t.agent_id)) {
        Json m = MakeMessage(t.agent_id, "assistant", failure, 0);
        m["is_error"] = true;
        m["error_detail"] = detail;
        t.hub.app().state.AddMessage(*a, std::move(m));
      }
      t.Emit(Json{{"event", "error"}, {"text", failure}, {"detail", detail}});
      t.Emit(Json{
          {"event", "turn_end"}, {"tokens_used", 0}, {"tokens_max", 0}, {"persist_failed", false}});
    });
  } else if (word == "/retry") {
    turn->Add(step, [](Turn& t) {
      t.Emit(Json{{"event", "retry"}, {"text", "Модель не отвечает, повторяю попытку (1/3)…"}});
    });
    // An empty step is a pure wait, here ten steps between the retry notice and the reply.
    turn->Add(step * 10, [](Turn&) {});
    addReply(*turn, step, "Со второй попытки получилось.");
  } else if (word == "/persist_failed") {
    addReply(*turn, step, "Этот ответ показан, но сервер не смог его сохранить.", false);
  } else if (word == "/slow") {
    addReply(*turn, step * 20, "Медленный ответ: каждая часть приходит с заметной паузой.");
  } else if (word == "/subagents") {
    turn->Add(step, [](Turn& t) {
      t.Emit(Json{{"event", "subagent_spawned"},
                  {"task_id", "sub-a-" + t.turn_id},
                  {"prompt_preview", "Собрать данные о продажах"},
                  {"profile", "researcher"}});
      t.Emit(Json{{"event", "subagent_spawned"},
                  {"task_id", "sub-b-" + t.turn_id},
                  {"prompt_preview", "Проверить формулы"},
                  {"profile", "checker"}});
    });
    // The task ids come from the turn id, so they match the spawn frames. The first subagent ends
    // after 10 steps and the second 5 steps later, with different results.
    turn->Add(step * 10, [](Turn& t) {
      t.Emit(Json{{"event", "subagent_completed"},
                  {"task_id", "sub-a-" + t.turn_id},
                  {"status", "completed"}});
    });
    turn->Add(step * 5, [](Turn& t) {
      t.Emit(Json{{"event", "subagent_completed"},
                  {"task_id", "sub-b-" + t.turn_id},
                  {"status", "failed"}});
    });
    addReply(*turn, step, "Суб-агенты закончили: один успешно, один с ошибкой.");
  } else if (word == "/todo") {
    turn->Add(step, [rest](Turn& t) {
      State& st = t.hub.app().state;
      Agent* a = st.AgentById(t.agent_id);
      if (!a) return;
      // At 200 tasks nothing more is added, but the list is still sent. The position is the size
      // before the push, so the first task gets 0.
      if (a->todos.size() < 200) {
        a->todos.push_back(Json{{"id", st.NextTodoId()},
                                {"agent_id", a->id},
                                {"content", rest.empty() ? "Новая задача от агента" : rest},
                                {"status", "pending"},
                                {"priority", "high"},
                                {"position", a->todos.size()},
                                {"created_at", NowRfc3339()},
                                {"updated_at", NowRfc3339()}});
      }
      t.Emit(Json{{"event", "todo.updated"}, {"agent_id", a->id}, {"data", a->todos}});
    });
    addReply(*turn, step, "Добавил задачу в список.");
  } else if (word == "/memory") {
    addReply(*turn, step, "Запомнил три факта о вас.", true, true);
  } else if (word == "/message") {
    // The reply comes as one "message" frame with no deltas or stream_end, so this branch stores
    // the text and sends turn_end itself.
    turn->Add(step, [](Turn& t) {
      std::string whole = "Ответ одним сообщением, без потока.";
      if (Agent* a = t.hub.app().state.AgentById(t.agent_id)) {
        t.hub.app().state.AddMessage(*a, MakeMessage(t.agent_id, "assistant", whole, 0));
      }
      t.Emit(Json{{"event", "message"}, {"text", whole}});
      t.Emit(Json{
          {"event", "turn_end"}, {"tokens_used", 0}, {"tokens_max", 0}, {"persist_failed", false}});
    });
  } else if (word == "/ask_text") {
    turn->Add(step, [](Turn& t) {
      std::string call_id = "ask-" + RandomHex(6);
      std::string question = "Как назвать отчёт?\n\nOptions: любое название";
      // Unlike "/ask", the recorded question has no options and the frame has an empty button
      // list, so the answer is free text.
      t.hub.SetPendingAsk(t.agent_id, Json{{"call_id", call_id}, {"question", question}});
      t.Emit(Json{{"event", "ask_user"},
                  {"call_id", call_id},
                  {"text", question},
                  {"buttons", Json::array()}});
    });
  } else if (word == "/unsaved") {
    addReply(*turn, step, "Ответ на сообщение, которое сервер не сохранил.");
  } else if (word == "/long") {
    addGuardedTool(*turn, step);
    addReply(*turn, step, "Файл записан, продолжаю.");
  } else if (word == "/silent") {
    // The agent goes quiet mid-turn (for the client's watchdog); /stop ends it.
    turn->Add(step * 100000, [](Turn&) {});
    // With a 1 ms step the silence lasts 100 seconds, and this reply follows if no stop came
    // first.
    addReply(*turn, step, "Я снова здесь.");
  } else if (word == "/skill") {
    addSkill(*turn, step);
    addReply(*turn, step, "Навык отработал.");
  } else if (word == "/ls") {
    addDeviceCall(*turn, step, "list_dir", rest);
  } else if (word == "/read") {
    if (rest.empty()) {
      addReply(*turn, step, "Укажите путь: `/read ПУТЬ`.");
    } else {
      addDeviceCall(*turn, step, "read_file", rest);
    }
  } else {
    addReply(*turn, step,
             "Вы написали: «" + text +
                 "».\n\nЭто ответ сценарного агента devserver. "
                 "Наберите `/help`, чтобы увидеть команды.");
  }
  // The turn is over when its last step has run; a question leaves it waiting for the user.
  int64_t agent_id = agent.id;
  // This step has to be added last. It also runs for branches that send no turn_end, such as
  // "/ask", and frees the agent for its next message.
  turn->Add(0, [agent_id](Turn& t) { t.hub.TurnFinished(agent_id); });
  turn->Next();
  return std::nullopt;
}

}  // namespace devserver

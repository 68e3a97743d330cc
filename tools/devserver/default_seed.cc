/*
 * Builds the starting data of the server as one JSON document: users, providers, models, and
 * agents with their files and to-do lists. DefaultSeed puts the parts together, and they refer to
 * each other only by value: a model by provider id, an agent by model ids and by its owner's
 * username. A changed id or name must therefore be changed wherever it is used. The helpers share
 * no state, but the to-do times come from the clock, so two seeds built at different moments
 * differ.
 */
#include <string>

#include "devserver/state.h"
#include "devserver/util.h"

namespace devserver {
namespace {

// A 1×1 PNG image.
const char kPixelPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Gives each agent the same files, with only the README heading taken from the name. Text entries
// carry "text" and binary ones "base64". The archive directory is listed with nothing in it.
Json workspaceFor(const std::string& agent_name) {
  std::string binary;
  // Holds each byte value from 0 to 255 once. Many of these aren't valid UTF-8, so the data can
  // enter JSON only as base64, here 344 characters.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  return Json::array({
      Json{{"path", "notes"}, {"is_dir", true}},
      Json{{"path", "notes/README.md"},
           {"text", "# " + agent_name +
                        "\n\nРабочая папка агента.\n\n- `notes/` — заметки\n- `data/` — данные\n"}},
      Json{{"path", "notes/plan.txt"},
           {"text", "1. Собрать данные\n2. Проверить\n3. Отчитаться\n"}},
      Json{{"path", "data"}, {"is_dir", true}},
      Json{{"path", "data/report.csv"}, {"text", "month,total\njan,120\nfeb,135\nmar,150\n"}},
      Json{{"path", "data/config.json"}, {"text", "{\"retries\": 3, \"verbose\": false}\n"}},
      Json{{"path", "images/pixel.png"}, {"base64", kPixelPng}},
      Json{{"path", "bin/blob.bin"}, {"base64", Base64Encode(binary)}},
      Json{{"path", "archive"}, {"is_dir", true}},
  });
}

// The offsets count back from now, so an item is created before it is updated, and both times are
// in the past however late the server starts.
Json todo(const char* content, const char* status, const char* priority, int position) {
  return Json{{"content", content},
              {"status", status},
              {"priority", priority},
              {"position", position},
              {"created_at", NowRfc3339(-7200)},
              {"updated_at", NowRfc3339(-600)}};
}

// A history above 0 also sets the token figures, 18432 of 128000. With 0 they are 0 as well, so a
// new agent doesn't show a used context. default_model should be one of models, as it is in the
// calls below.
Json agent(int id, const char* name, const char* soul, const char* description,
           std::vector<int> models, int default_model, int history) {
  Json a = Json{{"id", id},
                {"owner", "demo"},
                {"name", name},
                {"description", description},
                {"soul_name", soul},
                {"avatar_path", fmt::format("avatars/agents/{}.png", id)},
                {"model_ids", models},
                {"default_model_id", default_model},
                {"thinking_level", "medium"},
                {"context_max_tokens", 128000},
                {"last_tokens_used", history > 0 ? 18432 : 0},
                {"last_tokens_max", history > 0 ? 128000 : 0},
                {"generate_history", history},
                {"workspace", workspaceFor(name)}};
  // One item for each of four statuses, with positions that follow the order of the list.
  a["todos"] = Json::array({todo("Собрать требования", "completed", "high", 0),
                            todo("Написать черновик отчёта", "in_progress", "medium", 1),
                            todo("Проверить цифры", "pending", "medium", 2),
                            todo("Старый пункт", "cancelled", "low", 3)});
  return a;
}

}  // namespace

Json DefaultSeed() {
  Json seed = Json::object();
  seed["policy_revision"] = 1;
  // The agents' owner is the username "demo", which is also the user the control API assumes when
  // none is given.
  seed["users"] = Json::array({
      Json{{"id", 1},
           {"username", "admin"},
           {"is_admin", true},
           {"profile", Json{{"display_name", "Администратор"}, {"language", "ru"}}}},
      Json{{"id", 2},
           {"username", "demo"},
           {"is_admin", false},
           {"profile",
            Json{{"display_name", "Демо"}, {"language", "ru"}, {"timezone", "Europe/Moscow"}}}},
  });
  seed["providers"] = Json::array({
      Json{{"id", 1}, {"name", "openai"}, {"display_name", "OpenAI"}},
      Json{{"id", 2}, {"name", "anthropic"}, {"display_name", "Anthropic"}},
  });
  seed["models"] = Json::array({
      Json{{"id", 1},
           {"name", "gpt-4o"},
           {"display_name", "GPT-4o"},
           {"provider_id", 1},
           {"context_window", 128000}},
      Json{{"id", 2},
           {"name", "gpt-4o-mini"},
           {"display_name", "GPT-4o mini"},
           {"provider_id", 1},
           {"context_window", 128000}},
      Json{{"id", 3},
           {"name", "claude-sonnet"},
           {"display_name", "Claude Sonnet"},
           {"provider_id", 2},
           {"context_window", 200000}},
      Json{{"id", 4},
           {"name", "claude-haiku"},
           {"display_name", "Claude Haiku"},
           {"provider_id", 2},
           {"context_window", 200000}},
  });
  // The smoke tests count on these ids, on 99 being unknown, and on agent 1 for its device call.
  seed["agents"] = Json::array({
      agent(1, "Ассистент", "Мира", "Общий помощник с длинной историей", {1, 3}, 1, 300),
      agent(2, "Аналитик", "Орион", "Разбирает данные и отчёты", {3, 4}, 3, 6),
      agent(3, "Разработчик", "Кодекс", "Пишет и проверяет код", {1, 2, 3}, 2, 0),
  });
  return seed;
}

}  // namespace devserver

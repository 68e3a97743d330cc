/*
 * Decides which of the server's pages may be opened, from one fixed table of settings sections
 * plus a pattern for the models page of an agent. The listing and the check read the same table
 * and apply the same admin rule, so a section listed for a user also passes the check. The caller
 * supplies the admin flag, and asks for the refusal text separately once the check has said no.
 */
#include "shell/server_pages.h"

#include <algorithm>

#include "base/quote.h"

namespace shell {
namespace {

// Built on the first call and kept until the program exits, so the span and the pointers handed
// out from it stay valid.
const std::vector<ServerPageSection>& table() {
  static const std::vector<ServerPageSection> sections = {
      {"/settings/models", "Модели", "Каталог моделей и default-модель агента", false},
      {"/settings/mcp", "MCP-серверы", "Внешние инструменты и credentials", false},
      {"/settings/skills", "Навыки", "Библиотека навыков агентов", false},
      {"/settings/subagents", "Субагенты", "Профили субагентов", false},
      {"/settings/providers", "Провайдеры", "LLM-провайдеры и связность", true},
      {"/settings/agents", "Агенты", "Создание и настройка агентов", true},
      {"/settings/users", "Пользователи", "Аккаунты и роли", true},
      {"/settings/audit", "Аудит", "Журнал действий", true},
      {"/settings/connections", "Подключения", "Каналы и прокси", true},
      {"/settings/database", "База данных", "Состояние и обслуживание БД", true},
      {"/settings/metrics", "Метрики", "Показатели сервера", true},
      {"/settings/llm-log", "LLM-журнал", "История LLM-запросов", true},
      {"/settings/log-settings", "Настройки логов", "Уровни и хранение логов", true},
      {"/settings/advanced", "Расширенные", "Служебные параметры", true},
      {"/settings/system", "Система", "Перезапуск, обновления, безопасность", true},
  };
  return sections;
}

// The match is exact: "/settings/models/" or a path with a query finds nothing and gives null.
const ServerPageSection* findSection(std::string_view path) {
  for (const auto& s : table()) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// "/agents/<one or more ASCII digits>/models".
bool isAgentModelsPath(std::string_view path) {
  constexpr std::string_view prefix = "/agents/", suffix = "/models";
  // The length test keeps prefix and suffix from sharing a slash. "/agents/models" starts and ends
  // correctly but has 14 characters, fewer than 8 + 7, and the subtraction below would wrap
  // around.
  if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // all_of is true for an empty range, so "/agents//models" needs the separate test.
  return !id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Json ServerPageSectionJson(const ServerPageSection& s) {
  base::Json j = base::Json::object();
  j["path"] = s.path;
  j["title"] = s.title;
  if (!s.hint.empty()) j["hint"] = s.hint;
  j["admin"] = s.admin;
  return j;
}

std::span<const ServerPageSection> serverPageSections() {
  return table();
}

std::vector<ServerPageSection> visibleServerPages(bool isAdmin) {
  std::vector<ServerPageSection> out;
  for (const auto& s : table()) {
    if (!s.admin || isAdmin) out.push_back(s);
  }
  return out;
}

bool allowedServerPagePath(std::string_view path, bool isAdmin) {
  // A path found in the table is decided there; the pattern is tried only for the others.
  if (const ServerPageSection* s = findSection(path)) return !s->admin || isAdmin;
  return isAgentModelsPath(path);
}

base::Error pageDeniedError(std::string_view path, bool isAdmin) {
  const ServerPageSection* s = findSection(path);
  if (s && s->admin && !isAdmin) {
    return base::Errorf("shell: раздел {} доступен только администратору", base::Quote(path));
  }
  return base::Errorf("shell: страница {} не разрешена", base::Quote(path));
}

}  // namespace shell

/*
 * Answers `--version` and `--help` before any desktop start-up, so neither needs a display or the
 * desktop module. RunInfoSwitch compares the sole argument and either prints a line itself or
 * calls printHelp, which asks folderNow for the four folders and fills them into one long text.
 * The lookups only build strings and leave the file system as it is. Both answers go through the
 * buffer of standard output, and the flush at the end decides the exit code.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "platform/paths.h"

namespace app {

namespace {

// Used as the command name in the help and as the folder name under each base directory;
// worker_test.cc spells it out literally.
constexpr std::string_view kProgram = "dozerezad-odududa";

// A folder as the user's environment places it now; nothing is created.
std::string folderNow(base::Result<std::string> (*base_dir)()) {
  auto dir = base_dir();
  // The error becomes part of the line, so one folder that cannot be determined leaves the rest of
  // the help intact.
  if (!dir) return fmt::format("не определена: {}", dir.error().message());
  return fmt::format("{}/{}", *dir, kProgram);
}
// The numbered placeholders let {1} repeat. {2} to {5} are the settings, state, data and cache
// folders in argument order; all four are strings, so swapping two still compiles.
void printHelp() {
  fmt::print(
      "Dozerezad Odududa {0} — Персональный Desktop-клиент Quillmere\n"
      "\n"
      "Использование:\n"
      "  {1}                 запустить приложение: окно и значок в трее\n"
      "  {1} --in-tray       запустить приложение без окна, только в трее\n"
      "                                    (так его запускает автозапуск при входе в систему)\n"
      "  {1} --version       показать версию и выйти\n"
      "  {1} --help          показать эту справку и выйти\n"
      "  {1} --node-tool-run ИНСТРУМЕНТ\n"
      "                                    служебный режим: один вызов файлового инструмента\n"
      "                                    (его запускает само приложение)\n"
      "Любые другие аргументы не учитываются: запускается приложение.\n"
      "\n"
      "Папки (по правилам XDG; относительный путь в XDG_* не учитывается):\n"
      "  настройки (connection.json): $XDG_CONFIG_HOME/{1}, без XDG_CONFIG_HOME — ~/.config/{1}\n"
      "  сейчас: {2}\n"
      "  состояние (журнал вызовов node-journal.db, node-identity.json, node-preimages, log, "
      "lock):\n"
      "    $XDG_STATE_HOME/{1}, без XDG_STATE_HOME — ~/.local/state/{1}\n"
      "  сейчас: {3}\n"
      "  данные (рабочие папки агентов node-workspace, данные страницы webkit):\n"
      "    $XDG_DATA_HOME/{1}, без XDG_DATA_HOME — ~/.local/share/{1}\n"
      "  сейчас: {4}\n"
      "  кэш (значок трея icons, кэш страницы webkit):\n"
      "    $XDG_CACHE_HOME/{1}, без XDG_CACHE_HOME — ~/.cache/{1}\n"
      "  сейчас: {5}\n"
      "Файлы прежних версий из папки настроек переносятся в эти папки при первом запуске;\n"
      "лежащее на другой файловой системе остаётся на месте (это записано в folders.json\n"
      "папки состояния).\n"
      "\n"
      "Журнал диагностики: $XDG_STATE_HOME/{1}/log, без XDG_STATE_HOME — ~/.local/state/{1}/log\n"
      "  (при 5 МБ начинается новый, хранятся три файла: log, log.1, log.2);\n"
      "  без терминала строки идут и в журнал systemd: journalctl -t {1}\n"
      "\n"
      "Переменные окружения:\n"
      "  XDG_CONFIG_HOME, HOME         где лежат папка настроек и запись автозапуска\n"
      "  XDG_STATE_HOME, XDG_DATA_HOME, XDG_CACHE_HOME\n"
      "                                где лежат папки состояния, данных и кэша\n"
      "  DISPLAY, WAYLAND_DISPLAY      дисплей, на котором открывается окно\n"
      "  DBUS_SESSION_BUS_ADDRESS      сеанс D-Bus: хранилище секретов, трей, уведомления\n"
      "  https_proxy, http_proxy, no_proxy\n"
      "                                прокси для HTTP-запросов к серверу\n"
      "  QUILLMERE_NODE_TOOL_ARGS, QUILLMERE_NODE_TOOL_WORKSPACE\n"
      "                                аргументы вызова и рабочая папка в режиме --node-tool-run\n",
      DZ_VERSION, kProgram, folderNow(platform::UserConfigDir), folderNow(platform::UserStateDir),
      folderNow(platform::UserDataDir), folderNow(platform::UserCacheDir));
}

}  // namespace

std::optional<int> RunInfoSwitch(int argc, char** argv) {
  // argc counts the program name, so 2 means one argument. `--version x` gives 3 and goes on to
  // the desktop.
  if (argc != 2) return std::nullopt;
  std::string_view arg = argv[1];
  if (arg == "--version") {
    fmt::print("{} {}\n", kProgram, DZ_VERSION);
  } else if (arg == "--help") {
    printHelp();
  } else {
    return std::nullopt;
  }
  // Buffered text may reach a pipe or a full disk only here, so a failed write turns into exit
  // code 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace app

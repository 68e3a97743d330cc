#include "app/startup.h"

#include "app/desktop_module.h"
#include "base/log.h"
#include "platform/fatal.h"
#include "platform/paths.h"
#include "platform/sandbox/limits.h"
#include "platform/system_journal.h"

namespace app {

const char* const kDesktopRequirementMessage =
    "Для работы Dozerezad Odududa нужен WebKitGTK 4.1 — на этом компьютере он не найден.\n"
    "\n"
    "Установите его из пакетов системы:\n"
    "sudo apt install libwebkit2gtk-4.1-0\n"
    "\n"
    "Затем запустите приложение снова.";

namespace {

void dialogWithoutModule(std::string_view caption, std::string_view message) {
  ShowDialogWithoutModule(caption, message);
}

// Loading the desktop module is the requirement check: it fails when WebKitGTK (or another
// library of the desktop half) is missing. The loader's own text goes to standard error.
DesktopMain checkStartupRequirements() {
  auto entry = LoadDesktopModule();
  if (!entry) {
    platform::reportFatalToStderr(fmt::format("desktop module: {}", entry.error()));
    platform::SetFatalDialog(dialogWithoutModule);
    platform::fatalf("{}", kDesktopRequirementMessage);
  }
  return *entry;
}

}  // namespace

int RunDesktop(int argc, char** argv) {
  // Every running worker holds two pipes here: as many descriptors as the system allows.
  platform::sandbox::RaiseDescriptorLimit();
  // The executable's own lines (a missing desktop half, the data folder) reach the log file
  // too; the desktop module opens it for its lines when it starts.
  if (auto st = platform::LogToStateFolder(); !st) base::log::Logf("log file: {}", st.error());
  if (auto j = platform::LogToJournalWithoutTerminal(); !j) base::log::Logf("{}", j.error());
  DesktopMain desktop = checkStartupRequirements();
  // The desktop half is loaded: from here a fatal error gets its dialog, as later ones do.
  platform::SetFatalDialog(dialogWithoutModule);
  auto folders = platform::MakeProgramFolders();
  if (!folders) platform::fatalf("data dir: {}", folders.error());
  return desktop(argc, argv, &*folders);
}

}  // namespace app

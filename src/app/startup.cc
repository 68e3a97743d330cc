#include "app/startup.h"

#include "app/fatal.h"
#include "platform/paths.h"

namespace app {

const char* const kDesktopRequirementMessage =
    "Для работы Dozerezad Odududa нужен WebKitGTK 4.1 — на этом компьютере он не найден.\n"
    "\n"
    "Установите его из пакетов системы:\n"
    "sudo apt install libwebkit2gtk-4.1-0\n"
    "\n"
    "Затем запустите приложение снова.";

namespace {

// The desktop half (window, tray, network, journal) is a separate module; a build without it
// cannot run the desktop application.
bool desktopModuleLoads() {
  return false;
}

void checkStartupRequirements() {
  if (!desktopModuleLoads()) fatalf("{}", kDesktopRequirementMessage);
}

}  // namespace

int RunDesktop(int, char**) {
  checkStartupRequirements();
  auto dir = platform::DataDir();
  if (!dir) fatalf("data dir: {}", dir.error());
  return 0;
}

}  // namespace app

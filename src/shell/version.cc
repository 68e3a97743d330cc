/*
 * Keeps one process-wide string behind a mutex; a reader gets its own copy, so a later set cannot
 * change it.
 */
#include "shell/version.h"

#include <mutex>

namespace shell {
namespace {

std::mutex versionMu;
std::string& versionText() {
  static std::string v = "dev";  // guarded by versionMu
  return v;
}

}  // namespace

std::string AppVersion() {
  std::lock_guard lock(versionMu);
  return versionText();
}

void SetAppVersion(std::string version) {
  std::lock_guard lock(versionMu);
  versionText() = std::move(version);
}

}  // namespace shell

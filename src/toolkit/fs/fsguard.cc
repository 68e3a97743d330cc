#include "toolkit/fs/fsguard.h"

namespace toolkit::fs {

FsGuard::FsGuard(std::string ws, std::string m, std::vector<AllowedDir> a,
                 std::vector<std::string> d)
    : workspace(std::move(ws)),
      mode(std::move(m)),
      allowedDirs(std::move(a)),
      deniedDirs(std::move(d)) {}
base::Result<std::string> FsGuard::ResolveAndCheckRead(const std::string& path) const {
  return check(path, false);
}
base::Result<std::string> FsGuard::ResolveAndCheckWrite(const std::string& path) const {
  return check(path, true);
}
base::Result<std::string> FsGuard::resolve(const std::string& path) const {
  return base::Fail(base::Errorf("invalid path: {}", path));
}
bool FsGuard::isDenied(const std::string&) const {
  return false;
}
base::Result<std::string> FsGuard::check(const std::string& path, bool) const {
  return resolve(path);
}
std::shared_ptr<const FsGuard> NewFsGuard(std::string ws, std::string m, std::vector<AllowedDir> a,
                                          std::vector<std::string> d) {
  return std::make_shared<const FsGuard>(std::move(ws), std::move(m), std::move(a), std::move(d));
}
bool IsBlockedDevice(std::string_view) {
  return true;
}
bool isUnder(std::string_view, std::string_view) {
  return false;
}
std::string relPath(std::string_view, std::string_view) {
  return "";
}
std::string cleanPath(std::string_view p) {
  return std::string(p);
}
const std::set<std::string, std::less<>>& skipDirs() {
  static const std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace toolkit::fs

#include "update/package_rule.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/context.h"
#include "platform/process.h"

namespace update {
namespace {

// `path` is `prefix` or lies inside it (whole components only: /usrx is not inside /usr).
bool inside(const std::string& path, std::string prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") return true;
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// A file or folder that the user owns with the owner's write bit set and that this process may
// write (a read-only mount, an access list).
bool ownedAndWritable(const std::string& path, uid_t user, bool regular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != user || (st.st_mode & S_IWUSR) == 0) {
    return false;
  }
  if (regular ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out = resolved;
  ::free(resolved);
  return out;
}

bool queryDpkg(const std::string& path) {
  base::Context ctx = base::Context::Background().WithTimeout(kPackageQueryTimeout);
  auto proc = platform::StartProcess(ctx, {.Command = "dpkg", .Args = {"-S", path}});
  if (!proc) {
    ctx.Cancel();
    return false;  // no dpkg here
  }
  base::Status outcome = (*proc)->Wait();
  ctx.Cancel();
  if (outcome) return true;
  return outcome.error().message() != "exit status 1";
}

}  // namespace

InstallRules InstallRules::ForThisProcess() {
  return InstallRules{
      .user = ::geteuid(), .systemPrefixes = {"/usr", "/opt"}, .packageOwns = DpkgOwns};
}

bool SelfUpdatable(const std::string& executable, const InstallRules& rules) {
  std::string exe = realPath(executable);
  if (exe.empty()) return false;
  // realpath gives an absolute path without a trailing slash, so the parent is never empty.
  std::string dir = std::filesystem::path(exe).parent_path().string();
  if (!ownedAndWritable(exe, rules.user, true) || !ownedAndWritable(dir, rules.user, false)) {
    return false;
  }
  if (rules.user != 0) return true;
  for (const auto& prefix : rules.systemPrefixes) {
    if (inside(exe, prefix)) return false;
  }
  return !(rules.packageOwns && rules.packageOwns(exe));
}

bool DpkgOwns(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, bool> known;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(path); it != known.end()) return it->second;
  }
  // Asked outside the lock: two first questions about one path may both run dpkg.
  bool owned = queryDpkg(path);
  std::lock_guard lock(mu);
  known.emplace(path, owned);
  return owned;
}

}  // namespace update

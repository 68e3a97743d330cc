#include "platform/paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "platform/sys_error.h"

namespace platform {

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return base::Fail(base::Error("path in $XDG_CONFIG_HOME is relative"));
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return base::Fail(base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.config";
}

base::Result<std::string> UserStateDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return base::Fail(base::Error("neither $XDG_STATE_HOME nor $HOME are an absolute path"));
  return std::string(home) + "/.local/state";
}

base::Result<std::string> StateDir() {
  std::string dir = TRY(UserStateDir()) + "/dozerezad-odududa";
  TRY(MakeDirs(dir, 0700));
  return dir;
}

base::Status LogToStateFolder() {
  std::string dir = TRY(StateDir());
  return base::log::WriteToFile(dir + "/log");
}

base::Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return base::Fail(base::Error("mkdir: empty path"));
  // A path with a NUL byte would make the calls act on the part before it, another folder.
  if (path.find('\0') != std::string::npos) return base::Fail(SysError("mkdir", path, EINVAL));
  // Create each missing component in turn, as `mkdir -p` does.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return base::Fail(SysError("mkdir", part, err));
  }
  return base::Ok();
}

base::Result<std::string> DataDir() {
  std::string dir = TRY(UserConfigDir()) + "/dozerezad-odududa";
  TRY(MakeDirs(dir, 0700));
  return dir;
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(SysError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size()) {
    return base::Fail(base::Error("readlink /proc/self/exe: path too long"));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace platform

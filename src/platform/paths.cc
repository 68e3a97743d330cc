/*
 * Resolves the per-user base directories from the environment, appends the program's folder name
 * and creates the folders on demand. Each lookup goes through userDir and each folder is made by
 * MakeDirs, whose first failure ends the call. Nothing is cached: a call reads the environment
 * anew, so a changed variable takes effect with the next call.
 */
#include "platform/paths.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "platform/sys_error.h"

namespace platform {

namespace {

// One base directory of the XDG rules: `variable` when absolute, else `fallback` below $HOME.
base::Result<std::string> userDir(const char* variable, const char* fallback) {
  const char* xdg = std::getenv(variable);
  // The leading slash rules out empty and relative values alike; when it is there, $HOME is not
  // looked at and may be unset.
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    return base::Fail(
        base::Errorf("neither ${} nor $HOME are an absolute path", std::string_view(variable)));
  return std::string(home) + fallback;
}

base::Result<std::string> madeProgramFolder(base::Result<std::string> base_dir) {
  if (!base_dir) return base::Fail(base_dir.error());
  std::string dir = *base_dir + "/" + kProgramFolder;
  TRY(MakeDirs(dir, 0700));
  return dir;
}

}  // namespace

base::Result<std::string> UserConfigDir() {
  return userDir("XDG_CONFIG_HOME", "/.config");
}
base::Result<std::string> UserStateDir() {
  return userDir("XDG_STATE_HOME", "/.local/state");
}
base::Result<std::string> UserDataDir() {
  return userDir("XDG_DATA_HOME", "/.local/share");
}
base::Result<std::string> UserCacheDir() {
  return userDir("XDG_CACHE_HOME", "/.cache");
}

base::Result<ProgramFolders> FindProgramFolders() {
  ProgramFolders f;
  f.config = TRY(UserConfigDir());
  f.state = TRY(UserStateDir());
  f.data = TRY(UserDataDir());
  f.cache = TRY(UserCacheDir());
  for (std::string* dir : {&f.config, &f.state, &f.data, &f.cache})
    dir->append("/").append(kProgramFolder);
  return f;
}

base::Result<ProgramFolders> MakeProgramFolders() {
  ProgramFolders f = TRY(FindProgramFolders());
  // Made in the order config, state, data, cache; a failure leaves the folders made before it in
  // place.
  for (const std::string* dir : {&f.config, &f.state, &f.data, &f.cache}) TRY(MakeDirs(*dir, 0700));
  return f;
}

base::Result<std::string> ConfigDir() {
  return madeProgramFolder(UserConfigDir());
}

base::Result<std::string> StateDir() {
  return madeProgramFolder(UserStateDir());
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
    // Acts at each slash and at the end: "/a/b" gives the parts "/a" and "/a/b". Starting at 1
    // skips the empty part before a leading slash.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes as an existing folder. It may
    // also overwrite errno, which is why mkdir's value is saved first.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return base::Fail(SysError("mkdir", part, err));
  }
  return base::Ok();
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(SysError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long target without an error, so a completely filled buffer may hold only part
  // of the path.
  if (static_cast<size_t>(n) >= buf.size()) {
    return base::Fail(base::Error("readlink /proc/self/exe: path too long"));
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace platform

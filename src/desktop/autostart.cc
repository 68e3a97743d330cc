#include "desktop/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/files.h"
#include "platform/paths.h"

namespace desktop {

XdgAutostart::XdgAutostart(std::string config_dir, std::string executable)
    : config_dir_(std::move(config_dir)), executable_(std::move(executable)) {}

std::string XdgAutostart::path() const {
  return config_dir_ + "/autostart/" + kAutostartFileName;
}

std::string DesktopExecQuote(std::string_view path) {
  // Inside double quotes the entry format reserves ", `, $ and \; each is escaped with a
  // backslash, and the backslash itself is then escaped once more for the string level.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string DesktopStringEscape(std::string_view text) {
  std::string escaped;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\\')
      escaped += "\\\\";
    else if (ch == '\n')
      escaped += "\\n";
    else if (ch == '\t')
      escaped += "\\t";
    else if (ch == '\r')
      escaped += "\\r";
    else if (ch == ' ' && i == 0)
      escaped += "\\s";
    else
      escaped += ch;
  }
  return escaped;
}

base::Result<bool> XdgAutostart::IsEnabled() {
  std::FILE* f = std::fopen(path().c_str(), "re");
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return base::Fail(base::Errorf("open {}: {}", path(), std::strerror(errno)));
  }
  // An entry switched off by the desktop's own settings counts as not enabled.
  bool enabled = true;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string_view line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
  }
  std::fclose(f);
  return enabled;
}

base::Status XdgAutostart::Enable() {
  TRY(platform::MakeDirs(config_dir_ + "/autostart", 0700));
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Dozerezad Odududa\n"
        << "Comment=Персональный Desktop-клиент Quillmere\n"
        << "Icon=org.dozerezad.odududa\n"
        // Started at login, the program waits in the tray; the entry does nothing once the
        // program it names is gone (removed with its package, say).
        << "Exec=" << DesktopExecQuote(executable_) << " " << kStartInTrayArgument << "\n"
        << "TryExec=" << DesktopStringEscape(executable_) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return platform::WriteFileAtomic(path(), entry.str(), 0644);
}

base::Status XdgAutostart::Disable() {
  if (::unlink(path().c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::Errorf("remove {}: {}", path(), std::strerror(errno)));
  return base::Ok();
}

}  // namespace desktop

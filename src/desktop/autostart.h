// Starting at login as the freedesktop autostart convention has it: a .desktop entry in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) that runs this executable.
#pragma once

#include <string>

#include "shell/host.h"

namespace desktop {

inline constexpr const char* kAutostartFileName = "dozerezad-odududa.desktop";
// The argument the autostart entry starts the program with: the desktop application, its window
// not shown until the tray (or a second start) shows it. It is the one argument besides the
// entry point's own switches that means anything; any other still starts the application.
inline constexpr const char* kStartInTrayArgument = "--in-tray";

class XdgAutostart : public shell::Autostart {
 public:
  // `config_dir` is the user's configuration folder; `executable` the program to start.
  XdgAutostart(std::string config_dir, std::string executable);

  base::Result<bool> IsEnabled() override;
  base::Status Enable() override;
  base::Status Disable() override;

  std::string path() const;

 private:
  std::string config_dir_;
  std::string executable_;
};

// The Exec value for a program path: quoted, with the characters the entry format reserves
// escaped, so a path with spaces or quotes starts the same program.
std::string DesktopExecQuote(std::string_view path);

// A value of the entry format's string type (TryExec): backslash, tab, line breaks and a
// leading space escaped.
std::string DesktopStringEscape(std::string_view text);

}  // namespace desktop

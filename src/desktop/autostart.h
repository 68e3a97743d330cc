// Starting at login as the freedesktop autostart convention has it: a .desktop entry in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) that runs this executable.
#pragma once

#include <string>

#include "shell/host.h"

namespace desktop {

inline constexpr const char* kAutostartFileName = "dozerezad-odududa.desktop";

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

}  // namespace desktop

// The application's version text, process-wide: "dev" until start-up sets the build version.
#pragma once

#include <string>

namespace shell {

std::string AppVersion();
void SetAppVersion(std::string version);

}  // namespace shell

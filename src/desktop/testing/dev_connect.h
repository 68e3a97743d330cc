// A saved connection to the development server for a test's program, made by
// scripts/dev-connect.sh the way the connect form does (the profile in the settings folder,
// the token in the Secret Service): the program started on that settings folder opens
// connected, by its own resume. For the tests whose subject is not the connect form itself.
// Needs DZ_SOURCE_DIR (the source tree) and the script's connector built (bench/ adds it to
// the test's dependencies).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace desktop::testing {

// Runs scripts/dev-connect.sh with the token on its standard input, for the settings under
// `configHome` (XDG_CONFIG_HOME; this process's own when empty); its exit status, -1 when it
// could not run.
inline int DevConnect(const std::string& url, const std::string& token,
                      const std::string& configHome = "") {
  const char* source = std::getenv("DZ_SOURCE_DIR");
  if (!source) return -1;
  std::string command = std::string(source) + "/scripts/dev-connect.sh '" + url + "'";
  if (!configHome.empty()) command = "XDG_CONFIG_HOME='" + configHome + "' " + command;
  FILE* script = ::popen(command.c_str(), "w");
  if (!script) return -1;
  std::fputs((token + "\n").c_str(), script);
  int status = ::pclose(script);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace desktop::testing

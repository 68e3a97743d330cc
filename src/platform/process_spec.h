// Turning a CommandSpec into what the system call needs: the program's path and the child's
// environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

struct CommandSpec;

// A NUL byte would silently cut a C string short, so the spec must have none anywhere.
base::Status checkNoNul(const CommandSpec& spec);

// The program to run: `name` itself when it contains a slash, else the first executable regular
// file `dir/name` for the absolute entries of `pathVar` (the parent's PATH). Empty and relative
// entries are skipped: they would make the result depend on the current directory.
base::Result<std::string> lookPath(std::string_view name, const char* pathVar);

// The child's environment. An empty `env` yields `parent` unchanged. Otherwise the entries of
// `env`, where a later entry of a name replaces an earlier one (it takes the later place), and
// then SYSTEMROOT from `parent` when `env` has no entry of that name. Names are case-sensitive,
// as they are on this system.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& parent);

// The current process's environment, copied.
std::vector<std::string> parentEnvironment();

}  // namespace platform

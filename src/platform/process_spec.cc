/*
 * Prepares what the spawn call needs: a checked spec, a program path and an environment list.
 * StartProcess runs checkNoNul first, because these strings later travel as C strings and a NUL
 * would cut them short. lookPath then settles the path, and childEnvironment merges the spec's
 * entries with the list from parentEnvironment. The functions share no state.
 */
#include "platform/process_spec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The name part of "NAME=value"; an entry without "=" is its own name. A leading "=" belongs to
// the name, so "=X=1" is named "=X".
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // access alone would accept a directory with execute bits, hence the regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Status checkNoNul(const CommandSpec& spec) {
  bool bad = hasNul(spec.Command) || hasNul(spec.Dir);
  for (const auto& a : spec.Args) bad = bad || hasNul(a);
  for (const auto& e : spec.Env) bad = bad || hasNul(e);
  if (bad)
    return base::Fail(
        base::Error("invalid argument: NUL byte in command, arguments, "
                    "directory or environment"));
  return base::Ok();
}

base::Result<std::string> lookPath(std::string_view name, const char* pathVar) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::string_view dirs = pathVar != nullptr ? pathVar : "";
  // An empty name skips the search and fails, instead of producing a candidate that is just a
  // folder.
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last entry would be
    // tried forever.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail(
      base::Errorf("exec: \"{}\": executable file not found in $PATH", std::string(name)));
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& parent) {
  if (env.empty()) return parent;
  // Walk from the end so that the last entry of each name is the one kept, in its own place.
  std::vector<std::string> out;
  // The views point into env's strings, which outlive this set.
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(envName(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  // A bare "SYSTEMROOT" entry without a value also counts as present and blocks the copy.
  if (!seen.contains("SYSTEMROOT")) {
    for (const auto& entry : parent) {
      if (entry.starts_with("SYSTEMROOT=")) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> parentEnvironment() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace platform

// Whether this installation may replace its own executable. A user install (~/.local, a build
// folder) updates itself; a package install is the package manager's, and so is any program
// that root runs from a system folder: root could write there, but the package manager would
// no longer know the file it installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace update {

// Who runs the program and which paths belong to the system. The product's are
// InstallRules::ForThisProcess(); tests, which run as root, name their own.
struct InstallRules {
  uid_t user = 0;  // the effective user of the process
  // For root: folders whose programs are the package manager's (a path inside one, at any depth).
  std::vector<std::string> systemPrefixes;
  // For root: whether a package owns the path. Null: none does.
  std::function<bool(const std::string& path)> packageOwns;

  // The running user, /usr and /opt, and dpkg's record of installed files.
  static InstallRules ForThisProcess();
};

// The executable is a regular file and it and its folder both belong to the user, with the
// owner's write bit set and writable by this process; and, for root, neither lies under a
// system prefix nor is the executable a package's file. Links in the path are resolved first.
bool SelfUpdatable(const std::string& executable,
                   const InstallRules& rules = InstallRules::ForThisProcess());

// How long dpkg may take to say whether a package owns a path.
inline constexpr std::chrono::seconds kPackageQueryTimeout{5};

// `dpkg -S <path>` (as an argument list, never through a shell) under kPackageQueryTimeout:
// true when it names a package, and when it fails in any way but "no path found" (exit status
// 1), so that an unanswered question leaves the file to the package manager. False where dpkg
// does not exist. Answers are kept for the life of the process, per path.
bool DpkgOwns(const std::string& path);

}  // namespace update

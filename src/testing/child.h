// Test support: a program of the build started as a child process, its standard output read
// line by line with a bounded wait and its standard error kept in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dztest {

// The folder of the build's programs ($DZ_BIN_DIR, else build/bin).
std::string BinDir();

class Child {
 public:
  // `env` entries ("NAME=value") are added to this process's environment for the child,
  // replacing inherited variables of the same name.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env = {});
  ~Child();  // kills the child if it still runs

  // The next line of standard output (without its line feed), or nullopt at its end or when
  // nothing came within the timeout.
  std::optional<std::string> ReadLine(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Sends the signal and waits; the wait status as waitpid gives it.
  int Signal(int sig);
  // Everything written to standard error so far.
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string stderrPath_;
  std::string pending_;
};

}  // namespace dztest

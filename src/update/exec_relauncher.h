// ExecRelauncher: starts the executable at E again with the arguments this process received
// after its program name, detached (its own session, standard streams on /dev/null, not a child
// of this process), and returns without waiting for it. The caller then quits the application.
#pragma once

#include <string>
#include <vector>

#include "update/applier.h"
#include "update/exec_swapper.h"

namespace update {

class ExecRelauncher final : public Relauncher {
 public:
  explicit ExecRelauncher(ExecSwapper::Locate locate = RunningExecutable)
      : locate_(std::move(locate)) {}

  // "update: executable: %w"; "update: relaunch: %w" when it cannot be started; "update:
  // release: %w" when the intermediate process that lets it go cannot be collected. The
  // context is not consulted.
  base::Status Relaunch(const base::Context& ctx) override;

 private:
  ExecSwapper::Locate locate_;
};

// The arguments of this process after its program name (/proc/self/cmdline).
base::Result<std::vector<std::string>> ownArguments();

}  // namespace update

// The program's Runner: worker processes started by platform::StartProcess.
#pragma once

#include <memory>

#include "node/exec/interfaces.h"

namespace node {

class ProcessRunner final : public Runner {
 public:
  // StartProcess with the same arguments; its error is returned unchanged.
  base::Result<std::shared_ptr<Process>> Run(const base::Context& ctx,
                                             const platform::CommandSpec& spec) override;
};

// A started platform process seen through the node's Process interface.
std::shared_ptr<Process> adoptPlatformProcess(std::shared_ptr<platform::Process> process);

}  // namespace node

// The parts of the node runtime that App switches, seen through small interfaces: the program
// joins the real executor and node manager to them at assembly (graph.h); tests substitute
// them where a failure cannot be produced for real.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace node {
class Executor;
}

namespace shell {

// What App needs of the executor: the persisted tools switch, the start refusal and the stop,
// and for an update the block of new starts, the list of running calls and their stop.
class ToolsExecutor {
 public:
  virtual ~ToolsExecutor() = default;
  virtual bool ToolsEnabled() = 0;
  virtual base::Status SetToolsEnabled(bool enabled) = 0;
  virtual void ResumeAfterRelogin() = 0;
  virtual base::Status Logout() = 0;
  virtual base::Status Shutdown() = 0;
  virtual std::vector<std::string> RunningCallsSnapshot() = 0;
  virtual void StopAllRunning() = 0;
  // Blocks new starts; the returned function lifts the block again.
  virtual std::function<void()> BlockStartsForUpdate() = 0;
};

// What App needs of the node manager: Start does nothing while a loop runs; Stop ends it.
class NodeManager {
 public:
  virtual ~NodeManager() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // This computer's device identifier on the server; empty while it has none.
  virtual std::string NodeUUID() const { return {}; }
  // Called after the server answered that this installation is revoked and the manager has
  // forgotten its registration (on the manager's task; it must not call Stop).
  virtual void SetOnRevoked(std::function<void()> /*onRevoked*/) {}
};

// The program's executor behind ToolsExecutor (sharing its ownership).
std::shared_ptr<ToolsExecutor> executorPort(std::shared_ptr<node::Executor> executor);

}  // namespace shell

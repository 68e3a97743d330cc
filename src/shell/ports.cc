/*
 * Forwards each ToolsExecutor call unchanged to a node::Executor, so that holders of the interface
 * need no node header. The adapter class is local to this code, and executorPort is the way to get
 * one.
 */
#include "shell/ports.h"

#include "node/exec/executor.h"

namespace shell {
namespace {

class executorAdapter final : public ToolsExecutor {
 public:
  explicit executorAdapter(std::shared_ptr<node::Executor> e) : e_(std::move(e)) {}
  bool ToolsEnabled() override { return e_->ToolsEnabled(); }
  base::Status SetToolsEnabled(bool enabled) override { return e_->SetToolsEnabled(enabled); }
  void ResumeAfterRelogin() override { e_->ResumeAfterRelogin(); }
  base::Status Logout() override { return e_->Logout(); }
  base::Status Shutdown() override { return e_->Shutdown(); }
  std::vector<std::string> RunningCallsSnapshot() override { return e_->RunningCallsSnapshot(); }
  void StopAllRunning() override { e_->StopAllRunning(); }
  std::function<void()> BlockStartsForUpdate() override { return e_->BlockStartsForUpdate(); }

 private:
  // Shared ownership: the executor lives at least as long as the adapter that calls it.
  std::shared_ptr<node::Executor> e_;
};

}  // namespace

std::shared_ptr<ToolsExecutor> executorPort(std::shared_ptr<node::Executor> executor) {
  return std::make_shared<executorAdapter>(std::move(executor));
}

}  // namespace shell

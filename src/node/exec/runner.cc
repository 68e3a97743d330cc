/*
 * Starts worker processes through platform::StartProcess and returns them behind the node's
 * Process interface. The adapter shares ownership of the platform process and forwards every call
 * to it unchanged, so it adds no state or locking of its own.
 */
#include "node/exec/runner.h"

#include <utility>

namespace node {
namespace {

class PlatformProcess final : public Process {
 public:
  explicit PlatformProcess(std::shared_ptr<platform::Process> p) : p_(std::move(p)) {}

  base::Status Wait() override { return p_->Wait(); }
  base::Context Done() const override { return p_->Done(); }
  base::Status Stop() override { return p_->Stop(); }
  // The four readers are overridden because the base class versions would report empty,
  // untruncated output whatever the worker wrote.
  std::string Output() override { return p_->Output(); }
  bool OutputTruncated() override { return p_->OutputTruncated(); }
  std::string ErrOutput() override { return p_->ErrOutput(); }
  bool ErrOutputTruncated() override { return p_->ErrOutputTruncated(); }

 private:
  std::shared_ptr<platform::Process> p_;
};

}  // namespace

std::shared_ptr<Process> adoptPlatformProcess(std::shared_ptr<platform::Process> process) {
  return std::make_shared<PlatformProcess>(std::move(process));
}

base::Result<std::shared_ptr<Process>> ProcessRunner::Run(const base::Context& ctx,
                                                          const platform::CommandSpec& spec) {
  auto started = platform::StartProcess(ctx, spec);
  if (!started) return base::Fail(started.error());
  return adoptPlatformProcess(std::move(*started));
}

}  // namespace node

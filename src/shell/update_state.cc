#include "shell/update_state.h"

namespace shell {

void UpdateState::setDefaultURL(std::string url) {
  std::lock_guard lock(mu_);
  defaultURL_ = std::move(url);
}

void UpdateState::setPending(std::string version) {
  std::lock_guard lock(mu_);
  pendingVersion_ = std::move(version);
}

void UpdateState::setPendingGuarded(std::string version) {
  std::lock_guard lock(mu_);
  if (!stopped_) pendingVersion_ = std::move(version);
}

void UpdateState::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  pendingVersion_.clear();
}

bool UpdateState::isStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::pair<std::string, std::string> UpdateState::snapshot() const {
  std::lock_guard lock(mu_);
  return {defaultURL_, pendingVersion_};
}

bool UpdateState::markStarted() {
  std::lock_guard lock(mu_);
  if (started_) return false;
  started_ = true;
  return true;
}

}  // namespace shell

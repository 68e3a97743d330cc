/*
 * Keeps the default manifest address, the pending version and two one-way flags under one mutex,
 * for request and background threads alike. After stop() the guarded setter ignores its value, so
 * a check that finishes late cannot bring back an installed update.
 */
#include "shell/update_state.h"

namespace shell {

void updateState::setDefaultURL(std::string url) {
  std::lock_guard lock(mu_);
  defaultURL_ = std::move(url);
}

void updateState::setPending(std::string version) {
  std::lock_guard lock(mu_);
  pendingVersion_ = std::move(version);
}

void updateState::setPendingGuarded(std::string version) {
  std::lock_guard lock(mu_);
  if (!stopped_) pendingVersion_ = std::move(version);
}

void updateState::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  pendingVersion_.clear();
}

bool updateState::isStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::pair<std::string, std::string> updateState::snapshot() const {
  std::lock_guard lock(mu_);
  return {defaultURL_, pendingVersion_};
}

bool updateState::markStarted() {
  std::lock_guard lock(mu_);
  if (started_) return false;
  started_ = true;
  return true;
}

}  // namespace shell

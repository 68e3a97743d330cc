// In-memory stand-ins for the executor and the node manager, for tests of App's rules: they
// record what App asked of them and can be told to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/ports.h"

namespace shell::testing {

class FakeExecutor final : public ToolsExecutor {
 public:
  bool ToolsEnabled() override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  base::Status SetToolsEnabled(bool enabled) override {
    std::lock_guard lock(mu_);
    events_.push_back(enabled ? "set-on" : "set-off");
    if (failSet_) return base::Fail(*failSet_);
    enabled_ = enabled;
    return base::Ok();
  }
  void ResumeAfterRelogin() override { record("resume"); }
  base::Status Logout() override {
    std::lock_guard lock(mu_);
    events_.push_back("logout");
    if (failLogout_) return base::Fail(*failLogout_);
    enabled_ = false;
    return base::Ok();
  }
  base::Status Shutdown() override {
    record("shutdown");
    return base::Ok();
  }

  void SetEnabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  void FailSet(base::Error err) {
    std::lock_guard lock(mu_);
    failSet_ = std::move(err);
  }
  void FailLogout(base::Error err) {
    std::lock_guard lock(mu_);
    failLogout_ = std::move(err);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  bool enabled_ = false;
  std::optional<base::Error> failSet_, failLogout_;
  std::vector<std::string> events_;
};

class FakeManager final : public NodeManager {
 public:
  void Start() override { record("start"); }
  void Stop() override { record("stop"); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace shell::testing

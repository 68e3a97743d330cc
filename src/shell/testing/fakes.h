// In-memory stand-ins for the executor and the node manager, for tests of App's rules: they
// record what App asked of them and can be told to fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/ports.h"

namespace shell::testing {

// What a fake was asked to do, in order; safe from any thread.
class EventLog {
 public:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so the caller can compare it while other threads go on recording.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// mu_ guards the switch, the running list and the planned failures. The log has its own lock,
// which is taken inside mu_ in several methods and never the other way round.
class FakeExecutor final : public ToolsExecutor {
 public:
  bool ToolsEnabled() override {
    std::lock_guard lock(mu_);
    return enabled_;
  }
  base::Status SetToolsEnabled(bool enabled) override {
    std::lock_guard lock(mu_);
    // Recorded before the planned failure is looked at: a refused switch still shows in the log,
    // while enabled_ keeps its old value.
    log_.Record(enabled ? "set-on" : "set-off");
    if (failSet_) return base::Fail(*failSet_);
    enabled_ = enabled;
    return base::Ok();
  }
  void ResumeAfterRelogin() override { log_.Record("resume"); }
  base::Status Logout() override {
    std::lock_guard lock(mu_);
    log_.Record("logout");
    // A failed logout leaves the tools switch as it was; a successful one turns it off.
    if (failLogout_) return base::Fail(*failLogout_);
    enabled_ = false;
    return base::Ok();
  }
  base::Status Shutdown() override {
    log_.Record("shutdown");
    return base::Ok();
  }
  std::vector<std::string> RunningCallsSnapshot() override {
    std::lock_guard lock(mu_);
    log_.Record("list");
    return running_;
  }
  void StopAllRunning() override {
    std::lock_guard lock(mu_);
    log_.Record("stop-all");
    running_.clear();
  }
  // Nothing is really blocked, only recorded. The returned function holds a bare pointer to this
  // fake and must not be called after the fake is gone.
  std::function<void()> BlockStartsForUpdate() override {
    log_.Record("block");
    return [this] { log_.Record("unblock"); };
  }
  void SetRunning(std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    running_ = std::move(ids);
  }

  // Prepares the state without leaving an event, unlike SetToolsEnabled.
  void SetEnabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }
  // The error stays set, so each later SetToolsEnabled fails with it.
  void FailSet(base::Error err) {
    std::lock_guard lock(mu_);
    failSet_ = std::move(err);
  }
  void FailLogout(base::Error err) {
    std::lock_guard lock(mu_);
    failLogout_ = std::move(err);
  }
  std::vector<std::string> Events() { return log_.Events(); }

 private:
  std::mutex mu_;
  bool enabled_ = false;
  std::vector<std::string> running_;
  std::optional<base::Error> failSet_, failLogout_;
  EventLog log_;
};

// Only the log is locked. nodeUUID and onRevoked are plain fields for the test to set or call, so
// they must not be touched while another thread uses them.
class FakeManager final : public NodeManager {
 public:
  void Start() override { log_.Record("start"); }
  void Stop() override { log_.Record("stop"); }
  std::string NodeUUID() const override { return nodeUUID; }
  void SetOnRevoked(std::function<void()> onRevoked) override {
    this->onRevoked = std::move(onRevoked);
  }
  std::vector<std::string> Events() { return log_.Events(); }

  std::string nodeUUID;
  std::function<void()> onRevoked;  // what the manager would call after a revocation

 private:
  EventLog log_;
};

}  // namespace shell::testing

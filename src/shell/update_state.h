// The update state of App: which manifest address the background checks use and which newer
// version they found. The update service drives it; Status reads it. Its own mutex guards it.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace shell {

class UpdateState {
 public:
  void setDefaultURL(std::string url);
  void setPending(std::string version);
  // Sets the pending version unless an update has been applied.
  void setPendingGuarded(std::string version);
  // An update was applied: no more checks, no more pending versions.
  void stop();
  bool isStopped() const;
  // The default address and the pending version.
  std::pair<std::string, std::string> snapshot() const;
  // True only on its first call.
  bool markStarted();

 private:
  mutable std::mutex mu_;
  std::string defaultURL_;      // guarded by mu_
  std::string pendingVersion_;  // guarded by mu_
  bool started_ = false;        // guarded by mu_
  bool stopped_ = false;        // guarded by mu_
};

}  // namespace shell

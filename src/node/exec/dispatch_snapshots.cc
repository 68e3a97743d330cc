#include "node/exec/dispatch_snapshots.h"

#include <algorithm>
#include <utility>

namespace node {

void snapshotMemory::Remember(const std::string& callID, offerPolicy policy) {
  auto [it, inserted] = snapshots_.insert_or_assign(callID, std::move(policy));
  if (!inserted) return;
  order_.push_back(callID);
  if (order_.size() > kMaxSnapshots) {
    snapshots_.erase(order_.front());
    order_.pop_front();
  }
}

void snapshotMemory::Forget(const std::string& callID) {
  if (snapshots_.erase(callID) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), callID));
}

void snapshotMemory::Clear() {
  snapshots_.clear();
  order_.clear();
}

std::optional<offerPolicy> snapshotMemory::Find(const std::string& callID) const {
  auto it = snapshots_.find(callID);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

}  // namespace node

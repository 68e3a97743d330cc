// The permission snapshots that offers brought, remembered per call until the start: at most
// kMaxSnapshots, the oldest first remembered forgotten first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "permissions/policy.h"

namespace node {

inline constexpr size_t kMaxSnapshots = 256;

// The policy built from an offer's snapshot, with the snapshot's revision.
struct offerPolicy {
  permissions::PolicySet Policy;
  int64_t Revision = 0;
};

// Not locked: the dispatcher guards it with its own lock.
class snapshotMemory {
 public:
  // A new call goes to the end of the order (pushing out the oldest beyond the limit); a known
  // one gets the new snapshot and keeps its place.
  void Remember(const std::string& callID, offerPolicy policy);
  void Forget(const std::string& callID);
  void Clear();
  std::optional<offerPolicy> Find(const std::string& callID) const;

 private:
  std::map<std::string, offerPolicy> snapshots_;
  std::deque<std::string> order_;
};

}  // namespace node

#include "nodeproto/recovery.h"

namespace nodeproto {

bool RecoveryPlan::Expired() const {
  return Clock->Now() >= DetectedAt + RecoveryWindow;
}

std::chrono::nanoseconds RecoveryPlan::TimeUntilDeadline() const {
  auto left = DetectedAt + RecoveryWindow - Clock->Now();
  if (left < Time::duration::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::optional<RecoveryAttempt> RecoveryPlan::NextAttempt() {
  if (AttemptsDone >= static_cast<int>(RecoveryDelays.size()) || Expired()) return std::nullopt;
  Time due = DetectedAt + RecoveryDelays[AttemptsDone];
  ++AttemptsDone;
  Time now = Clock->Now();
  if (now < due) return RecoveryAttempt{Clock->After(due - now), AttemptsDone};
  return RecoveryAttempt{Signal::AlreadyFired(now), AttemptsDone};
}

}  // namespace nodeproto

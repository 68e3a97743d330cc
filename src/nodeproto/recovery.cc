/*
 * Derives the retry schedule from DetectedAt and the current clock reading; NextAttempt is the one
 * method here that changes the plan, by advancing attemptsDone.
 */
#include "nodeproto/recovery.h"

namespace nodeproto {

bool RecoveryPlan::Expired() const {
  return clock->Now() >= DetectedAt + RecoveryWindow;
}

std::chrono::nanoseconds RecoveryPlan::TimeUntilDeadline() const {
  auto left = DetectedAt + RecoveryWindow - clock->Now();
  if (left < Time::duration::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::optional<RecoveryAttempt> RecoveryPlan::NextAttempt() {
  if (attemptsDone >= static_cast<int>(RecoveryDelays.size()) || Expired()) return std::nullopt;
  Time due = DetectedAt + RecoveryDelays[attemptsDone];
  ++attemptsDone;
  Time now = clock->Now();
  // The second attempt waits 40 s when asked for 20 s after detection; asked for at 90 s, its
  // signal has already fired.
  if (now < due) return RecoveryAttempt{clock->After(due - now), attemptsDone};
  return RecoveryAttempt{Signal::AlreadyFired(now), attemptsDone};
}

}  // namespace nodeproto

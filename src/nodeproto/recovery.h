// The schedule by which the node manager retries after losing the server: attempts at 0 s, 60 s
// and 120 s after the loss was detected, and no attempt after 180 s. A plan belongs to the one
// task that runs the manager's loop and is not shared.
#pragma once

#include <array>
#include <chrono>
#include <optional>

#include "nodeproto/clock.h"

namespace nodeproto {

inline constexpr std::array<std::chrono::seconds, 3> RecoveryDelays{
    std::chrono::seconds(0), std::chrono::seconds(60), std::chrono::seconds(120)};
inline constexpr std::chrono::seconds RecoveryWindow{180};

struct RecoveryAttempt {
  Signal Due;  // fires when the attempt is due (already fired when it is due now)
  int Number;  // 1, 2 or 3
};

struct RecoveryPlan {
  nodeproto::Clock* Clock = nullptr;  // not owned
  Time DetectedAt;
  int AttemptsDone = 0;

  // Now is at or after DetectedAt + 180 s.
  bool Expired() const;
  // DetectedAt + 180 s minus now, or 0 when that is negative.
  std::chrono::nanoseconds TimeUntilDeadline() const;
  // The next attempt, or nullopt when none is left (three handed out, or the plan expired).
  std::optional<RecoveryAttempt> NextAttempt();
};

}  // namespace nodeproto

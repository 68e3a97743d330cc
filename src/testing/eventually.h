// Test support: waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace dztest {

// Polls `pred` every few milliseconds until it holds or `seconds` pass; whether it held.
template <typename Pred>
bool Eventually(Pred pred, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace dztest

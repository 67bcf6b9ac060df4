// Waiting in tests for a condition that another thread makes true: polls for
// up to 30 s, generous because the host may be heavily loaded. Tests check
// outcomes this way, never through timing assertions.
#pragma once

#include <chrono>
#include <thread>

namespace knotwarden::base::testing {

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

}  // namespace knotwarden::base::testing

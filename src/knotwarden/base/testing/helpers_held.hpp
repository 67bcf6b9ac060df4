// For tests: every helper thread the process may have held in a task of its
// own for the holder's life, so that offers made meanwhile find none (as when
// the system refuses threads) and their callers do all the work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "knotwarden/base/os/helper_threads.hpp"

namespace knotwarden::base::testing {

class AllHelpersHeld {
 public:
  AllHelpersHeld()
      : offer_(os::HelperTask{[](void* self, std::size_t) noexcept { static_cast<AllHelpersHeld*>(self)->hold(); },
                              this},
               os::kMostHelperThreads) {
    // Every helper the pool has started ends up here: the offer asks for
    // as many as the cap allows, and an idle one joins at once.
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_ > 0 && held_ == os::helper_threads_started_for_testing(); });
  }
  ~AllHelpersHeld() {
    {
      const std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
    (void)offer_.finish();
  }
  AllHelpersHeld(const AllHelpersHeld&) = delete;
  AllHelpersHeld& operator=(const AllHelpersHeld&) = delete;

  // Fewer than the cap where the system refused threads.
  std::size_t held() {
    const std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
  os::HelperOffer offer_;
};

}  // namespace knotwarden::base::testing

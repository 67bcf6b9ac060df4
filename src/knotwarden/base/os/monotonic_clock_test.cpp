#include "knotwarden/base/os/monotonic_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace knotwarden::base::os {
namespace {

// The coarse clock is the exact one as of a past tick: read in between two
// exact reads it is never past the later one, it never goes back, and it
// follows the exact clock over a sleep (less the lag of one tick at each end).
TEST(MonotonicClock, CoarseNeverAheadNeverBackAndFollowsTheExactClock) {
  std::uint64_t last_coarse = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t coarse = coarse_monotonic_nanos();
    const std::uint64_t exact = monotonic_nanos();
    ASSERT_LE(coarse, exact) << "read " << i;
    ASSERT_GE(coarse, last_coarse) << "read " << i;
    last_coarse = coarse;
  }
  const std::uint64_t exact_before = monotonic_nanos();
  const std::uint64_t coarse_before = coarse_monotonic_nanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const std::uint64_t exact_after = monotonic_nanos();
  const std::uint64_t coarse_after = coarse_monotonic_nanos();
  EXPECT_GE(exact_after - exact_before, 40'000'000u);
  // A tick is at most 10 ms (HZ >= 100) on every kernel this runs on.
  EXPECT_GE(coarse_after - coarse_before, 30'000'000u);
  EXPECT_LE(coarse_after, monotonic_nanos());
}

}  // namespace
}  // namespace knotwarden::base::os

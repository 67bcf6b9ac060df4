/*
 * Reads a system clock through clock_gettime and folds its seconds and nanoseconds into one 64-bit
 * count.
 */
#include "knotwarden/base/os/monotonic_clock.hpp"

#include <time.h>

namespace knotwarden::base::os {
namespace {

std::uint64_t read_clock(clockid_t id) noexcept {
  timespec ts{};
  // A failed read gives 0, as do negative seconds, which the unsigned cast would turn into a huge
  // time.
  if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return 0;
  // 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

std::uint64_t monotonic_nanos() noexcept { return read_clock(CLOCK_MONOTONIC); }

std::uint64_t coarse_monotonic_nanos() noexcept {
#ifdef CLOCK_MONOTONIC_COARSE
  return read_clock(CLOCK_MONOTONIC_COARSE);
#else
  return read_clock(CLOCK_MONOTONIC);
#endif
}

}  // namespace knotwarden::base::os

// The system's monotonic clock, read two ways: exactly, for deadlines, and
// coarsely (the kernel's last tick, a few milliseconds behind), for work
// that only has to happen about once an interval, where the exact read's
// cost would be paid on every check. Part of base's OS layer
// (clock_gettime); thread-safe.
#pragma once

#include <cstdint>

namespace knotwarden::base::os {

// Nanoseconds of CLOCK_MONOTONIC.
std::uint64_t monotonic_nanos() noexcept;

// Nanoseconds of CLOCK_MONOTONIC_COARSE: never ahead of monotonic_nanos(),
// behind it by at most the kernel's tick, and non-decreasing. Where the
// system has no coarse clock this is the exact one.
std::uint64_t coarse_monotonic_nanos() noexcept;

}  // namespace knotwarden::base::os

// Saturating counter arithmetic for the run's limits and tallies: a sum or
// product past 2^64 - 1 stays there, so a limit check never wraps to a small
// number. Private to the traversal area.
#pragma once

#include <cstdint>
#include <limits>

namespace knotwarden::traversal::internal {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace knotwarden::traversal::internal

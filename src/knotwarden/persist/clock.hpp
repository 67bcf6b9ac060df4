// The wall clock that snapshots, journals and stores stamp their files
// with: microseconds since the Unix epoch, never below zero.
#pragma once

#include <cstdint>

#include "knotwarden/graph/label_rules.hpp"

namespace knotwarden::persist {

inline std::uint64_t now_micros() {
  const std::int64_t t = graph::unix_time_micros_now();
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

}  // namespace knotwarden::persist

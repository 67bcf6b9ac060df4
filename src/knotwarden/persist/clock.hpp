// The wall clock that snapshots, journals and stores stamp their files
// with: microseconds since the Unix epoch, never below zero; and the one
// text of a point of time that recovery targets and marks show.
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/graph/label_rules.hpp"

namespace knotwarden::persist {

inline std::uint64_t now_micros() {
  const std::int64_t t = graph::unix_time_micros_now();
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// "2023-11-14T22:13:20Z", or with ".000001" microseconds before the "Z"
// when they are not zero (UTC, proleptic Gregorian, floor division before
// the epoch).
std::string format_target_time(std::int64_t micros);

}  // namespace knotwarden::persist

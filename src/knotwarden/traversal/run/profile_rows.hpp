// Profile rows: the step records of a profiled run (step/profile.hpp) as the
// rows the profile terminal reports. Each row keeps the record's
// measurements and gains an id naming its place in the tree ("3" for the
// step at position 3, "3.1" for a step of that step's child 1, "3.1.0"
// below it) and its share of the whole run's duration (nested rows too are
// shares of the run, not of their parent).
//
// Plain values; built on the run's thread after the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/traversal/profile.hpp"
#include "knotwarden/traversal/spelling.hpp"

namespace knotwarden::traversal {

struct ProfileRow {
  struct Memory {
    std::uint64_t bytes_materialized = 0;
    std::optional<std::int64_t> bytes_retained;
    std::optional<std::uint64_t> alloc_count;
    bool tracked = true;  // measured by the allocator's counters, not estimated
  };
  struct Timing {
    StepDuration min_duration;
    StepDuration max_duration;
  };
  std::optional<Memory> memory;
  std::string id;
  std::string name;
  std::vector<ProfileRow> nested;
  std::optional<std::string> path_recording;
  StepDuration duration;
  std::optional<Timing> timing;  // absent for a step that never completed
  std::optional<LoopStatistics> loops;  // repeat() rows
  std::uint64_t traverser_count = 0;
  std::uint64_t element_count = 0;
  double percent_duration = 0;
  std::uint64_t calls = 0;
  std::uint64_t count_in = 0;
};

// The top-level records, each with its position as id, shares of `total`.
std::vector<ProfileRow> profile_rows(std::vector<StepRecord> records,
                                     StepDuration total);

// The bracketed line a profile table shows for a repeat() row's loop
// statistics, the mean to one decimal: "[loops: 12, max_depth: 3, avg_loops: 2.5]".
std::string loop_statistics_text(const LoopStatistics& loops);

// Rewrites every step name of the tree into camelCase ("group_count" ->
// "groupCount") when the run's spelling asks for it.
void respell_profile_records(std::vector<StepRecord>& records, Spelling spelling);

}  // namespace knotwarden::traversal

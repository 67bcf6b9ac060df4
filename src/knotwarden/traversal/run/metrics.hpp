// TraversalMetrics: what a profiled run reports (the profile terminal's
// answer and the "profile" entry of an execution): the run's duration, one
// row per step (child traversals' steps nested under their step, see
// profile_rows.hpp) and the optimizer rules that changed the plan.
//
// Two renderings: the map form (an object value with fixed keys and key
// order, what to_map and to_json show) and the "Traversal Metrics" text
// table. Counts above the largest signed 64-bit integer are written as that
// integer in the map form. Nested rows are walked with an explicit stack.
//
// Plain values; built and rendered on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/traversal/run/profile_rows.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {

struct TraversalMetrics {
  StepDuration duration;
  std::vector<ProfileRow> metrics;  // the top-level rows, in pipeline order
  std::vector<std::string> optimizer_rules_applied;  // in the order they fired
};

// {"duration_ns", "metrics", "optimizer_rules_applied"}.
value::Value traversal_metrics_to_map(const TraversalMetrics& metrics);
// The list of row objects, nested rows under "nested".
value::Value metric_rows_to_values(const std::vector<ProfileRow>& rows);
// The text table, one string, every line ending in "\n".
std::string traversal_metrics_table(const TraversalMetrics& metrics);

// Table cells: "512B", "1.50KB", "~3.25MB" (the "~" when estimated).
std::string format_byte_count(std::uint64_t bytes, bool exact);
// "-" and the magnitude for a negative count: "-1.50KB".
std::string format_signed_byte_count(std::int64_t bytes);
// "999ns", "1.001µs", "2.500ms", "1.250s"; the long units spell the unit out
// (" nanoseconds", " microseconds", " milliseconds", " seconds").
std::string format_duration_short(StepDuration d, bool long_units);

}  // namespace knotwarden::traversal

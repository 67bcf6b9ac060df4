// PathRequirement: what a step reads from traverser paths. The path analysis
// joins the requirements of a pipeline's steps to decide how much of each
// path the run records; the executor hands the current step's requirement to
// the run's context as its path mode.
#pragma once

#include <cstdint>
#include <vector>

#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

// Also the run's path mode: 0 no paths, 1 some labels, 2 whole paths.
enum class PathMode : std::uint8_t { kNone = 0, kLabels = 1, kWhole = 2 };

struct PathRequirement {
  PathMode mode = PathMode::kNone;
  // Sorted, without repeats; only meaningful for kLabels.
  std::vector<value::ShortString> labels;

  static PathRequirement none() { return {}; }
  static PathRequirement whole() { return {PathMode::kWhole, {}}; }
  // Sorts and removes repeats; an empty list still means kLabels.
  static PathRequirement of_labels(std::vector<value::ShortString> labels);

  friend bool operator==(const PathRequirement&, const PathRequirement&) = default;
};

// Whole absorbs, label sets are united, None adds nothing.
PathRequirement union_path_requirements(PathRequirement a, const PathRequirement& b);

}  // namespace knotwarden::traversal::step

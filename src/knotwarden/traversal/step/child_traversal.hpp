// ChildTraversal: a compiled child traversal as a step holds it (the argument
// of where(), union(), by(__.out()), ...). It owns its pipeline; copying it
// copies every step. The executor and the path analysis fill the flags.
#pragma once

#include <cstdint>
#include <optional>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::step {

struct ChildTraversal {
  Pipeline steps;
  // Set by the path analysis: run the child once per unit of bulk.
  bool per_unit = false;
  // Set by the path analysis: the child reads paths.
  bool needs_paths = false;
  // The index shown in a failing step's location; none at the top.
  std::optional<std::uint64_t> child_index;
};

}  // namespace knotwarden::traversal::step

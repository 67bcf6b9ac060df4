// ChildTraversal: a compiled child traversal as a step holds it (the argument
// of where(), union(), by(__.out()), ...). It owns its pipeline; copying it
// copies every step. Path analysis fills the flags and the
// per-entry path requirements before the run; the child runners
// (exec/child_runner.hpp) read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal {
struct PlanOrigin;  // step/step_frame.hpp
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

struct ChildTraversal {
  Pipeline steps;
  // Set by the path analysis when the child (or a pipeline nested in it)
  // writes side effects: a bulked parent then runs it once per unit of bulk.
  bool per_unit = false;
  // Set by the path analysis: the child reads paths.
  bool needs_paths = false;
  // Set by the optimizer pass once it rewrote the child; copies keep it, so
  // a child is never optimized twice.
  bool optimized = false;
  // The index shown in a failing step's location and keying its profile
  // records; none until the children are numbered.
  std::optional<std::uint64_t> child_index;
  // One per entry of `steps`; an entry beyond the list is recorded in full.
  std::vector<PathRequirement> path_requirements;
  // How the optimizer rewrote the child, when it did; shared by copies.
  std::shared_ptr<const PlanOrigin> origin;
};

// Pointers to each of a step's children, in order (its child_traversals).
inline std::vector<const ChildTraversal*> child_pointers(const std::vector<ChildTraversal>& list) {
  std::vector<const ChildTraversal*> out;
  out.reserve(list.size());
  for (const ChildTraversal& c : list) out.push_back(&c);
  return out;
}
inline std::vector<ChildTraversal*> child_pointers(std::vector<ChildTraversal>& list) {
  std::vector<ChildTraversal*> out;
  out.reserve(list.size());
  for (ChildTraversal& c : list) out.push_back(&c);
  return out;
}

}  // namespace knotwarden::traversal::step

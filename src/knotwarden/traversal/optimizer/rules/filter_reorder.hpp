// filter_reorder: within every run of adjacent filters that neither write
// nor have side effects (themselves or in any child traversal), the cheap
// tests go first: ids, then labels, then keys, then values, then the
// composite filters (and, or, not, filter, where). Such filters commute, so
// the same traversers pass; the costly tests see fewer of them. The sort is
// stable: filters of equal cost keep their order.
#pragma once

#include <cstdint>
#include <string_view>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kFilterReorder = "filter_reorder";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool filter_reorder(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool filter_reorder(step::Pipeline& pipeline);

// Whether the entry writes the graph or side effects, itself or through a
// child traversal (walked with an explicit stack).
bool step_has_effects(const step::PipelineEntry& entry);

}  // namespace knotwarden::traversal::optimizer

// barrier_pushdown: has_label filters right after an edge step (out_e,
// in_e, both_e) fold into that step's label list, so the step reads only
// the edges that pass. A step without labels takes the filter's list as it
// is; one with labels keeps those the filter also names, in its own order
// (an empty list lets no edge through). Only filters directly after the
// edge step fold; vertex steps are left alone.
#pragma once

#include <string_view>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kBarrierPushdown = "barrier_pushdown";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool barrier_pushdown(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool barrier_pushdown(step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

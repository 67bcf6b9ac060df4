// count_pushdown: a global count() right after v() or e() is answered by the
// start step from the graph's counts (ids and labels folded into the start
// still select), and the count entry leaves the plan. A start holding a
// property filter, or already counting per label, is left alone.
#pragma once

#include <string_view>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kCountPushdown = "count_pushdown";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool count_pushdown(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool count_pushdown(step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

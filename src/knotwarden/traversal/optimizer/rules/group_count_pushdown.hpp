// group_count_pushdown: group_count().by(T.label) (or a group() keyed by
// T.label whose values count) right after v() or e() is answered by the
// start step from the graph's label counts; the grouping step and its by()
// entries leave the plan. Vertices count under their primary label, so a
// vertex with several labels counts once, as the unrewritten step counts it.
// Ids and labels folded into the start stay; a property filter there
// prevents the rewrite.
#pragma once

#include <string_view>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kGroupCountPushdown = "group_count_pushdown";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool group_count_pushdown(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool group_count_pushdown(step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

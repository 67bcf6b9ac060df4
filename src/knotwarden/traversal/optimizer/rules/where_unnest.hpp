// where_unnest: a where(__...) whose child holds only simple filters (is,
// has, has_id, has_label, has_key, has_not, has_value, is_type_of,
// has_property) and which matches no labels is replaced by those filters in
// its place: the same traversers pass, without a child run per traverser.
// One scan per call; the inserted filters are not looked at again.
#pragma once

#include <string_view>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kWhereUnnest = "where_unnest";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool where_unnest(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool where_unnest(step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

// add_property_fold: moves constant property(key, value) calls that follow an
// add_v or add_e into that step, so the element is created with them (one
// write, and a schema that requires the property accepts the creation).
//
// Behind each creating step it passes over as() labels and modulators, takes
// every "property" entry that offers a constant write of a plain key without
// cardinality (a key written twice keeps its first place and its last value)
// and stops at the first entry of any other kind or at a property() it
// cannot take, which then runs as a step after the creation. Child
// traversals are folded too. Results are the same with and without the rule
// except where a schema sees the element before its properties.
#pragma once

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kAddPropertyFold = "add_property_fold";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool add_property_fold(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool add_property_fold(step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

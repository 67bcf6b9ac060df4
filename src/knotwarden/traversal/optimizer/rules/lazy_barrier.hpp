// lazy_barrier: where a navigation step that arrives at vertices (out, in,
// both, out_v, in_v, both_v, other_v) is followed by another navigation
// step, a lazy barrier holding a copy of the second step goes in front of
// it; at run time the barrier merges equal traversers when that spares the
// second step work. Modulators between the two do not separate them; any
// other entry does. Merging gathers equal traversers at the first of them,
// which changes the order of what follows: the barrier goes in only where
// a count(), dedup() or group_count() comes after, with nothing between but
// steps that handle each traverser alone (navigation, filters, property
// reads), so the answer is the one the plan as written gives. A rewritten plan has a barrier between every such pair,
// so applying the rule again changes nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kLazyBarrier = "lazy_barrier";

class OptimizerPlan;  // optimizer_plan.hpp

// Whether the order of the stream reaching entry `from` is never seen: it
// meets count(), min(), max(), sum() or mean() with nothing between but
// steps that handle each traverser alone (sums and means but for the
// rounding of floats, which are added in the stream's order).
bool order_is_unseen_from(const OptimizerPlan& plan, std::size_t from);

// Answers whether the plan changed.
bool lazy_barrier(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool lazy_barrier(step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

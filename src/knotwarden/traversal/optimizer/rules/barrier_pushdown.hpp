// barrier_pushdown: has_label filters right after an edge step (out_e,
// in_e, both_e) fold into that step's label list, so the step reads only
// the edges that pass. A step without labels takes the filter's list as it
// is; one with labels keeps those the filter also names, in its own order
// (an empty list lets no edge through). Only filters directly after the
// edge step fold; vertex steps are left alone.
//
// An edge step from vertices followed by other_v() walks to the far end of
// each edge from the vertex it left: in the traversal's own pipeline (not
// a child's, whose parent may read the path after it), where nothing after
// it reads whole paths, the pair becomes the vertex step of the same
// direction and labels, which makes no edge traverser: out_e().other_v()
// is out() and in_e().other_v() is in(), edge for edge in the same order.
// both_e() takes the incoming list first and both() the outgoing one (a
// self-loop stands in both lists either way), so both_e().other_v() becomes
// both() only where the order is unseen (order_is_unseen_from).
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

// source_filter_pushdown: folds the filters that directly follow a leading
// v() or e() into the start step, so that the start reads only the elements
// that pass them (by id, by label, by property equality) instead of every
// element.
//
// It takes the entry right after the start while that entry is a has_id
// with ids, a has_label with labels, or a filter that offers a pushable
// (key, value) equality (has(key, value)), and removes it once the start
// took it. It stops at the first entry it cannot fold, and when the start
// declines: one that already holds labels takes no second label list (a
// second has_label narrows, which a replaced list would not), and one that
// already answers count() or group_count() takes nothing at all, labels and
// ids included: it emits a number or a map, which is what the filters after
// it test, and a compiled traversal that runs again is optimized again with
// its count already folded. Results are the same with and without the rule.
#pragma once

#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::step {
class StartStep;
}  // namespace knotwarden::traversal::step

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kSourceFilterPushdown = "source_filter_pushdown";

class OptimizerPlan;  // optimizer_plan.hpp

// Answers whether the plan changed.
bool source_filter_pushdown(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool source_filter_pushdown(step::Pipeline& pipeline);

// The start step of a pipeline that begins with v() or e() and holds at least
// one more entry, or null: where the start-folding rules begin. Null too
// when the start already counts or groups per label, which takes nothing.
const step::StartStep* plain_graph_start(const step::Pipeline& pipeline);

}  // namespace knotwarden::traversal::optimizer

// has_id_pushdown: has_id filters in the run of filters right after v() or
// e() fold into the start step's id list (label filters in the run are
// stepped over and stay). The first one gives the list, first occurrences
// in order; each further one narrows it to the ids both hold, in the
// start's order, so two has_id filters select the ids common to both, and
// ids nothing shares leave an empty list (no element). Folded into a start
// that scanned the whole table, the ids keep the table's order, which the
// scan gave. A start that already
// counts or groups per label takes no ids: the filters after it test its
// number or map, not the elements it selects.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::optimizer {

inline constexpr std::string_view kHasIdPushdown = "has_id_pushdown";

class OptimizerPlan;  // optimizer_plan.hpp
}  // namespace knotwarden::traversal::optimizer
namespace knotwarden::traversal::step {
class StartStep;  // start_step.hpp
}  // namespace knotwarden::traversal::step
namespace knotwarden::traversal::optimizer {

// Answers whether the plan changed.
bool has_id_pushdown(OptimizerPlan& plan);
// The rule over a bare pipeline, keeping no provenance.
bool has_id_pushdown(step::Pipeline& pipeline);

// The labels or ids of `current` that `filter` also holds, in the order of
// `current` (repeats within `current` kept); `filter` deduplicated when
// there is no `current` yet. Shared by the folds that narrow a list.
std::vector<value::ShortString> narrowed_names(
    const std::optional<std::vector<value::ShortString>>& current,
    const std::vector<value::ShortString>& filter, bool dedup_first);

// Folds a has_id list into a start: narrows its ids, or gives a start that
// scanned the whole table the ids in the table's order, the order the scan
// gave. Every rule that folds has_id into a start goes through here, so the
// result's order does not depend on which rules are on.
void fold_ids_into_start(step::StartStep& start, const std::vector<value::ShortString>& ids);

}  // namespace knotwarden::traversal::optimizer

// The rules in the order the pass runs them. The table sits with the rules so
// that the pass itself (optimizer.cpp) names none of them: the rules stand on
// the plan they rewrite, and the pass on this one list.
#include <iterator>

#include "knotwarden/traversal/optimizer/optimizer.hpp"
#include "knotwarden/traversal/optimizer/rules/add_property_fold.hpp"
#include "knotwarden/traversal/optimizer/rules/barrier_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/count_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/filter_reorder.hpp"
#include "knotwarden/traversal/optimizer/rules/group_count_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/where_unnest.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

constexpr RuleRow kRules[] = {
    {kWhereUnnest, true, where_unnest},
    {"add_property_fold", true, add_property_fold},
    {kFilterReorder, true, filter_reorder},
    {kHasIdPushdown, true, has_id_pushdown},
    {kSourceFilterPushdown, true, source_filter_pushdown},
    {kBarrierPushdown, true, barrier_pushdown},
    {kGroupCountPushdown, true, group_count_pushdown},
    {kCountPushdown, true, count_pushdown},
    {kLazyBarrier, true, lazy_barrier},
};
// (Each name above stands for the rule's plan form, chosen by PlanRuleApply.)

static_assert(std::size(kRules) == std::size(kOptimizerRuleNames));

}  // namespace

std::span<const RuleRow> optimizer_rule_table() { return kRules; }

}  // namespace knotwarden::traversal::optimizer

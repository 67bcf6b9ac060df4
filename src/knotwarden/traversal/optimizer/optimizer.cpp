#include "knotwarden/traversal/optimizer/optimizer.hpp"

#include <algorithm>

#include "knotwarden/traversal/optimizer/rules/add_property_fold.hpp"
#include "knotwarden/traversal/optimizer/rules/barrier_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/count_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/filter_reorder.hpp"
#include "knotwarden/traversal/optimizer/rules/group_count_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/where_unnest.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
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

static_assert(std::size(kRules) == std::size(kOptimizerRuleNames));

}  // namespace

std::span<const RuleRow> optimizer_rule_table() { return kRules; }

Optimizer Optimizer::select(const std::unordered_set<std::string>& disabled,
                            const std::unordered_set<std::string>& enabled) {
  std::vector<const RuleRow*> rules;
  for (const RuleRow& row : kRules) {
    const bool d = disabled.contains(std::string(row.name));
    const bool e = enabled.contains(std::string(row.name));
    if (e ? !(d && row.on_by_default) : (row.on_by_default && !d)) rules.push_back(&row);
  }
  return Optimizer(std::move(rules));
}

void Optimizer::apply(step::Pipeline& pipeline) {
  // Children at every depth come first. An explicit stack of pipelines still
  // to finish: a pipeline's rules run once all of its children are done.
  struct Pending {
    step::Pipeline* pipeline;
    std::vector<step::Pipeline*> children;
    std::size_t next = 0;
  };
  auto children_of = [](step::Pipeline& p) {
    std::vector<step::Pipeline*> out;
    for (step::PipelineEntry& e : p) {
      for (step::ChildTraversal* c : e.step().mutable_child_traversals()) {
        if (c == nullptr || c->optimized) continue;
        c->optimized = true;
        out.push_back(&c->steps);
      }
    }
    return out;
  };
  std::vector<Pending> stack;
  stack.push_back({&pipeline, children_of(pipeline)});
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next < top.children.size()) {
      step::Pipeline* child = top.children[top.next++];
      stack.push_back({child, children_of(*child)});
      continue;
    }
    for (const RuleRow* rule : rules_) {
      if (rule->apply(*top.pipeline)) applied_.push_back(rule->name);
    }
    stack.pop_back();
  }
}

std::vector<std::string> Optimizer::applied_rule_names() const {
  std::vector<std::string> out;
  for (std::string_view name : applied_) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  return out;
}

}  // namespace knotwarden::traversal::optimizer

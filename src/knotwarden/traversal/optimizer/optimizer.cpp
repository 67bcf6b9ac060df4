#include "knotwarden/traversal/optimizer/optimizer.hpp"

#include <algorithm>

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"

namespace knotwarden::traversal::optimizer {

Optimizer Optimizer::select(const std::unordered_set<std::string>& disabled,
                            const std::unordered_set<std::string>& enabled) {
  // Most runs name no rule: the rules on by default, found once.
  static const Optimizer kDefault = select_named({}, {});
  if (disabled.empty() && enabled.empty()) return kDefault;
  return select_named(disabled, enabled);
}

Optimizer Optimizer::select_named(const std::unordered_set<std::string>& disabled,
                                  const std::unordered_set<std::string>& enabled) {
  Optimizer out;
  const bool inline_rules = optimizer_rule_table().size() <= kMaxSelected;
  // Most runs name no rule: no name is built to look up in an empty set.
  const auto named = [](const std::unordered_set<std::string>& set, std::string_view name) {
    return !set.empty() && set.contains(std::string(name));
  };
  for (const RuleRow& row : optimizer_rule_table()) {
    const bool d = named(disabled, row.name);
    const bool e = named(enabled, row.name);
    if (!(e ? !(d && row.on_by_default) : (row.on_by_default && !d))) continue;
    if (inline_rules) {
      out.selected_[out.selected_count_++] = &row;
    } else {
      out.own_rules_.push_back(&row);
    }
  }
  return out;
}

std::unique_ptr<PlanOrigin> Optimizer::apply(step::Pipeline& pipeline) {
  // Children at every depth come first. An explicit stack of pipelines still
  // to finish: a pipeline's rules run once all of its children are done.
  struct Pending {
    step::ChildTraversal* child;  // null for the top-level pipeline
    step::Pipeline* pipeline;
    std::vector<step::ChildTraversal*> children;
    std::size_t next = 0;
  };
  auto children_of = [](step::Pipeline& p) {
    std::vector<step::ChildTraversal*> out;
    for (step::PipelineEntry& e : p) {
      for (step::ChildTraversal* c : e.step().mutable_child_traversals()) {
        if (c == nullptr || c->optimized) continue;
        c->optimized = true;
        out.push_back(c);
      }
    }
    return out;
  };
  const auto run_rules = [&](step::Pipeline& p) {
    OptimizerPlan plan(p, track_provenance_);
    for (const RuleRow* rule : rules()) {
      if (rule->apply(plan)) applied_.push_back(rule->name);
    }
    if (plan.fault() && !fault_) fault_ = plan.fault();
    return plan.take_provenance();
  };
  std::vector<step::ChildTraversal*> top_children = children_of(pipeline);
  // Most pipelines have no child: no stack.
  if (top_children.empty()) return run_rules(pipeline);
  std::unique_ptr<PlanOrigin> top_origin;
  std::vector<Pending> stack;
  stack.push_back({nullptr, &pipeline, std::move(top_children)});
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next < top.children.size()) {
      step::ChildTraversal* child = top.children[top.next++];
      stack.push_back({child, &child->steps, children_of(child->steps)});
      continue;
    }
    std::unique_ptr<PlanOrigin> origin = run_rules(*top.pipeline);
    if (top.child != nullptr) {
      top.child->origin = std::shared_ptr<const PlanOrigin>(std::move(origin));
    } else {
      top_origin = std::move(origin);
    }
    stack.pop_back();
  }
  return top_origin;
}

std::vector<std::string> Optimizer::applied_rule_names() const {
  std::vector<std::string> out;
  for (std::string_view name : applied_) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  return out;
}

}  // namespace knotwarden::traversal::optimizer

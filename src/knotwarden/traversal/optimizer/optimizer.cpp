#include "knotwarden/traversal/optimizer/optimizer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// The script form of a step whose children are still as written: should a
// rule rewrite one of them, errors quote the step this way rather than with
// the rewritten child (their plan line shows that one).
struct WrittenText {
  std::uint32_t index;  // the step's place as the pass received the pipeline
  std::string text;
};

// The origin of a pipeline holding steps whose children a rule rewrote,
// with `texts` standing for those steps; a pipeline no rule changed itself
// gets one that maps each entry to itself.
std::unique_ptr<PlanOrigin> with_written_texts(std::unique_ptr<PlanOrigin> origin,
                                               const step::Pipeline& p, std::vector<WrittenText>& texts) {
  if (origin == nullptr) {
    origin = std::make_unique<PlanOrigin>();
    origin->entries.resize(p.size());
    for (std::size_t j = 0; j < p.size(); ++j) origin->entries[j].primary = static_cast<std::uint32_t>(j);
    origin->written_count = static_cast<std::uint32_t>(p.size());
  }
  for (WrittenText& w : texts) {
    auto held = std::find_if(origin->retired.begin(), origin->retired.end(),
                             [&](const PlanOrigin::Retired& r) { return r.index == w.index; });
    if (held != origin->retired.end()) {
      held->entry.reset();
      held->text = std::move(w.text);
    } else {
      origin->retired.push_back({w.index, std::nullopt, std::move(w.text)});
    }
  }
  return origin;
}

}  // namespace

Optimizer Optimizer::select(RuleNameSet disabled, RuleNameSet enabled) {
  // Most runs name no rule: the rules on by default, found once.
  static const Optimizer kDefault = select_named({}, {});
  if (disabled.empty() && enabled.empty()) return kDefault;
  return select_named(disabled, enabled);
}

Optimizer Optimizer::select_named(RuleNameSet disabled, RuleNameSet enabled) {
  Optimizer out;
  const bool inline_rules = optimizer_rule_table().size() <= kMaxSelected;
  for (const RuleRow& row : optimizer_rule_table()) {
    const bool d = disabled.contains(row.name);
    const bool e = enabled.contains(row.name);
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
    std::vector<WrittenText> written;
    std::size_t next = 0;
  };
  auto children_of = [this](step::Pipeline& p, std::vector<WrittenText>* written) {
    std::vector<step::ChildTraversal*> out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      step::PipelineEntry& e = p[i];
      bool any = false;
      for (step::ChildTraversal* c : e.step().mutable_child_traversals()) {
        if (c == nullptr || c->optimized) continue;
        c->optimized = true;
        out.push_back(c);
        any = true;
      }
      if (any && track_provenance_ && written != nullptr && !e.is_modulator()) {
        written->push_back({static_cast<std::uint32_t>(i), step::step_entry_name(e)});
      }
    }
    return out;
  };
  const auto run_rules = [&](step::Pipeline& p) {
    OptimizerPlan plan(p, track_provenance_);
    plan.set_top_level(&p == &pipeline);
    for (const RuleRow* rule : rules()) {
      if (rule->apply(plan)) applied_.push_back(rule->name);
    }
    if (plan.fault() && !fault_) fault_ = plan.fault();
    return plan.take_provenance();
  };
  std::vector<WrittenText> top_written;
  std::vector<step::ChildTraversal*> top_children = children_of(pipeline, &top_written);
  // Most pipelines have no child: no stack.
  if (top_children.empty()) return run_rules(pipeline);
  std::unique_ptr<PlanOrigin> top_origin;
  std::vector<Pending> stack;
  stack.push_back({nullptr, &pipeline, std::move(top_children), std::move(top_written)});
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next < top.children.size()) {
      step::ChildTraversal* child = top.children[top.next++];
      std::vector<WrittenText> written;
      std::vector<step::ChildTraversal*> grandchildren = children_of(child->steps, &written);
      stack.push_back({child, &child->steps, std::move(grandchildren), std::move(written)});
      continue;
    }
    // Only the steps with a child that a rule changed keep their text.
    std::erase_if(top.written, [&](const WrittenText& w) {
      for (const step::ChildTraversal* c : (*top.pipeline)[w.index].step().child_traversals()) {
        if (c != nullptr && c->origin != nullptr) return false;
      }
      return true;
    });
    std::unique_ptr<PlanOrigin> origin = run_rules(*top.pipeline);
    if (!top.written.empty()) origin = with_written_texts(std::move(origin), *top.pipeline, top.written);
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

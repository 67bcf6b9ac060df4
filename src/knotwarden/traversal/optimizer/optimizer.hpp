// The optimizer pass: the nine rewrite rules in their fixed order, chosen by
// the run's optimizer.disabled / optimizer.enabled options, run once each on
// every child traversal (depth first) and then on the pipeline that holds
// them. Rules rewrite compiled step records in place, recognise steps by
// family tag and exact entry name, never fail, and answer only whether they
// changed something; the names of those that did become the run's
// optimizer_rules_applied.
//
// One Optimizer per run, used on the run's thread only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"
#include "knotwarden/traversal/optimizer_rule_names.hpp"

namespace knotwarden::traversal::optimizer {

class OptimizerPlan;  // optimizer_plan.hpp

// A rule over a bare pipeline (tests call rules this way).
using RuleApply = bool (*)(step::Pipeline&);
// A rule: rewrites the plan in place, answers whether it changed it.
using PlanRuleApply = bool (*)(OptimizerPlan&);

struct RuleRow {
  std::string_view name;
  bool on_by_default;
  PlanRuleApply apply;
};

// The nine rules in the order they run (the order of kOptimizerRuleNames).
std::span<const RuleRow> optimizer_rule_table();

class Optimizer {
 public:
  // A rule runs when `enabled` names it, or when it is on by default and
  // `disabled` does not name it ("all" is expanded by the option reader).
  static Optimizer select(RuleNameSet disabled, RuleNameSet enabled);
  explicit Optimizer(std::vector<const RuleRow*> rules) : own_rules_(std::move(rules)) {}

  // One pass: every child traversal not yet optimized first (marking it and
  // storing its provenance in it), then each selected rule once, in table
  // order. Answers the pipeline's own provenance when tracking is on and a
  // rule changed it.
  std::unique_ptr<PlanOrigin> apply(step::Pipeline& pipeline);

  void set_track_provenance(bool track) { track_provenance_ = track; }
  // A rule that broke a plan operation's precondition (a bug): the run must
  // not go on with the plan.
  const std::optional<std::string>& fault() const { return fault_; }

  // Each rule that changed a plan, once, at its first change (children
  // count before their parent).
  std::vector<std::string> applied_rule_names() const;
  std::span<const RuleRow* const> rules() const {
    if (!own_rules_.empty()) return own_rules_;
    return std::span<const RuleRow* const>(selected_.data(), selected_count_);
  }

 private:
  // The table has nine rules: select() keeps its choice inline, without an
  // allocation per run.
  static constexpr std::size_t kMaxSelected = 16;
  Optimizer() = default;
  static Optimizer select_named(RuleNameSet disabled, RuleNameSet enabled);

  std::vector<const RuleRow*> own_rules_;  // rules given to the constructor
  std::array<const RuleRow*, kMaxSelected> selected_{};
  std::size_t selected_count_ = 0;
  std::vector<std::string_view> applied_;  // every change, repeats kept
  bool track_provenance_ = true;
  std::optional<std::string> fault_;
};

}  // namespace knotwarden::traversal::optimizer

// Lowering of the collection and branching calls: unfold, element, the
// single-child steps local, flat_map and optional, the multi-child steps
// union and coalesce, choose and branch with their option() calls,
// sack(Operator), and the glob_path() walk.
#include <memory>
#include <string>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/flatmap_steps/branch_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/choose_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/glob_path_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/sack_operator_step.hpp"
#include "knotwarden/traversal/step/shared/option_step.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

template <typename Step>
Status lower_collection(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FlatMapStep>(Step::kId, std::make_unique<Step>()));
  return {};
}

template <step::ChildRunStep::Mode kMode>
Status lower_child_run(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child,
                      l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::FlatMapStep>(
      step::ChildRunStep::step_id(kMode),
      std::make_unique<step::ChildRunStep>(kMode, std::move(child))));
  return {};
}

template <step::ChildListStep::Mode kMode>
Status lower_child_list(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(std::vector<step::ChildTraversal> children,
                      l.children(call.args<ChildArgs>().children));
  // A union first in the run starts the traversal (g.union(..)).
  const bool starts = l.root() && l.pipeline().empty();
  auto s = std::make_unique<step::ChildListStep>(kMode, std::move(children), starts);
  const step::StepId id = s->step_id();
  l.append(PipelineEntry::make<step::FlatMapStep>(id, std::move(s)));
  return {};
}

// choose(x) and branch(x): T.label and T.id arrive as children holding
// label() or id().
template <bool kBranch>
Status lower_choose(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal condition,
                      l.child_at(call, call.args<ChildArgs>().children, 0));
  auto s = std::make_unique<step::ChooseStep>(kBranch, std::move(condition));
  const step::StepId id = s->step_id();
  l.append(PipelineEntry::make<step::FlatMapStep>(id, std::move(s)));
  return {};
}

// choose(c, t[, e]): the record holds the condition (a predicate arrives as
// a child holding is(P)), then the branches; a missing false branch is the
// empty child, which yields its input.
Status lower_choose_if(Lowering& l, const StepCall& call) {
  const std::vector<ScriptGraphTraversalSource>& children = call.args<ChildArgs>().children;
  KW_ASSIGN_OR_RETURN(step::ChildTraversal condition, l.child_at(call, children, 0));
  KW_ASSIGN_OR_RETURN(step::ChildTraversal on_true, l.child_at(call, children, 1));
  step::ChildTraversal on_false;
  if (children.size() > 2) {
    KW_ASSIGN_OR_RETURN(on_false, l.child_at(call, children, 2));
  }
  l.append(PipelineEntry::make<step::FlatMapStep>(
      step::StepId::kChoose, std::make_unique<step::ChooseStep>(std::move(condition), std::move(on_true),
                                                   std::move(on_false))));
  return {};
}

// The choose() or branch() an option() modulates: the entry before it,
// modulators skipped, when that one still takes options.
step::ChooseStep* open_choose_before(step::Pipeline& pipeline) {
  for (std::size_t i = pipeline.size(); i-- > 0;) {
    PipelineEntry& e = pipeline[i];
    if (e.is_modulator()) continue;
    step::FlatMapStep* f = e.as<step::FlatMapStep>();
    auto* choose = dynamic_cast<step::ChooseStep*>(f);
    return choose != nullptr && choose->takes_options() ? choose : nullptr;
  }
  return nullptr;
}

Status attach_option(Lowering& l, step::ChooseOption option) {
  if (step::ChooseStep* choose = open_choose_before(l.pipeline())) {
    choose->add_option(std::move(option));
    return {};
  }
  std::string text;
  step::write_choose_option(text, option);
  l.pipeline().push_back(PipelineEntry::make<step::FlatMapStep>(
      step::StepId::kOption, std::make_unique<step::UnattachedOptionStep>(text)));
  return {};
}

// option(key, body) with a value, a predicate or a Pick token as its key.
Status lower_option(Lowering& l, const StepCall& call) {
  const OptionArgs& args = call.args<OptionArgs>();
  step::ChooseOption option;
  KW_ASSIGN_OR_RETURN(option.body, l.child_at(call, args.branch, 0));
  switch (args.form) {
    case OptionArgs::KeyForm::kPredicate: {
      KW_ASSIGN_OR_RETURN(const value::Predicate* p,
                          record_part(call, args.predicate, "a predicate"));
      option.key = step::ChooseOption::Key::kPredicate;
      option.predicate = *p;
      break;
    }
    case OptionArgs::KeyForm::kValue: {
      option.key = step::ChooseOption::Key::kValue;
      option.value = value::clone_plain_value(args.value);
      if (!option.value.is_container()) {
        option.predicate = value::Predicate::eq(predicate_operand_of(option.value));
      }
      break;
    }
    case OptionArgs::KeyForm::kPickAny:
    case OptionArgs::KeyForm::kPickNone:
    case OptionArgs::KeyForm::kPickUnproductive:
      option.key = step::ChooseOption::Key::kPick;
      option.pick = args.form == OptionArgs::KeyForm::kPickAny    ? step::Pick::kAny
                    : args.form == OptionArgs::KeyForm::kPickNone ? step::Pick::kNone
                                                                  : step::Pick::kUnproductive;
      break;
  }
  return attach_option(l, std::move(option));
}

// option(traversal, body): the record holds the key traversal, then the body.
Status lower_option_traversal(Lowering& l, const StepCall& call) {
  const std::vector<ScriptGraphTraversalSource>& children = call.args<ChildArgs>().children;
  step::ChooseOption option;
  option.key = step::ChooseOption::Key::kTraversal;
  KW_ASSIGN_OR_RETURN(option.key_traversal, l.child_at(call, children, 0));
  KW_ASSIGN_OR_RETURN(option.body, l.child_at(call, children, 1));
  return attach_option(l, std::move(option));
}

// sack(Operator.x): the operator rides in the first token byte; by()
// attaches afterwards.
Status lower_sack_operator(Lowering& l, const StepCall& call) {
  const auto op = static_cast<Operator>(call.args<TokenArgs>().first);
  l.append(PipelineEntry::make<step::FlatMapStep>(step::StepId::kSack,
                                                  std::make_unique<step::SackOperatorStep>(op)));
  return {};
}

// glob_path(pattern, #{max_depth, prune}): the pattern rides in the name,
// max_depth in the number (unchecked until a traverser arrives), prune as
// the only child. A pattern that does not compile still builds the step,
// which reports it to the first traverser that reaches it.
Status lower_glob_path(Lowering& l, const StepCall& call) {
  const ChildArgs& args = call.args<ChildArgs>();
  std::optional<step::ChildTraversal> prune;
  if (!args.children.empty()) {
    KW_ASSIGN_OR_RETURN(prune, l.child_at(call, args.children, 0));
  }
  l.append(PipelineEntry::make<step::FlatMapStep>(
      step::GlobPathStep::kId,
      std::make_unique<step::GlobPathStep>(args.name.value_or(value::ShortString()), args.number,
                                           std::move(prune))));
  return {};
}

constexpr LoweringRow kBranchRows[] = {
    {StepCallKind::kUnfold, lower_collection<step::UnfoldStep>},
    {StepCallKind::kElement, lower_collection<step::ElementStep>},
    {StepCallKind::kLocal, lower_child_run<step::ChildRunStep::Mode::kLocal>},
    {StepCallKind::kFlatMap, lower_child_run<step::ChildRunStep::Mode::kFlatMap>},
    {StepCallKind::kOptional, lower_child_run<step::ChildRunStep::Mode::kOptional>},
    {StepCallKind::kUnion, lower_child_list<step::ChildListStep::Mode::kUnion>},
    {StepCallKind::kCoalesce, lower_child_list<step::ChildListStep::Mode::kCoalesce>},
    {StepCallKind::kChoose, lower_choose<false>},
    {StepCallKind::kBranch, lower_choose<true>},
    {StepCallKind::kChooseIfThenElse, lower_choose_if},
    {StepCallKind::kOption, lower_option},
    {StepCallKind::kOptionTraversal, lower_option_traversal},
    {StepCallKind::kSackOperator, lower_sack_operator},
    {StepCallKind::kGlobPath, lower_glob_path},
};

}  // namespace

std::span<const LoweringRow> branch_lowerings() { return kBranchRows; }

}  // namespace knotwarden::traversal::compiler::internal

// Lowering of repeat() and its modulators times(), until() and emit(), and
// of the merge-control barriers barrier(), barrier(n),
// barrier(Barrier.normSack) and discard().
//
// repeat/times/until/emit each look back past modulator entries to the
// nearest other entry: when that is a repeat step they complete it (a body
// into a step without one, a condition into its slot), otherwise they append
// a new repeat entry. A condition attached while the step has no body yet is
// tested before every run of the body; so until(c).repeat(b) is a while-do
// loop and repeat(b).until(c) a do-while loop. A condition with no repeat to
// join makes a body-less step, which fails when it runs.
#include <limits>
#include <memory>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::LoopCondition;
using step::PipelineEntry;
using step::RepeatStep;

// The repeat step a body or a modulator joins: the nearest entry before the
// trailing modulators, when it is one.
RepeatStep* joinable_repeat(step::Pipeline& pipeline) {
  for (std::size_t i = pipeline.size(); i-- > 0;) {
    if (pipeline[i].is_modulator()) continue;
    step::FlatBarrierStep* f = pipeline[i].as<step::FlatBarrierStep>();
    if (f == nullptr || f->repeat_view() == nullptr) return nullptr;
    return static_cast<RepeatStep*>(f);  // repeat_view() answers only for RepeatStep
  }
  return nullptr;
}

RepeatStep& new_repeat(Lowering& l) {
  auto step = std::make_unique<RepeatStep>();
  RepeatStep& out = *step;
  l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kRepeat, std::move(step)));
  return out;
}

Status lower_repeat(Lowering& l, const StepCall& call) {
  const ChildArgs& args = call.args<ChildArgs>();
  KW_ASSIGN_OR_RETURN(step::ChildTraversal body, l.child_at(call, args.children, 0));
  std::shared_ptr<const std::string> name;
  if (args.name) name = std::make_shared<const std::string>(args.name->str());
  RepeatStep* target = joinable_repeat(l.pipeline());
  if (target == nullptr || target->has_body()) target = &new_repeat(l);
  target->set_body(std::move(body), std::move(name));
  return {};
}

Status add_until(Lowering& l, LoopCondition condition) {
  RepeatStep* target = joinable_repeat(l.pipeline());
  if (target == nullptr) target = &new_repeat(l);
  target->set_until(std::move(condition));
  return {};
}

Status lower_times(Lowering& l, const StepCall& call) {
  const std::int64_t n = call.args<RangeArgs>().low;
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
    // The script call refuses these before recording; a record made
    // elsewhere gets the same answer.
    return fail(error::make_error(error::TraverserError::QueryExecution{
        "times(" + std::to_string(n) + ")",
        "times() expects a number of iterations from 0 to 4294967295, got " + std::to_string(n)}));
  }
  return add_until(l, LoopCondition::times(static_cast<std::uint32_t>(n)));
}

Status lower_until(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal c, l.child_at(call, call.args<ChildArgs>().children, 0));
  return add_until(l, LoopCondition::traversal(std::move(c)));
}

Status lower_emit(Lowering& l, const StepCall& call) {
  const ChildArgs& args = call.args<ChildArgs>();
  LoopCondition condition = LoopCondition::always();
  if (!args.children.empty()) {
    KW_ASSIGN_OR_RETURN(step::ChildTraversal c, l.child(args.children.front()));
    condition = LoopCondition::traversal(std::move(c));
  }
  RepeatStep* target = joinable_repeat(l.pipeline());
  if (target == nullptr) target = &new_repeat(l);
  target->set_emit(std::move(condition));
  return {};
}

Status lower_barrier(Lowering& l, const StepCall& call) {
  const std::optional<std::uint32_t> size = call.args<TokenArgs>().size;
  auto step = std::make_unique<step::MergeBarrierStep>(
      size ? step::MergeBarrierStep::sized(*size) : step::MergeBarrierStep::plain());
  l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kBarrier, std::move(step)));
  return {};
}

Status lower_norm_sack(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FlatBarrierStep>(
      step::StepId::kBarrier,
      std::make_unique<step::MergeBarrierStep>(step::MergeBarrierStep::norm_sack())));
  return {};
}

Status lower_discard(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kDiscard,
                                                      std::make_unique<step::DiscardStep>()));
  return {};
}

constexpr LoweringRow kLoopRows[] = {
    {StepCallKind::kRepeat, lower_repeat},
    {StepCallKind::kTimes, lower_times},
    {StepCallKind::kUntil, lower_until},
    {StepCallKind::kEmit, lower_emit},
    {StepCallKind::kBarrier, lower_barrier},
    {StepCallKind::kBarrierNormSack, lower_norm_sack},
    {StepCallKind::kDiscard, lower_discard},
};

}  // namespace

std::span<const LoweringRow> loop_lowerings() { return kLoopRows; }

}  // namespace knotwarden::traversal::compiler::internal

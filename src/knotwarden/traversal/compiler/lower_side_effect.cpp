// Lowering of the calls that fill and read side effects: store, aggregate,
// side_effect, group(key), group_count(key) and cap.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/collect_steps.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/group_side_effect_step.hpp"

namespace knotwarden::traversal::compiler::internal {

namespace {

using step::PipelineEntry;

// Serves both the store and the aggregate row, and the call's kind picks the step id and the flag
// handed to StoreStep. The two must change together: an aggregate entry carries kAggregate and
// true, a store entry kStore and false.
Status lower_store(Lowering& l, const StepCall& call) {
  const bool aggregate = call.kind() == StepCallKind::kAggregate;
  l.append(PipelineEntry::make<step::SideEffectStep>(
      aggregate ? step::StepId::kAggregate : step::StepId::kStore,
      std::make_unique<step::StoreStep>(call.args<TextArgs>().text.value_or(value::ShortString()),
                                        aggregate)));
  return {};
}

// The child is lowered before anything is appended, so when child_at fails its status is returned
// and no entry for this call is added.
Status lower_side_effect(Lowering& l, const StepCall& call) {
  KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, call.args<ChildArgs>().children, 0));
  l.append(PipelineEntry::make<step::SideEffectStep>(
      step::StepId::kSideEffect,
      std::make_unique<step::SideEffectTraversalStep>(std::move(child))));
  return {};
}

// A call without a text still hands the step a default ShortString, so the step cannot tell a
// missing key from an empty one.
Status lower_group_into_key(Lowering& l, const StepCall& call) {
  const bool is_count = call.kind() == StepCallKind::kGroupCountKey;
  l.append(PipelineEntry::make<step::SideEffectStep>(
      is_count ? step::StepId::kGroupCount : step::StepId::kGroup,
      std::make_unique<step::GroupSideEffectStep>(
          call.args<TextArgs>().text.value_or(value::ShortString()), is_count)));
  return {};
}

// This is the one call in the table that becomes a Barrier entry; the others become SideEffect
// entries.
Status lower_cap(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::BarrierStep>(
      step::StepId::kCap, std::make_unique<step::CapStep>(name_vector(call.args<NameArgs>().names))));
  return {};
}

// The text is passed on as an optional, with no default filled in as for store, so FailStep can
// still see that no message was given.
Status lower_fail(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::SideEffectStep>(
      step::StepId::kFail, std::make_unique<step::FailStep>(call.args<TextArgs>().text)));
  return {};
}

// lower_store and lower_group_into_key look at the kind again. Another kind mapped to either of
// them would take the plain store or group branch unless its test is extended too.
constexpr LoweringRow kSideEffectRows[] = {
    {StepCallKind::kFail, lower_fail},
    {StepCallKind::kStore, lower_store},
    {StepCallKind::kAggregate, lower_store},
    {StepCallKind::kSideEffect, lower_side_effect},
    {StepCallKind::kGroupKey, lower_group_into_key},
    {StepCallKind::kGroupCountKey, lower_group_into_key},
    {StepCallKind::kCap, lower_cap},
};

}  // namespace

// The span points into a namespace-scope constexpr array, so it stays valid for the whole run of
// the program.
std::span<const LoweringRow> side_effect_lowerings() { return kSideEffectRows; }

}  // namespace knotwarden::traversal::compiler::internal

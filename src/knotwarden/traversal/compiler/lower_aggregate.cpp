// Lowering of the reducing and grouping barriers: sum, min, max, mean,
// median (a scope other than Scope.local gives the barrier too; Scope.local
// the one-to-one step that reduces inside each traverser), fold in both
// forms, group, group_count and infer_schema.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/barrier_steps/fold_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/infer_schema_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/reducing_steps.hpp"
#include "knotwarden/traversal/step/map_steps/local_reduce_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::BarrierStep;
using step::PipelineEntry;
using step::ReducingStep;

// Indexed by the number of a ReducingStep::Kind, so the order here must follow that enum: sum,
// min, max, mean, median. A new kind needs its id at the matching position, or the lookup gives a
// wrong id or reads past the end.
constexpr step::StepId kReducerIds[] = {step::StepId::kSum, step::StepId::kMin, step::StepId::kMax,
                                        step::StepId::kMean, step::StepId::kMedian};

// Shared by the plain and the scoped calls, so that both give the same barrier with the same step
// id.
void append_reducer(Lowering& l, ReducingStep::Kind kind) {
  l.append(PipelineEntry::make<BarrierStep>(kReducerIds[static_cast<std::size_t>(kind)],
                                            std::make_unique<ReducingStep>(kind)));
}

// The kind is a template argument because a table row holds only a function taking the lowering
// and the call; the call itself has nothing more to tell.
template <ReducingStep::Kind K>
Status lower_reducer(Lowering& l, const StepCall&) {
  append_reducer(l, K);
  return {};
}

// The rows use this for sum, min, max and mean only. The cast to step::Reducer relies on both
// enums numbering those four alike, so check median's number before adding a scoped row for it.
template <ReducingStep::Kind K>
Status lower_scoped_reducer(Lowering& l, const StepCall& call) {
  if (call.args<RangeArgs>().scope == Scope::kLocal) {
    // The reducer kinds number sum, min, max and mean as the step kinds do.
    l.append(PipelineEntry::make<step::MapStep>(
        kReducerIds[static_cast<std::size_t>(K)],
        std::make_unique<step::LocalReduceStep>(static_cast<step::Reducer>(K))));
    return {};
  }
  append_reducer(l, K);
  return {};
}

Status lower_fold(Lowering& l, const StepCall&) {
  l.append(
      PipelineEntry::make<BarrierStep>(step::StepId::kFold, std::make_unique<step::FoldStep>()));
  return {};
}

// A record without a seed folds from null. The seed is copied out of the const call and only the
// copy is moved into the step, so the record stays whole. The operator travels as a number in the
// token field.
Status lower_fold_seed(Lowering& l, const StepCall& call) {
  const ValueArgs& a = call.args<ValueArgs>();
  value::Value seed = a.values.empty() ? value::Value::null() : a.values.front();
  l.append(PipelineEntry::make<BarrierStep>(
      step::StepId::kFold,
      std::make_unique<step::FoldStep>(std::move(seed), static_cast<Operator>(a.token))));
  return {};
}

// GroupStep serves two calls: false groups, true counts, as in lower_group_count(). The flag and
// the step id have to change together.
Status lower_group(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<BarrierStep>(step::StepId::kGroup,
                                            std::make_unique<step::GroupStep>(false)));
  return {};
}

Status lower_group_count(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<BarrierStep>(step::StepId::kGroupCount,
                                            std::make_unique<step::GroupStep>(true)));
  return {};
}

using RK = ReducingStep::Kind;

Status lower_infer_schema(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<BarrierStep>(step::StepId::kInferSchema,
                                            std::make_unique<step::InferSchemaStep>()));
  return {};
}

// Each call form has its own record kind, so sum() and sum(scope) reach different functions.
// Median has a row without a scope only.
constexpr LoweringRow kAggregateRows[] = {
    {StepCallKind::kSum, lower_reducer<RK::kSum>},
    {StepCallKind::kMin, lower_reducer<RK::kMin>},
    {StepCallKind::kMax, lower_reducer<RK::kMax>},
    {StepCallKind::kMean, lower_reducer<RK::kMean>},
    {StepCallKind::kMedian, lower_reducer<RK::kMedian>},
    {StepCallKind::kSumScope, lower_scoped_reducer<RK::kSum>},
    {StepCallKind::kMinScope, lower_scoped_reducer<RK::kMin>},
    {StepCallKind::kMaxScope, lower_scoped_reducer<RK::kMax>},
    {StepCallKind::kMeanScope, lower_scoped_reducer<RK::kMean>},
    {StepCallKind::kFold, lower_fold},
    {StepCallKind::kFoldSeed, lower_fold_seed},
    {StepCallKind::kGroup, lower_group},
    {StepCallKind::kGroupCount, lower_group_count},
    {StepCallKind::kInferSchema, lower_infer_schema},
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const LoweringRow> aggregate_lowerings() { return kAggregateRows; }

}  // namespace knotwarden::traversal::compiler::internal

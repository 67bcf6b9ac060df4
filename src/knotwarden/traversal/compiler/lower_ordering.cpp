// Lowering of order(), dedup() and sample() (global and Scope.local), and
// tree() with or without a side-effect key. sample() with a negative count
// samples nothing, rather than reading the count as a huge unsigned one that
// keeps everything.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/dedup_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/order_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/sample_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/tree_step.hpp"
#include "knotwarden/traversal/step/map_steps/local_dedup_step.hpp"
#include "knotwarden/traversal/step/map_steps/local_order_step.hpp"
#include "knotwarden/traversal/step/map_steps/local_sample_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

Status lower_order(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kOrder,
                                                      std::make_unique<step::OrderStep>()));
  return {};
}

Status lower_order_scope(Lowering& l, const StepCall& call) {
  if (call.args<RangeArgs>().scope == Scope::kGlobal) return lower_order(l, call);
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kOrder,
                                              std::make_unique<step::LocalOrderStep>()));
  return {};
}

Status lower_dedup(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kDedup,
                                                      std::make_unique<step::DedupStep>()));
  return {};
}

Status lower_dedup_scope(Lowering& l, const StepCall& call) {
  const RangeArgs& args = call.args<RangeArgs>();
  if (args.scope == Scope::kLocal) {
    // The local form has no use for step labels; they are dropped.
    l.append(PipelineEntry::make<step::MapStep>(step::StepId::kDedup,
                                                std::make_unique<step::LocalDedupStep>()));
    return {};
  }
  l.append(PipelineEntry::make<step::FlatBarrierStep>(
      step::StepId::kDedup, std::make_unique<step::DedupStep>(args.labels)));
  return {};
}

Status lower_sample(Lowering& l, const StepCall& call) {
  const RangeArgs& args = call.args<RangeArgs>();
  const std::uint64_t amount = args.low < 0 ? 0 : static_cast<std::uint64_t>(args.low);
  if (args.scope == Scope::kLocal) {
    l.append(PipelineEntry::make<step::MapStep>(
        step::StepId::kSample, std::make_unique<step::LocalSampleStep>(amount)));
    return {};
  }
  l.append(PipelineEntry::make<step::FlatBarrierStep>(step::StepId::kSample,
                                                      std::make_unique<step::SampleStep>(amount)));
  return {};
}

// tree() without a key is a reducing barrier; with one, a flat barrier
// that keeps the tree under the key.
Status lower_tree(Lowering& l, const StepCall& call) {
  const TextArgs& args = call.args<TextArgs>();
  if (!args.text) {
    l.append(PipelineEntry::make<step::BarrierStep>(step::StepId::kTree, std::make_unique<step::TreeStep>()));
    return {};
  }
  l.append(PipelineEntry::make<step::FlatBarrierStep>(
      step::StepId::kTree, std::make_unique<step::TreeSideEffectStep>(*args.text)));
  return {};
}

constexpr LoweringRow kOrderingRows[] = {
    {StepCallKind::kOrder, lower_order},
    {StepCallKind::kOrderScope, lower_order_scope},
    {StepCallKind::kDedup, lower_dedup},
    {StepCallKind::kDedupScope, lower_dedup_scope},
    {StepCallKind::kSample, lower_sample},
    {StepCallKind::kTree, lower_tree},
};

}  // namespace

std::span<const LoweringRow> ordering_lowerings() { return kOrderingRows; }

}  // namespace knotwarden::traversal::compiler::internal

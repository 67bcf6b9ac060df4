// Lowering of the projection calls: each traverser becomes one value.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/identity_step.hpp"
#include "knotwarden/traversal/step/map_steps/element_token_steps.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

Status lower_identity(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::MapStep>("identity", std::make_unique<step::IdentityStep>()));
  return {};
}

template <typename Step>
Status lower_plain(Lowering& l, const StepCall& call) {
  l.append(PipelineEntry::make<step::MapStep>(step_call_name(call.kind()), std::make_unique<Step>()));
  return {};
}

Status lower_constant(Lowering& l, const StepCall& call) {
  const ValueArgs& a = call.args<ValueArgs>();
  value::Value v = a.values.empty() ? value::Value::null() : a.values.front();
  l.append(PipelineEntry::make<step::MapStep>("constant",
                                              std::make_unique<step::ConstantStep>(std::move(v))));
  return {};
}

constexpr LoweringRow kRows[] = {
    {StepCallKind::kIdentity, lower_identity},
    {StepCallKind::kLabel, lower_plain<step::LabelStep>},
    {StepCallKind::kLabels, lower_plain<step::LabelsStep>},
    {StepCallKind::kId, lower_plain<step::IdStep>},
    {StepCallKind::kKey, lower_plain<step::KeyStep>},
    {StepCallKind::kValue, lower_plain<step::ValueStep>},
    {StepCallKind::kSack, lower_plain<step::SackStep>},
    {StepCallKind::kConstant, lower_constant},
};

}  // namespace

std::span<const LoweringRow> projection_lowerings() { return kRows; }

}  // namespace knotwarden::traversal::compiler::internal

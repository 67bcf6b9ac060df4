// Lowering of the projection calls: each traverser becomes one value.
#include <memory>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/identity_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;

Status lower_identity(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::MapStep>("identity", std::make_unique<step::IdentityStep>()));
  return {};
}

constexpr LoweringRow kRows[] = {
    {StepCallKind::kIdentity, lower_identity},
};

}  // namespace

std::span<const LoweringRow> projection_lowerings() { return kRows; }

}  // namespace knotwarden::traversal::compiler::internal

// Lowering of order(), dedup() and sample(), global and Scope.local.
#include "knotwarden/traversal/compiler/internal/lowering.hpp"

namespace knotwarden::traversal::compiler::internal {

std::span<const LoweringRow> ordering_lowerings() { return {}; }

}  // namespace knotwarden::traversal::compiler::internal

// Branching and repetition: union, coalesce, choose, branch, option, the
// local and mapped children, and repeat with its modulators.
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> branch_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

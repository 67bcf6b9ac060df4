// Moves by a Direction token, and the ends of a new edge.
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> directed_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

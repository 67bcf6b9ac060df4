// Labels and what reads them back: as, select, path, loops, sack,
// constant and cap.
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> selection_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

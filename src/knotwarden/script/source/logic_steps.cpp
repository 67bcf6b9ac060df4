// The logic filters over child traversals and lists, and the path tests.
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> logic_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

// The string steps and math().
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> string_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

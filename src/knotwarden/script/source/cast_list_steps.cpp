// Conversions of values and the functions that combine lists.
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> cast_list_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

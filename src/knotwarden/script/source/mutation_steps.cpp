// The steps that change the graph: new vertices and edges, properties,
// labels, drops, merges and the side effects that collect values.
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

std::span<const StepForm> mutation_step_forms() { return {}; }

}  // namespace knotwarden::script::internal

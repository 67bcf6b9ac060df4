// The script API of what terminals hand back besides plain values: the
// terminal methods that take options or answer records (profile, execute,
// the renderings and visualize), and the types TraversalMetrics, Execution
// and RenderedText with their properties, text forms and operators.
#pragma once

#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::script {

// Registers every row and the script names of the three types; answers
// every refusal (none when all went in).
[[nodiscard]] std::vector<engine::NativeRefusal> register_result_rows(engine::Module& module);

}  // namespace knotwarden::script

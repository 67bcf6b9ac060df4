// The graph's diagnostic events: faults it steps over (undo entries that no
// longer fit, capture entries without an element, hook faults) are reported
// and the work goes on.
#pragma once

#include <string_view>

#include "knotwarden/base/diagnostics.hpp"

namespace knotwarden::graph::internal {

inline void graph_event(base::DiagnosticLevel level, std::string_view target,
                        std::string_view message) {
  base::emit_diagnostic({level, target, message, {}});
}
inline void graph_error_event(std::string_view target, std::string_view message) {
  graph_event(base::DiagnosticLevel::Error, target, message);
}

}  // namespace knotwarden::graph::internal

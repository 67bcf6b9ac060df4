// The graph's diagnostic events: faults it steps over (undo entries that no
// longer fit, capture entries without an element, hook faults) are reported
// and the work goes on.
#pragma once

#include <cstdint>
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
// An error event about one element: the field `id` names it, so that a
// skipped undo or capture entry can be traced to its element.
inline void graph_element_error_event(std::string_view target, std::string_view message,
                                      std::string_view id) {
  const base::DiagnosticField fields[] = {{"id", id}};
  base::emit_diagnostic({base::DiagnosticLevel::Error, target, message, fields});
}

// The same for an element known only by its slot (an added one, whose undo
// entry keeps no id): the field `slot` names it.
inline void graph_slot_error_event(std::string_view target, std::string_view message,
                                   std::uint32_t slot) {
  const base::DiagnosticField fields[] = {{"slot", std::int64_t{slot}}};
  base::emit_diagnostic({base::DiagnosticLevel::Error, target, message, fields});
}

}  // namespace knotwarden::graph::internal

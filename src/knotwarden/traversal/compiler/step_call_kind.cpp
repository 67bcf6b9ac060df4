/*
 * Looks up a kind's script name by its number in a compile-time table expanded from the same rows
 * as the enum.
 */
#include "knotwarden/traversal/compiler/step_call_kind.hpp"

#include <array>

namespace knotwarden::traversal::compiler {

std::string_view step_call_name(StepCallKind kind) {
  static constexpr std::array<std::string_view, kStepCallKindCount> kNames = {
#define KW_STEP_CALL_KIND_NAME(kind, name, shape) std::string_view(name),
      KW_STEP_CALL_KINDS(KW_STEP_CALL_KIND_NAME)
#undef KW_STEP_CALL_KIND_NAME
  };
  const auto i = static_cast<std::size_t>(kind);
  // A number past the last row, such as 181, yields "?" instead of reading beyond the table.
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

}  // namespace knotwarden::traversal::compiler

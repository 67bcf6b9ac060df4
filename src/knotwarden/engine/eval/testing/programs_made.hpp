// The programs a compile kept for a script, for tests that read their
// instructions.
#pragma once

#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"

namespace knotwarden::engine::testing {

// The top level's program where it has one, then each script function's
// that has one, in the library's order.
inline std::vector<const internal::Program*> programs_made(const Ast& ast, const internal::ScriptPrograms& programs) {
  std::vector<const internal::Program*> made;
  if (programs.top_level() != nullptr) made.push_back(programs.top_level());
  if (ast.lib) {
    for (const auto& def : ast.lib->script_functions()) {
      if (const internal::Program* p = programs.function(*def).program) made.push_back(p);
    }
  }
  return made;
}

}  // namespace knotwarden::engine::testing

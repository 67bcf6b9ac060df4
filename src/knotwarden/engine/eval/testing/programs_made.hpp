// The programs a compile kept for a script, and the program of a loop's
// body, for tests that read their instructions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/testing/program_listing.hpp"
#include "knotwarden/engine/eval/internal/script_programs.hpp"
#include "knotwarden/engine/module/module.hpp"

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

// The listing of the program of the script's first `for` loop's body, as the
// optimizer at `level` leaves it, or "none" where the body stays on the tree.
inline std::string loop_listing(std::string_view script, internal::EmitOptions options = {true, true},
                                OptLevel level = OptLevel::Basic) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  for (const Stmt& s : ast->body) {
    if (s.kind() != StmtKind::For) continue;
    auto p = internal::emit_loop_body(s.as<ForNode>().flow.body.statements, options);
    return p ? internal::dump_program(*p) : "none";
  }
  return "no loop";
}

}  // namespace knotwarden::engine::testing

// What a run on the register machine reaches of the tree's walk: nothing.
// Every form the emitter meets is an instruction of the machine's, every
// body, loop, module, `eval`'d text and custom syntax's input it runs has a
// program, and the chain walk's links are values the programs made. So the
// walk (walk/, the tests' general road) is no part of the engine's
// library, and each entry here fails as unreachable code. It counts what
// it was handed first (RunStats::tree_statements, tree_expressions): the
// failure of a call is one a script may catch, so a run's outcome need not
// show that it came here, and its count does.

#include "knotwarden/engine/eval/internal/tree_walk.hpp"

#include <string>

#include "knotwarden/engine/eval/internal/run.hpp"
#include "knotwarden/engine/eval/internal/run_support.hpp"

namespace knotwarden::engine::internal {

struct NoWalkEntries {
  static EvalError handed(Run& run, const char* entry, std::size_t statements, std::size_t expressions) {
    run.state_.tree_statements += statements;
    run.state_.tree_expressions += expressions;
    return system_error(std::string("entered unreachable code: the tree's walk (") + entry + ") on the machine's road");
  }
};

namespace {

constinit const TreeWalk kNoWalk = {
    [](Run& run, VariableScope&, const Expr&) -> EvalResult {
      return std::unexpected(NoWalkEntries::handed(run, "expression", 0, 1));
    },
    [](Run& run, VariableScope&, const Expr&) -> EvalResult {
      return std::unexpected(NoWalkEntries::handed(run, "operand", 0, 1));
    },
    [](Run& run, VariableScope&, std::span<const Stmt> stmts, bool) -> EvalResult {
      return std::unexpected(NoWalkEntries::handed(run, "block", stmts.size(), 0));
    },
    [](Run& run, VariableScope&, std::span<const Stmt> stmts, std::size_t) -> EngineResult<void> {
      return std::unexpected(NoWalkEntries::handed(run, "passes", stmts.size(), 0));
    },
};

}  // namespace

const TreeWalk& production_walk() { return kNoWalk; }

}  // namespace knotwarden::engine::internal

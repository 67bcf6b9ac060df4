// What a run on the register machine reaches of the tree's walk: nothing.
// Every form the emitter meets is an instruction of the machine's, every
// body, loop, module, `eval`'d text and custom syntax's input it runs has a
// program, and the chain walk's links are values the programs made. So the
// walk (walk/, the tests' general road) is no part of the engine's
// library, and each entry here fails as unreachable code.

#include "knotwarden/engine/eval/internal/tree_walk.hpp"

#include <string>

#include "knotwarden/engine/eval/internal/run_support.hpp"

namespace knotwarden::engine::internal {

namespace {

EvalError unreachable(const char* entry) {
  return system_error(std::string("entered unreachable code: the tree's walk (") + entry + ") on the machine's road");
}

constinit const TreeWalk kNoWalk = {
    [](Run&, VariableScope&, const Expr&) -> EvalResult { return std::unexpected(unreachable("expression")); },
    [](Run&, VariableScope&, const Expr&) -> EvalResult { return std::unexpected(unreachable("operand")); },
    [](Run&, VariableScope&, std::span<const Stmt>, bool) -> EvalResult {
      return std::unexpected(unreachable("block"));
    },
    [](Run&, VariableScope&, std::span<const Stmt>, std::size_t) -> EngineResult<void> {
      return std::unexpected(unreachable("passes"));
    },
};

}  // namespace

const TreeWalk& production_walk() { return kNoWalk; }

}  // namespace knotwarden::engine::internal

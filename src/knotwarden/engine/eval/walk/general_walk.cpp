// The general walk's entries, as the seam hands them to a run
// (internal/tree_walk.hpp).

#include "knotwarden/engine/eval/walk/walk_blocks.hpp"

namespace knotwarden::engine::internal {

// (A friend of the run: the walk's members are its own.)
struct WalkEntries {
  static EvalResult expression(Run& run, VariableScope& scope, const Expr& e) { return run.expr(scope, e); }
  static EvalResult operand(Run& run, VariableScope& scope, const Expr& e) { return run.expr_or_call(scope, e); }
  static EvalResult block(Run& run, VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
    return run.block_here(scope, stmts, rewind);
  }
  static Status passes(Run& run, VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches) {
    return run.body_statements(scope, stmts, caches);
  }
};

constinit const TreeWalk kGeneralWalk = {
    &WalkEntries::expression,
    &WalkEntries::operand,
    &WalkEntries::block,
    &WalkEntries::passes,
};

}  // namespace knotwarden::engine::internal

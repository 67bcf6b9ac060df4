// The evaluator's Run: what the register machine's statement road hands
// out of its dispatch loop (run_programs.cpp): a declaration the plain
// Declare does not make and a statement's raised failure, each made as the
// general road makes it once its value is evaluated, so that both roads
// share one rule.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

Status Run::declared_on_machine(VariableScope& scope, const Stmt& s, Dynamic& value) {
  Dynamic v = flatten(std::move(value));
  empty_moved(value);
  return declare_evaluated(scope, s, std::move(v));
}

EvalError Run::raised_on_machine(const Stmt& s, Dynamic& value) {
  Dynamic v = std::move(value);
  empty_moved(value);
  return raised_failure(s, std::move(v));
}

EvalError Run::raised_failure(const Stmt& s, Dynamic v) {
  if (s.kind() == StmtKind::BreakLoop) {
    // (A loop's value is taken as it is, out of no cell.)
    EvalError e = make_eval_error(K::LoopBreak, s.own_pos());
    e->flag = (s.flags() & node_flags::kBreak) != 0;
    e->value = std::move(v);
    return e;
  }
  v = flatten(std::move(v));
  if ((s.flags() & node_flags::kBreak) != 0) return runtime_error(std::move(v), s.own_pos());
  EvalError e = make_eval_error(K::Return, s.own_pos());
  e->value = std::move(v);
  return e;
}

}  // namespace knotwarden::engine::internal

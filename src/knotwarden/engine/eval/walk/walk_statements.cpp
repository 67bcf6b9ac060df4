// The general walk's statements: each kind of statement as the tree holds
// it, blocks, `if`, the loops (a loop body's program where the run makes
// programs), `switch`, `try`, declarations and assignments.

#include "knotwarden/engine/eval/walk/walk_blocks.hpp"

namespace knotwarden::engine::internal {

// A condition that fails or is not a bool returns before either statement list runs.
inline EvalResult Run::if_counted(VariableScope& scope, const FlowControl& f) {
  bool c = false;
  KW_TRY(bool_condition(scope, f.expr, c));
  return block_here(scope, c ? f.body.statements : f.branch.statements, true);
}

inline EvalResult Run::expr_statement(VariableScope& scope, const Expr& e) {
  EvalResult v = expr_or_call(scope, e);
  // The result is tested before it is dereferenced, so a failure passes through untouched; only a
  // shared value is flattened.
  if (v && v->tag() == DynamicTag::Shared) [[unlikely]] *v = flatten_shared(std::move(*v));
  return v;
}

// Unit counts as true here, while bool_condition_evaluated rejects it as not a bool, so while_loop
// has to ask this before it evaluates a condition.
inline bool Run::is_unit_or_true(const Expr& e) {
  return e.kind() == ExprKind::Unit || (e.kind() == ExprKind::BoolConstant && e.bool_value());
}

// Stops at the first statement that fails. After an import succeeds, imported_into_block is called
// at once, before the next statement runs.
Status Run::body_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches) {
  for (const Stmt& s : stmts) {
    if (Status st = exec(scope, s); !st) [[unlikely]] return st;
    if (s.kind() == StmtKind::Import) [[unlikely]] imported_into_block(caches, true);
  }
  return {};
}

Status Run::exec(VariableScope& scope, const Stmt& s) {
  EvalResult r = stmt(scope, s);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Writes out only on success; on a failure or a value that is not a bool the caller's variable
// keeps what it had.
[[gnu::noinline]] Status Run::bool_condition_evaluated(VariableScope& scope, const Expr& e, bool& out) {
  EvalResult v = expr_or_call(scope, e);
  if (!v) [[unlikely]] return std::unexpected(std::move(v.error()));
  const Dynamic& flat = content(*v);
  if (flat.tag() != DynamicTag::Bool) [[unlikely]] return std::unexpected(mismatch("bool", flat.type_name(), e.pos()));
  out = flat.as_bool();
  return {};
}

// Guards depth and calls track before the dispatch, as RunChains::expr does for expressions, so
// even an empty statement is tracked.
EvalResult Run::stmt(VariableScope& scope, const Stmt& s) {
  DepthGuard guard(*this);
  if (guard.too_deep()) return fail(K::ErrorStackOverflow, s.own_pos());
  KW_TRY(track(s.own_pos()));
  switch (s.kind()) {
    case StmtKind::Noop: return Dynamic();
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      if (!node.expr) return Dynamic();
      return expr_statement(scope, *node.expr);
    }
    case StmtKind::FnCall: return fn_call(scope, s.as<FnCallExpr>(), s.own_pos());
    case StmtKind::Block: return block_stmt(scope, s);
    case StmtKind::If: return if_counted(scope, s.as<FlowControl>());
    case StmtKind::While: return while_loop(scope, s.as<FlowControl>());
    // The negated flag becomes do_loop's until argument, which turns the stop condition round.
    case StmtKind::Do: return do_loop(scope, s.as<FlowControl>(), (s.flags() & node_flags::kNegated) != 0);
    case StmtKind::For: return for_loop(scope, s.as<ForNode>());
    case StmtKind::Switch: return switch_stmt(scope, s.as<SwitchNode>());
    case StmtKind::Var: return var_stmt(scope, s);
    case StmtKind::Assignment: return assignment_stmt(scope, s);
    case StmtKind::TryCatch: return try_catch(scope, s.as<FlowControl>());
    case StmtKind::BreakLoop:
    case StmtKind::Return: return raising_stmt(scope, s);
    case StmtKind::Share: return share_stmt(scope, s);
    case StmtKind::Import: return import_stmt(scope, s);
    case StmtKind::Export: return export_stmt(scope, s);
  }
  return fail(system_error("unknown statement kind"));
}

EvalResult Run::block_stmt(VariableScope& scope, const Stmt& s) {
  return block_here(scope, s.as<BlockNode>().block.statements, true);
}

EvalResult Run::assignment_stmt(VariableScope& scope, const Stmt& s) {
  KW_TRY(assignment(scope, s.as<AssignmentNode>()));
  return Dynamic();
}

// Break and return travel as failures, so each KW_TRY on the way up passes them on until something
// takes them. Without an expression the carried value is unit.
EvalResult Run::raising_stmt(VariableScope& scope, const Stmt& s) {
  const auto& node = s.as<ExprStmtNode>();
  Dynamic v;
  if (node.expr) {
    KW_ASSIGN_OR_RETURN(auto x, expr(scope, *node.expr));
    v = std::move(x);
  }
  return fail(raised_failure(s, std::move(v)));
}

EvalResult Run::while_loop(VariableScope& scope, const FlowControl& f) {
  // Decided once, since the expression is a constant and cannot change between rounds.
  const bool unconditional = is_unit_or_true(f.expr);
  const Position body_pos = f.body.span.start;
  for (;;) {
    if (!unconditional) {
      bool c = false;
      KW_TRY(bool_condition(scope, f.expr, c));
      if (!c) return Dynamic();
    }
    if (f.body.statements.empty()) {
      // With no condition and no body nothing else is called in a round, so this track call is the
      // only thing that can end the loop.
      if (unconditional) KW_TRY(track(body_pos));
      continue;
    }
    // An empty outcome means another round; a filled one is the result of the whole loop, be it a
    // value or a failure.
    if (auto out = loop_outcome(body_block(scope, f.body.statements))) return std::move(*out);
  }
}

EvalResult Run::do_loop(VariableScope& scope, const FlowControl& f, bool until) {
  for (;;) {
    if (!f.body.statements.empty()) {
      if (auto out = loop_outcome(body_block(scope, f.body.statements))) return std::move(*out);
    }
    bool c = false;
    KW_TRY(bool_condition(scope, f.expr, c));
    // With until false the loop ends when the condition is false; with until true it ends when the
    // condition is true. The body has run once by then.
    if (c == until) return Dynamic();
  }
}

EvalResult Run::for_loop(VariableScope& scope, const ForNode& node) {
  const std::uint64_t needed = node.counter ? 2 : 1;
  // Checked before the iterated expression is evaluated, so a refused loop has no side effects.
  // With a limit of 10 and 9 variables in scope, a loop with a counter needs 11 and fails, while
  // one without needs 10 and passes.
  if (scope.len() + needed > engine_.max_variables) return fail(K::ErrorTooManyVariables, node.var.pos);
  KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.flow.expr));
  return for_loop_over(scope, node, flatten(std::move(raw)));
}

// A constant guard is answered without evaluation. The returned value is always unit; the answer
// is in matched.
EvalResult Run::guard_true(VariableScope& scope, const Expr& guard, bool& matched) {
  if (guard.kind() == ExprKind::BoolConstant) {
    matched = guard.bool_value();
    return Dynamic();
  }
  KW_TRY(bool_condition(scope, guard, matched));
  return Dynamic();
}

EvalResult Run::switch_stmt(VariableScope& scope, const SwitchNode& node) {
  KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.item));
  const Dynamic value = flatten(std::move(raw));
  // The choice comes back as an index into the case expressions, and only the chosen expression is
  // evaluated. No choice gives unit.
  KW_ASSIGN_OR_RETURN(const std::optional<std::size_t> chosen,
                      internal::switch_case(node.cases, value, [&](const Expr& guard, bool& m) { return guard_true(scope, guard, m); }));
  if (!chosen) return Dynamic();
  return expr(scope, node.cases.expressions[*chosen].expr);
}

EvalResult Run::var_stmt(VariableScope& scope, const Stmt& s) {
  KW_TRY(declare_general(scope, s));
  return Dynamic();
}

Status Run::declare_general(VariableScope& scope, const Stmt& s) {
  // Comes first so that a refused declaration does not evaluate its initial value.
  KW_TRY(declaration_allowed(scope, s));
  KW_ASSIGN_OR_RETURN(auto raw, expr(scope, s.as<VarNode>().init));
  return declare_evaluated(scope, s, flatten(std::move(raw)));
}

Status Run::assignment(VariableScope& scope, const AssignmentNode& node) {
  if (node.lhs.kind() == ExprKind::Dot || node.lhs.kind() == ExprKind::Index) {
    // The right side is evaluated before any part of the target chain. The chain gets only a
    // pointer to nv, which lives in this frame for the length of the call.
    KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.rhs));
    NewValue nv{flatten(std::move(raw)), &node.op};
    KW_TRY(eval_chain(scope, node.lhs, &nv));
    return {};
  }
  if (node.lhs.kind() != ExprKind::Variable && node.lhs.kind() != ExprKind::ThisPtr) {
    return std::unexpected(system_error("cannot assign to expression: " + dump_expr(node.lhs)));
  }
  // Tested before the right side is evaluated, so assigning to an unbound `this` leaves no side
  // effects behind.
  if (node.lhs.kind() == ExprKind::ThisPtr && this_ == nullptr) return std::unexpected(make_eval_error(K::ErrorUnboundThis, node.lhs.pos()));
  KW_ASSIGN_OR_RETURN(auto raw, expr(scope, node.rhs));
  Dynamic value = flatten(std::move(raw));
  // A plain target does not pass through expr, which would have tracked it, so it is tracked here.
  KW_TRY(track(node.lhs.pos()));
  return assign_value(scope, node, std::move(value));
}

EvalResult Run::try_catch(VariableScope& scope, const FlowControl& f) {
  auto r = block_here(scope, f.body.statements, true);
  if (r) return r;
  EvalError err = std::move(r.error());
  // An error that catches refuses leaves as it came, and the catch block does not run.
  if (!catches(*err)) return fail(std::move(err));
  std::size_t scope_len = 0;
  KW_TRY(begin_catch(scope, f, *err, scope_len));
  auto c = block_here(scope, f.branch.statements, true);
  // Rewinds before the result is looked at, so what the catch block added to the scope goes
  // whether it succeeded or failed. A completed catch gives unit, while a completed try gives its
  // block's value.
  scope.rewind(scope_len);
  if (c) return Dynamic();
  return std::unexpected(catch_failed(std::move(err), std::move(c.error())));
}

}  // namespace knotwarden::engine::internal

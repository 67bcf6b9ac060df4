// The general walk's blocks and operands: a block's statements one by one
// (each through stmt() or exec()), and an expression where a call is the
// usual case. Inline for the walk's own files (walk/); nothing outside the
// walk reaches them but through the seam (internal/tree_walk.hpp).
// Relies on internal/run.hpp.
#pragma once

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

inline EvalResult Run::block_here(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
  if (stmts.empty()) return Dynamic();
  return nonempty_block(scope, stmts, rewind);
}

inline EvalResult Run::nonempty_block(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
  const BlockMark mark = enter_block(scope, rewind);
  EvalResult last = block_statements(scope, stmts, mark.caches, rewind);
  leave_block(scope, mark, rewind);
  return last;
}

inline EvalResult Run::block_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                        bool rewind) {
  if (Status lead = leading_statements(scope, stmts, caches, rewind); !lead) [[unlikely]] {
    return std::unexpected(std::move(lead.error()));
  }
  return last_statement(scope, stmts.back(), caches, rewind);
}

inline Status Run::leading_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                      bool rewind) {
  for (std::size_t i = 0; i + 1 < stmts.size(); ++i) {
    const Stmt& s = stmts[i];
    if (Status st = exec(scope, s); !st) {
      return st;
    }
    if (stmts[i].kind() == StmtKind::Import) imported_into_block(caches, rewind);
  }
  return {};
}

inline EvalResult Run::last_statement(VariableScope& scope, const Stmt& s, std::size_t caches, bool rewind) {
  EvalResult r = stmt(scope, s);
  if (r && s.kind() == StmtKind::Import) imported_into_block(caches, rewind);
  return r;
}

inline EvalResult RunChains::expr_or_call(VariableScope& scope, const Expr& e) {
  if (e.kind() != ExprKind::FnCall) {
    // A method call's chain (`a.push(x)`) from here too, after expr()'s
    // depth check and count.
    if (e.kind() == ExprKind::Dot) {
      DepthGuard guard(*this);
      if (guard.too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, e.pos());
      KW_TRY(track(e.pos()));
      return eval_chain(scope, e, nullptr);
    }
    return expr(scope, e);
  }
  DepthGuard guard(*this);
  if (guard.too_deep()) [[unlikely]] return fail(K::ErrorStackOverflow, e.pos());
  if (!within_budget()) [[unlikely]] KW_TRY(track_slow(e.pos()));
  const auto& call = e.as<FnCallExpr>();
  if (!call.op_token && call.ns.empty()) return plain_call(scope, call, e.pos());
  return fn_call(scope, call, e.pos());
}

}  // namespace knotwarden::engine::internal

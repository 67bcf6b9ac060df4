/*
 * Decides which vesk expressions and statements have no effect and so may be dropped, and starts
 * the optimizer on scripts and function bodies. The purity tests call one another down the syntax
 * tree, so one impure leaf makes everything around it impure. Each entry point fills a context
 * with the constants of the engine's global modules and hands it to an Optimizer, whose block
 * rewrites the statements until a pass changes nothing. With OptLevel::Off the statements stay as
 * they were.
 */
#include "knotwarden/engine/optimizer/optimizer.hpp"

#include "knotwarden/engine/optimizer/internal/optimizer_state.hpp"

namespace knotwarden::engine {

// ---- Tests ----

bool expr_is_pure(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::InterpolatedString:
    case ExprKind::Array: return std::ranges::all_of(e.items(), expr_is_pure);
    case ExprKind::Map:
      return std::ranges::all_of(e.as<MapNode>().entries, [](const auto& p) { return expr_is_pure(p.second); });
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Coalesce: return std::ranges::all_of(e.as<ExprListNode>().items, expr_is_pure);
    case ExprKind::Stmt: return std::ranges::all_of(e.as<BlockNode>().block.statements, stmt_is_pure);
    // Reading a variable can fail, or reach the host's resolver, so it counts as an effect. The
    // block rewrite has its own test for variables the parser found declared.
    case ExprKind::Variable: return false;
    default: return expr_is_constant(e);
  }
}

namespace {

using internal::optimizing::block_is_pure;

// The value of a `do` condition that ends the loop after its first pass.
bool ends_first_pass(const Expr& cond, bool until) {
  // `do {} while false` gives false == false and `do {} until true` gives true == true, so both
  // end after one pass; a condition that is no constant never qualifies.
  return cond.kind() == ExprKind::BoolConstant && cond.bool_value() == until;
}

}  // namespace

bool stmt_is_pure(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Noop: return true;
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      return !node.expr || expr_is_pure(*node.expr);
    }
    case StmtKind::Block: return block_is_pure(s.as<BlockNode>().block);
    case StmtKind::If: {
      const auto& f = s.as<FlowControl>();
      return expr_is_pure(f.expr) && block_is_pure(f.body) && block_is_pure(f.branch);
    }
    case StmtKind::Switch: {
      const auto& node = s.as<SwitchNode>();
      if (!expr_is_pure(node.item)) return false;
      const auto& c = node.cases;
      // Cases and ranges hold indices into c.expressions, so an arm that neither they nor the
      // default point to is not tested.
      const auto entry_pure = [&](std::size_t i) {
        return expr_is_pure(c.expressions[i].condition) && expr_is_pure(c.expressions[i].expr);
      };
      for (const auto& [h, list] : c.cases) {
        if (!std::ranges::all_of(list, [&](const CaseKey& k) { return entry_pure(k.index); })) return false;
      }
      for (const CaseRange& r : c.ranges) {
        if (!entry_pure(r.index)) return false;
      }
      // The default is taken without a guard, so its condition is not looked at.
      return !c.def_case || expr_is_pure(c.expressions[*c.def_case].expr);
    }
    case StmtKind::While: {
      const auto& f = s.as<FlowControl>();
      // The body never runs, so it need not be pure. A `while true` whose condition was rewritten
      // to unit fails the kind test and is kept.
      return f.expr.kind() == ExprKind::BoolConstant && !f.expr.bool_value();
    }
    case StmtKind::Do: {
      const auto& f = s.as<FlowControl>();
      return ends_first_pass(f.expr, (s.flags() & node_flags::kNegated) != 0) && block_is_pure(f.body);
    }
    case StmtKind::For: {
      const auto& f = s.as<ForNode>().flow;
      return expr_is_pure(f.expr) && block_is_pure(f.body);
    }
    case StmtKind::TryCatch: {
      const auto& f = s.as<FlowControl>();
      // A named catch variable is held in f.expr, and a variable is not pure, so such a statement
      // is kept.
      return expr_is_pure(f.expr) && block_is_pure(f.body) && block_is_pure(f.branch);
    }
    default: return false;
  }
}

// Looser than stmt_is_pure: declarations, imports and exports pass too when their own expressions
// are pure, because what they add belongs to the enclosing block.
bool stmt_is_internally_pure(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Var: return expr_is_pure(s.as<VarNode>().init);
    case StmtKind::Import: return expr_is_pure(s.as<ImportNode>().path);
    case StmtKind::Export: return true;
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      if (node.expr && node.expr->kind() == ExprKind::Stmt) {
        return std::ranges::all_of(node.expr->as<BlockNode>().block.statements, stmt_is_internally_pure);
      }
      return stmt_is_pure(s);
    }
    default: return stmt_is_pure(s);
  }
}

namespace {

using internal::optimizing::is_eval_call;

}  // namespace

// True when the statement may change the scope of the block around it; such a block cannot be
// merged into its parent, or its names would leak out.
bool stmt_is_block_dependent(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Var:
    case StmtKind::Import:
    case StmtKind::Export: return true;
    case StmtKind::FnCall: return is_eval_call(s.as<FnCallExpr>());
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      if (!node.expr) return false;
      if (node.expr->kind() == ExprKind::FnCall) return is_eval_call(node.expr->as<FnCallExpr>());
      // A custom syntax that may declare variables does so in its block,
      // as `eval` does.
      if (node.expr->kind() == ExprKind::Custom) return node.expr->as<CustomExpr>().scope_may_be_changed;
      if (node.expr->kind() == ExprKind::Stmt) {
        return std::ranges::all_of(node.expr->as<BlockNode>().block.statements, stmt_is_block_dependent);
      }
      return false;
    }
    default: return false;
  }
}

Expr expr_from_value(Dynamic value, Position pos) {
  switch (value.tag()) {
    case DynamicTag::Unit: return Expr::unit(pos);
    case DynamicTag::Bool: return Expr::boolean(value.as_bool(), pos);
    case DynamicTag::Str: return Expr::string(value.as_string(), pos);
    case DynamicTag::Char: return Expr::character(value.as_char(), pos);
    case DynamicTag::Int: return Expr::integer(value.as_int(), pos);
    case DynamicTag::Float: return Expr::floating(value.as_float(), pos);
    default: break;
  }
  // Values with no literal node of their own are boxed whole; the move is sound because each case
  // above has already returned.
  auto node = std::make_unique<ConstantNode>();
  node->value = std::move(value);
  return Expr(ExprKind::DynamicConstant, pos, std::move(node));
}

namespace {

using internal::optimizing::OptContext;
using internal::optimizing::Optimizer;

// Modules are pushed last to first, so a constant of the first module hides one of the same name
// in a later module. Entries point at the modules' own values, which must outlive the context.
OptContext make_context(Engine& engine, std::span<const std::shared_ptr<const Module>> lib, OptLevel level) {
  OptContext st{engine, level, lib, {}, false, true};
  for (auto it = engine.global_modules.rbegin(); it != engine.global_modules.rend(); ++it) {
    for (const auto& [name, value] : (*it)->variables) st.names.push_back({ImmutableString(name), std::nullopt, &value});
  }
  // A host that answers variable reads itself may answer any name, so no
  // name is known to hold a constant.
  if (engine.variable_resolver) st.substitute = false;
  return st;
}

}  // namespace

base::ThinVector<Stmt> optimize_script(Engine& engine, base::ThinVector<Stmt> statements,
                                       std::span<const std::shared_ptr<const Module>> lib, OptLevel level) {
  if (level == OptLevel::Off) return statements;
  OptContext st = make_context(engine, lib, level);
  Optimizer opt(st);
  // The last value is the script's result, so it is kept, and a closing `return x` becomes plain
  // `x`.
  opt.block(statements, true, false, true);
  return statements;
}

// Rewrites the caller's list in place and returns the summed list lengths over the passes: three
// statements that take two passes, with none dropped, add 3 + 3 = 6.
std::size_t optimizer_visits_for_testing(Engine& engine, base::ThinVector<Stmt>& statements,
                                         std::span<const std::shared_ptr<const Module>> lib, OptLevel level) {
  if (level == OptLevel::Off) return 0;
  OptContext st = make_context(engine, lib, level);
  Optimizer opt(st);
  opt.block(statements, true, false, true);
  return st.statement_visits;
}

std::function<void(ScriptFnDef&)> function_optimizer(Engine& engine, OptLevel level) {
  // The context is built at the first call and reused, so module constants are gathered once, not
  // per function. The engine is held by reference and must outlive the returned function.
  return [&engine, level, st = std::shared_ptr<OptContext>()](ScriptFnDef& fn) mutable {
    if (level == OptLevel::Off) return;
    if (!st) st = std::make_shared<OptContext>(make_context(engine, {}, level));
    const std::size_t base = st->names.size();
    // The parameters hide any constant of their names.
    for (const ImmutableString& p : fn.params) st->names.push_unknown(p);
    Optimizer opt(*st);
    opt.block(fn.body.statements, true, false, true);
    // The body gives back what it declared; its parameters are no other
    // body's.
    st->names.resize(base);
    // block carries a set flag through to its end, so a leftover one would count as a change in
    // the next body.
    st->changed = false;
  };
}

}  // namespace knotwarden::engine

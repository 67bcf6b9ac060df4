// The vesk optimizer's statement and block rewrites: if and switch folded
// on constants, statements simplified, and blocks pruned and flattened.

#include "knotwarden/engine/optimizer/internal/optimizer_state.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace knotwarden::engine::internal::optimizing {

// ---- Statements ----

void Optimizer::if_stmt(Stmt& s, bool keep_result) {
  auto& f = s.as<FlowControl>();
  // Both blocks empty: the condition stays in an `if`, whose run still
  // tests it for being a boolean.
  if (f.expr.kind() == ExprKind::BoolConstant) {
    changed();
    StmtBlock& taken = f.expr.bool_value() ? f.body : f.branch;
    if (!f.expr.bool_value() && taken.statements.empty()) {
      s = Stmt(StmtKind::Noop, f.expr.pos());
      return;
    }
    StmtBlock b = std::move(taken);
    sub_block(b, keep_result, true, false);
    if (b.statements.empty()) {
      s = Stmt(StmtKind::Noop, b.span.start);
    } else {
      s = block_stmt(std::move(b));
    }
    return;
  }
  if (f.body.statements.size() == 1 && f.branch.statements.empty() && f.body.statements.front().kind() == StmtKind::If &&
      f.body.statements.front().as<FlowControl>().branch.statements.empty()) {
    changed();
    Stmt inner = std::move(f.body.statements.front());
    auto& g = inner.as<FlowControl>();
    StmtBlock body = std::move(g.body);
    sub_block(body, keep_result, true, false);
    Expr inner_cond = take(g.expr);
    expr(inner_cond, false);
    if (f.expr.kind() == ExprKind::And) {
      f.expr.as<ExprListNode>().items.push_back(std::move(inner_cond));
    } else {
      expr(f.expr, false);
      auto list = std::make_unique<ExprListNode>();
      list->items.push_back(take(f.expr));
      list->items.push_back(std::move(inner_cond));
      f.expr = Expr(ExprKind::And, s.own_pos(), std::move(list));
    }
    f.body = std::move(body);
    return;
  }
  expr(f.expr, false);
  sub_block(f.body, keep_result, true, false);
  sub_block(f.branch, keep_result, true, false);
}

StmtBlock Optimizer::case_body(std::optional<std::size_t> def_case, SwitchCasesCollection& c) {
  if (!def_case) return StmtBlock{};
  Stmt st = expr_stmt(take(c.expressions[*def_case].expr));
  stmt(st, true);
  return stmt_into_block(std::move(st));
}

void Optimizer::promote_case(Stmt& s, SwitchCasesCollection& c, std::size_t index, Position at) {
  changed();
  GuardedExpr& entry = c.expressions[index];
  if (entry.condition.kind() == ExprKind::BoolConstant && entry.condition.bool_value()) {
    Stmt st = expr_stmt(take(entry.expr));
    stmt(st, true);
    s = std::move(st);
    return;
  }
  Expr cond = take(entry.condition);
  expr(cond, false);
  auto flow = std::make_unique<FlowControl>();
  flow->expr = std::move(cond);
  flow->body = stmt_into_block(expr_stmt(take(entry.expr)));
  flow->branch = case_body(c.def_case, c);
  s = Stmt(StmtKind::If, at, std::move(flow));
}

namespace {

bool is_true(const Expr& e) { return e.kind() == ExprKind::BoolConstant && e.bool_value(); }
bool is_false(const Expr& e) { return e.kind() == ExprKind::BoolConstant && !e.bool_value(); }

}  // namespace

// A switch on a constant value becomes the case it would choose, when that
// choice needs no guard evaluated at run time before it.
bool Optimizer::switch_constant(Stmt& s, bool keep_result) {
  (void)keep_result;
  auto& node = s.as<SwitchNode>();
  if (node.item.kind() != ExprKind::DynamicConstant) return false;
  const Dynamic& v = node.item.as<ConstantNode>().value;
  if (!is_hashable(v)) return false;
  const DynamicTag tag = opened_value(v).tag();
  // Ranges hold integers and compare floats; other numbers are left to the run.
  if (tag == DynamicTag::Decimal) return false;
  SwitchCasesCollection& c = node.cases;
  const Position at = expr_start_position(node.item);
  EngineHasher h;
  hash_dynamic(v, h);
  if (auto it = c.cases.find(h.finish()); it != c.cases.end()) {
    // The first unconditional case decides when every case before it is
    // known not to match; a guard the run must evaluate first leaves the
    // switch to the run. Only the cases of the item's own literal count.
    base::SmallVector<std::size_t, 2> own;
    for (const CaseKey& k : it->second) {
      if (hash_equal(k.value, v)) own.push_back(k.index);
    }
    for (std::size_t index : own) {
      const Expr& cond = c.expressions[index].condition;
      if (is_true(cond) || (own.size() == 1 && !is_false(cond))) {
        const std::size_t chosen = index;
        c.cases.clear();
        promote_case(s, c, chosen, at);
        return true;
      }
      if (!is_false(cond)) return false;
    }
  }
  if (!c.ranges.empty()) {
    if (tag != DynamicTag::Int && tag != DynamicTag::Float) {
      // In no range.
    } else {
      const Dynamic& n = opened_value(v);
      for (const CaseRange& r : c.ranges) {
        bool inside = false;
        if (tag == DynamicTag::Int) {
          const std::int64_t i = n.as_int();
          inside = i >= r.start && (r.inclusive ? i <= r.end : i < r.end);
        } else {
          const double x = n.as_float();
          inside = x >= static_cast<double>(r.start) &&
                   (r.inclusive ? x <= static_cast<double>(r.end) : x < static_cast<double>(r.end));
        }
        if (!inside) continue;
        const Expr& cond = c.expressions[r.index].condition;
        if (is_true(cond)) {
          promote_case(s, c, r.index, at);
          return true;
        }
        if (!is_false(cond)) return false;
      }
    }
  }
  changed();
  if (c.def_case) {
    Stmt st = expr_stmt(take(c.expressions[*c.def_case].expr));
    stmt(st, true);
    s = std::move(st);
  } else {
    StmtBlock b;
    b.span = Span{s.own_pos(), s.own_pos()};
    s = block_stmt(std::move(b));
  }
  return true;
}

void Optimizer::switch_stmt(Stmt& s, bool keep_result) {
  if (switch_constant(s, keep_result)) return;
  auto& node = s.as<SwitchNode>();
  SwitchCasesCollection& c = node.cases;
  expr(node.item, false);
  for (GuardedExpr& g : c.expressions) {
    if (!go_on()) return;
    expr(g.condition, false);
    expr(g.expr, false);
    if (is_false(g.condition) && g.expr.kind() != ExprKind::Unit) {
      g.expr = Expr::unit(g.expr.pos());
      changed();
    }
  }
  for (auto it = c.cases.begin(); it != c.cases.end();) {
    auto& list = it->second;
    // A case after an unconditional one of the same literal is never
    // taken; one of another literal that shares the hash still may be.
    base::SmallVector<CaseKey, 2> kept;
    // The kept unconditional cases: distinct literals of one hash, so a
    // few, however many guarded arms share the bucket.
    base::SmallVector<std::size_t, 2> unconditional;
    for (CaseKey& k : list) {
      const bool after_unconditional = std::ranges::any_of(
          unconditional, [&](std::size_t e) { return hash_equal(kept[e].value, k.value); });
      if (after_unconditional || is_false(c.expressions[k.index].condition)) {
        changed();
        continue;
      }
      if (is_true(c.expressions[k.index].condition)) unconditional.push_back(kept.size());
      kept.push_back(std::move(k));
    }
    if (kept.size() != list.size()) changed();
    list = std::move(kept);
    if (list.empty()) {
      it = c.cases.erase(it);
      changed();
    } else {
      ++it;
    }
  }
  const std::size_t ranges = c.ranges.size();
  base::SmallVector<CaseRange, 3> kept_ranges;
  for (const CaseRange& r : c.ranges) {
    if (!is_false(c.expressions[r.index].condition)) kept_ranges.push_back(r);
  }
  if (kept_ranges.size() != ranges) {
    c.ranges = std::move(kept_ranges);
    changed();
  }
  if (c.def_case) expr(c.expressions[*c.def_case].expr, false);
  // The arms still reached, marked in one pass over the cases: a switch of
  // many arms stays linear.
  std::vector<bool> used(c.expressions.size(), false);
  if (c.def_case && *c.def_case < used.size()) used[*c.def_case] = true;
  for (const auto& [h, list] : c.cases) {
    for (const CaseKey& k : list) {
      if (k.index < used.size()) used[k.index] = true;
    }
  }
  for (const CaseRange& r : c.ranges) {
    if (r.index < used.size()) used[r.index] = true;
  }
  for (std::size_t i = 0; i < c.expressions.size(); ++i) {
    if (!used[i] && c.expressions[i].expr.kind() != ExprKind::Unit) {
      c.expressions[i].expr = Expr::unit(c.expressions[i].expr.pos());
      changed();
    }
  }
}

namespace {

std::optional<TokenKind> op_assign_token_for(std::string_view op) {
  static constexpr std::pair<std::string_view, TokenKind> table[] = {
      {"+", TokenKind::PlusAssign},       {"-", TokenKind::MinusAssign},      {"*", TokenKind::MultiplyAssign},
      {"/", TokenKind::DivideAssign},     {"%", TokenKind::ModuloAssign},     {"**", TokenKind::PowerOfAssign},
      {"<<", TokenKind::LeftShiftAssign}, {">>", TokenKind::RightShiftAssign}, {"|", TokenKind::OrAssign},
      {"^", TokenKind::XOrAssign},        {"&", TokenKind::AndAssign},
  };
  for (const auto& [text, token] : table) {
    if (text == op) return token;
  }
  return std::nullopt;
}

bool plain_variable_named(const Expr& e, std::string_view name) {
  return e.kind() == ExprKind::Variable && e.as<VariableNode>().ns.empty() && e.as<VariableNode>().name.view() == name;
}

}  // namespace

void Optimizer::stmt(Stmt& s, bool keep_result) {
  if (!go_on()) return;
  switch (s.kind()) {
    case StmtKind::Noop:
    case StmtKind::Export: return;
    case StmtKind::BreakLoop:
    case StmtKind::Return: {
      auto& node = s.as<ExprStmtNode>();
      if (node.expr) expr(*node.expr, false);
      return;
    }
    case StmtKind::Var:
      if ((s.flags() & node_flags::kConstant) == 0) expr(s.as<VarNode>().init, false);
      return;
    case StmtKind::Import: expr(s.as<ImportNode>().path, false); return;
    case StmtKind::If: if_stmt(s, keep_result); return;
    case StmtKind::While: {
      auto& f = s.as<FlowControl>();
      if (is_false(f.expr)) {
        s = Stmt(StmtKind::Noop, f.expr.pos());
        changed();
        return;
      }
      expr(f.expr, false);
      if (is_true(f.expr)) f.expr = Expr::unit(f.expr.pos());
      sub_block(f.body, false, true, false);
      return;
    }
    case StmtKind::Do: {
      auto& f = s.as<FlowControl>();
      expr(f.expr, false);
      sub_block(f.body, false, true, false);
      return;
    }
    case StmtKind::For: {
      auto& node = s.as<ForNode>();
      expr(node.flow.expr, false);
      // The loop's variables hide any constant of their names.
      const std::size_t known = st_.names.size();
      st_.names.push_unknown(node.var.name);
      if (node.counter) st_.names.push_unknown(node.counter->name);
      sub_block(node.flow.body, false, true, false);
      st_.names.resize(known);
      return;
    }
    case StmtKind::Assignment: {
      auto& node = s.as<AssignmentNode>();
      if (node.op.op_assign == TokenKind::Equals && node.lhs.kind() == ExprKind::Variable &&
          node.lhs.as<VariableNode>().ns.empty() && node.rhs.kind() == ExprKind::FnCall) {
        auto& call = node.rhs.as<FnCallExpr>();
        const auto token = op_assign_token_for(call.name.view());
        if (token && call.ns.empty() && call.op_token && call.args.size() == 2 &&
            plain_variable_named(call.args[0], node.lhs.as<VariableNode>().name.view())) {
          changed();
          node.op = make_op_assignment(*token, node.rhs.pos());
          Expr second = std::move(call.args[1]);
          node.rhs = std::move(second);
          return;
        }
      }
      // The target stays as written: a constant there must still be
      // refused by the run.
      expr(node.rhs, false);
      return;
    }
    case StmtKind::FnCall: {
      const Position at = s.own_pos();
      // Every pass over the block comes here: the call's own box goes to the
      // expression and back, where a copy would make a new box a pass.
      Expr e = s.owns_box() ? Expr(ExprKind::FnCall, at, s.take_box())
                            : Expr(ExprKind::FnCall, at, std::make_unique<FnCallExpr>(std::move(s.as<FnCallExpr>())));
      expr(e, false);
      if (e.kind() == ExprKind::FnCall) {
        const Position pos = e.pos();
        s = Stmt(StmtKind::FnCall, pos, e.take_box());
      } else {
        s = expr_stmt(std::move(e));
      }
      return;
    }
    case StmtKind::Block: {
      StmtBlock& b = s.as<BlockNode>().block;
      sub_block(b, keep_result, true, false);
      if (b.statements.empty()) {
        s = Stmt(StmtKind::Noop, b.span.start);
        changed();
      } else if (b.statements.size() == 1 && !stmt_is_block_dependent(b.statements.front())) {
        Stmt only = std::move(b.statements.front());
        s = std::move(only);
        changed();
      }
      return;
    }
    case StmtKind::TryCatch: {
      auto& f = s.as<FlowControl>();
      if (block_is_pure(f.body) && block_fits(st_.engine, f.body)) {
        StmtBlock b = std::move(f.body);
        sub_block(b, false, true, false);
        s = block_stmt(std::move(b));
        changed();
        return;
      }
      sub_block(f.body, false, true, false);
      const std::size_t known = st_.names.size();
      if (f.expr.kind() == ExprKind::Variable) st_.names.push_unknown(f.expr.as<VariableNode>().name);
      sub_block(f.branch, false, true, false);
      st_.names.resize(known);
      return;
    }
    case StmtKind::Expr: {
      auto& node = s.as<ExprStmtNode>();
      if (!node.expr) return;
      if (node.expr->kind() == ExprKind::Stmt) {
        changed();
        StmtBlock b = std::move(node.expr->as<BlockNode>().block);
        if (b.statements.empty()) {
          s = Stmt(StmtKind::Noop, b.span.start);
          return;
        }
        sub_block(b, true, true, false);
        s = block_stmt(std::move(b));
        return;
      }
      if (node.expr->kind() == ExprKind::FnCall) {
        changed();
        // The statements after an eval in this pass see its scope too.
        if (is_eval_call(node.expr->as<FnCallExpr>())) st_.substitute = false;
        const Position at = node.expr->pos();
        s = Stmt(StmtKind::FnCall, at, node.expr->take_box());
        return;
      }
      expr(*node.expr, false);
      return;
    }
    case StmtKind::Share: {
      auto& entries = s.as<ShareNode>().entries;
      if (entries.empty()) {
        s = Stmt(StmtKind::Noop, Position::none());
        changed();
        return;
      }
      if (!st_.substitute) return;
      base::SmallVector<ShareEntry, 5> kept;
      for (ShareEntry& entry : entries) {
        if (st_.find_constant(entry.name.view()) == nullptr) kept.push_back(std::move(entry));
      }
      if (kept.size() != entries.size()) changed();
      entries = std::move(kept);
      return;
    }
    case StmtKind::Switch: switch_stmt(s, keep_result); return;
  }
}

namespace {

// ---- Blocks ----

// A declaration of a plain variable from a literal at a function's or a
// script's own level: nothing there rewrites it (a declaration changes its
// scope, so it is never dropped, and its value is no constant to pass on)
// and nothing before it can be dropped on its account.
bool inert_declaration(const Stmt& s) {
  if (s.kind() != StmtKind::Var || s.flags() != 0) return false;
  return expr_is_leaf(s.as<VarNode>().init.kind());
}

}  // namespace

// A constant's value is rewritten until it stops changing before the
// names after it are looked at: a rewrite visits an operator before its
// operands, so `v0 + 1` becomes `1 + 1` in one visit and 2 in the next.
// Left to the block's passes, a chain of constants each reading the one
// before would fold one more link a pass, a pass over the whole block
// apiece. The rounds are bounded by the value's own nesting, not by the
// block. (Once a rewrite ends substitution, the block's passes go on as
// they would: a round then could see less than the pass did.)
void Optimizer::constant_value(Expr& init) {
  const bool outer = st_.changed;
  bool any = false;
  for (;;) {
    st_.changed = false;
    expr(init, false);
    if (!st_.changed) break;
    any = true;
    if (expr_is_constant(init) || !st_.substitute) break;
  }
  st_.changed = outer || any;
}

template <class List>
void Optimizer::block(List& list, bool keep_result, bool nested, bool unwrap_return) {
  if (list.empty()) return;
  bool dirty = st_.changed;
  // A script's run of such declarations (10^5 of them make a hostile
  // script) is passed over in every pass below but for its names.
  const std::size_t inert =
      nested ? 0 : static_cast<std::size_t>(std::ranges::find_if_not(list, inert_declaration) - list.begin());
  // Nested blocks that declare nothing join the list, blocks inside them
  // too: one pass, with the blocks being opened on a stack, so that a
  // script of many blocks stays linear.
  const auto joins = [](Stmt& s) {
    return s.kind() == StmtKind::Block &&
           !std::ranges::any_of(s.as<BlockNode>().block.statements, stmt_is_block_dependent);
  };
  if (std::any_of(list.begin() + inert, list.end(), joins)) {
    std::vector<Stmt> flat;
    flat.reserve(list.size());
    std::vector<std::pair<Stmt*, Stmt*>> open;
    open.emplace_back(std::to_address(list.begin() + inert), std::to_address(list.begin() + list.size()));
    while (!open.empty()) {
      if (open.back().first == open.back().second) {
        open.pop_back();
        continue;
      }
      Stmt& s = *open.back().first++;
      if (joins(s)) {
        auto& inner = s.as<BlockNode>().block.statements;
        open.emplace_back(std::to_address(inner.begin()), std::to_address(inner.begin() + inner.size()));
      } else {
        flat.push_back(std::move(s));
      }
    }
    truncate(list, inert);
    for (Stmt& s : flat) {
      list.emplace_back();
      list[list.size() - 1] = std::move(s);
    }
    dirty = true;
  }
  const bool substitute_on_entry = st_.substitute;
  for (;;) {
    st_.changed = false;
    st_.statement_visits += list.size();
    const std::size_t known = st_.names.size();
    // Nothing after a jump runs.
    if (auto jump = std::find_if(list.begin() + inert, list.end(), is_jump); jump != list.end() && jump + 1 != list.end()) {
      truncate(list, static_cast<std::size_t>(jump + 1 - list.begin()));
      changed();
    }
    st_.names.push_unknowns(inert, [&](std::size_t i) -> const ImmutableString& {
      const Stmt& s = list[i];
      return s.as<VarNode>().name.name;
    });
    for (std::size_t i = inert; i < list.size(); ++i) {
      Stmt& s = list[i];
      if (s.kind() == StmtKind::Var) {
        auto& node = s.as<VarNode>();
        if ((s.flags() & node_flags::kConstant) != 0) {
          constant_value(node.init);
        } else {
          expr(node.init, false);
        }
        if ((s.flags() & node_flags::kConstant) != 0 && expr_is_constant(node.init)) {
          st_.names.push_back(KnownName{node.name.name, expr_literal_value(node.init), nullptr});
        } else {
          st_.names.push_unknown(node.name.name);
        }
      } else {
        stmt(s, keep_result && i + 1 == list.size());
      }
    }
    // Statements without effect.
    std::size_t last_effect = inert == 0 ? 0 : inert - 1;
    for (std::size_t i = inert; i < list.size(); ++i) {
      if (!block_pure(list[i], nested)) last_effect = i;
    }
    // One pass that closes the gaps as it goes: erasing statements one by
    // one would move the rest of the list each time (a script of a million
    // bare `1;` statements took minutes). Indices are the list's as it was.
    {
      const std::size_t n = list.size();
      const std::size_t last_droppable = keep_result && n > 0 ? n - 1 : n;  // a kept result stays
      std::size_t kept = inert;
      for (std::size_t i = inert; i < n; ++i) {
        const Stmt& s = list[i];
        // A variable the parser found declared: reading one that is not
        // would fail.
        const bool bare_variable = s.kind() == StmtKind::Expr && s.as<ExprStmtNode>().expr &&
                                   s.as<ExprStmtNode>().expr->kind() == ExprKind::Variable &&
                                   (s.as<ExprStmtNode>().expr->byte1() != 0 ||
                                    s.as<ExprStmtNode>().expr->as<VariableNode>().index != 0);
        const bool drop =
            i < last_droppable && ((block_pure(s, nested) && i >= last_effect) || bare_variable || pure(s));
        if (drop) {
          changed();
          continue;
        }
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
      truncate(list, kept);
    }
    // The end of the list.
    for (;;) {
      if (list.empty()) break;
      Stmt& last = list.back();
      const bool has_value = last.kind() == StmtKind::Return && last.as<ExprStmtNode>().expr.has_value();
      if (!keep_result) {
        if (list.size() == 1 && block_pure(last, nested)) {
          list.clear();
        } else if (unwrap_return && is_plain_return(last) && !has_value) {
          list.pop_back();
        } else if (unwrap_return && is_plain_return(last) && pure(*last.as<ExprStmtNode>().expr)) {
          list.pop_back();
        } else if (block_pure(last, nested)) {
          list.pop_back();
        } else {
          break;
        }
        changed();
        continue;
      }
      if (list.size() == 1 && unwrap_return && is_plain_return(last) && !has_value) {
        list.clear();
      } else if (list.size() == 1 && !is_value_stmt(last) && block_pure(last, nested)) {
        list.clear();
      } else if (list.size() >= 2 && unwrap_return && is_plain_return(last) && !has_value &&
                 !is_value_stmt(list[list.size() - 2])) {
        list.pop_back();
      } else if (unwrap_return && is_plain_return(last)) {
        if (has_value) {
          Expr v = std::move(*last.as<ExprStmtNode>().expr);
          last = expr_stmt(std::move(v));
        } else {
          last = Stmt(StmtKind::Noop, last.own_pos());
        }
      } else if (list.size() >= 2 && last.kind() == StmtKind::Noop && is_value_stmt(list[list.size() - 2])) {
        break;
      } else if (list.size() >= 2 && !is_value_stmt(last) && block_pure(last, nested)) {
        if (is_value_stmt(list[list.size() - 2])) {
          last = Stmt(StmtKind::Noop, last.own_pos());
        } else {
          list.pop_back();
        }
      } else {
        break;
      }
      changed();
    }
    st_.names.resize(known);
    st_.substitute = substitute_on_entry;
    if (!st_.changed) break;
    dirty = true;
  }
  if (dirty) st_.changed = true;
}

// The lists a block's rewrite runs over: a block's statements and a
// script's body.
template void Optimizer::block(decltype(StmtBlock::statements)&, bool, bool, bool);
template void Optimizer::block(base::ThinVector<Stmt>&, bool, bool, bool);

}  // namespace knotwarden::engine::internal::optimizing

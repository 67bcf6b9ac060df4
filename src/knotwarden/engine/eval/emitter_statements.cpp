#include "knotwarden/engine/eval/internal/emitter.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/engine/eval/internal/switch_choice.hpp"

namespace knotwarden::engine::internal::emitting {

// The condition's jumps, the body, and past it the `else` branch (each
// a rewinding block's value into r where `value`; a statement's `if`
// with no `else` has no jump past it). The statement's count is the
// caller's.
void Emitter::if_else(const FlowControl& f, Reg r, bool value) {
  std::vector<std::size_t> fails;
  condition(f.expr, r, fails);
  arm(f.body.statements, r, value);
  flush();
  if (!value && f.branch.statements.empty()) {
    land(fails);
    return;
  }
  const std::size_t skip = p_.code.size();
  emit(RegOp::Jump, nullptr);
  land(fails);
  arm(f.branch.statements, r, value);
  flush();
  p_.code[skip].target = here();
}

// Whether statement() takes a declaration, an assignment or a return
// itself.
bool Emitter::takes(const Stmt& s) const {
  switch (s.kind()) {
    case StmtKind::Var: return true;
    case StmtKind::Assignment: {
      const auto& node = s.as<AssignmentNode>();
      // (Where the name has no slot, the instruction finds it by name.)
      return node.lhs.kind() == ExprKind::Variable && node.lhs.as<VariableNode>().ns.empty();
    }
    // (Any other is raised.)
    case StmtKind::Return: return true;
    default: return false;
  }
}

void Emitter::statements(std::span<const Stmt> stmts) {
  for (const Stmt& s : stmts) statement(s);
}

// The statement, with its value left in `value` where it has one, as a
// block's last statement gives it.
void Emitter::statement(const Stmt& s, std::optional<Reg> value) {
  const Reg r = value.value_or(base_);
  // (Each case the machine takes ends in `return taken();`: a statement's
  // own, which a value's is not but for a loop's.)
  const auto taken = [this, &value] { taken_ += value ? 0 : 1; };
  bound_pending();
  if (!value && !go_on()) {
    window(&s, base_, 1, false);
    return;
  }
  switch (s.kind()) {
    case StmtKind::Var:
    case StmtKind::Assignment:
    case StmtKind::Return:
    case StmtKind::Share:
    case StmtKind::Import:
    case StmtKind::Export:
    case StmtKind::BreakLoop:
      if (value) {
        // Their value is unit (a `break` or `continue` leaves before it
        // is made), unless the statement is made whole in a window,
        // which then gives it. (It may emit nothing of its own: its
        // counts can wait for the next instruction.)
        const std::size_t before = p_.code.size();
        statement(s);
        if (p_.code.size() > before) {
          Insn& last = p_.code.back();
          if ((last.op == RegOp::Window || last.op == RegOp::Untaken) && last.node == &s) {
            last.b = 2;
            last.dst = r;
            return;
          }
        }
        // A `break` or `continue` the program takes is a jump or a raise:
        // nothing runs after it to read r.
        if (s.kind() != StmtKind::BreakLoop) emit(RegOp::Drop, nullptr).a = r;
        return;
      }
      break;
    default: break;
  }
  switch (s.kind()) {
    case StmtKind::Noop:
      count(s.own_pos());
      if (value) emit(RegOp::Drop, nullptr).a = r;
      return taken();
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      count(s.own_pos());
      if (!node.expr) {
        if (value) emit(RegOp::Drop, nullptr).a = r;
        return taken();
      }
      expr(*node.expr, r);
      if (value) {
        emit(RegOp::Unshare, nullptr).a = r;
        return;
      }
      // An expression no instruction takes adds nothing of the
      // program's own.
      if (p_.code.back().op != RegOp::Untaken || p_.code.back().node != &*node.expr) ++taken_;
      emit(RegOp::Drop, nullptr).a = r;
      return;
    }
    case StmtKind::Var: {
      const auto& node = s.as<VarNode>();
      count(s.own_pos());
      if (!o_.declarations) {
        // A filter or a scope without shadowing judges the name before
        // the value is made, as the tree does.
        emit(RegOp::ThisAssign, &s);
        expr(node.init, base_);
        emit(RegOp::DeclareGeneral, &s).a = base_;
        return taken();
      }
      // One that reuses an entry makes no room first.
      if (node.index == 0) emit(RegOp::VarRoom, &s);
      expr(node.init, base_);
      const bool plain = s.flags() == 0 && node.index == 0;
      Insn& in = emit(plain ? RegOp::Declare : RegOp::DeclareGeneral, &s);
      in.a = base_;
      in.b = owns_name();
      return taken();
    }
    case StmtKind::Assignment: {
      const auto& node = s.as<AssignmentNode>();
      if (this_property(node.lhs)) {
        // The statement's count, the right side's, then the chain's
        // assignment, as the tree makes them.
        count(s.own_pos());
        expr(node.rhs, base_);
        emit(RegOp::ThisAssign, &s).a = base_;
        return taken();
      }
      const std::optional<ElementAssignment> links =
          o_.names_by_name ? std::nullopt : element_assignment_links(node.lhs);
      // An element straight under a placed local is a chain of one fixed
      // link (PathAssign), which the machine changes in place.
      if (links && links->middle == nullptr && links->root->kind() == ExprKind::Variable &&
          bound_in_place(*links->root) && chain_assignment(node, s)) {
        return taken();
      }
      if (links && (links->root->kind() == ExprKind::ThisPtr || slot_of(*links->root) != 0) &&
          (links->key->kind() == ExprKind::Property || plain_operand(*links->key, base_))) {
        // The statement's count, the right side's, then the index's as
        // the chain counts it (the link's, the key's) and the index.
        count(s.own_pos());
        expr(node.rhs, base_);
        if (links->key->kind() != ExprKind::Property) {
          if (links->middle != nullptr) count(links->link->pos());
          count(links->key->pos());
          expr(*links->key, static_cast<Reg>(base_ + 1));
        }
        Insn& in = emit(RegOp::ElementAssign, &s);
        in.a = base_;
        in.b = static_cast<Reg>(base_ + 1);
        // (The root where the binder placed it.)
        if (links->root->kind() == ExprKind::Variable) in.target = slot_of(*links->root);
        return taken();
      }
      if (chain_assignment(node, s)) return taken();
      if (node.lhs.kind() == ExprKind::ThisPtr ||
          (node.lhs.kind() == ExprKind::Variable && !node.lhs.as<VariableNode>().ns.empty())) {
        // The statement's count, `this` found bound, the right side,
        // the target's count with the assignment, as the tree makes them.
        // A namespaced name takes no assignment: the same counts, then
        // its error.
        count(s.own_pos());
        if (node.lhs.kind() == ExprKind::ThisPtr) emit(RegOp::ThisBound, &s);
        expr(node.rhs, base_);
        count(node.lhs.pos());
        emit(RegOp::AssignValue, &s).a = base_;
        return taken();
      }
      if (!takes(s)) break;
      count(s.own_pos());
      Tail tail;
      OperandKind kind = OperandKind::Register;
      Reg place = base_;
      std::int64_t imm = 0;
      if (bound_in_place(node.rhs)) {
        read_in_place(node.rhs, kind, place, imm, tail);
        tail.push_back(node.lhs.pos());
      } else {
        expr(node.rhs, base_);
        count(node.lhs.pos());
      }
      Insn& in = emit(typed_assign(node.op.op_assign, kind), &s);
      in.a = place;
      in.ka = kind;
      in.imm = imm;
      in.target = slot_of(node.lhs);
      in.tok = node.op.op_assign;
      add_tail(in, tail);
      return taken();
    }
    case StmtKind::If:
      count(s.own_pos());
      if_else(s.as<FlowControl>(), r, value.has_value());
      return taken();
    case StmtKind::Block: {
      const auto& stmts = s.as<BlockNode>().block.statements;
      count(s.own_pos());
      arm(stmts, r, value.has_value());
      return taken();
    }
    case StmtKind::Switch: {
      const auto& node = s.as<SwitchNode>();
      count(s.own_pos());
      switch_arms(node, r, value.has_value());
      if (!value) emit(RegOp::Drop, nullptr).a = r;
      return taken();
    }
    case StmtKind::FnCall:
      // (The statement's count is the call's.)
      if (!call_taken(s.as<FnCallExpr>(), s.own_pos(), r)) break;
      if (!value) emit(RegOp::Drop, nullptr).a = r;
      return taken();
    case StmtKind::TryCatch: {
      const auto& f = s.as<FlowControl>();
      count(s.own_pos());
      try_catch(f, r, value.has_value());
      return taken();
    }
    case StmtKind::While:
    case StmtKind::Do:
      if (!nested_loop(s, value)) break;
      ++taken_;
      return;
    case StmtKind::For:
      if (!nested_for(s.as<ForNode>(), s.own_pos(), value)) break;
      ++taken_;
      return;
    case StmtKind::BreakLoop: {
      const auto& value = s.as<ExprStmtNode>().expr;
      // A `break` of a loop the program does not run ends the run with
      // it as its failure.
      if (loop_ == nullptr) {
        raise(s);
        return taken();
      }
      count(s.own_pos());
      const bool breaks = (s.flags() & node_flags::kBreak) != 0;
      const bool to_value = value && breaks && loop_->value;
      if (to_value) {
        expr(*value, *loop_->value);
      } else if (value) {
        // A value no one takes is evaluated all the same.
        expr(*value, base_);
        emit(RegOp::Drop, nullptr).a = base_;
      }
      // What is open inside the loop closed, innermost first.
      // (A block's LeaveBlock here names the block's depth: a block that
      // turns out plain is left by none, see leave().)
      for (std::size_t k = opens_.size(); k > loop_->opens; --k) {
        Insn& out = emit(opens_[k - 1], nullptr);
        if (out.op == RegOp::LeaveBlock) out.imm = static_cast<std::int64_t>(k);
      }
      (to_value ? loop_->valued_breaks : breaks ? loop_->breaks : loop_->continues).push_back(here());
      emit(RegOp::Jump, nullptr);
      ++loop_->jumps;
      return taken();
    }
    case StmtKind::Return: {
      if (!function_ || in_window_ || (s.flags() & node_flags::kBreak) != 0) {
        raise(s);
        return taken();
      }
      raise(s, RegOp::Ret).b = 1;
      return taken();
    }
    case StmtKind::Share:
    case StmtKind::Export:
      count(s.own_pos());
      emit(s.kind() == StmtKind::Share ? RegOp::ShareCells : RegOp::ExportName, &s);
      return taken();
    case StmtKind::Import: {
      // Into the block the program opened around it, whose mark says
      // what the import's cache level replaces; into the pass of a `for`
      // loop of the program, whose mark its record keeps (target: the
      // record's place); into the pass of a loop body's own program,
      // whose block the loop that runs it opened and hands to the frame
      // (b 3); or into the top-level list's own
      // level, which no block puts back.
      if (blocks_ == 0 && !top_level_ && !pass_level_) break;
      count(s.own_pos());
      Insn& in = emit(RegOp::ImportModule, &s);
      if (blocks_ == 0 && pass_level_) {
        in.b = 3;
      } else if (!opens_.empty() && opens_.back() == RegOp::ForEnd) {
        in.b = 2;
        in.target = static_cast<std::uint32_t>(
            std::ranges::count_if(opens_, [](RegOp op) { return op != RegOp::LeaveBlock; }) - 1);
      } else {
        in.b = blocks_ == 0 ? 1 : 0;
      }
      return taken();
    }
    default: break;
  }
  const bool room = window_node_ != &s && r != 0;
  window(&s, r, value ? 2 : 1, room);
  if (room) taken();
}

// A `throw`, a `return` or a loop's `break` or `continue` that leaves
// the program as a failure: the statement's count, its value's, then
// the failure (which a `try` of the program may catch). A `return` the
// function's program takes is made as one, then its Ret.
Insn& Emitter::raise(const Stmt& s, RegOp op) {
  const auto& value = s.as<ExprStmtNode>().expr;
  count(s.own_pos());
  if (value) {
    expr(*value, base_);
  } else {
    emit(RegOp::Drop, nullptr).a = base_;
  }
  Insn& in = emit(op, op == RegOp::Raise ? &s : nullptr);
  in.a = base_;
  return in;
}

// An integer assignment or op-assignment computed before any lookup is
// typed by where its value is read, so the dispatch loop does not ask.
RegOp Emitter::typed_assign(TokenKind tok, OperandKind kind) const {
  const bool typed = tok == TokenKind::Equals || tok == TokenKind::PlusAssign || tok == TokenKind::MinusAssign ||
                     tok == TokenKind::MultiplyAssign || tok == TokenKind::DivideAssign ||
                     tok == TokenKind::ModuloAssign;
  if (!typed || !o_.operators) return RegOp::Assign;
  return kind == OperandKind::Slot ? RegOp::AssignS : kind == OperandKind::Register ? RegOp::AssignR : RegOp::AssignI;
}

// The switch's item into r, then Switch and its table: one Jump per
// case, in the cases' order, and one for no case, each to its arm (the
// arm's value into r where `value`, as the tree's expr() of the arm
// makes it: a statement arm is a rewinding block), which goes on past
// the last. No case leaves unit.
//
// Where a guard is to be evaluated, SwitchNext tries the cases in
// turn, the item kept in r and how far it went in r + 1: a guard's test
// (evaluated in r + 2, as an `if`'s) goes back to it where it fails.
void Emitter::switch_arms(const SwitchNode& node, Reg r, bool value) {
  const auto& arms = node.cases.expressions;
  const bool guarded = std::ranges::any_of(
      arms, [](const GuardedExpr& arm) { return arm.condition.kind() != ExprKind::BoolConstant; });
  expr(node.item, r);
  std::size_t table = 0;
  if (guarded) {
    Insn& tried = emit(RegOp::Const, nullptr);
    tried.dst = static_cast<Reg>(r + 1);
    tried.imm = 0;
    const std::size_t next = here();
    Insn& sw = emit(RegOp::SwitchNext, &node);
    sw.a = r;
    sw.b = static_cast<Reg>(r + 1);
    table = here();
    // (A constant guard's entry is never taken.)
    for (std::size_t k = 0; k < 2 * arms.size() + 1; ++k) {
      emit(RegOp::Jump, nullptr).target = static_cast<std::uint32_t>(table + arms.size());
    }
    for (std::size_t k = 0; k < arms.size(); ++k) {
      if (arms[k].condition.kind() == ExprKind::BoolConstant) continue;
      p_.code[table + arms.size() + 1 + k].target = here();
      std::vector<std::size_t> fails;
      condition(arms[k].condition, static_cast<Reg>(r + 2), fails);
      flush();
      for (const std::size_t at : fails) p_.code[at].target = static_cast<std::uint32_t>(next);
      emit(RegOp::Drop, nullptr).a = r;
      // (On to the case's arm, below.)
      emit(RegOp::Jump, nullptr).target = static_cast<std::uint32_t>(table + k);
    }
  } else {
    Insn& sw = emit(RegOp::Switch, &node);
    sw.a = r;
    if (IntegerSwitchTable t = integer_switch_table(node.cases); !t.choices.empty()) {
      sw.b = 1;
      sw.target = static_cast<std::uint32_t>(p_.switch_tables.size());
      p_.switch_tables.push_back(std::move(t));
    }
    table = here();
    for (std::size_t k = 0; k <= arms.size(); ++k) emit(RegOp::Jump, nullptr);
  }
  std::vector<std::size_t> ends;
  for (std::size_t k = 0; k < arms.size(); ++k) {
    p_.code[table + k].target = here();
    const Expr& body = arms[k].expr;
    if (body.kind() == ExprKind::Stmt) {
      count(body.pos());
      arm(body.as<BlockNode>().block.statements, r, value);
    } else {
      expr(body, r);
    }
    flush();
    ends.push_back(here());
    emit(RegOp::Jump, nullptr);
  }
  p_.code[table + arms.size()].target = here();
  emit(RegOp::Drop, nullptr).a = r;
  flush();
  for (const std::size_t at : ends) p_.code[at].target = here();
}

// EnterTry, the `try` block (its value into r where `value`), LeaveTry
// and on past the `catch`; the `catch`, where the run goes with a
// failure it catches (blocks opened since EnterTry left and the caught
// value declared, as the tree's try does), its block and EndCatch (unit
// into r where `value`). The statement's count is the caller's.
void Emitter::try_catch(const FlowControl& f, Reg r, bool value) {
  const std::size_t enter = here();
  emit(RegOp::EnterTry, &f);
  opens_.push_back(RegOp::LeaveTry);
  arm(f.body.statements, r, value);
  opens_.pop_back();
  emit(RegOp::LeaveTry, nullptr);
  flush();
  const std::size_t past = here();
  emit(RegOp::Jump, nullptr);
  p_.code[enter].target = here();
  opens_.push_back(RegOp::EndCatch);
  branch(f.branch.statements);
  opens_.pop_back();
  emit(RegOp::EndCatch, &f);
  if (value) emit(RegOp::Drop, nullptr).a = r;
  flush();
  p_.code[past].target = here();
}

}  // namespace knotwarden::engine::internal::emitting

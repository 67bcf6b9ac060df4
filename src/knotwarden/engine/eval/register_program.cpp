#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/chain_links.hpp"
#include "knotwarden/engine/eval/internal/switch_choice.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/eval/internal/binder.hpp"
#include "knotwarden/engine/eval/internal/pointer_call_roads.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine::internal {

namespace {

constexpr std::array kRows{
#define KW_REGISTER_OP_ROW(name, cost, heat) RegOpRow{#name, cost},
    KW_REGISTER_OPS(KW_REGISTER_OP_ROW)
#undef KW_REGISTER_OP_ROW
};

// The `break`s and `continue`s of a loop in its body's statements (not
// those of loops inside it, whose own they are): kUnknownControls where
// anything in the body could raise one the count cannot see (`eval`,
// custom syntax).
constexpr std::size_t kUnknownControls = ~std::size_t{0};
std::size_t loop_controls(const Expr& e);
std::size_t loop_controls(std::span<const Stmt> stmts);
std::size_t plus(std::size_t a, std::size_t b) { return a == kUnknownControls || b == kUnknownControls ? kUnknownControls : a + b; }
std::size_t loop_controls(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::BreakLoop: {
      const auto& value = s.as<ExprStmtNode>().expr;
      return plus(1, value ? loop_controls(*value) : 0);
    }
    case StmtKind::If:
    case StmtKind::TryCatch: {
      const auto& f = s.as<FlowControl>();
      return plus(loop_controls(f.expr), plus(loop_controls(f.body.statements), loop_controls(f.branch.statements)));
    }
    case StmtKind::While:
    case StmtKind::Do: {
      // (Only its test is this loop's; a body that evaluates anything
      // unknown is no loop to take either way.)
      const auto& f = s.as<FlowControl>();
      return loop_controls(f.body.statements) == kUnknownControls ? kUnknownControls : loop_controls(f.expr);
    }
    case StmtKind::For: {
      const auto& f = s.as<ForNode>().flow;
      return loop_controls(f.body.statements) == kUnknownControls ? kUnknownControls : loop_controls(f.expr);
    }
    case StmtKind::Switch: {
      const auto& node = s.as<SwitchNode>();
      std::size_t n = loop_controls(node.item);
      for (const GuardedExpr& g : node.cases.expressions) n = plus(n, plus(loop_controls(g.condition), loop_controls(g.expr)));
      return n;
    }
    case StmtKind::Var: return loop_controls(s.as<VarNode>().init);
    case StmtKind::Assignment: {
      const auto& node = s.as<AssignmentNode>();
      return plus(loop_controls(node.lhs), loop_controls(node.rhs));
    }
    case StmtKind::FnCall: {
      const auto& c = s.as<FnCallExpr>();
      if (c.name.view() == "eval") return kUnknownControls;
      std::size_t n = 0;
      for (const Expr& a : c.args) n = plus(n, loop_controls(a));
      return n;
    }
    case StmtKind::Block: return loop_controls(s.as<BlockNode>().block.statements);
    case StmtKind::Expr:
    case StmtKind::Return: {
      const auto& value = s.as<ExprStmtNode>().expr;
      return value ? loop_controls(*value) : 0;
    }
    case StmtKind::Import: return loop_controls(s.as<ImportNode>().path);
    default: return 0;
  }
}
std::size_t loop_controls(std::span<const Stmt> stmts) {
  std::size_t n = 0;
  for (const Stmt& s : stmts) n = plus(n, loop_controls(s));
  return n;
}
std::size_t loop_controls(const Expr& e) {
  std::size_t n = 0;
  switch (e.kind()) {
    case ExprKind::Custom: return kUnknownControls;
    case ExprKind::InterpolatedString:
    case ExprKind::Array:
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Coalesce:
      for (const Expr& item : e.elements()) n = plus(n, loop_controls(item));
      return n;
    case ExprKind::Map:
      for (const auto& entry : e.as<MapNode>().entries) n = plus(n, loop_controls(entry.second));
      return n;
    case ExprKind::MethodCall:
    case ExprKind::FnCall: {
      const auto& c = e.as<FnCallExpr>();
      if (c.name.view() == "eval") return kUnknownControls;
      for (const Expr& a : c.args) n = plus(n, loop_controls(a));
      return n;
    }
    case ExprKind::Stmt: return loop_controls(e.as<BlockNode>().block.statements);
    case ExprKind::Dot:
    case ExprKind::Index: {
      const auto& node = e.as<BinaryExpr>();
      return plus(loop_controls(node.lhs), loop_controls(node.rhs));
    }
    default: return 0;
  }
}

// (EnterTry's target is where its failures go.)
bool is_push(RegOp op) { return op == RegOp::Push || op == RegOp::PushEntry || op == RegOp::PushItem; }

bool is_jump(RegOp op) {
  return op == RegOp::Jump || op == RegOp::JumpIfFalse || op == RegOp::JumpIfValue || op == RegOp::EnterTry || op == RegOp::ForPrep ||
         op == RegOp::ForLoop || is_test_binary(op);
}

// A loop record's places for a raised `continue` and `break` (see
// LoopOpen), in imm's halves; they move with the code as jumps' targets do.
std::int64_t raised_targets(std::uint32_t continue_at, std::uint32_t break_at) {
  return static_cast<std::int64_t>(continue_at | (std::uint64_t{break_at} << 32));
}
template <class F>
void move_raised_targets(Insn& in, F moved) {
  if ((in.op != RegOp::LoopOpen && in.op != RegOp::ForPrep) || in.local == 0) return;
  const auto both = static_cast<std::uint64_t>(in.imm);
  in.imm = raised_targets(moved(static_cast<std::uint32_t>(both)), moved(static_cast<std::uint32_t>(both >> 32)));
}

bool is_scalar_literal(ExprKind k) { return (k >= ExprKind::BoolConstant && k <= ExprKind::StringConstant) || k == ExprKind::Unit; }

// The operator an instruction typed by its operands computes straight
// from integers: arithmetic for a value, a comparison for a test.
bool typed_token(RegOp op, TokenKind tok) {
  switch (tok) {
    case TokenKind::Plus:
    case TokenKind::Minus:
    case TokenKind::Multiply:
    case TokenKind::Divide:
    case TokenKind::Modulo: return op == RegOp::Binary;
    case TokenKind::LessThan:
    case TokenKind::LessThanEqualsTo:
    case TokenKind::GreaterThan:
    case TokenKind::GreaterThanEqualsTo:
    case TokenKind::EqualsTo:
    case TokenKind::NotEqualsTo: return op == RegOp::TestBinary;
    default: return false;
  }
}

// A Binary or TestBinary of such an operator whose operands sit where one
// of the typed instructions reads them becomes that instruction, so the
// dispatch loop neither asks where to read nor which of the two it is.
// (Done as the operator is emitted, and again when it becomes a test.)
void type_operator(Insn& in) {
  using K = OperandKind;
  if ((in.op != RegOp::Binary && in.op != RegOp::TestBinary) || !typed_token(in.op, in.tok)) return;
  const bool test = in.op == RegOp::TestBinary;
  if (in.ka == K::Slot && in.kb == K::Integer) {
    in.op = test ? RegOp::TestSI : RegOp::BinarySI;
  } else if (in.ka == K::Register && in.kb == K::Register) {
    in.op = test ? RegOp::TestRR : RegOp::BinaryRR;
  } else if (in.ka == K::Slot && in.kb == K::Slot) {
    in.op = test ? RegOp::TestSS : RegOp::BinarySS;
  } else if (in.ka == K::Register && in.kb == K::Integer) {
    in.op = test ? RegOp::TestRI : RegOp::BinaryRI;
  }
}

// The counts an instruction makes after its own (at most an operand's
// and an assignment's target's), kept without an allocation: a script's
// list of 10^5 statements makes as many of them.
class Tail {
 public:
  void push_back(Position pos) { at_[size_++] = pos; }
  const Position* begin() const { return at_.data(); }
  const Position* end() const { return at_.data() + size_; }
  std::size_t size() const { return size_; }

 private:
  std::array<Position, 3> at_{};
  std::size_t size_ = 0;
};

// Walks the body once, in the order the tree evaluates it, collecting the
// positions the tree counts at until the instruction that acts after them.
class Emitter {
 public:
  Emitter(Program& p, const EmitOptions& o, bool function) : p_(p), o_(o), function_(function) {}

  // A function's body: one rewinding block whose value is the last
  // statement's, handed back by Ret.
  void function_body(std::span<const Stmt> stmts) {
    open_block();
    const std::size_t enter = here();
    emit(RegOp::EnterBlock, nullptr);
    statements(stmts.first(stmts.size() - 1));
    value_statement(stmts.back(), 0);
    leave(enter);
    close_block();
    emit(RegOp::Ret, nullptr).a = 0;
  }

  // A script's top-level list: no block of its own (the run's scope is
  // the list's), its value the last statement's, handed back by Ret.
  // Made whatever the list holds (a single call, too): the top level is
  // always the machine's to run.
  void top_level(std::span<const Stmt> stmts) {
    top_level_ = true;
    statements(stmts.first(stmts.size() - 1));
    value_from_ = here();
    value_statement(stmts.back(), 0);
    emit(RegOp::Ret, nullptr).a = 0;
  }

  // A counting loop's passes; false as for body().
  bool counting_loop(std::span<const Stmt> stmts) {
    pass_level_ = true;
    LoopLabels labels{opens_.size(), {}, {}};
    labels.valued = true;
    loop_ = &labels;
    statements(stmts);
    loop_ = nullptr;
    // The pass's counts before the label that a `continue` comes back to.
    flush();
    const std::uint32_t pass = here();
    // A pass made only of the program's own plain work leaves nothing for
    // its block to put back, each time.
    const bool plain = std::none_of(p_.code.begin(), p_.code.end(), [](const Insn& in) { return may_leave_work(in.op); });
    emit(RegOp::Pass, nullptr).a = plain ? 1 : 0;
    close_loop(labels, pass);
    p_.resume = pass;
    return taken_ > 0;
  }

  // A `while` loop's run; false as for body(). (Its body is never empty:
  // a loop with none has no program of its own.)
  bool while_loop(const Expr* test, std::span<const Stmt> stmts) {
    LoopLabels labels{opens_.size(), {}, {}};
    labels.valued = true;
    const std::uint32_t next = while_passes(test, stmts, Position(), labels);
    close_loop(labels, next);
    p_.resume = next;
    return taken_ > 0;
  }

  // A `do` loop's run: its body's block, then its test, and back to the
  // body while the test holds (`while`) or fails (`until`). A `continue`
  // goes to the test; the body's last counts are made before it, so a
  // `continue` does not make them.
  bool do_loop(const Expr& test, std::span<const Stmt> stmts, bool until) {
    LoopLabels labels{opens_.size(), {}, {}};
    labels.valued = true;
    const std::uint32_t next = do_passes(test, stmts, until, labels);
    close_loop(labels, next);
    p_.resume = next;
    return taken_ > 0;
  }

  // Where the top-level list's last statement starts: its value's way
  // out is all there.
  std::size_t value_from() const { return value_from_; }

  // The road of each push that does not push (a method that does not
  // append, other values, the limit within it): the expression made as
  // any other like it (a local's method called, a chain read), then on
  // after the push, which jumps there instead of handing its node to the
  // tree. Made past the program's own code once that is final, so that
  // nothing folded or taken out moves what a push jumps to or back to.
  //
  // A `this.name` read that finds no map (or meets the native stack's
  // bound) goes the same way: to the chain's read from `this`, which makes
  // the general road's counts, values and errors.
  //
  // Each Window's piece goes the same way, after them: its code made
  // from a fresh frame's first register (see window()). The code made for
  // roads and pieces may hold pushes and pieces of its own, which are
  // made after it in turn.
  void push_roads() {
    flush();
    for (std::size_t from = 0, n = p_.code.size(); from < n; from = n, n = p_.code.size()) {
      for (std::size_t k = from; k < n; ++k) {
        const RegOp op = p_.code[k].op;
        if (op == RegOp::Window) {
          window_code(k);
          continue;
        }
        if (!is_push(op) && op != RegOp::ThisProp) continue;
        const Expr& e = *static_cast<const Expr*>(p_.code[k].node);
        const Reg r = p_.code[k].dst;
        p_.code[k].target = here();
        if (op == RegOp::Push) {
          count(e.pos());
          method_call(e, r);
        } else if (!chain_read(e, r, op == RegOp::ThisProp)) {
          // (At the first register its read has all the room there is.)
          if (r > 0) {
            window(&e, r, 0);
          } else {
            untaken(&e, r, 0);
          }
        }
        emit(RegOp::Jump, nullptr).target = static_cast<std::uint32_t>(k + 1);
      }
    }
  }

  // One expression, its value handed back by Ret as a function's is.
  void expression(const Expr& e) {
    expr(e, 0);
    emit(RegOp::Ret, nullptr).a = 0;
  }

  // False for a body the program should not take.
  bool body(std::span<const Stmt> stmts) {
    pass_level_ = true;
    statements(stmts);
    flush();
    emit(RegOp::End, nullptr);
    return taken_ > 0;
  }

 private:
  // The counts not yet made by an instruction are the last of the
  // program's positions, from pending_at_: the instruction that makes them
  // takes them where they already are.
  void count(Position pos) { p_.positions.push_back(pos); }
  std::size_t pending() const { return p_.positions.size() - pending_at_; }

  // The loop whose `break` and `continue` the program makes: the blocks
  // open outside its body, and the jumps to send to its end and its next
  // pass.
  struct LoopLabels {
    std::size_t opens;
    std::vector<std::size_t> breaks;
    std::vector<std::size_t> continues;
    // Its `break`s and `continue`s made as jumps.
    std::size_t jumps = 0;
    // The loop's value is its run's (a whole loop's program): a `break`
    // with a value hands it on as a failure.
    bool valued = false;
    // The loop's value is a statement's, left in this register: unit at
    // its end, a `break`'s value from the jumps in `valued_breaks`, which
    // go past the unit.
    std::optional<Reg> value = std::nullopt;
    std::vector<std::size_t> valued_breaks = {};
  };

  // A `while` loop's passes from here: its test (none for an
  // unconditional loop), its body's block, and back to the test; where a
  // `continue` goes. The test's failures and the body's `break`s are left
  // in `labels` to send on.
  std::uint32_t while_passes(const Expr* test, std::span<const Stmt> stmts, Position body_pos, LoopLabels& labels) {
    flush();
    const std::uint32_t top = here();
    if (test != nullptr) condition(*test, base_, labels.breaks);
    // With no test and no body, the pass's count is the body's place: a
    // loop that does nothing still runs into the limits.
    if (test == nullptr && stmts.empty()) count(body_pos);
    LoopLabels* const outer = loop_;
    loop_ = &labels;
    branch(stmts);
    loop_ = outer;
    emit(RegOp::Jump, nullptr).target = top;
    return top;
  }
  // A `do` loop's passes from here: its body's block, then its test, and
  // back to the body while the test holds (`while`) or fails (`until`). A
  // `continue` goes to the test; the body's last counts are made before
  // it, so a `continue` does not make them.
  std::uint32_t do_passes(const Expr& test, std::span<const Stmt> stmts, bool until, LoopLabels& labels) {
    flush();
    const std::uint32_t top = here();
    LoopLabels* const outer = loop_;
    loop_ = &labels;
    branch(stmts);
    loop_ = outer;
    flush();
    const std::uint32_t test_at = here();
    expr(test, base_);
    const std::size_t jump = test_of(test, base_);
    if (until) {
      // A test that fails goes back to the body by the Jump after the one
      // to the loop's end (a test's own jump goes forward only).
      labels.breaks.push_back(here());
      emit(RegOp::Jump, nullptr);
      p_.code[jump].target = here();
      emit(RegOp::Jump, nullptr).target = top;
    } else {
      labels.breaks.push_back(jump);
      emit(RegOp::Jump, nullptr).target = top;
    }
    return test_at;
  }

  // What the program has made so far, to go back to where a piece it
  // began turns out to be the tree's.
  struct Made {
    std::size_t code, positions, pending_at, sites, tables, links, stack, taken, breaks, continues, valued_breaks;
  };
  Made made() const {
    return Made{p_.code.size(),
                p_.positions.size(),
                pending_at_,
                p_.sites.size(),
                p_.switch_tables.size(),
                p_.chain_links.size(),
                p_.chain_stack.size(),
                taken_,
                loop_ != nullptr ? loop_->breaks.size() : 0,
                loop_ != nullptr ? loop_->continues.size() : 0,
                loop_ != nullptr ? loop_->valued_breaks.size() : 0};
  }
  void back_to(const Made& m) {
    p_.code.resize(m.code);
    p_.positions.resize(m.positions);
    pending_at_ = m.pending_at;
    p_.sites.resize(m.sites);
    p_.switch_tables.resize(m.tables);
    p_.chain_links.resize(m.links);
    p_.chain_stack.resize(m.stack);
    taken_ = m.taken;
    if (loop_ != nullptr) {
      loop_->breaks.resize(m.breaks);
      loop_->continues.resize(m.continues);
      loop_->valued_breaks.resize(m.valued_breaks);
    }
  }

  // A `for` loop inside the program (a loop body's, a function's or the
  // top-level list's), made in it where every `break` and `continue` of
  // the loop is one of its jumps: its variable's room, its item, then
  // ForPrep, which runs the passes here for an integer range (the body's
  // statements, each pass's end ForLoop) and leaves anything else to the
  // tree's loop; ForEnd ends the passes, where a `break` goes too. A loop
  // whose value is wanted leaves it in `value`: the tree's loop in the
  // item's register, which ForPrep's `b` then keeps. False, having made
  // nothing, for a loop the tree runs.
  bool nested_for(const ForNode& node, Position pos, std::optional<Reg> value = std::nullopt, bool raises = false) {
    const std::span<const Stmt> stmts = node.flow.body.statements;
    const std::size_t controls = loop_controls(stmts);
    const auto records = std::ranges::count_if(opens_, [](RegOp op) { return op != RegOp::LeaveBlock; });
    // A body that may raise a control the count cannot see has its loop's
    // record take it (ForPrep's local set; see LoopOpen), and so does one
    // that raises a control of its own that is no jump (in a piece made
    // in a window: `raises`, once the loop is made again).
    const bool raised = raises || controls == kUnknownControls || raising_loops_.contains(&node);
    const Made before = made();
    count(pos);
    emit(RegOp::ForRoom, &node);
    const Reg item = value.value_or(base_);
    expr(node.flow.expr, item);
    const std::size_t prep = here();
    Insn& start = emit(RegOp::ForPrep, &node);
    start.a = item;
    start.b = value ? 1 : 0;
    start.local = raised ? 1 : 0;
    opens_.push_back(RegOp::ForEnd);
    ++blocks_;
    LoopLabels labels{opens_.size(), {}, {}};
    labels.value = value;
    const std::uint32_t body_at = here();
    LoopLabels* const outer = loop_;
    loop_ = &labels;
    statements(stmts);
    loop_ = outer;
    // A pass with nothing to run still counts once, where the body is.
    if (stmts.empty()) count(node.flow.body.span.start);
    flush();
    const std::uint32_t next = here();
    // A pass made only of the program's own plain work leaves nothing for
    // the pass's end to put back, each time (as a counting loop's Pass).
    const bool plain = std::none_of(p_.code.begin() + body_at, p_.code.end(),
                                    [](const Insn& in) { return may_leave_work(in.op); });
    Insn& pass = emit(RegOp::ForLoop, &node);
    pass.target = body_at;
    pass.a = plain ? 1 : 0;
    // (Its loop's place among the frame's open `try`s and loops, known
    // here: none opened since has stayed open.)
    pass.b = static_cast<Reg>(records);
    --blocks_;
    opens_.pop_back();
    if (!raised && labels.jumps != controls) {
      back_to(before);
      raising_loops_.insert(&node);
      return nested_for(node, pos, value, true);
    }
    land(labels.breaks);
    if (value) {
      emit(RegOp::Drop, nullptr).a = *value;
      land(labels.valued_breaks);
    }
    for (const std::size_t at : labels.continues) p_.code[at].target = next;
    // (A raised `break` goes to ForEnd with its value, if it is wanted,
    // already in the loop's register.)
    if (raised) p_.code[prep].imm = raised_targets(next, here());
    emit(RegOp::ForEnd, &node);
    p_.code[prep].target = here();
    return true;
  }

  // A `while` or `do` loop inside the program, made in it where every
  // `break` and `continue` of the loop is one of its jumps (one the tree
  // raised would end the program's run, not the loop). False, having
  // made nothing, for a loop the tree runs.
  bool nested_loop(const Stmt& s, std::optional<Reg> value = std::nullopt, bool raises = false) {
    const auto& f = s.as<FlowControl>();
    const std::span<const Stmt> stmts = f.body.statements;
    const std::size_t controls = loop_controls(stmts);
    // A body that may raise a control the count cannot see, or one of its
    // own that is no jump (as nested_for): the loop's record takes it,
    // from LoopOpen to LoopClose.
    const bool raised = raises || controls == kUnknownControls || raising_loops_.contains(&s);
    const Made before = made();
    count(s.own_pos());
    const std::size_t open = here();
    if (raised) {
      Insn& in = emit(RegOp::LoopOpen, &s);
      in.local = 1;
      in.dst = value.value_or(0);
      in.b = value ? 1 : 0;
      opens_.push_back(RegOp::LoopClose);
    }
    LoopLabels labels{opens_.size(), {}, {}};
    labels.value = value;
    const bool unconditional = f.expr.kind() == ExprKind::Unit ||
                               (f.expr.kind() == ExprKind::BoolConstant && f.expr.bool_value());
    const std::uint32_t next = s.kind() == StmtKind::While
                                   ? while_passes(unconditional ? nullptr : &f.expr, stmts, f.body.span.start, labels)
                                   : do_passes(f.expr, stmts, (s.flags() & node_flags::kNegated) != 0, labels);
    if (raised) opens_.pop_back();
    if (!raised && labels.jumps != controls) {
      back_to(before);
      raising_loops_.insert(&s);
      return nested_loop(s, value, true);
    }
    land(labels.breaks);
    if (value) {
      emit(RegOp::Drop, nullptr).a = *value;
      land(labels.valued_breaks);
    }
    for (const std::size_t at : labels.continues) p_.code[at].target = next;
    if (raised) {
      p_.code[open].imm = raised_targets(next, here());
      emit(RegOp::LoopClose, nullptr);
    }
    return true;
  }
  // The LeaveBlock of the block opened at `enter`. A block whose
  // instructions are all the program's own, none of which declares,
  // imports or leaves it early, has nothing to put back: both become
  // plain counts, taken out at once where they carry none (calls run on
  // frames of their own). Only a variable filter, which is told each
  // declaration's block depth, could tell it was never opened.
  void leave(std::size_t enter) {
    emit(RegOp::LeaveBlock, nullptr);
    if (!o_.skip_plain_blocks) return;
    for (std::size_t k = enter + 1; k + 1 < p_.code.size(); ++k) {
      if (may_leave_work(p_.code[k].op)) return;
    }
    if (p_.code.back().counts == 0) {
      // Whatever jumps to its end reaches what comes next.
      p_.code.pop_back();
    } else {
      p_.code.back().op = RegOp::Count;
    }
    if (p_.code[enter].counts == 0) {
      take_out(enter);
    } else {
      p_.code[enter].op = RegOp::Count;
    }
  }
  // The instruction at k taken out while its block is emitted: what was
  // after it moves down one, and so do the jumps to it (those to k reach
  // what is now there). Nothing before k jumps past it yet, and a loop's
  // jumps to send on are the only places kept elsewhere.
  void take_out(std::size_t k) {
    p_.code.erase(p_.code.begin() + static_cast<std::ptrdiff_t>(k));
    for (std::size_t i = k; i < p_.code.size(); ++i) {
      Insn& in = p_.code[i];
      if (is_jump(in.op) && in.target > k) --in.target;
      move_raised_targets(in, [k](std::uint32_t at) { return at > k ? at - 1 : at; });
    }
    if (loop_ == nullptr) return;
    for (std::size_t& at : loop_->breaks) at -= at > k ? 1 : 0;
    for (std::size_t& at : loop_->continues) at -= at > k ? 1 : 0;
  }
  // Whether the instruction may leave something for its block to put
  // back: an entry, a cache level, an import, a search mode.
  static bool may_leave_work(RegOp op) {
    switch (op) {
      case RegOp::EvalOfText:  // (a text run in this scope)
      case RegOp::QualifiedCall:  // (a module's function, which the tree called)
      case RegOp::KeywordCall:
      case RegOp::Spilled:
      case RegOp::Method:  // (the tree's chain road, which may run a script in this scope)
      case RegOp::PtrCall:
      case RegOp::Push:
      case RegOp::PushEntry:
      case RegOp::PushItem:
      case RegOp::Window:
      case RegOp::Untaken:
      case RegOp::Custom:
      case RegOp::ThisProp:
      case RegOp::ThisAssign:
      case RegOp::ElementAssign:
      case RegOp::ElementUpdate:
      case RegOp::ChainAssign:
      case RegOp::PathAssign:
      case RegOp::PathRead:
      case RegOp::ImportModule:
      case RegOp::ExportName:
      case RegOp::AssignValue:
      case RegOp::ThisBound:
      case RegOp::VarRoom:
      case RegOp::Declare:
      case RegOp::DeclareGeneral:
      case RegOp::EnterBlock:
      case RegOp::LeaveBlock:
      case RegOp::EnterTry:
      case RegOp::LeaveTry:
      case RegOp::EndCatch:
      case RegOp::ForRoom:
      case RegOp::ForPrep:
      case RegOp::ForLoop:
      case RegOp::ForEnd:
      case RegOp::LoopOpen:
      case RegOp::LoopClose: return true;
      default: return false;
    }
  }

  // The loop's End, and its jumps sent on.
  void close_loop(const LoopLabels& labels, std::uint32_t next_pass) {
    const std::uint32_t end = here();
    emit(RegOp::End, nullptr);
    for (const std::size_t at : labels.breaks) p_.code[at].target = end;
    for (const std::size_t at : labels.continues) p_.code[at].target = next_pass;
  }

  Insn& emit(RegOp op, const void* node) {
    Insn& in = p_.code.emplace_back();
    in.op = op;
    in.node = node;
    in.counts = static_cast<std::uint16_t>(pending());
    in.charge = static_cast<std::uint16_t>(in.counts + reg_op_cost(op));
    in.count_at = static_cast<std::uint32_t>(pending_at_);
    pending_at_ = p_.positions.size();
    return in;
  }
  // The counts so far on every path that reaches here, before a jump or
  // a label.
  void flush() {
    if (pending() != 0) emit(RegOp::Count, nullptr);
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(p_.code.size()); }

  // (A count over the width of Insn::counts goes out on its own, with
  // room for a tail within the width of Insn::charge.)
  void bound_pending() {
    if (pending() >= 0xfe00) flush();
  }

  void expr(const Expr& e, Reg r) {
    bound_pending();
    if (is_scalar_literal(e.kind())) {
      count(e.pos());
      if (e.kind() == ExprKind::IntegerConstant) {
        Insn& in = emit(RegOp::Const, nullptr);
        in.dst = r;
        in.imm = e.int_value();
      } else if (e.kind() == ExprKind::FloatConstant) {
        // (Its number in imm, b set: no lookup of the literal at run time.)
        Insn& in = emit(RegOp::Const, &e);
        in.dst = r;
        in.b = 1;
        in.imm = std::bit_cast<std::int64_t>(e.float_value());
      } else {
        emit(RegOp::Const, &e).dst = r;
      }
      return;
    }
    if (e.kind() == ExprKind::Variable && e.as<VariableNode>().ns.empty()) {
      // A name with no slot is looked up by the instruction itself.
      count(e.pos());
      Insn& in = emit(RegOp::Local, &e);
      in.dst = r;
      in.target = slot_of(e);
      return;
    }
    if (e.kind() == ExprKind::Variable) {
      count(e.pos());
      const Namespace& ns = e.as<VariableNode>().ns;
      if (ns.path.size() == 1 && ns.path.front().name.view() == "global") {
        // A constant of the script's: its site keeps the answer.
        Insn& in = emit(RegOp::GlobalRead, &e);
        in.dst = r;
        in.target = static_cast<std::uint32_t>(p_.sites.size());
        p_.sites.emplace_back();
        return;
      }
      // Any other namespaced name: Local's search by name finds it as the
      // tree does.
      Insn& in = emit(RegOp::Local, &e);
      in.dst = r;
      in.target = 0;
      return;
    }
    if (e.kind() == ExprKind::ThisPtr) {
      count(e.pos());
      emit(RegOp::This, &e).dst = r;
      return;
    }
    if (e.kind() == ExprKind::Coalesce) {
      // Each operand in turn until one is not unit, which is the value
      // (as it was read, shared cell and all); unit where none is.
      count(e.pos());
      std::vector<std::size_t> found;
      for (const Expr& item : e.as<ExprListNode>().items) {
        expr(item, r);
        found.push_back(here());
        emit(RegOp::JumpIfValue, nullptr).a = r;
      }
      emit(RegOp::Drop, nullptr).a = r;
      flush();
      land(found);
      return;
    }
    if (e.kind() == ExprKind::FnCall && built_in_operator(e.as<FnCallExpr>(), r)) {
      count(e.pos());
      operator_call(e.as<FnCallExpr>(), e.pos(), r);
      return;
    }
    if ((e.kind() == ExprKind::And || e.kind() == ExprKind::Or) && !e.as<ExprListNode>().items.empty() &&
        value_conditions_ < kMaxConditionDepth) {
      // `&&` and `||` as a value: the condition's jumps, then the bool of
      // where they land (the counts and errors of the condition's).
      ++value_conditions_;
      std::vector<std::size_t> fails;
      condition(e, r, fails);
      flush();
      Insn& yes = emit(RegOp::Const, nullptr);
      yes.dst = r;
      yes.b = 2;
      yes.imm = 1;
      const std::size_t skip = here();
      emit(RegOp::Jump, nullptr);
      land(fails);
      Insn& no = emit(RegOp::Const, nullptr);
      no.dst = r;
      no.b = 2;
      flush();
      p_.code[skip].target = here();
      --value_conditions_;
      return;
    }
    if (e.kind() == ExprKind::FnCall && plain_call(e.as<FnCallExpr>(), r)) {
      count(e.pos());
      call(e.as<FnCallExpr>(), e.pos(), r);
      return;
    }
    if (const RegOp named = e.kind() == ExprKind::FnCall ? named_call(e.as<FnCallExpr>(), r) : RegOp::End;
        named != RegOp::End) {
      count(e.pos());
      call(e.as<FnCallExpr>(), e.pos(), r, named);
      return;
    }
    if (const RegOp push = o_.names_by_name ? RegOp::End : push_of_local(e); push != RegOp::End) {
      Insn& in = emit(push, &e);
      in.dst = r;
      in.local = static_cast<Reg>(slot_of(e.as<BinaryExpr>().lhs));
      place_operand(pushed_item(e), in.ka, in.a, in.imm);
      // An array part's index, where it is a local: its slot.
      if (const Expr* link = push_index(e); link != nullptr && link->kind() == ExprKind::Variable) {
        in.b = static_cast<Reg>(slot_of(*link));
      }
      return;
    }
    if (local_method(e, r)) {
      count(e.pos());
      method_call(e, r);
      return;
    }
    if (built_value(e, r) || chain_read(e, r)) return;
    if (e.kind() == ExprKind::Custom) {
      emit(RegOp::Custom, &e).dst = r;
      return;
    }
    if (e.kind() == ExprKind::FnCall ? spilled_call(e.as<FnCallExpr>(), e.pos(), r) : spilled_method(e, r)) return;
    if (this_property(e)) {
      emit(RegOp::ThisProp, &e).dst = r;
    } else if (window_node_ != &e && (r > 0 || blocks_ >= kMaxBlocks || value_conditions_ >= kMaxConditionDepth)) {
      window(&e, r, 0);
    } else {
      untaken(&e, r, 0);
    }
  }

  // A piece that has no room where it starts (too near the window's end
  // for its registers, or nested deeper than the frame keeps blocks or
  // conditions): made on a frame of its own, by code past the program's
  // (window_code), where it starts again from the first register with
  // nothing open. (A piece not taken where it has all the room, which
  // only an emitter that takes no calls leaves, is Untaken.) Its
  // failures, and the `break`, `continue` and `return` it raises, leave it as they leave a call of the machine's, so a loop
  // of the program around it takes a raised one in its record (see
  // nested_for). (kind: see Window.)
  void window(const void* node, Reg r, Reg kind) {
    Insn& in = emit(RegOp::Window, node);
    in.dst = r;
    in.b = kind;
  }
  // A piece that not even a window's room takes (see Untaken).
  void untaken(const void* node, Reg r, Reg kind) {
    Insn& in = emit(RegOp::Untaken, node);
    in.dst = r;
    in.b = kind;
  }
  // The code of the Window at k, from here: the piece into a fresh
  // frame's first register, then End. The emitter's place in the
  // program's own code is done with, so nothing of it need be kept.
  void window_code(std::size_t k) {
    const Insn at = p_.code[k];
    p_.code[k].target = here();
    base_ = 0;
    blocks_ = 0;
    opens_.clear();
    loop_ = nullptr;
    value_conditions_ = 0;
    pass_level_ = false;
    in_window_ = true;
    window_node_ = at.node;
    if (at.b == 0) {
      expr(*static_cast<const Expr*>(at.node), 0);
    } else if (at.b == 1) {
      statement(*static_cast<const Stmt*>(at.node));
      emit(RegOp::Drop, nullptr).a = 0;
    } else {
      value_statement(*static_cast<const Stmt*>(at.node), 0);
    }
    // (End, not Ret: the frame is left to the Window's step, which takes
    // the value from it, and what the piece changed of the run's search
    // stays changed, as it would were the piece made in place.)
    emit(RegOp::End, nullptr);
    window_node_ = nullptr;
  }

  // The call syntax of the names the tree answers before any lookup, its
  // own count at pos: `curry` of a pointer the parser made (a closure's),
  // whose type then needs no test, and `is_shared`. False for any other
  // call.
  bool special_call(const FnCallExpr& c, Position pos, Reg r) {
    if (c.op_token || !c.ns.empty() || o_.special_call_name == nullptr || !o_.special_call_name(c.name.view())) {
      return false;
    }
    const std::string_view name = c.name.view();
    if (name == "is_shared" && c.args.size() == 1) {
      count(pos);
      expr(c.args[0], r);
      Insn& in = emit(RegOp::IsShared, nullptr);
      in.dst = r;
      in.a = r;
      return true;
    }
    if ((name == "Fn" || name == "eval" || name == "is_def_var") && c.args.size() == 1) {
      // The text made by the program, then its pointer, its run, or
      // whether the scope holds the name (imm 1).
      count(pos);
      expr(c.args[0], r);
      Insn& in = emit(name == "eval" ? RegOp::EvalOfText : RegOp::FnOfText, &c);
      in.dst = r;
      in.a = r;
      in.pos = pos;
      in.imm = name == "is_def_var" ? 1 : 0;
      return true;
    }
    if (name == "call" && !c.args.empty() && pointer_call_by_values(c, r)) {
      // The pointer made and tested, then each argument in its turn, then
      // the call of the pointer's function with those values (local 3).
      // (Its site: the function a linked pointer called on the machine.)
      const auto site = static_cast<std::uint32_t>(p_.sites.size());
      p_.sites.emplace_back();
      // A placed local whose values after it are read in place: nothing
      // between its check and the call can change it, so both read it
      // where it stands (its read's count made before the check).
      const bool in_place = first_read_by_call(c.args);
      count(pos);
      if (in_place) {
        count(c.args[0].pos());
      } else {
        expr(c.args[0], r);
      }
      Insn& test = emit(RegOp::FnPtrOnly, &c.args[0]);
      test.a = r;
      if (in_place) {
        test.kb = OperandKind::Slot;
        test.local = static_cast<Reg>(slot_of(c.args[0]));
        test.b = static_cast<Reg>(c.args.size());
        test.target = site;
      }
      for (std::size_t k = 1; k < c.args.size(); ++k) expr(c.args[k], static_cast<Reg>(r + k));
      Insn& in = emit(RegOp::KeywordCall, &c);
      in.dst = r;
      in.a = r;
      in.b = static_cast<Reg>(c.args.size());
      in.local = 3;
      in.pos = pos;
      in.target = site;
      if (in_place) {
        in.ka = OperandKind::Slot;
        in.imm = slot_of(c.args[0]);
      }
      return true;
    }
    if (name == "call" && c.args.size() >= 2) return pointer_call_roads(c, pos, r);
    if (name != "curry" || c.args.size() < 2) return false;
    // A pointer the parser made needs no test; any other value is tested
    // (out of its cell) before the values to curry are made.
    const bool known = c.args[0].kind() == ExprKind::DynamicConstant &&
                       c.args[0].as<ConstantNode>().value.tag() == DynamicTag::FnPtr;
    if (r + c.args.size() > kMaxRegisters) {
      if (!can_spill(r)) return false;
      Lent lent(*this);
      emit_spilled_curry(lent, c, pos, r, known);
      return true;
    }
    count(pos);
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      expr(c.args[k], static_cast<Reg>(r + k));
      if (k == 0 && !known) emit(RegOp::FnPtrOnly, &c.args[0]).a = r;
    }
    Insn& in = emit(RegOp::Curry, &c);
    in.dst = r;
    in.a = r;
    in.b = static_cast<Reg>(c.args.size() - 1);
    in.pos = pos;
    return true;
  }

  // A chain read from a local or `this` (not one the tree reads by a
  // road of its own: a local's method with its arguments, `this.name`):
  // the values its links take, each link counted, made into the
  // registers from r as the chain's walk makes them (see
  // collect_chain_values), then ChainRead. False, having emitted
  // nothing, for any other.
  // (A `this.name` is ThisProp's, unless it is that instruction's own
  // road: `this_road`.)
  bool chain_read(const Expr& e, Reg r, bool this_road = false) {
    if ((e.kind() != ExprKind::Dot && e.kind() != ExprKind::Index) || (this_property(e) && !this_road)) return false;
    const auto& node = e.as<BinaryExpr>();
    const bool dot = e.kind() == ExprKind::Dot;
    const bool root_local = node.lhs.kind() == ExprKind::Variable && node.lhs.as<VariableNode>().ns.empty();
    // Any other root is a value the program makes itself, after the
    // links' values, as the walk makes it (RootChainRead).
    const bool root_value = !root_local && node.lhs.kind() != ExprKind::ThisPtr;
    if (root_value && (node.lhs.kind() == ExprKind::Property || node.lhs.kind() == ExprKind::MethodCall)) return false;
    // (A local's `?.` method is a chain like any other: local_method
    // takes the plain one.)
    if (dot && root_local && node.rhs.kind() == ExprKind::MethodCall && (e.byte1() & node_flags::kNegated) == 0) {
      return false;
    }
    ChainSteps steps;
    if (!chain_steps(e, steps)) return false;
    const std::size_t values = steps.values;
    if (r + values + (root_value ? 1 : 0) >= kMaxRegisters) return false;
    count(e.pos());
    Reg at = r;
    chain_values(steps, at);
    if (root_value) expr(node.lhs, at);
    std::uint32_t path_at = 0;
    std::uint32_t links = 0;
    const bool path = root_local && values < 0xff && chain_path(e, r, path_at, links);
    Insn& in = emit(path ? RegOp::PathRead : root_value ? RegOp::RootChainRead : RegOp::ChainRead, &e);
    in.dst = r;
    in.a = r;
    in.b = static_cast<Reg>(values);
    // (Its value goes to a, as ChainRead's dst: dst counts its links.)
    if (path) path_of(in, node.lhs, path_at, links);
    stack_order(in, steps);
    return true;
  }

  // What a chain's walk makes before it reaches the root, link by link
  // (see collect_chain_values): a count, or a value to make.
  // Where each value goes once made: the walk takes the last link's
  // first, then each link's before it from the innermost out, so `order`
  // lists the values (by their place among them) as the walk stacks them.
  struct ChainSteps {
    std::vector<std::pair<Position, const Expr*>> steps;
    std::size_t values = 0;
    std::vector<Reg> order;
  };
  // The steps of a chain of Dot and Index links; false for a shape the
  // walk does not take.
  static bool chain_steps(const Expr& e, ChainSteps& out) {
    const auto& node = e.as<BinaryExpr>();
    const bool dot = e.kind() == ExprKind::Dot;
    if (!dot && node.rhs.kind() == ExprKind::Property) return false;
    const bool collects = !(dot && node.rhs.kind() == ExprKind::Property) &&
                          !(dot && node.rhs.kind() == ExprKind::MethodCall && node.rhs.as<FnCallExpr>().args.empty());
    if (!collects) return true;
    // The links as the walk takes them (see collect_chain_values): a
    // count at each, then its values, where each link's start.
    struct Steps {
      struct Ok {
        bool ok = true;
        explicit operator bool() const { return ok; }
      };
      ChainSteps& out;
      std::vector<std::size_t> heads;
      std::size_t made = 0;
      std::size_t last_start = 0;
      Ok link(const Expr& l) {
        out.steps.emplace_back(l.pos(), nullptr);
        return {};
      }
      Ok head() {
        heads.push_back(made);
        return {};
      }
      Ok last() {
        last_start = made;
        return {};
      }
      Ok property(const PropertyNode&) { return {}; }
      Ok value(const Expr& v, bool) {
        out.steps.emplace_back(Position::none(), &v);
        ++made;
        return {};
      }
      Ok unknown(const Expr&) { return Ok{false}; }
    } walk{out, {}, 0, 0};
    if (!walk_chain_links<Steps::Ok>(e, walk)) return false;
    const std::vector<std::size_t>& heads = walk.heads;
    const std::size_t made = walk.made;
    const std::size_t last_start = walk.last_start;
    out.values = made;
    // The last link's values on top of the stack's end first, then each
    // link's before it, from the innermost out (see collect_chain_values).
    out.order.reserve(made);
    for (std::size_t i = last_start; i < made; ++i) out.order.push_back(static_cast<Reg>(i));
    std::size_t end = last_start;
    for (std::size_t h = heads.size(); h-- > 0;) {
      for (std::size_t i = heads[h]; i < end; ++i) out.order.push_back(static_cast<Reg>(i));
      end = heads[h];
    }
    return true;
  }
  static constexpr std::size_t kMaxPathLinks = 255;
  // The links of a chain of properties and indexes from a placed local
  // (no method, getter's `?.` or root the program makes), as the walk
  // takes them, each index's value in the registers from `first` on in
  // the order chain_steps makes them; false for any other chain, having
  // kept nothing. The links go into the program's table, at `at`.
  bool chain_path(const Expr& e, Reg first, std::uint32_t& at, std::uint32_t& links) {
    const Expr& root = e.as<BinaryExpr>().lhs;
    if (!bound_in_place(root) || root.kind() != ExprKind::Variable) return false;
    std::vector<ChainLink> path;
    // The walk's links, each a property's key or an index's register;
    // a method, a getter's `?.` or any link the walk does not take ends
    // the path.
    struct Links {
      struct Ok {
        bool ok = true;
        explicit operator bool() const { return ok; }
      };
      std::vector<ChainLink>& path;
      Reg next;
      const Expr* parent;
      Ok link(const Expr& l) {
        const Expr& p = *std::exchange(parent, &l);
        if ((p.byte1() & node_flags::kNegated) != 0) return Ok{false};
        if (p.kind() != ExprKind::Dot) return {};
        const bool method = l.kind() == ExprKind::MethodCall ||
                            ((l.kind() == ExprKind::Dot || l.kind() == ExprKind::Index) &&
                             l.as<BinaryExpr>().lhs.kind() == ExprKind::MethodCall);
        return Ok{!method};
      }
      Ok head() { return {}; }
      Ok last() { return {}; }
      Ok property(const PropertyNode& p) {
        path.push_back(ChainLink{p.name.view(), 0, true});
        return {};
      }
      Ok value(const Expr&, bool) {
        path.push_back(ChainLink{{}, next++, false});
        return {};
      }
      Ok unknown(const Expr&) { return Ok{false}; }
    } walk{path, first, &e};
    if (!walk_chain_links<Links::Ok>(e, walk)) return false;
    // (Its links are counted in dst and charged with its counts: a longer
    // chain keeps the walk.)
    if (path.size() > kMaxPathLinks) return false;
    at = static_cast<std::uint32_t>(p_.chain_links.size());
    links = static_cast<std::uint32_t>(path.size());
    p_.chain_links.insert(p_.chain_links.end(), path.begin(), path.end());
    return true;
  }
  // A PathAssign's or PathRead's links and its root's slot; its charge
  // then takes its links' counts (own_cost).
  void path_of(Insn& in, const Expr& root, std::uint32_t at, std::uint32_t links) {
    in.target = slot_of(root);
    in.imm = at;
    in.dst = static_cast<Reg>(links);
    in.charge = static_cast<std::uint16_t>(in.counts + own_cost(in));
  }

  // A chain instruction's order of its values for the walk's stack, kept
  // in the program (where in the high half of imm), so that no run walks
  // the chain's syntax for it again.
  void stack_order(Insn& in, const ChainSteps& steps) {
    const auto at = static_cast<std::uint64_t>(p_.chain_stack.size());
    p_.chain_stack.insert(p_.chain_stack.end(), steps.order.begin(), steps.order.end());
    in.imm = static_cast<std::int64_t>((static_cast<std::uint64_t>(in.imm) & 0xffffffffu) | (at << 32));
  }

  // The steps' counts and values, the values into the registers from `at`
  // on, which it moves past them.
  void chain_values(const ChainSteps& steps, Reg& at) {
    for (const auto& [pos, value] : steps.steps) {
      if (value == nullptr) {
        count(pos);
        continue;
      }
      // (Each out of any shared cell as soon as it is made, as the walk
      // keeps it.)
      expr(*value, at);
      emit(RegOp::Unshare, nullptr).a = at;
      ++at;
    }
  }

  // Where each entry of a map literal stands among its keys in order (the
  // map's node has them so, see OrderedMap::entry_in_order_if_one_node),
  // for a literal whose keys fit one node; else none, and each entry is
  // found by its key. (At most that many keys: the match is bounded.)
  static std::vector<std::uint32_t> map_entry_places(const MapNode& node) {
    std::vector<std::uint32_t> places;
    if (node.templ.size() > Map::one_node_most()) return places;
    places.reserve(node.entries.size());
    for (const auto& [key, value] : node.entries) {
      std::uint32_t at = 0;
      for (const auto& [known, unit] : node.templ) {
        if (known.view() == key.name.view()) break;
        ++at;
      }
      places.push_back(at);
    }
    return places;
  }

  // A closure as the parser makes it (its captures shared, then its
  // pointer constant with each captured variable curried), where each
  // variable stands where the binder and the parser both place it: made
  // by one instruction carrying the counts the block and the sharing make,
  // and those of the curry as a second charge once the cells are shared,
  // so that a limit among them falls where it falls for them. False,
  // having emitted nothing, for any other block.
  bool closure(const Expr& e, Reg r) {
    // (Its counts stay within the width of Insn::counts.)
    constexpr std::size_t kMaxClosureCaptures = 255;
    // (A block the program would open, under a variable filter, stays one.)
    if (!o_.skip_plain_blocks || o_.special_call_name == nullptr || !o_.special_call_name("curry")) return false;
    const auto& stmts = e.as<BlockNode>().block.statements;
    if (stmts.size() != 2 || stmts[0].kind() != StmtKind::Share || stmts[1].kind() != StmtKind::FnCall) return false;
    const auto& entries = stmts[0].as<ShareNode>().entries;
    const auto& c = stmts[1].as<FnCallExpr>();
    if (c.op_token || !c.ns.empty() || c.name.view() != "curry" || c.args.size() != entries.size() + 1 ||
        entries.size() > kMaxClosureCaptures) {
      return false;
    }
    const Expr& fn = c.args[0];
    if (fn.kind() != ExprKind::DynamicConstant) return false;
    const Dynamic& made = fn.as<ConstantNode>().value;
    if (made.tag() != DynamicTag::FnPtr || !made.as_fn_ptr().curry.empty()) return false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const Expr& v = c.args[k + 1];
      if (v.kind() != ExprKind::Variable || !v.as<VariableNode>().ns.empty() ||
          v.as<VariableNode>().name.view() != entries[k].name.view() || entries[k].index == 0 ||
          slot_of(v) != entries[k].index) {
        return false;
      }
    }
    bound_pending();
    count(e.pos());
    count(stmts[0].own_pos());
    Insn& in = emit(RegOp::Closure, &e);
    in.dst = r;
    in.pos = stmts[1].own_pos();
    // The curry's counts come after the sharing, as the instruction's
    // second charge: kept after its own, outside what dispatch charges.
    count(stmts[1].own_pos());
    for (const Expr& arg : c.args) count(arg.pos());
    in.imm = static_cast<std::int64_t>(pending());
    pending_at_ = p_.positions.size();
    return true;
  }

  // A constant node, or a container literal whose items fit in the
  // registers after r: its own count, then each item made and added in
  // turn, as the tree makes and checks them. False where it is none.
  bool built_value(const Expr& e, Reg r) {
    // (The literal's register, its three sizes, its item's.)
    constexpr std::size_t kItemRegister = 4;
    switch (e.kind()) {
      case ExprKind::DynamicConstant:
        count(e.pos());
        emit(RegOp::Constant, &e).dst = r;
        return true;
      case ExprKind::Stmt: {
        // A block's value, as a block statement's (the tree's road for
        // both). Its `break`s and `continue`s are the program's as any
        // statement's are: jumps of a loop the program runs (which counts
        // them among its own), else raised for the loop that runs the
        // program. One the count cannot see (an `eval`, a custom syntax)
        // is raised all the same: a loop of the program whose body may
        // raise one keeps a record that takes it (see LoopOpen), and the
        // names the block reads after the scope changed go by name.
        if (closure(e, r)) return true;
        const auto& stmts = e.as<BlockNode>().block.statements;
        if (blocks_ + 1 > kMaxBlocks) return false;
        // Its statements make their values from r on, so that those below,
        // live where the block is an operand, stay as they are. (Room for
        // what a statement puts after its value: an element's index, a
        // chain's links, which check their own.)
        if (std::size_t{r} + 2 >= kMaxRegisters) return false;
        count(e.pos());
        const Reg outer = std::exchange(base_, std::max(base_, r));
        value_branch(stmts, r);
        base_ = outer;
        return true;
      }
      case ExprKind::Array: {
        if (r + kItemRegister >= kMaxRegisters) return false;
        count(e.pos());
        Insn& in = emit(RegOp::NewArray, &e);
        in.dst = r;
        in.imm = static_cast<std::int64_t>(e.items().size());
        for (const Expr& item : e.items()) {
          const Reg at = static_cast<Reg>(r + kItemRegister);
          expr(item, at);
          Insn& add = emit(RegOp::ArrayItem, &item);
          add.dst = r;
          add.a = at;
          add.pos = item.pos();
        }
        return true;
      }
      case ExprKind::Map: {
        if (r + kItemRegister >= kMaxRegisters) return false;
        count(e.pos());
        emit(RegOp::NewMap, &e).dst = r;
        const auto& entries = e.as<MapNode>().entries;
        const std::vector<std::uint32_t> places = map_entry_places(e.as<MapNode>());
        for (std::size_t k = 0; k < entries.size(); ++k) {
          const Reg at = static_cast<Reg>(r + kItemRegister);
          expr(entries[k].second, at);
          Insn& add = emit(RegOp::MapItem, &e);
          add.dst = r;
          add.a = at;
          add.imm = static_cast<std::int64_t>(k);
          add.target = places.empty() ? kNoEntryPlace : places[k];
          add.pos = entries[k].second.pos();
        }
        return true;
      }
      case ExprKind::InterpolatedString: {
        // Each part in a register of its own, its text made before the
        // next part is: a part's to_string may be a script's.
        const auto& parts = e.items();
        if (r + 1 + parts.size() > kMaxRegisters) {
          if (!can_spill(r)) return false;
          Lent lent(*this);
          emit_spilled_text(lent, e, r);
          return true;
        }
        count(e.pos());
        emit(RegOp::Const, nullptr).dst = r;
        for (std::size_t k = 0; k < parts.size(); ++k) {
          const Reg at = static_cast<Reg>(r + 1 + k);
          expr(parts[k], at);
          Insn& made = emit(RegOp::TextPart, &parts[k]);
          made.dst = r;
          made.a = at;
          made.pos = parts[k].pos();
        }
        Insn& join = emit(RegOp::Interpolate, &e);
        join.dst = r;
        join.a = static_cast<Reg>(r + 1);
        join.b = static_cast<Reg>(parts.size());
        return true;
      }
      case ExprKind::FnCall: return special_call(e.as<FnCallExpr>(), e.pos(), r);
      default: return false;
    }
  }

  // An index the program makes of literals, placed locals and built-in
  // operators alone: nothing in it can change the element's container or
  // what the run knows of its sizes.
  bool plain_operand(const Expr& e, std::size_t depth) const {
    if (depth > kMaxRegisters) return false;
    if (is_scalar_literal(e.kind()) || bound_in_place(e)) return true;
    if (e.kind() != ExprKind::FnCall) return false;
    const auto& c = e.as<FnCallExpr>();
    if (!o_.operators || !c.op_token || !c.ns.empty()) return false;
    return std::ranges::all_of(c.args, [&](const Expr& a) { return plain_operand(a, depth + 1); });
  }

  // `this.name` with no `?.`: the run reads a map's entry itself, the
  // chain's read anything else (see push_roads).
  static bool this_property(const Expr& e) {
    if (e.kind() != ExprKind::Dot || e.byte1() != 0) return false;
    const auto& node = e.as<BinaryExpr>();
    return node.lhs.kind() == ExprKind::ThisPtr && node.rhs.kind() == ExprKind::Property;
  }

  // `variable.m(x)` on a placed local, `variable.name.m(x)` and
  // `variable[i].m(x)`, x (and i) a placed local or an integer literal:
  // Push, PushEntry or PushItem, which the run makes in place where the call's site
  // holds a method that appends (counting the expression and its chain),
  // else End. The site's function decides at the run; a
  // `call` is a pointer's (PtrCall), never an append.
  RegOp push_of_local(const Expr& e) const {
    constexpr std::uint8_t kLinkFlags = node_flags::kNegated | node_flags::kBreak;
    if ((e.kind() != ExprKind::Dot && e.kind() != ExprKind::Index) || (e.byte1() & kLinkFlags) != 0) return RegOp::End;
    const auto& node = e.as<BinaryExpr>();
    if (!bound_in_place(node.lhs) || node.lhs.kind() != ExprKind::Variable) return RegOp::End;
    const Expr* call = &node.rhs;
    if (call->kind() == ExprKind::Dot && (call->byte1() & kLinkFlags) == 0) {
      // A part's link: a map's property, an array's index.
      const Expr& link = call->as<BinaryExpr>().lhs;
      const bool through_map = e.kind() == ExprKind::Dot;
      if (through_map ? link.kind() != ExprKind::Property : !bound_in_place(link)) return RegOp::End;
      call = &call->as<BinaryExpr>().rhs;
    } else if (e.kind() != ExprKind::Dot) {
      return RegOp::End;
    }
    if (call->kind() != ExprKind::MethodCall) return RegOp::End;
    const auto& c = call->as<FnCallExpr>();
    if (pointer_call(c) || c.args.size() != 1 || !bound_in_place(c.args[0])) return RegOp::End;
    if (call == &node.rhs) return RegOp::Push;
    return e.kind() == ExprKind::Dot ? RegOp::PushEntry : RegOp::PushItem;
  }
  // A PushItem's index (`variable[i].m(x)`), else null.
  static const Expr* push_index(const Expr& e) {
    if (e.kind() != ExprKind::Index) return nullptr;
    const Expr& rhs = e.as<BinaryExpr>().rhs;
    return rhs.kind() == ExprKind::Dot ? &rhs.as<BinaryExpr>().lhs : nullptr;
  }
  // A push's item.
  static const Expr& pushed_item(const Expr& e) {
    const Expr& rhs = e.as<BinaryExpr>().rhs;
    const Expr& call = rhs.kind() == ExprKind::MethodCall ? rhs : rhs.as<BinaryExpr>().rhs;
    return call.as<FnCallExpr>().args[0];
  }

  // `call(pointer, args...)` whose arguments the program makes in their
  // order: the function a pointer names by name takes a variable (or
  // `this`) right after the pointer by reference, read at the call, and
  // each other value flat as it is made, which the program's values match
  // where nothing after them may run code (any other call takes the
  // roads of pointer_call_roads.hpp). (A variable a host resolver
  // answers would be asked twice.) That variable must be a placed local
  // where values follow it: the call by name counts those values before
  // it reads the variable, so a name no scope holds fails after them
  // there, while the program's read of it would fail before them.
  bool pointer_call_by_values(const FnCallExpr& c, Reg r) const {
    if (c.op_token || !c.ns.empty() || r + c.args.size() > kMaxRegisters) return false;
    if (c.args.size() < 2) return true;
    const Expr& second = c.args[1];
    if (o_.names_by_name && second.kind() == ExprKind::Variable) return false;
    if (c.args.size() > 2 && second.kind() == ExprKind::Variable && second.as<VariableNode>().ns.empty() &&
        !bound_in_place(second)) {
      return false;
    }
    return !later_may_run(c.args, 1);
  }

  // Any other `call(pointer, values...)`: the roads the pointer picks
  // from, made by this emitter's steps in a unit of their own.
  [[gnu::noinline]] bool pointer_call_roads(const FnCallExpr& c, Position pos, Reg r) {
    Lent lent(*this);
    return emit_pointer_call_roads(lent, c, pos, r);
  }
  class Lent final : public ProgramWriter {
   public:
    explicit Lent(Emitter& e) : e_(e) {}
    void count(Position pos) override { e_.count(pos); }
    void value(const Expr& x, Reg r) override { e_.expr(x, r); }
    void unshare(Reg r) override { e_.unshare_argument(r); }
    std::size_t calm_from(const CallArgs& args) const override { return e_.calm_from(args); }
    Insn& emit(RegOp op, const void* node) override { return e_.emit(op, node); }
    void flush() override { e_.flush(); }
    Program& program() override { return e_.p_; }

   private:
    Emitter& e_;
  };

  // A method call the run makes as a function pointer's call.
  static bool pointer_call(const FnCallExpr& c) { return c.name.view() == "call"; }
  // A pointer call's first argument that the call reads from its slot, as
  // a Local would, instead of an instruction of its own: a placed local
  // whose later arguments are read in place too, so that nothing between
  // can change what it reads.
  bool first_read_by_call(const CallArgs& args) const {
    if (args.empty() || o_.names_by_name || args[0].kind() != ExprKind::Variable || !bound_in_place(args[0])) {
      return false;
    }
    return std::all_of(args.begin() + 1, args.end(), [&](const Expr& e) { return bound_in_place(e); });
  }

  // `variable.name(args)` on a local, whose call the run makes from a
  // site once its arguments are made, as the tree makes it.
  bool local_method(const Expr& e, Reg r) const {
    if (e.kind() != ExprKind::Dot || (e.byte1() & node_flags::kNegated) != 0) return false;
    const auto& node = e.as<BinaryExpr>();
    if (node.rhs.kind() != ExprKind::MethodCall || node.lhs.kind() != ExprKind::Variable ||
        !node.lhs.as<VariableNode>().ns.empty()) {
      return false;
    }
    return fits(r + node.rhs.as<FnCallExpr>().args.size());
  }
  // The same but for its width: its arguments spilled. False, having
  // emitted nothing, for any other.
  bool spilled_method(const Expr& e, Reg r) {
    if (!can_spill(r)) return false;
    spilling_ = true;
    const bool taken = local_method(e, r);
    spilling_ = false;
    if (!taken) return false;
    const std::uint32_t receiver = slot_of(e.as<BinaryExpr>().lhs);
    Lent lent(*this);
    emit_spilled_method(lent, e, r, receiver <= std::numeric_limits<Reg>::max() ? static_cast<Reg>(receiver) : 0);
    return true;
  }
  // Its arguments into the registers from r, counted after the call's
  // own count, then the call (the chain's count is made by the caller):
  // PtrCall where the method is `call`.
  void method_call(const Expr& chain, Reg r) {
    const Expr& rhs = chain.as<BinaryExpr>().rhs;
    const auto& args = rhs.as<FnCallExpr>().args;
    if (!args.empty()) count(rhs.pos());
    const bool pointer = pointer_call(rhs.as<FnCallExpr>());
    const bool first_in_place = pointer && first_read_by_call(args);
    if (first_in_place) {
      bound_pending();
      count(args[0].pos());
    }
    const std::size_t calm = calm_from(args);
    for (std::size_t k = first_in_place ? 1 : 0; k < args.size(); ++k) {
      expr(args[k], static_cast<Reg>(r + k));
      // (A pointer's call takes every argument out of its cell as read.)
      if (pointer || k < calm) unshare_argument(static_cast<Reg>(r + k));
    }
    Insn& in = emit(pointer ? RegOp::PtrCall : RegOp::Method, &chain);
    in.dst = r;
    in.a = r;
    in.b = static_cast<Reg>(args.size());
    // The receiver where the binder placed it; one farther back than a
    // slot this holds is found by name.
    const std::uint32_t receiver = slot_of(chain.as<BinaryExpr>().lhs);
    in.local = receiver <= std::numeric_limits<Reg>::max() ? static_cast<Reg>(receiver) : 0;
    if (first_in_place) {
      in.ka = OperandKind::Slot;
      in.imm = slot_of(args[0]);
    }
    if (pointer) {
      in.target = static_cast<std::uint32_t>(p_.sites.size());
      p_.sites.emplace_back();
    }
  }

  // An operator the run computes before any lookup, with its operands
  // in the registers from r.
  bool built_in_operator(const FnCallExpr& c, Reg r) const {
    if (!o_.operators || !c.op_token || !c.ns.empty()) return false;
    return (c.args.size() == 2 && r + 1u < kMaxRegisters) || c.args.size() == 1;
  }
  // An argument is its value where it stands: one a local's read made
  // into r, where a later argument may run code that assigns to the
  // variable a closure captured, takes that value out of the shared cell
  // as it is read (the general road reads it so), not at the call.
  void unshare_argument(Reg r) {
    if (!p_.code.empty() && p_.code.back().op == RegOp::Local && p_.code.back().dst == r) p_.code.back().b = 1;
  }
  // An operand the instruction reads in place: an integer literal, or a
  // local the binder placed (by the parser's place where the program was
  // made without it) in a slot a register number can hold, whose read
  // cannot change what any other operand reads.
  bool bound_in_place(const Expr& e) const {
    if (e.kind() == ExprKind::IntegerConstant) return true;
    if (e.kind() != ExprKind::Variable || !e.as<VariableNode>().ns.empty() || o_.names_by_name) return false;
    const std::uint32_t slot = slot_of(e);
    return slot != 0 && slot <= std::numeric_limits<Reg>::max();
  }
  // A plain name's slot from the scope's end, 0 for none: the binder's
  // where it bound the node, else the parser's.
  std::uint32_t slot_of(const Expr& e) const {
    if (o_.names_by_name) return 0;
    if (o_.binding != nullptr) {
      if (const std::optional<BoundName> b = o_.binding->name(e)) return b->slot;
    }
    const std::uint64_t parsed = e.byte1() != 0 ? e.byte1() : e.as<VariableNode>().index;
    return parsed <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(parsed) : 0;
  }
  // Sets a bound_in_place operand's kind and place; its count goes to the
  // tail.
  void read_in_place(const Expr& e, OperandKind& kind, Reg& place, std::int64_t& imm,
                     Tail& tail) {
    if (e.kind() == ExprKind::IntegerConstant) {
      kind = OperandKind::Integer;
      imm = e.int_value();
    } else {
      kind = OperandKind::Slot;
      place = static_cast<Reg>(slot_of(e));
    }
    tail.push_back(e.pos());
  }
  void place_operand(const Expr& e, OperandKind& kind, Reg& place, std::int64_t& imm) const {
    if (e.kind() == ExprKind::IntegerConstant) {
      kind = OperandKind::Integer;
      imm = e.int_value();
    } else {
      kind = OperandKind::Slot;
      place = static_cast<Reg>(slot_of(e));
    }
  }

  // Its operands, then the operator (its own count is made by the caller).
  // A last operand read in place is read by the operator itself, the first
  // one too when the last is (both then read after what came before, in
  // their order).
  void operator_call(const FnCallExpr& c, Position pos, Reg r) {
    Tail tail;
    Insn in;
    in.dst = r;
    in.a = r;
    in.b = static_cast<Reg>(r + 1);
    std::int64_t imm_a = 0;
    std::int64_t imm_b = 0;
    if (c.args.size() == 2 && bound_in_place(c.args[1]) && bound_in_place(c.args[0]) &&
        !(c.args[0].kind() == ExprKind::IntegerConstant && c.args[1].kind() == ExprKind::IntegerConstant)) {
      read_in_place(c.args[0], in.ka, in.a, imm_a, tail);
      read_in_place(c.args[1], in.kb, in.b, imm_b, tail);
    } else {
      expr(c.args[0], r);
      if (c.args.size() == 2) {
        if (bound_in_place(c.args[1])) {
          read_in_place(c.args[1], in.kb, in.b, imm_b, tail);
        } else {
          unshare_argument(r);
          expr(c.args[1], static_cast<Reg>(r + 1));
        }
      }
    }
    Insn& out = emit(c.args.size() == 2 ? RegOp::Binary : RegOp::Unary, &c);
    out.dst = in.dst;
    out.a = in.a;
    out.b = in.b;
    out.ka = in.ka;
    out.kb = in.kb;
    out.imm = in.ka == OperandKind::Integer ? imm_a : imm_b;
    out.pos = pos;
    out.tok = c.op_token->kind;
    type_operator(out);
    add_tail(out, tail);
  }
  // (Made right after the instruction: no count is pending then.)
  void add_tail(Insn& in, const Tail& tail) {
    p_.positions.insert(p_.positions.end(), tail.begin(), tail.end());
    pending_at_ = p_.positions.size();
    in.tail = static_cast<std::uint8_t>(tail.size());
    in.charge = static_cast<std::uint16_t>(in.counts + in.tail + reg_op_cost(in.op));
  }

  // Whether a call's registers up to `top` fit in the window; any width
  // fits where the call spills its arguments.
  bool fits(std::size_t top) const { return spilling_ || top <= kMaxRegisters; }
  // A call the predicates below would take but for its width: taken as
  // they take it, its arguments spilled (spilled_values.hpp). False,
  // having emitted nothing, for any other.
  bool spilled_call(const FnCallExpr& c, Position pos, Reg r) {
    if (!can_spill(r)) return false;
    spilling_ = true;
    const RegOp op = plain_call(c, r) ? RegOp::Call : named_call(c, r);
    spilling_ = false;
    if (op == RegOp::End) return false;
    count(pos);
    call(c, pos, r, op, true);
    return true;
  }
  // A call of a function by its plain name whose arguments fit in the
  // registers from r (`this` first goes by reference, the tree's to make).
  bool plain_call(const FnCallExpr& c, Reg r) const {
    if (c.op_token || !c.ns.empty() || !c.hash.script || o_.special_call_name == nullptr ||
        o_.special_call_name(c.name.view()) || !fits(r + c.args.size() + (reads_first_cell(c) ? 1 : 0))) {
      return false;
    }
    return c.args.empty() || c.args[0].kind() != ExprKind::ThisPtr;
  }
  // A call of a namespaced function (`m::f(x)`) whose arguments fit in
  // the registers from r, taken as plain_call takes its own.
  bool qualified_call(const FnCallExpr& c, Reg r) const {
    return !c.op_token && !c.ns.empty() && fits(r + c.args.size() + (reads_first_cell(c) || this_first(c) ? 1 : 0));
  }
  // A call of a name the run answers itself once the arguments are made,
  // where the call syntax does not take the call first (see the run's
  // special_call): type_of, is_def_fn, and the other names at arities
  // that syntax leaves (which fail as missing functions).
  bool keyword_call(const FnCallExpr& c, Reg r) const {
    if (c.op_token || !c.ns.empty() || o_.special_call_name == nullptr || !o_.special_call_name(c.name.view()) ||
        !fits(r + c.args.size() + (reads_first_cell(c) || this_first(c) ? 1 : 0))) {
      return false;
    }
    const std::string_view name = c.name.view();
    const std::size_t n = c.args.size();
    if (n == 1 && (name == "Fn" || name == "is_shared" || name == "is_def_var" || name == "eval")) return false;
    return !((name == "curry" && n >= 2) || (name == "call" && n >= 1));
  }
  // An operator where the run does not compute operators itself: the call
  // of the functions registered under its name, as any other call (`this`
  // first as a call the run answers takes it).
  bool operator_by_name(const FnCallExpr& c, Reg r) const {
    return c.op_token && !o_.operators && c.ns.empty() &&
           fits(r + c.args.size() + (reads_first_cell(c) || this_first(c) ? 1 : 0));
  }
  // `this` first, which a call the run answers takes by reference where
  // `this` is bound and no shared cell (This b 1 tells, before the
  // other arguments are made).
  static bool this_first(const FnCallExpr& c) { return !c.args.empty() && c.args[0].kind() == ExprKind::ThisPtr; }
  // The instruction of a call that qualified_call or keyword_call takes,
  // else End.
  RegOp named_call(const FnCallExpr& c, Reg r) const {
    if (qualified_call(c, r)) return RegOp::QualifiedCall;
    if (keyword_call(c, r) || operator_by_name(c, r)) return RegOp::KeywordCall;
    return this_plain_call(c, r) ? RegOp::KeywordCall : RegOp::End;
  }
  // A call plain_call would take but for `this` first.
  bool this_plain_call(const FnCallExpr& c, Reg r) const {
    return this_first(c) && !c.op_token && c.ns.empty() && c.hash.script && o_.special_call_name != nullptr &&
           !o_.special_call_name(c.name.view()) && fits(r + c.args.size() + 1);
  }
  static bool first_by_reference(const FnCallExpr& c) {
    return !c.args.empty() && c.args[0].kind() == ExprKind::Variable && c.args[0].as<VariableNode>().ns.empty();
  }
  // A first variable read by reference that may be a shared cell where a
  // later argument may run code: the tree takes a cell's value where it
  // stands, before the later arguments, and any other variable at the
  // call. The binder tells which reads may find a cell; a program made
  // without it takes every placed one for one.
  bool reads_first_cell(const FnCallExpr& c) const {
    if (!first_by_reference(c) || slot_of(c.args[0]) == 0 || !later_may_run(c.args, 0)) return false;
    return o_.binding == nullptr || o_.binding->may_be_cell(c.args[0]);
  }
  // Whether an argument after the k-th may run code (one read in place
  // cannot change what an earlier one read).
  bool later_may_run(const CallArgs& args, std::size_t k) const {
    return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end(),
                       [&](const Expr& e) { return !bound_in_place(e); });
  }
  // The first argument after which none may run code: later_may_run(k)
  // holds just for the k before it (asked once for a call, whose every
  // argument asking it again would take time that grows with the square
  // of their number).
  std::size_t calm_from(const CallArgs& args) const {
    for (std::size_t k = args.size(); k > 0; --k) {
      if (!bound_in_place(args[k - 1])) return k - 1;
    }
    return 0;
  }
  // Its arguments into the registers from r, then the call (its own
  // count, if any, is made by the caller). A variable first goes by
  // reference: counted before the others, read by the call after them.
  void call(const FnCallExpr& c, Position pos, Reg r, RegOp op = RegOp::Call, bool spilled = false) {
    const bool by_ref = first_by_reference(c);
    // A variable first that is a shared cell where it stands goes by that
    // value, not by reference: CellRead puts in r whether it was one and
    // its value in r + 1, the arguments' first register, and the call
    // (kb Slot) then takes that value or reads the variable itself. (The
    // value alone cannot tell: a cell may hold unit.)
    const bool first_read = reads_first_cell(c);
    // (A script function's Call never has `this` first: plain_call
    // leaves such a call to the tree.)
    const bool first_this = op != RegOp::Call && this_first(c);
    // (A KeywordCall of a name the run does not answer is a plain call's;
    // an operator's is the call of its name, which the run answers.)
    const bool plain_this =
        first_this && op == RegOp::KeywordCall && !c.op_token && !o_.special_call_name(c.name.view());
    const Reg args = first_read || first_this ? static_cast<Reg>(r + 1) : r;
    if (by_ref || first_this) count(c.args[0].pos());
    if (first_read) {
      Insn& read = emit(RegOp::CellRead, &c.args[0]);
      read.dst = r;
      read.target = slot_of(c.args[0]);
    }
    if (first_this) {
      Insn& test = emit(RegOp::This, &c.args[0]);
      test.dst = r;
      test.b = 1;
    }
    const std::size_t first = by_ref || first_this ? 1 : 0;
    if (spilled) {
      Lent lent(*this);
      emit_spilled_values(lent, c.args, first, args - r + first, r, SpillUnshare::WhereLaterMayRun);
    }
    const std::size_t calm = calm_from(c.args);
    for (std::size_t k = first; !spilled && k < c.args.size(); ++k) {
      expr(c.args[k], static_cast<Reg>(args + k));
      if (k < calm) unshare_argument(static_cast<Reg>(args + k));
    }
    Insn& in = emit(spilled ? RegOp::Spilled : op, &c);
    in.ka = by_ref ? OperandKind::Slot : OperandKind::Register;
    in.kb = first_read ? OperandKind::Slot : OperandKind::Register;
    // The binder's slot of a first variable read by reference.
    if (by_ref) in.imm = slot_of(c.args[0]);
    in.dst = r;
    in.a = args;
    // (A Spilled call's count of arguments is its vector's.)
    in.b = static_cast<Reg>(spilled ? static_cast<std::size_t>(op) : c.args.size());
    in.pos = pos;
    in.local = plain_this ? 2 : first_this ? 1 : 0;
    // (A namespaced call finds its function in its module at every call,
    // and a Spilled one as the general road finds it.)
    if (op != RegOp::Call || spilled) return;
    in.target = static_cast<std::uint32_t>(p_.sites.size());
    p_.sites.emplace_back();
  }

  // The statement with its value left in r, as a block's last statement
  // gives it.
  void value_statement(const Stmt& s, Reg r) {
    bound_pending();
    switch (s.kind()) {
      case StmtKind::Noop:
        count(s.own_pos());
        emit(RegOp::Drop, nullptr).a = r;
        return;
      case StmtKind::Expr: {
        const auto& node = s.as<ExprStmtNode>();
        count(s.own_pos());
        if (!node.expr) {
          emit(RegOp::Drop, nullptr).a = r;
          return;
        }
        expr(*node.expr, r);
        emit(RegOp::Unshare, nullptr).a = r;
        return;
      }
      case StmtKind::FnCall: {
        // The statement's count is the call's.
        const auto& c = s.as<FnCallExpr>();
        if (built_in_operator(c, r)) {
          count(s.own_pos());
          operator_call(c, s.own_pos(), r);
          return;
        }
        if (special_call(c, s.own_pos(), r)) return;
        if (const RegOp named = named_call(c, r); named != RegOp::End) {
          count(s.own_pos());
          call(c, s.own_pos(), r, named);
          return;
        }
        if (plain_call(c, r)) {
          count(s.own_pos());
          call(c, s.own_pos(), r);
          return;
        }
        if (spilled_call(c, s.own_pos(), r)) return;
        break;
      }
      case StmtKind::If: {
        const auto& f = s.as<FlowControl>();
        count(s.own_pos());
        std::vector<std::size_t> fails;
        condition(f.expr, r, fails);
        value_branch(f.body.statements, r);
        flush();
        const std::size_t skip = p_.code.size();
        emit(RegOp::Jump, nullptr);
        land(fails);
        value_branch(f.branch.statements, r);
        flush();
        p_.code[skip].target = here();
        return;
      }
      case StmtKind::Block: {
        const auto& stmts = s.as<BlockNode>().block.statements;
        count(s.own_pos());
        value_branch(stmts, r);
        return;
      }
      case StmtKind::Switch: {
        const auto& node = s.as<SwitchNode>();
        count(s.own_pos());
        switch_arms(node, r, true);
        return;
      }
      case StmtKind::TryCatch: {
        const auto& f = s.as<FlowControl>();
        count(s.own_pos());
        try_catch(f, r, true);
        return;
      }
      case StmtKind::While:
      case StmtKind::Do:
        if (!nested_loop(s, r)) break;
        ++taken_;
        return;
      case StmtKind::For:
        if (!nested_for(s.as<ForNode>(), s.own_pos(), r)) break;
        ++taken_;
        return;
      case StmtKind::Var:
      case StmtKind::Assignment:
      case StmtKind::Return:
      case StmtKind::Share:
      case StmtKind::Import:
      case StmtKind::Export:
      case StmtKind::BreakLoop: {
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
      default: break;
    }
    if (window_node_ != &s && r > 0) {
      window(&s, r, 2);
      return;
    }
    untaken(&s, r, 2);
  }

  // A rewinding block's value into r: unit for an empty one.
  void value_branch(std::span<const Stmt> stmts, Reg r) {
    if (stmts.empty()) {
      emit(RegOp::Drop, nullptr).a = r;
      return;
    }
    open_block();
    const std::size_t enter = here();
    emit(RegOp::EnterBlock, nullptr);
    statements(stmts.first(stmts.size() - 1));
    value_statement(stmts.back(), r);
    leave(enter);
    close_block();
  }

  // Whether statement() takes a declaration, an assignment or a return
  // itself.
  bool takes(const Stmt& s) const {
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

  // (A block's entries go with the block, while the tree lives.)
  std::uint8_t owns_name() const { return top_level_ && blocks_ == 0 ? 1 : 0; }

  void statements(std::span<const Stmt> stmts) {
    for (const Stmt& s : stmts) statement(s);
  }

  void statement(const Stmt& s) {
    bound_pending();
    switch (s.kind()) {
      case StmtKind::Noop:
        count(s.own_pos());
        ++taken_;
        return;
      case StmtKind::Expr: {
        const auto& node = s.as<ExprStmtNode>();
        count(s.own_pos());
        if (!node.expr) {
          ++taken_;
          return;
        }
        expr(*node.expr, base_);
        // An expression no instruction takes adds nothing of the
        // program's own.
        if (p_.code.back().op != RegOp::Untaken || p_.code.back().node != &*node.expr) ++taken_;
        emit(RegOp::Drop, nullptr).a = base_;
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
          ++taken_;
          return;
        }
        // One that reuses an entry makes no room first.
        if (node.index == 0) emit(RegOp::VarRoom, &s);
        expr(node.init, base_);
        const bool plain = s.flags() == 0 && node.index == 0;
        Insn& in = emit(plain ? RegOp::Declare : RegOp::DeclareGeneral, &s);
        in.a = base_;
        in.b = owns_name();
        ++taken_;
        return;
      }
      case StmtKind::Assignment: {
        const auto& node = s.as<AssignmentNode>();
        if (this_property(node.lhs)) {
          // The statement's count, the right side's, then the chain's
          // assignment, as the tree makes them.
          count(s.own_pos());
          expr(node.rhs, base_);
          emit(RegOp::ThisAssign, &s).a = base_;
          ++taken_;
          return;
        }
        if (const std::optional<ElementAssignment> links =
                o_.names_by_name ? std::nullopt : element_assignment_links(node.lhs);
            links && (links->root->kind() == ExprKind::ThisPtr || slot_of(*links->root) != 0) &&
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
          // An operator's change of an element straight under a placed
          // local may be made in place by the machine (its guards inside).
          const bool update = links->middle == nullptr && links->root->kind() == ExprKind::Variable &&
                              bound_in_place(*links->root) && node.op.op_assign != TokenKind::Equals;
          Insn& in = emit(update ? RegOp::ElementUpdate : RegOp::ElementAssign, &s);
          in.a = base_;
          in.b = static_cast<Reg>(base_ + 1);
          // (The root where the binder placed it.)
          if (links->root->kind() == ExprKind::Variable) in.target = slot_of(*links->root);
          if (update) in.tok = node.op.op_assign;
          ++taken_;
          return;
        }
        if (chain_assignment(node, s)) {
          ++taken_;
          return;
        }
        if (node.lhs.kind() == ExprKind::ThisPtr) {
          // The statement's count, `this` found bound, the right side,
          // the target's count with the assignment, as the tree makes them.
          count(s.own_pos());
          emit(RegOp::ThisBound, &s);
          expr(node.rhs, base_);
          count(node.lhs.pos());
          emit(RegOp::AssignValue, &s).a = base_;
          ++taken_;
          return;
        }
        if (node.lhs.kind() == ExprKind::Variable && !node.lhs.as<VariableNode>().ns.empty()) {
          // A namespaced name takes no assignment: the statement's count,
          // the right side, the target's count, then its error.
          count(s.own_pos());
          expr(node.rhs, base_);
          count(node.lhs.pos());
          emit(RegOp::AssignValue, &s).a = base_;
          ++taken_;
          return;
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
        ++taken_;
        return;
      }
      case StmtKind::If: {
        const auto& f = s.as<FlowControl>();
        count(s.own_pos());
        std::vector<std::size_t> fails;
        condition(f.expr, base_, fails);
        branch(f.body.statements);
        if (f.branch.statements.empty()) {
          flush();
          land(fails);
        } else {
          flush();
          const std::size_t skip = p_.code.size();
          emit(RegOp::Jump, nullptr);
          land(fails);
          branch(f.branch.statements);
          flush();
          p_.code[skip].target = here();
        }
        ++taken_;
        return;
      }
      case StmtKind::Block: {
        const auto& stmts = s.as<BlockNode>().block.statements;
        count(s.own_pos());
        branch(stmts);
        ++taken_;
        return;
      }
      case StmtKind::Switch: {
        const auto& node = s.as<SwitchNode>();
        count(s.own_pos());
        switch_arms(node, base_, false);
        emit(RegOp::Drop, nullptr).a = base_;
        ++taken_;
        return;
      }
      case StmtKind::FnCall: {
        const auto& c = s.as<FnCallExpr>();
        if (built_in_operator(c, base_)) {
          count(s.own_pos());
          operator_call(c, s.own_pos(), base_);
        } else if (plain_call(c, base_)) {
          count(s.own_pos());
          call(c, s.own_pos(), base_);
        } else if (const RegOp named = named_call(c, base_); named != RegOp::End) {
          count(s.own_pos());
          call(c, s.own_pos(), base_, named);
        } else if (!special_call(c, s.own_pos(), base_) && !spilled_call(c, s.own_pos(), base_)) {
          break;
        }
        emit(RegOp::Drop, nullptr).a = base_;
        ++taken_;
        return;
      }
      case StmtKind::TryCatch: {
        const auto& f = s.as<FlowControl>();
        count(s.own_pos());
        try_catch(f, base_, false);
        ++taken_;
        return;
      }
      case StmtKind::While:
      case StmtKind::Do:
        if (!nested_loop(s)) break;
        ++taken_;
        return;
      case StmtKind::For:
        if (!nested_for(s.as<ForNode>(), s.own_pos())) break;
        ++taken_;
        return;
      case StmtKind::BreakLoop: {
        const auto& value = s.as<ExprStmtNode>().expr;
        // A loop whose value is wanted ends with the value as its run's
        // failure, as does one the program does not run.
        if (loop_ == nullptr || (value && loop_->valued)) {
          raise(s);
          ++taken_;
          return;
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
        for (std::size_t k = opens_.size(); k > loop_->opens; --k) emit(opens_[k - 1], nullptr);
        (to_value ? loop_->valued_breaks : breaks ? loop_->breaks : loop_->continues).push_back(here());
        emit(RegOp::Jump, nullptr);
        ++loop_->jumps;
        ++taken_;
        return;
      }
      case StmtKind::Return: {
        if (!function_ || in_window_ || (s.flags() & node_flags::kBreak) != 0) {
          raise(s);
          ++taken_;
          return;
        }
        const auto& node = s.as<ExprStmtNode>();
        count(s.own_pos());
        if (node.expr) {
          expr(*node.expr, base_);
        } else {
          emit(RegOp::Drop, nullptr).a = base_;
        }
        Insn& in = emit(RegOp::Ret, nullptr);
        in.a = base_;
        in.b = 1;
        ++taken_;
        return;
      }
      case StmtKind::Share:
        count(s.own_pos());
        emit(RegOp::ShareCells, &s);
        ++taken_;
        return;
      case StmtKind::Import: {
        // Into the block the program opened around it, whose mark says
        // what the import's cache level replaces; into the pass of a `for`
        // loop of the program, whose mark its record keeps (target: the
        // record's place); into the pass of a loop body's or a counting
        // loop's own program, whose block the loop that runs it opened and
        // hands to the frame (b 3); or into the top-level list's own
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
        ++taken_;
        return;
      }
      case StmtKind::Export:
        count(s.own_pos());
        emit(RegOp::ExportName, &s);
        ++taken_;
        return;
      default: break;
    }
    if (window_node_ == &s || base_ == 0) {
      untaken(&s, base_, 1);
      return;
    }
    window(&s, base_, 1);
    ++taken_;
  }

  // An assignment to a chain of a local, a namespaced name or `this` that no instruction
  // above takes (links past an element's, a method's value on the way):
  // the statement's count, the right side's, then the links' counts and
  // values as the walk makes them, and ChainAssign walks from the root.
  bool chain_assignment(const AssignmentNode& node, const Stmt& s) {
    const Expr& lhs = node.lhs;
    if (lhs.kind() != ExprKind::Dot && lhs.kind() != ExprKind::Index) return false;
    const Expr& root = lhs.as<BinaryExpr>().lhs;
    const bool root_local = root.kind() == ExprKind::Variable && root.as<VariableNode>().ns.empty();
    // (A namespaced root is the walk's to refuse, as on the general road.)
    if (root.kind() != ExprKind::Variable && root.kind() != ExprKind::ThisPtr) return false;
    ChainSteps steps;
    if (!chain_steps(lhs, steps) || base_ + 1 + steps.values >= kMaxRegisters) return false;
    count(s.own_pos());
    expr(node.rhs, base_);
    Reg at = static_cast<Reg>(base_ + 1);
    chain_values(steps, at);
    std::uint32_t path_at = 0;
    std::uint32_t links = 0;
    const bool path = root_local && steps.values < 0xff && chain_path(lhs, static_cast<Reg>(base_ + 1), path_at, links);
    Insn& in = emit(path ? RegOp::PathAssign : RegOp::ChainAssign, &s);
    if (path) {
      path_of(in, root, path_at, links);
      in.tok = node.op.op_assign;
    }
    in.a = base_;
    in.b = static_cast<Reg>(steps.values);
    stack_order(in, steps);
    return true;
  }

  // A `throw`, a `return` or a loop's `break` or `continue` that leaves
  // the program as a failure: the statement's count, its value's, then
  // the failure (which a `try` of the program may catch).
  void raise(const Stmt& s) {
    const auto& value = s.as<ExprStmtNode>().expr;
    count(s.own_pos());
    if (value) {
      expr(*value, base_);
    } else {
      emit(RegOp::Drop, nullptr).a = base_;
    }
    emit(RegOp::Raise, &s).a = base_;
  }

  // An integer op-assignment computed before any lookup is typed by where
  // its value is read, so the dispatch loop does not ask.
  RegOp typed_assign(TokenKind tok, OperandKind kind) const {
    switch (tok) {
      case TokenKind::PlusAssign:
      case TokenKind::MinusAssign:
      case TokenKind::MultiplyAssign:
      case TokenKind::DivideAssign:
      case TokenKind::ModuloAssign: break;
      default: return RegOp::Assign;
    }
    if (!o_.operators) return RegOp::Assign;
    const bool add = tok == TokenKind::PlusAssign;
    switch (kind) {
      case OperandKind::Slot: return add ? RegOp::AddS : RegOp::AssignS;
      case OperandKind::Register: return add ? RegOp::AddR : RegOp::AssignR;
      case OperandKind::Integer: return add ? RegOp::AddI : RegOp::AssignI;
    }
    return RegOp::Assign;
  }

  // An `if`'s or a `while` loop's condition, evaluated in r, which goes
  // on to the next instruction where it holds and adds to `fails` the
  // jumps to take where it does not (for the caller to send on). `&&`
  // and `||` become jumps between their operands' tests, with no value
  // made for them: the counts and errors are the tree's (the operator's
  // count, then each operand's as the tree evaluates it, a non-bool
  // operand failing at its own position), and an operand the tree skips
  // is jumped over. (Nested deeper than a few, the rest is one operand.)
  void condition(const Expr& c, Reg r, std::vector<std::size_t>& fails, std::size_t depth = 0) {
    const bool list = (c.kind() == ExprKind::And || c.kind() == ExprKind::Or) && !c.as<ExprListNode>().items.empty();
    if (!list || depth >= kMaxConditionDepth) {
      expr(c, r);
      fails.push_back(test_of(c, r));
      return;
    }
    bound_pending();
    count(c.pos());
    const auto& items = c.as<ExprListNode>().items;
    if (c.kind() == ExprKind::And) {
      for (const Expr& item : items) condition(item, r, fails, depth + 1);
      return;
    }
    // `||`: each operand but the last that holds goes to where the whole
    // holds; one that fails goes on to the next operand.
    std::vector<std::size_t> holds;
    for (std::size_t k = 0; k + 1 < items.size(); ++k) {
      std::vector<std::size_t> next;
      condition(items[k], r, next, depth + 1);
      flush();
      holds.push_back(here());
      emit(RegOp::Jump, nullptr);
      for (const std::size_t at : next) p_.code[at].target = here();
    }
    condition(items.back(), r, fails, depth + 1);
    flush();
    for (const std::size_t at : holds) p_.code[at].target = here();
  }
  // The jumps of a condition sent to where the program is now.
  void land(const std::vector<std::size_t>& jumps) {
    for (const std::size_t at : jumps) p_.code[at].target = here();
  }

  // The jump of an `if` whose test was just evaluated into r: the test's
  // own operator when that was its last instruction, else a JumpIfFalse.
  std::size_t test_of(const Expr& condition, Reg r) {
    if (!p_.code.empty() && pending() == 0) {
      Insn& last = p_.code.back();
      if (is_binary(last.op) && !is_test_binary(last.op) && last.dst == r &&
          last.node == &condition.as<FnCallExpr>()) {
        last.op = RegOp::TestBinary;
        type_operator(last);
        return p_.code.size() - 1;
      }
    }
    emit(RegOp::JumpIfFalse, &condition).a = r;
    return p_.code.size() - 1;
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
  void switch_arms(const SwitchNode& node, Reg r, bool value) {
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
      const Expr& arm = arms[k].expr;
      if (arm.kind() == ExprKind::Stmt) {
        count(arm.pos());
        const std::span<const Stmt> stmts = arm.as<BlockNode>().block.statements;
        if (value) {
          value_branch(stmts, r);
        } else {
          branch(stmts);
        }
      } else {
        expr(arm, r);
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

  void open_block() {
    ++blocks_;
    opens_.push_back(RegOp::LeaveBlock);
  }
  void close_block() {
    --blocks_;
    opens_.pop_back();
  }

  // EnterTry, the `try` block (its value into r where `value`), LeaveTry
  // and on past the `catch`; the `catch`, where the run goes with a
  // failure it catches (blocks opened since EnterTry left and the caught
  // value declared, as the tree's try does), its block and EndCatch (unit
  // into r where `value`). The statement's count is the caller's.
  void try_catch(const FlowControl& f, Reg r, bool value) {
    const std::size_t enter = here();
    emit(RegOp::EnterTry, &f);
    opens_.push_back(RegOp::LeaveTry);
    if (value) {
      value_branch(f.body.statements, r);
    } else {
      branch(f.body.statements);
    }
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

  // A rewinding block's statements (an `if`'s branch, a block statement,
  // a `while` loop's body); an empty one opens no block, as on the tree.
  void branch(std::span<const Stmt> stmts) {
    if (stmts.empty()) return;
    open_block();
    const std::size_t enter = here();
    emit(RegOp::EnterBlock, nullptr);
    statements(stmts);
    leave(enter);
    close_block();
  }

  Program& p_;
  const EmitOptions& o_;
  const bool function_;
  std::size_t pending_at_ = 0;
  // The register statements make their values from: 0, but in a block
  // whose value is an operand, where those below it are live.
  Reg base_ = 0;
  std::size_t blocks_ = 0;
  // What the program has open where it is, innermost last, as the
  // instruction that closes each: a block's LeaveBlock, a `try`'s
  // LeaveTry, a `catch`'s EndCatch.
  std::vector<RegOp> opens_;
  std::size_t taken_ = 0;
  LoopLabels* loop_ = nullptr;
  bool top_level_ = false;
  // The program is a loop's pass (a loop body's, a counting loop's),
  // whose block the loop that runs it opens.
  bool pass_level_ = false;
  std::size_t value_from_ = 0;
  // `&&` and `||` taken as values, one inside another's operand.
  std::size_t value_conditions_ = 0;
  // While spilled_call asks whether a call is taken but for its width.
  bool spilling_ = false;
  // Making a Window's code (no frame of a call is its own), and the piece
  // it was made for, which is not made in a window again.
  bool in_window_ = false;
  const void* window_node_ = nullptr;
  // The loops found to raise a control of their own that is no jump: made
  // again with a record that takes it, and at once wherever they are made
  // again (an outer loop's second making), so that nested ones are not
  // made twice at every level.
  std::unordered_set<const void*> raising_loops_;
};

Reg registers_used(const Program& p);

// Counts that carry none taken out of the instructions from `from` on,
// and the jumps over them sent to what follows them. Before `from` there
// is none to take out, and nothing there jumps past `from` (in a script's
// top-level list, the statements before the last one's jump only within
// themselves or to their end).
void drop_empty_counts(Program& p, std::size_t from = 0) {
  const auto empty = [](const Insn& in) { return in.op == RegOp::Count && in.counts == 0 && in.tail == 0; };
  if (std::ranges::none_of(std::span(p.code).subspan(from), empty)) return;
  std::vector<std::uint32_t> to(p.code.size() - from + 1);
  auto kept = static_cast<std::uint32_t>(from);
  for (std::size_t i = from; i < p.code.size(); ++i) {
    to[i - from] = kept;
    if (!empty(p.code[i])) p.code[kept++] = p.code[i];
  }
  to[p.code.size() - from] = kept;
  p.code.resize(kept);
  for (std::size_t i = from; i < p.code.size(); ++i) {
    Insn& in = p.code[i];
    if (is_jump(in.op) && in.target >= from) in.target = to[in.target - from];
    move_raised_targets(in, [&](std::uint32_t at) { return at >= from ? to[at - from] : at; });
  }
  if (p.resume >= from) p.resume = to[p.resume - from];
}

// The instructions from `from` on that something jumps to, or a loop
// resumes at (by their place after `from`): none of them may be folded
// into the instruction before it.
// Inline for a function's few instructions: a body of 10^5 closures is
// 10^5 programs.
using JumpTargets = base::SmallVector<bool, 64>;

JumpTargets jump_targets(const Program& p, std::size_t from) {
  JumpTargets targets;
  targets.resize(p.code.size() - from + 1);
  for (std::size_t i = from; i < p.code.size(); ++i) {
    const Insn& in = p.code[i];
    if (is_jump(in.op) && in.target >= from) targets[in.target - from] = true;
    Insn copy = in;
    move_raised_targets(copy, [&](std::uint32_t at) {
      if (at >= from) targets[at - from] = true;
      return at;
    });
  }
  if (p.resume >= from) targets[p.resume - from] = true;
  return targets;
}

// An instruction that takes what the one before it did: the one before
// becomes a count (dropped when it carries none). Only where nothing
// jumps to the instruction that takes it over, which reaches it past the
// one folded in.
bool folds_into(const Program& p, const JumpTargets& targets, std::size_t from, std::size_t i) {
  return i + 1 < p.code.size() && !targets[i + 1 - from] && p.code[i + 1].counts == 0 && p.code[i + 1].tail == 0;
}

// Fewer instructions for what a value's way out does most often: a
// statement's value unshared then handed back is one Ret that unshares;
// a local read then unshared is one Local that unshares; a jump to a Ret
// is that Ret (it leaves every block open there, as the Ret it jumped to
// would). Counts and their positions stay as they were. Only the
// instructions from `from` on are looked at, as drop_empty_counts takes
// it: a script's top-level list has a value's way out only in its last
// statement, and 10^5 statements before it.
void fold_value_exits(Program& p, std::size_t from) {
  // Where something jumps, worked out again only when the jumps change.
  JumpTargets targets = jump_targets(p, from);
  // A block left just before a Ret is left by the Ret, which leaves every
  // block still open (a call's frame is then emptied whole).
  bool left = false;
  for (std::size_t i = from; i + 1 < p.code.size(); ++i) {
    if (p.code[i].op == RegOp::LeaveBlock && p.code[i + 1].op == RegOp::Ret && folds_into(p, targets, from, i)) {
      p.code[i].op = RegOp::Count;
      left = true;
    }
  }
  if (left) {
    // (Gone before the folds below, so that a jump to the block's end
    // reaches the Ret.)
    drop_empty_counts(p, from);
    targets = jump_targets(p, from);
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = from; i + 1 < p.code.size(); ++i) {
      Insn& in = p.code[i];
      Insn& next = p.code[i + 1];
      if (in.op != RegOp::Unshare || !folds_into(p, targets, from, i)) continue;
      if (next.op == RegOp::Ret && next.a == in.a) {
        next.b = 1;
        in.op = RegOp::Count;
      }
    }
    if (round == 1) break;
    // Jumps that became the Ret they went to: the Unshares before them
    // fold in a second round (none else could).
    bool copied = false;
    for (std::size_t i = from; i < p.code.size(); ++i) {
      Insn& in = p.code[i];
      if (in.op != RegOp::Jump || in.counts != 0 || in.tail != 0 || in.target >= p.code.size()) continue;
      const Insn& to = p.code[in.target];
      if (to.op == RegOp::Ret) {
        in = to;
        copied = true;
      }
    }
    if (!copied) break;
    targets = jump_targets(p, from);
  }
  // (Folding an Unshare into a Count moves no jump.)
  for (std::size_t i = from; i + 1 < p.code.size(); ++i) {
    Insn& in = p.code[i];
    Insn& next = p.code[i + 1];
    if (in.op == RegOp::Local && next.op == RegOp::Unshare && next.a == in.dst && !targets[i + 1 - from] &&
        next.counts == 0 && next.tail == 0) {
      in.b = 1;
      next.op = RegOp::Count;
    }
  }
  drop_empty_counts(p, from);
  // A value handed back out of its cell just after its read: read out of
  // the cell (a closure's body that is one of its captures reads it where
  // the cell holds it, with nothing copied of the cell).
  targets = jump_targets(p, from);
  for (std::size_t i = from; i + 1 < p.code.size(); ++i) {
    Insn& in = p.code[i];
    const Insn& next = p.code[i + 1];
    if (in.op == RegOp::Local && next.op == RegOp::Ret && next.b != 0 && next.a == in.dst &&
        !targets[i + 1 - from] && next.counts == 0 && next.tail == 0) {
      in.b = 1;
    }
  }
}

Reg registers_used(const Program& p) {
  std::size_t top = 0;
  const auto use = [&top](std::size_t r) { top = std::max(top, r + 1); };
  for (const Insn& in : p.code) {
    switch (in.op) {
      case RegOp::Const:
      case RegOp::Local:
      case RegOp::GlobalRead:
      case RegOp::Window:
      case RegOp::Untaken:
      case RegOp::ThisProp:
      case RegOp::Push:
      case RegOp::PushEntry:
      case RegOp::PushItem:
      case RegOp::Closure:
      case RegOp::Custom:
      case RegOp::Constant: use(in.dst); break;
      case RegOp::CellRead: use(in.dst + 1u); break;
      case RegOp::NewArray:
      case RegOp::NewMap: use(in.dst + 3u); break;
      case RegOp::ArrayItem:
      case RegOp::MapItem:
      case RegOp::TextPart: use(in.dst); use(in.a); break;
      case RegOp::Interpolate:
      case RegOp::Curry:
        use(in.dst);
        use(in.a + in.b);
        break;
      case RegOp::IsShared: use(in.dst); use(in.a); break;
      case RegOp::ChainRead:
        use(in.dst);
        if (in.b != 0) use(in.a + in.b - 1u);
        break;
      case RegOp::PathRead:
        use(in.a);
        if (in.b != 0) use(in.a + in.b - 1u);
        break;
      case RegOp::PathAssign: use(in.a + in.b); break;
      case RegOp::RootChainRead:
        use(in.dst);
        use(in.a + in.b);
        break;
      case RegOp::ThisAssign: use(in.a); break;
      case RegOp::ChainAssign: use(in.a + in.b); break;
      case RegOp::AssignValue: use(in.a); break;
      case RegOp::ElementAssign:
      case RegOp::ElementUpdate:
        use(in.a);
        use(in.b);
        break;
      case RegOp::Assign:
      case RegOp::AssignS:
      case RegOp::AssignR:
      case RegOp::AssignI:
      case RegOp::AddS:
      case RegOp::AddR:
      case RegOp::AddI:
        if (in.ka == OperandKind::Register) use(in.a);
        break;
      case RegOp::Call:
      case RegOp::QualifiedCall:
      case RegOp::KeywordCall:
      case RegOp::Method:
      case RegOp::PtrCall:
        use(in.dst);
        if (in.b != 0) use(in.a + in.b - 1u);
        break;
      case RegOp::Unary: use(in.dst); use(in.a); break;
      case RegOp::Switch:
      case RegOp::ForPrep: use(in.a); break;
      case RegOp::SwitchNext:
        use(in.a);
        use(in.b);
        break;
      case RegOp::DeclareGeneral:
      case RegOp::Raise: use(in.a); break;
      case RegOp::Drop:
      case RegOp::Unshare:
      case RegOp::Declare:
      case RegOp::JumpIfFalse:
      case RegOp::JumpIfValue:
      case RegOp::Ret: use(in.a); break;
      case RegOp::FnPtrOnly:
        use(in.a);
        if (in.imm != 0) use(in.dst);
        break;
      case RegOp::This: use(in.dst + in.b); break;
      case RegOp::FnOfText:
      case RegOp::EvalOfText: use(in.dst); use(in.a); break;
      case RegOp::SpillValues:
        use(in.dst);
        if (in.b != 0) use(in.a + in.b - 1u);
        break;
      case RegOp::Spilled: use(in.dst + kSpillAt); break;
      default:
        if (is_binary(in.op)) {
          use(in.dst);
          if (in.ka == OperandKind::Register) use(in.a);
          if (in.kb == OperandKind::Register) use(in.b);
        }
        break;
    }
  }
  return static_cast<Reg>(std::min<std::size_t>(top, kMaxRegisters));
}

// Whether every instruction's charge is its counts, its tail and its
// row's cost (as the emitter sets them, within the width): else the body
// has no program.
bool charges_hold(const Program& p) {
  for (const Insn& in : p.code) {
    if (std::size_t{in.charge} != std::size_t{in.counts} + in.tail + own_cost(in)) return false;
  }
  return true;
}

// A loop's program, as `emit` makes it into an emitter; null where it
// takes nothing or its charges do not hold.
template <typename Emit>
std::unique_ptr<Program> emit_loop(const EmitOptions& options, Emit emit) {
  auto p = std::make_unique<Program>();
  Emitter emitter(*p, options, false);
  if (!emit(emitter)) return nullptr;
  drop_empty_counts(*p);
  emitter.push_roads();
  p->registers = registers_used(*p);
  if (!charges_hold(*p)) return nullptr;
  return p;
}

std::string operand_text(OperandKind kind, Reg place, std::int64_t imm) {
  switch (kind) {
    case OperandKind::Register: return " r" + std::to_string(place);
    case OperandKind::Slot: return " slot " + std::to_string(place);
    case OperandKind::Integer: return " " + std::to_string(imm);
  }
  return "";
}

}  // namespace

const RegOpRow& reg_op_row(RegOp op) { return kRows[static_cast<std::size_t>(op)]; }

std::unique_ptr<Program> emit_loop_body(std::span<const Stmt> body, const EmitOptions& options) {
  return emit_loop(options, [&](Emitter& emitter) { return emitter.body(body); });
}

std::unique_ptr<Program> emit_counting_loop(std::span<const Stmt> body, const EmitOptions& options) {
  return emit_loop(options, [&](Emitter& emitter) { return emitter.counting_loop(body); });
}

std::unique_ptr<Program> emit_while_loop(const Expr* test, std::span<const Stmt> body, const EmitOptions& options) {
  return emit_loop(options, [&](Emitter& emitter) { return emitter.while_loop(test, body); });
}

std::unique_ptr<Program> emit_do_loop(const Expr& test, std::span<const Stmt> body, bool until,
                                      const EmitOptions& options) {
  return emit_loop(options, [&](Emitter& emitter) { return emitter.do_loop(test, body, until); });
}

std::unique_ptr<Program> emit_function_body(std::span<const Stmt> body, const EmitOptions& options) {
  if (body.empty()) return nullptr;
  auto p = std::make_unique<Program>();
  // As at the top level: grown from nothing, a closure's body of three
  // instructions was three allocations of each.
  p->code.reserve(2 * body.size() + 2);
  p->positions.reserve(2 * body.size());
  Emitter emitter(*p, options, true);
  emitter.function_body(body);
  drop_empty_counts(*p);
  fold_value_exits(*p, 0);
  emitter.push_roads();
  p->registers = registers_used(*p);
  if (!charges_hold(*p)) return nullptr;
  return p;
}

std::unique_ptr<Program> emit_top_level(std::span<const Stmt> body, const EmitOptions& options) {
  if (body.empty()) return nullptr;
  auto p = std::make_unique<Program>();
  // About two instructions a statement, and a count or two each.
  p->code.reserve(2 * body.size() + 1);
  p->positions.reserve(2 * body.size());
  Emitter emitter(*p, options, false);
  emitter.top_level(body);
  // (The plain blocks are gone already: only the folds leave counts to
  // take out.)
  fold_value_exits(*p, emitter.value_from());
  emitter.push_roads();
  p->registers = registers_used(*p);
  p->site_count = static_cast<std::uint32_t>(p->sites.size());
  p->sites = {};
  p->shared = true;
  if (!charges_hold(*p)) return nullptr;
  return p;
}

std::unique_ptr<Program> emit_expression(const Expr& e, const EmitOptions& options) {
  auto p = std::make_unique<Program>();
  Emitter emitter(*p, options, false);
  emitter.expression(e);
  drop_empty_counts(*p);
  emitter.push_roads();
  p->registers = registers_used(*p);
  if (!charges_hold(*p)) return nullptr;
  return p;
}

std::optional<ElementAssignment> element_assignment_links(const Expr& lhs) {
  if (lhs.kind() != ExprKind::Index && lhs.kind() != ExprKind::Dot) return std::nullopt;
  ElementAssignment shape;
  const auto& top = lhs.as<BinaryExpr>();
  if (lhs.kind() == ExprKind::Index) {
    // A last index is marked whole; `?[` is not taken here.
    if (lhs.byte1() != node_flags::kBreak) return std::nullopt;
    shape = ElementAssignment{&top.lhs, nullptr, &lhs, &top.rhs};
  } else if (lhs.byte1() == 0) {
    if (top.rhs.kind() == ExprKind::Property) {
      shape = ElementAssignment{&top.lhs, nullptr, &lhs, &top.rhs};
    } else if (top.rhs.kind() == ExprKind::Index && top.rhs.byte1() == node_flags::kBreak &&
               top.rhs.as<BinaryExpr>().lhs.kind() == ExprKind::Property) {
      const auto& inner = top.rhs.as<BinaryExpr>();
      shape = ElementAssignment{&top.lhs, &inner.lhs, &top.rhs, &inner.rhs};
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  const Expr& root = *shape.root;
  if (root.kind() == ExprKind::ThisPtr) return shape;
  if (root.kind() != ExprKind::Variable || !root.as<VariableNode>().ns.empty()) return std::nullopt;
  return shape;
}

std::optional<std::size_t> constant_switch_case(const SwitchCasesCollection& c, const Dynamic& value) {
  EngineResult<std::optional<std::size_t>> chosen = switch_case(c, value, [](const Expr& guard, bool& m) -> EngineResult<void> {
    m = guard.bool_value();
    return {};
  });
  return chosen ? *chosen : std::nullopt;
}

std::size_t next_switch_jump(const SwitchCasesCollection& c, const Dynamic& value, std::int64_t& tried) {
  const std::size_t none = c.expressions.size();
  auto at = static_cast<std::size_t>(tried);
  while (const std::optional<SwitchCandidate> next = next_switch_candidate(c, value, at)) {
    at = next->tried;
    const Expr& guard = c.expressions[next->index].condition;
    if (guard.kind() != ExprKind::BoolConstant) {
      tried = static_cast<std::int64_t>(at);
      return none + 1 + next->index;
    }
    if (guard.bool_value()) return next->index;
  }
  tried = static_cast<std::int64_t>(at);
  return c.def_case.value_or(none);
}

IntegerSwitchTable integer_switch_table(const SwitchCasesCollection& c) {
  // The integer keys are found by their hashes among the integers near
  // zero; a table spans them where they are no sparser than one in four.
  constexpr std::int64_t kReach = 64;
  IntegerSwitchTable t;
  if (c.cases.empty() || c.cases.size() > 2 * kReach) return t;
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  std::size_t found = 0;
  for (std::int64_t v = -kReach; v <= kReach; ++v) {
    EngineHasher h;
    hash_dynamic(Dynamic::from_int(v), h);
    if (!c.cases.contains(h.finish())) continue;
    if (found++ == 0) lo = v;
    hi = v;
  }
  if (found == 0 || static_cast<std::size_t>(hi - lo + 1) > 4 * found + 4) return t;
  t.first = lo;
  for (std::int64_t v = lo; v <= hi; ++v) {
    const std::optional<std::size_t> chosen = constant_switch_case(c, Dynamic::from_int(v));
    t.choices.push_back(static_cast<std::uint32_t>(chosen.value_or(c.expressions.size())));
  }
  return t;
}

std::string dump_program(const Program& program) {
  std::string out;
  for (std::size_t i = 0; i < program.code.size(); ++i) {
    const Insn& in = program.code[i];
    // A typed operator reads as the instruction it was made from.
    const RegOp shown = is_binary(in.op)   ? (is_test_binary(in.op) ? RegOp::TestBinary : RegOp::Binary)
                        : is_assign(in.op) ? RegOp::Assign
                                           : in.op;
    out += std::to_string(i) + " " + reg_op_row(shown).name;
    switch (shown) {
      case RegOp::Const:
      case RegOp::Local:
      case RegOp::GlobalRead:
      case RegOp::CellRead:
      case RegOp::ThisProp: out += " r" + std::to_string(in.dst); break;
      case RegOp::Untaken: out += std::string(in.b != 0 ? " statement" : "") + " r" + std::to_string(in.dst); break;
      case RegOp::ThisAssign: out += " r" + std::to_string(in.a); break;
      case RegOp::ElementAssign:
      case RegOp::ElementUpdate: out += " r" + std::to_string(in.a) + " at r" + std::to_string(in.b); break;
      case RegOp::ChainAssign: out += " r" + std::to_string(in.a) + " " + std::to_string(in.b); break;
      case RegOp::PathAssign:
      case RegOp::PathRead:
        out += " r" + std::to_string(in.a) + " " + std::to_string(in.b) + " from slot " + std::to_string(in.target) +
               ", " + std::to_string(in.dst) + " links";
        break;
      case RegOp::AssignValue: out += " r" + std::to_string(in.a); break;
      case RegOp::Binary:
      case RegOp::TestBinary:
        out += " r" + std::to_string(in.dst) + operand_text(in.ka, in.a, in.imm) + operand_text(in.kb, in.b, in.imm);
        if (shown == RegOp::TestBinary) out += " else " + std::to_string(in.target);
        break;
      case RegOp::Unary: out += " r" + std::to_string(in.dst) + " r" + std::to_string(in.a); break;
      case RegOp::Push:
      case RegOp::PushEntry:
      case RegOp::PushItem:
        out += " r" + std::to_string(in.dst) + operand_text(in.ka, in.a, in.imm) + " onto slot " +
               std::to_string(in.local) + " else " + std::to_string(in.target);
        break;
      case RegOp::Call:
      case RegOp::QualifiedCall:
      case RegOp::KeywordCall:
      case RegOp::Method:
      case RegOp::PtrCall:
        out += " r" + std::to_string(in.dst) + " r" + std::to_string(in.a) + " " + std::to_string(in.b);
        if (in.op != RegOp::Method && in.op != RegOp::PtrCall && in.ka == OperandKind::Slot) {
          out += " first by reference";
        }
        if (in.op == RegOp::PtrCall && in.ka == OperandKind::Slot) out += " first from slot " + std::to_string(in.imm);
        break;
      case RegOp::Closure:
      case RegOp::Constant:
      case RegOp::NewArray:
      case RegOp::NewMap: out += " r" + std::to_string(in.dst); break;
      case RegOp::ArrayItem:
      case RegOp::MapItem:
      case RegOp::TextPart: out += " r" + std::to_string(in.a) + " into r" + std::to_string(in.dst); break;
      case RegOp::Interpolate:
      case RegOp::Curry:
      case RegOp::IsShared:
      case RegOp::ChainRead:
      case RegOp::RootChainRead:
        out += " r" + std::to_string(in.dst) + " r" + std::to_string(in.a) + " " + std::to_string(in.b);
        break;
      case RegOp::Switch:
      case RegOp::Raise: out += " r" + std::to_string(in.a); break;
      case RegOp::SwitchNext: out += " r" + std::to_string(in.a) + " tried r" + std::to_string(in.b); break;
      case RegOp::Ret: out += " r" + std::to_string(in.a) + (in.b != 0 ? " unshared" : ""); break;
      case RegOp::Assign: out += operand_text(in.ka, in.a, in.imm); break;
      case RegOp::Drop:
      case RegOp::Unshare:
      case RegOp::Declare:
      case RegOp::DeclareGeneral: out += " r" + std::to_string(in.a) + (in.b != 0 ? " owning its name" : ""); break;
      case RegOp::JumpIfFalse:
      case RegOp::JumpIfValue: out += " r" + std::to_string(in.a) + " " + std::to_string(in.target); break;
      case RegOp::FnPtrOnly: out += " r" + std::to_string(in.a); break;
      case RegOp::This: out += " r" + std::to_string(in.dst); break;
      case RegOp::FnOfText:
      case RegOp::EvalOfText: out += " r" + std::to_string(in.dst) + " r" + std::to_string(in.a); break;
      case RegOp::Jump:
      case RegOp::EnterTry:
      case RegOp::ForLoop: out += " " + std::to_string(in.target) + (in.a != 0 ? " plain" : ""); break;
      case RegOp::ForPrep: out += " r" + std::to_string(in.a) + " else " + std::to_string(in.target); break;
      case RegOp::LoopOpen:
        if (in.b != 0) out += " r" + std::to_string(in.dst);
        break;
      case RegOp::Pass:
        if (in.a != 0) out += " plain";
        break;
      case RegOp::Window: out += " r" + std::to_string(in.dst) + " from " + std::to_string(in.target); break;
      default: break;
    }
    const std::string place = in.target == 0 ? "by name" : "slot " + std::to_string(in.target);
    if (in.op == RegOp::Local) out += " " + place + (in.b != 0 ? " unshared" : "");
    if (in.op == RegOp::CellRead) out += " " + place;
    if (shown == RegOp::Assign) out += " into " + place;
    if (in.counts != 0) out += " +" + std::to_string(in.counts);
    if (in.tail != 0) out += " then +" + std::to_string(in.tail);
    if (in.op == RegOp::Closure) out += " curried +" + std::to_string(in.imm);
    if ((in.op == RegOp::LoopOpen || in.op == RegOp::ForPrep) && in.local != 0) {
      const auto both = static_cast<std::uint64_t>(in.imm);
      out += " raised: continue " + std::to_string(static_cast<std::uint32_t>(both)) + " break " +
             std::to_string(static_cast<std::uint32_t>(both >> 32));
    }
    out += "\n";
  }
  return out;
}

}  // namespace knotwarden::engine::internal

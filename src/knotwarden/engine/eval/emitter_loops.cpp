#include "knotwarden/engine/eval/internal/emitter.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/engine/eval/internal/syntax_walk.hpp"

namespace knotwarden::engine::internal::emitting {

namespace {

// The `break`s and `continue`s of a loop in its body's statements (not
// those of loops inside it, whose own they are): kUnknownControls where
// anything in the body could raise one the count cannot see (`eval`,
// custom syntax, in a loop inside it too).
constexpr std::size_t kUnknownControls = ~std::size_t{0};
struct LoopControls : SyntaxPass {
  std::size_t found = 0;
  std::size_t inner = 0;
  bool unknown = false;
  void loop_body(bool entering) { entering ? ++inner : --inner; }
  void control(const Stmt&) { found += inner == 0 ? 1 : 0; }
  void called(const FnCallExpr& c) { unknown = unknown || c.name.view() == "eval"; }
  void custom(const CustomExpr&) { unknown = true; }
};
std::size_t loop_controls(std::span<const Stmt> stmts) {
  LoopControls pass;
  SyntaxWalk<LoopControls>(pass).statements(stmts);
  return pass.unknown ? kUnknownControls : pass.found;
}

}  // namespace

// Whether the instructions from `begin` up to `end` (a pass's own end,
// left out) are all typed ones, their jumps landed forward only: a pass
// Run::typed_passes takes, which runs each of its steps once at most.
bool Emitter::typed_pass(std::size_t begin, std::size_t end) const {
  for (std::size_t k = begin; k < end; ++k) {
    const Insn& in = p_.code[k];
    // (A constant other than a number, a bool or a string is no typed
    // value.)
    const bool value = in.op != RegOp::Const || in.node == nullptr || in.b != 0 ||
                       static_cast<const Expr*>(in.node)->kind() == ExprKind::StringConstant;
    if (!runs_typed(in.op) || !value || (is_jump(in.op) && in.target <= k)) return false;
  }
  return true;
}

// A `while` loop's passes from here: its test (none for an
// unconditional loop), its body's block, and back to the test; where a
// `continue` goes. The test's failures and the body's `break`s are left
// in `labels` to send on.
std::uint32_t Emitter::while_passes(const Expr* test, std::span<const Stmt> stmts, Position body_pos, LoopLabels& labels) {
  flush();
  const std::uint32_t top = here();
  if (test != nullptr) condition(*test, base_, labels.breaks);
  // With no test and no body, the pass's count is the body's place: a
  // loop that does nothing still runs into the limits.
  if (test == nullptr && stmts.empty()) count(body_pos);
  LoopLabels* const outer = std::exchange(loop_, &labels);
  branch(stmts);
  loop_ = outer;
  emit(RegOp::Jump, nullptr).target = top;
  return top;
}

// A `do` loop's passes from here: its body's block, then its test, and
// back to the body while the test holds (`while`) or fails (`until`). A
// `continue` goes to the test; the body's last counts are made before
// it, so a `continue` does not make them.
std::uint32_t Emitter::do_passes(const Expr& test, std::span<const Stmt> stmts, bool until, LoopLabels& labels) {
  flush();
  const std::uint32_t top = here();
  LoopLabels* const outer = std::exchange(loop_, &labels);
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

// A `for` loop inside the program (a loop body's, a function's or the
// top-level list's), made in it where every `break` and `continue` of
// the loop is one of its jumps: its variable's room, its item, then
// ForPrep, which runs the passes here for an integer range (the body's
// statements, each pass's end ForLoop) and leaves anything else to the
// tree's loop; ForEnd ends the passes, where a `break` goes too. A loop
// whose value is wanted leaves it in `value`: the tree's loop in the
// item's register, which ForPrep's `b` then keeps. False, having made
// nothing, for a loop the tree runs.
bool Emitter::nested_for(const ForNode& node, Position pos, std::optional<Reg> value, bool raises) {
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
  // A range the built-in operator makes for the loop alone, its last
  // instruction: its bounds go to the loop without the range (local 1).
  if (const Expr& e = node.flow.expr; e.kind() == ExprKind::FnCall && !p_.code.empty() && pending() == 0) {
    Insn& last = p_.code.back();
    const auto& c = e.as<FnCallExpr>();
    if (last.op == RegOp::Binary && last.node == &c && last.dst == item && c.op_token &&
        (c.op_token->kind == TokenKind::ExclusiveRange || c.op_token->kind == TokenKind::InclusiveRange)) {
      last.local = 1;
    }
  }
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
  LoopLabels* const outer = std::exchange(loop_, &labels);
  statements(stmts);
  loop_ = outer;
  // A pass with nothing to run still counts once, where the body is.
  if (stmts.empty()) count(node.flow.body.span.start);
  flush();
  const std::uint32_t next = here();
  // A pass made only of the program's own plain work leaves nothing for
  // the pass's end to put back, each time.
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
  // A pass of typed instructions alone, its jumps landed: its loop runs
  // them in a step of its own (Run::typed_passes).
  p_.code[next].local = !raised && typed_pass(body_at, next) ? 1 : 0;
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
bool Emitter::nested_loop(const Stmt& s, std::optional<Reg> value, bool raises) {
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
  // (A `while`'s jump back ends its passes.)
  const std::size_t back_at = here() - 1;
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
  if (raised) {
    for (const std::size_t at : labels.continues) p_.code[at].target = next;
    p_.code[open].imm = raised_targets(next, here());
    emit(RegOp::LoopClose, nullptr);
    return true;
  }
  // A pass of typed instructions alone: its jump back runs the passes in
  // Run::typed_passes (local set). A `while`'s `continue`s go to the
  // jump back, where it carries no counts, so that the pass's jumps all
  // go forward.
  Insn& back = p_.code[back_at];
  const std::uint32_t top = back.target;
  const bool via_back = s.kind() == StmtKind::While && !labels.continues.empty() && back.counts == 0 && back.tail == 0;
  for (const std::size_t at : labels.continues) p_.code[at].target = via_back ? static_cast<std::uint32_t>(back_at) : next;
  back.local = typed_pass(top, back_at) ? 1 : 0;
  if (via_back && back.local == 0) {
    for (const std::size_t at : labels.continues) p_.code[at].target = next;
  }
  return true;
}

}  // namespace knotwarden::engine::internal::emitting

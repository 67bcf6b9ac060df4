// The emitter of register programs (register_program.hpp): one walk of a
// loop's body, a function's body, a script's top-level list or one
// expression, in the order the tree evaluates it, that writes their
// instructions into a Program. Private to eval/: only the entry points of
// register_program.cpp make one. Its members are defined by concern: what
// the program has made, its counts and its blocks in emitter.cpp; loops
// inside the program in emitter_loops.cpp; expressions and conditions in
// emitter_expressions.cpp; chains and pushes in emitter_chains.cpp; calls
// in emitter_calls.cpp; statements in emitter_statements.cpp. Relies on
// the syntax tree (ast.hpp), on the binder's places (binder.hpp), and on
// the roads made apart (pointer_call_roads.hpp, spilled_values.hpp), to
// which it lends its steps as a ProgramWriter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/internal/pointer_call_roads.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/parser/compile_watch.hpp"

namespace knotwarden::engine::internal::emitting {

// (EnterTry's target is where its failures go.)
inline bool is_jump(RegOp op) {
  return op == RegOp::Jump || op == RegOp::JumpIfFalse || op == RegOp::JumpIfValue || op == RegOp::EnterTry || op == RegOp::ForPrep ||
         op == RegOp::ForLoop || is_test_binary(op);
}

// A loop record's places for a raised `continue` and `break` (see
// LoopOpen), in imm's halves; they move with the code as jumps' targets do.
inline std::int64_t raised_targets(std::uint32_t continue_at, std::uint32_t break_at) {
  return static_cast<std::int64_t>(continue_at | (std::uint64_t{break_at} << 32));
}
template <class F>
void move_raised_targets(Insn& in, F moved) {
  if ((in.op != RegOp::LoopOpen && in.op != RegOp::ForPrep) || in.local == 0) return;
  const auto both = static_cast<std::uint64_t>(in.imm);
  in.imm = raised_targets(moved(static_cast<std::uint32_t>(both)), moved(static_cast<std::uint32_t>(both >> 32)));
}

// Counts that carry none taken out of the instructions from `from` on,
// and the jumps over them sent to what follows them. Before `from` there
// is none to take out, and nothing there jumps past `from` (in a script's
// top-level list, the statements before the last one's jump only within
// themselves or to their end; in a block being made, what stands before
// it). Where each instruction from `from` on went (the end's too, last),
// or nothing where none was taken out.
// (Inline for a block's few instructions.)
using CodeMoves = base::SmallVector<std::uint32_t, 32>;
CodeMoves drop_empty_counts(Program& p, std::size_t from = 0);

// The code push_roads made past the program's own, from `from` on: for
// each instruction the frame that runs it, the program's own (kOwnFrame)
// or a Window's (its place).
inline constexpr std::uint32_t kOwnFrame = 0xffffffffu;
struct Roads {
  std::size_t from = 0;
  std::vector<std::uint32_t> frame_of;
};

// Turns a Binary or TestBinary whose operands sit where a typed
// instruction reads them into that instruction (emitter_expressions.cpp).
[[gnu::visibility("hidden")]] void type_operator(Insn& in);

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
// Made on the stack by an entry point for one program and dropped once the
// program is made: the Program and the options (with the binding and the
// tree they point to) outlive it. Not shared between threads.
//
// Hidden, and the steps it takes everywhere (emit, flush, the blocks')
// defined here: under -fPIC a function of default visibility may be
// replaced when the module loads, so GCC calls it instead of inlining it,
// and a step out of line in another file inlines as it did in none. Either
// way GCC then lays the rest of the evaluator's batch out otherwise (the
// dispatch loop, and a loop of chain assignments measured 35% slower).
class [[gnu::visibility("hidden")]] Emitter {
 public:
  Emitter(Program& p, const EmitOptions& o, bool function) : p_(p), o_(o), function_(function) {}

  void function_body(std::span<const Stmt> stmts);
  void top_level(std::span<const Stmt> stmts);

  // Where the top-level list's last statement starts: its value's way
  // out is all there.
  std::size_t value_from() const { return value_from_; }

  Roads push_roads();
  void expression(const Expr& e);
  bool body(std::span<const Stmt> stmts);

 private:
  // The loop whose `break` and `continue` the program makes: the blocks
  // open outside its body, and the jumps to send to its end and its next
  // pass.
  struct LoopLabels {
    std::size_t opens;
    std::vector<std::size_t> breaks;
    std::vector<std::size_t> continues;
    // Its `break`s and `continue`s made as jumps.
    std::size_t jumps = 0;
    // The loop's value is a statement's, left in this register: unit at
    // its end, a `break`'s value from the jumps in `valued_breaks`, which
    // go past the unit.
    std::optional<Reg> value = std::nullopt;
    std::vector<std::size_t> valued_breaks = {};
  };

  // What the program has made so far, to go back to where a piece it
  // began turns out to be the tree's.
  struct Made {
    std::size_t code, positions, pending_at, sites, tables, links, stack, taken, breaks, continues, valued_breaks;
  };

  // What a chain's walk makes before it reaches the root, link by link
  // (see collect_chain_values): a count, or a value to make.
  // Where each value goes once made: the walk takes the last link's
  // first, then each link's before it from the innermost out, so `order`
  // lists the values (by their place among them) as the walk stacks them.
  struct ChainSteps {
    std::vector<std::pair<Position, const Expr*>> steps;
    std::size_t values = 0;
    std::vector<std::uint32_t> order;
  };
  static constexpr std::size_t kMaxPathLinks = 255;

  class Lent final : public ProgramWriter {
   public:
    explicit Lent(Emitter& e) : e_(e) {}
    void count(Position pos) override { e_.count(pos); }
    void value(const Expr& x, Reg r) override { e_.expr(x, r); }
    void unshare(Reg r) override { e_.unshare_argument(r); }
    std::size_t calm_from(const CallArgs& args) const override { return e_.calm_from(args); }
    bool pointer_in_place(const CallArgs& args, std::uint32_t& slot) const override {
      if (!e_.pointer_left_in_place(args)) return false;
      slot = e_.slot_of(args[0]);
      return true;
    }
    Insn& emit(RegOp op, const void* node) override { return e_.emit(op, node); }
    void flush() override { e_.flush(); }
    Program& program() override { return e_.p_; }

   private:
    Emitter& e_;
  };

  // What the program has made and where it is: counts, instructions,
  // blocks (emitter.cpp).

  // The counts not yet made by an instruction are the last of the
  // program's positions, from pending_at_: the instruction that makes them
  // takes them where they already are.
  void count(Position pos) { p_.positions.push_back(pos); }
  std::size_t pending() const { return p_.positions.size() - pending_at_; }
  std::uint32_t here() const { return static_cast<std::uint32_t>(p_.code.size()); }
  Made made() const;
  void back_to(const Made& m);
  void leave(std::size_t enter);
  // (The row's fifth column.)
  static bool may_leave_work(RegOp op) { return kRegOpLeavesWork[static_cast<std::size_t>(op)]; }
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
  // False once the compile's watch stops the emitter: each piece from
  // then on is left Untaken, and the entry point makes no program.
  bool go_on() const { return o_.watch == nullptr || o_.watch->tick(); }
  // The counts so far on every path that reaches here, before a jump or
  // a label.
  void flush() {
    if (pending() != 0) emit(RegOp::Count, nullptr);
  }
  // (A count over the width of Insn::counts goes out on its own, with
  // room for a tail within the width of Insn::charge.)
  void bound_pending() {
    if (pending() >= 0xfe00) flush();
  }
  void branch(std::span<const Stmt> stmts, std::optional<Reg> value = std::nullopt);

  // Loops inside the program (emitter_loops.cpp).
  std::uint32_t while_passes(const Expr* test, std::span<const Stmt> stmts, Position body_pos, LoopLabels& labels);
  std::uint32_t do_passes(const Expr& test, std::span<const Stmt> stmts, bool until, LoopLabels& labels);
  bool nested_for(const ForNode& node, Position pos, std::optional<Reg> value = std::nullopt, bool raises = false);
  bool nested_loop(const Stmt& s, std::optional<Reg> value = std::nullopt, bool raises = false);
  bool typed_pass(std::size_t begin, std::size_t end) const;

  // Expressions into registers, and conditions into jumps
  // (emitter_expressions.cpp).
  void expr(const Expr& e, Reg r);
  void window(const void* node, Reg r, Reg kind, bool room = true);
  void window_code(std::size_t k);
  static std::vector<std::uint32_t> map_entry_places(const MapNode& node);
  bool closure(const Expr& e, Reg r);
  bool built_value(const Expr& e, Reg r);
  bool plain_operand(const Expr& e, std::size_t depth) const;
  static bool this_property(const Expr& e);
  bool bound_in_place(const Expr& e) const;
  bool float_in_place(const FnCallExpr& c) const;
  std::uint32_t slot_of(const Expr& e) const;
  void read_in_place(const Expr& e, OperandKind& kind, Reg& place, std::int64_t& imm, Tail& tail);
  void place_operand(const Expr& e, OperandKind& kind, Reg& place, std::int64_t& imm) const;
  void condition(const Expr& c, Reg r, std::vector<std::size_t>& fails, std::size_t depth = 0);
  void land(const std::vector<std::size_t>& jumps);
  std::size_t test_of(const Expr& condition, Reg r);

  // Chains of properties and indexes, and pushes (emitter_chains.cpp).
  bool chain_read(const Expr& e, Reg r, bool this_road = false);
  void spilled_chain_read(const Expr& e, const ChainSteps& steps, Reg r, bool root_value);
  static bool chain_steps(const Expr& e, ChainSteps& out);
  bool chain_path(const Expr& e, Reg first, std::uint32_t& at, std::uint32_t& links);
  void path_of(Insn& in, const Expr& root, std::uint32_t at, std::uint32_t links);
  void stack_order(Insn& in, const ChainSteps& steps);
  void chain_values(const ChainSteps& steps, Reg& at, bool last_by_reader);
  void flat_value(const Expr& value, Reg r);
  RegOp push_of_local(const Expr& e) const;
  static const Expr* push_index(const Expr& e);
  static const Expr& pushed_item(const Expr& e);
  bool chain_assignment(const AssignmentNode& node, const Stmt& s);

  // Calls of every kind (emitter_calls.cpp).

  // A method call the run makes as a function pointer's call.
  static bool pointer_call(const FnCallExpr& c) { return c.name.view() == "call"; }

  // Whether a call's registers up to `top` fit in the window; any width
  // fits where the call spills its arguments.
  bool fits(std::size_t top) const { return spilling_ || top <= kMaxRegisters; }

  // `this` first, which a call the run answers takes by reference where
  // `this` is bound and no shared cell (This b 1 tells, before the
  // other arguments are made).
  static bool this_first(const FnCallExpr& c) { return !c.args.empty() && c.args[0].kind() == ExprKind::ThisPtr; }
  bool call_taken(const FnCallExpr& c, Position pos, Reg r);
  bool special_call(const FnCallExpr& c, Position pos, Reg r);
  bool pointer_call_by_values(const FnCallExpr& c, Reg r) const;
  static bool named_pointer_constant(const Expr& e);
  static void keyword_pointer_call(Insn& in, OperandKind step, Reg r, std::size_t arity, std::uint32_t site,
                                   std::uint32_t slot);
  [[gnu::noinline]] bool pointer_call_roads(const FnCallExpr& c, Position pos, Reg r);
  bool first_read_by_call(const CallArgs& args, bool operators) const;
  bool pointer_left_in_place(const CallArgs& args) const;
  bool local_method(const Expr& e, Reg r) const;
  bool spilled_method(const Expr& e, Reg r);
  void method_call(const Expr& chain, Reg r);
  bool built_in_operator(const FnCallExpr& c, Reg r) const;
  void unshare_argument(Reg r);
  void operator_call(const FnCallExpr& c, Position pos, Reg r);
  void add_tail(Insn& in, const Tail& tail);
  bool spilled_call(const FnCallExpr& c, Position pos, Reg r);
  bool plain_call(const FnCallExpr& c, Reg r) const;
  bool qualified_call(const FnCallExpr& c, Reg r) const;
  bool keyword_call(const FnCallExpr& c, Reg r) const;
  bool operator_by_name(const FnCallExpr& c, Reg r) const;
  RegOp named_call(const FnCallExpr& c, Reg r) const;
  bool this_plain_call(const FnCallExpr& c, Reg r) const;
  static bool first_by_reference(const FnCallExpr& c);
  bool reads_first_cell(const FnCallExpr& c) const;
  bool later_may_run(const CallArgs& args, std::size_t k) const;
  std::size_t calm_from(const CallArgs& args) const;
  void call(const FnCallExpr& c, Position pos, Reg r, RegOp op = RegOp::Call, bool spilled = false);

  // Statements, assignments, `switch` and `try` (emitter_statements.cpp).

  // (A block's entries go with the block, while the tree lives.)
  std::uint8_t owns_name() const { return top_level_ && blocks_ == 0 ? 1 : 0; }
  void if_else(const FlowControl& f, Reg r, bool value);
  // A block of statements, its value into r where `value`.
  void arm(std::span<const Stmt> stmts, Reg r, bool value) { branch(stmts, value ? std::optional<Reg>(r) : std::nullopt); }
  bool takes(const Stmt& s) const;
  void statements(std::span<const Stmt> stmts);
  void statement(const Stmt& s, std::optional<Reg> value = std::nullopt);
  Insn& raise(const Stmt& s, RegOp op = RegOp::Raise);
  RegOp typed_assign(TokenKind tok, OperandKind kind) const;
  void switch_arms(const SwitchNode& node, Reg r, bool value);
  void try_catch(const FlowControl& f, Reg r, bool value);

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
  // The program is a loop body's pass, whose block the loop that runs
  // it opens.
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

}  // namespace knotwarden::engine::internal::emitting

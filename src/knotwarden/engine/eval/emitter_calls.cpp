#include "knotwarden/engine/eval/internal/emitter.hpp"

#include <algorithm>
#include <limits>

#include "knotwarden/engine/eval/internal/binder.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"
#include "knotwarden/engine/eval/internal/syntax_walk.hpp"

namespace knotwarden::engine::internal::emitting {

// The call syntax of the names the tree answers before any lookup, its
// own count at pos: `curry` of a pointer the parser made (a closure's),
// whose type then needs no test, and `is_shared`. False for any other
// call.
bool Emitter::special_call(const FnCallExpr& c, Position pos, Reg r) {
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
    const auto site = p_.site_count++;
    // A placed local whose values after it are read in place, or that no
    // value can change whatever it runs: both the check and the call read
    // it where it stands (its read's count made before the check).
    const bool in_place = first_read_by_call(c.args, true) || pointer_left_in_place(c.args);
    // A constant pointer by name with nothing curried (`Fn("name")` the
    // optimizer made) needs no test either: the call reads it from the
    // node (ka Integer), made into the register only where the general
    // road takes the call.
    const bool named = !in_place && named_pointer_constant(c.args[0]);
    count(pos);
    if (in_place || named) {
      count(c.args[0].pos());
    } else {
      expr(c.args[0], r);
    }
    // (Both then PtrCalls of the dispatch loop's, which makes them
    // without the expression road's step; see keyword_pointer_call.)
    if (!named) {
      Insn& test = emit(in_place ? RegOp::PtrCall : RegOp::FnPtrOnly, &c.args[0]);
      test.a = r;
      if (in_place) keyword_pointer_call(test, OperandKind::Slot, r, c.args.size(), site, slot_of(c.args[0]));
    }
    for (std::size_t k = 1; k < c.args.size(); ++k) expr(c.args[k], static_cast<Reg>(r + k));
    Insn& in = emit(in_place ? RegOp::PtrCall : RegOp::KeywordCall, &c);
    in.dst = r;
    in.a = r;
    in.b = static_cast<Reg>(c.args.size());
    in.local = 3;
    in.pos = pos;
    in.target = site;
    if (named) in.ka = OperandKind::Integer;
    if (in_place) {
      in.ka = OperandKind::Slot;
      in.imm = slot_of(c.args[0]);
      keyword_pointer_call(in, OperandKind::Integer, r, c.args.size(), site, slot_of(c.args[0]));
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

// `call(pointer, args...)` whose arguments the program makes in their
// order: the function a pointer names by name takes a variable (or
// `this`) right after the pointer by reference, read at the call, and
// each other value flat as it is made, which the program's values match
// where nothing after them may run code (any other call takes the
// roads of pointer_call_roads.hpp). (A variable a host resolver
// answers would be asked twice.) That variable must be a placed local
// where values follow it: the call by name counts those values before
// it reads the variable, so a name no scope holds fails after them
// there, while the program's read of it would fail before them. (A value
// made of literals, placed locals and built-in operators alone runs no
// code: see plain_operand.)
bool Emitter::pointer_call_by_values(const FnCallExpr& c, Reg r) const {
  if (c.op_token || !c.ns.empty() || r + c.args.size() > kMaxRegisters) return false;
  if (c.args.size() < 2) return true;
  const Expr& second = c.args[1];
  if (o_.names_by_name && second.kind() == ExprKind::Variable) return false;
  if (c.args.size() > 2 && second.kind() == ExprKind::Variable && second.as<VariableNode>().ns.empty() &&
      !bound_in_place(second)) {
    return false;
  }
  return std::all_of(c.args.begin() + 2, c.args.end(), [&](const Expr& e) { return plain_operand(e, 0); });
}

// A pointer constant by name with nothing curried.
bool Emitter::named_pointer_constant(const Expr& e) {
  if (e.kind() != ExprKind::DynamicConstant) return false;
  const Dynamic& v = e.as<ConstantNode>().value;
  return v.tag() == DynamicTag::FnPtr && v.as_fn_ptr().kind == FnPtrKind::ByName && v.as_fn_ptr().curry.empty();
}

// A PtrCall of `call(f, ...)`'s, kb its step: Slot, FnPtrOnly's of the
// pointer read where it stands (the local at `local`, b the call's arity
// with the pointer); Integer, the KeywordCall of `call` (local 3) that
// follows it. Each costs what the step it stands for costs.
void Emitter::keyword_pointer_call(Insn& in, OperandKind step, Reg r, std::size_t arity, std::uint32_t site,
                                   std::uint32_t slot) {
  in.kb = step;
  in.dst = r;
  in.b = static_cast<Reg>(arity);
  in.target = site;
  if (step == OperandKind::Slot) in.local = static_cast<Reg>(slot);
  in.charge = static_cast<std::uint16_t>(in.counts + own_cost(in));
}

// Any other `call(pointer, values...)`: the roads the pointer picks
// from, made by this emitter's steps in a unit of their own.
[[gnu::noinline]] bool Emitter::pointer_call_roads(const FnCallExpr& c, Position pos, Reg r) {
  Lent lent(*this);
  return emit_pointer_call_roads(lent, c, pos, r);
}

// A pointer call's first argument that the call reads from its slot, as
// a Local would, instead of an instruction of its own: a placed local
// whose later arguments are read in place too (or, with `operators`,
// made of literals, placed locals and built-in operators alone: see
// plain_operand), so that nothing between can change what it reads.
bool Emitter::first_read_by_call(const CallArgs& args, bool operators) const {
  if (args.empty() || o_.names_by_name || args[0].kind() != ExprKind::Variable || !bound_in_place(args[0])) {
    return false;
  }
  return std::all_of(args.begin() + 1, args.end(),
                     [&](const Expr& e) { return operators ? plain_operand(e, 0) : bound_in_place(e); });
}

namespace {

// Whether an expression may change a local of the given name as it is
// made: it names it (an assignment, a method that takes it as `this`, a
// closure that captures it), shares cells, or runs text or custom syntax,
// whose names no walk of the tree sees.
struct ChangesLocal : SyntaxPass {
  std::string_view name;
  bool may = false;
  void variable(const Expr& e) { may = may || e.as<VariableNode>().name.view() == name; }
  void called(const FnCallExpr& c) { may = may || c.name.view() == "eval"; }
  void custom(const CustomExpr&) { may = true; }
  void shared(const ShareNode&) { may = true; }
};

}  // namespace

// `call(f, ...)` of a placed local whose values, whatever they run, cannot
// change it (see ChangesLocal): the call reads the pointer where it stands
// as where every value is a read (first_read_by_call).
bool Emitter::pointer_left_in_place(const CallArgs& args) const {
  if (args.empty() || o_.names_by_name || args[0].kind() != ExprKind::Variable || !bound_in_place(args[0])) {
    return false;
  }
  ChangesLocal pass;
  pass.name = args[0].as<VariableNode>().name.view();
  SyntaxWalk<ChangesLocal> walk(pass);
  for (std::size_t k = 1; k < args.size() && !pass.may; ++k) walk.expr(args[k]);
  return !pass.may;
}

// `variable.name(args)` on a local, whose call the run makes from a
// site once its arguments are made, as the tree makes it.
bool Emitter::local_method(const Expr& e, Reg r) const {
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
bool Emitter::spilled_method(const Expr& e, Reg r) {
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
void Emitter::method_call(const Expr& chain, Reg r) {
  const Expr& rhs = chain.as<BinaryExpr>().rhs;
  const auto& args = rhs.as<FnCallExpr>().args;
  if (!args.empty()) count(rhs.pos());
  const bool pointer = pointer_call(rhs.as<FnCallExpr>());
  const bool first_in_place = pointer && first_read_by_call(args, false);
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
  // (A Method's site keeps the native it called; a PtrCall's, what it
  // entered.)
  in.target = p_.site_count++;
}

// A call made by the program, its own count at pos and its value in r:
// an operator the run computes, a plain or named call, the call syntax
// of the names the run answers, or one of those spilled. False, having
// emitted nothing, where none takes it. (Each road takes calls no other
// takes, so the order they are asked in makes no program.)
bool Emitter::call_taken(const FnCallExpr& c, Position pos, Reg r) {
  const RegOp named = built_in_operator(c, r) ? RegOp::Binary
                      : plain_call(c, r)      ? RegOp::Call
                                              : named_call(c, r);
  if (named == RegOp::End) return special_call(c, pos, r) || spilled_call(c, pos, r);
  count(pos);
  if (named == RegOp::Binary) {
    operator_call(c, pos, r);
  } else {
    call(c, pos, r, named);
  }
  return true;
}

// An operator the run computes before any lookup, with its operands
// in the registers from r.
bool Emitter::built_in_operator(const FnCallExpr& c, Reg r) const {
  if (!o_.operators || !c.op_token || !c.ns.empty()) return false;
  return (c.args.size() == 2 && r + 1u < kMaxRegisters) || c.args.size() == 1;
}

// An argument is its value where it stands: one a local's read made
// into r, where a later argument may run code that assigns to the
// variable a closure captured, takes that value out of the shared cell
// as it is read (the general road reads it so), not at the call.
void Emitter::unshare_argument(Reg r) {
  if (!p_.code.empty() && p_.code.back().op == RegOp::Local && p_.code.back().dst == r) p_.code.back().b = 1;
}

// Its operands, then the operator (its own count is made by the caller).
// A last operand read in place is read by the operator itself, the first
// one too when the last is (both then read after what came before, in
// their order).
void Emitter::operator_call(const FnCallExpr& c, Position pos, Reg r) {
  Tail tail;
  Insn in;
  in.dst = r;
  in.a = r;
  in.b = static_cast<Reg>(r + 1);
  std::int64_t imm_a = 0;
  std::int64_t imm_b = 0;
  const bool last_in_place = c.args.size() == 2 && (bound_in_place(c.args[1]) || float_in_place(c));
  if (last_in_place && bound_in_place(c.args[0]) &&
      !(c.args[0].kind() == ExprKind::IntegerConstant && c.args[1].kind() == ExprKind::IntegerConstant)) {
    read_in_place(c.args[0], in.ka, in.a, imm_a, tail);
    read_in_place(c.args[1], in.kb, in.b, imm_b, tail);
  } else {
    expr(c.args[0], r);
    if (c.args.size() == 2) {
      if (last_in_place) {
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
void Emitter::add_tail(Insn& in, const Tail& tail) {
  p_.positions.insert(p_.positions.end(), tail.begin(), tail.end());
  pending_at_ = p_.positions.size();
  in.tail = static_cast<std::uint8_t>(tail.size());
  in.charge = static_cast<std::uint16_t>(in.counts + in.tail + reg_op_cost(in.op));
}

// A call the predicates below would take but for its width: taken as
// they take it, its arguments spilled (spilled_values.hpp). False,
// having emitted nothing, for any other.
bool Emitter::spilled_call(const FnCallExpr& c, Position pos, Reg r) {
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
bool Emitter::plain_call(const FnCallExpr& c, Reg r) const {
  if (c.op_token || !c.ns.empty() || !c.hash.script || o_.special_call_name == nullptr ||
      o_.special_call_name(c.name.view()) || !fits(r + c.args.size() + (reads_first_cell(c) ? 1 : 0))) {
    return false;
  }
  return c.args.empty() || c.args[0].kind() != ExprKind::ThisPtr;
}

// A call of a namespaced function (`m::f(x)`) whose arguments fit in
// the registers from r, taken as plain_call takes its own.
bool Emitter::qualified_call(const FnCallExpr& c, Reg r) const {
  return !c.op_token && !c.ns.empty() && fits(r + c.args.size() + (reads_first_cell(c) || this_first(c) ? 1 : 0));
}

// A call of a name the run answers itself once the arguments are made,
// where the call syntax does not take the call first (see the run's
// special_call): type_of, is_def_fn, and the other names at arities
// that syntax leaves (which fail as missing functions).
bool Emitter::keyword_call(const FnCallExpr& c, Reg r) const {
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
bool Emitter::operator_by_name(const FnCallExpr& c, Reg r) const {
  return c.op_token && !o_.operators && c.ns.empty() &&
         fits(r + c.args.size() + (reads_first_cell(c) || this_first(c) ? 1 : 0));
}

// The instruction of a call that qualified_call or keyword_call takes,
// else End.
RegOp Emitter::named_call(const FnCallExpr& c, Reg r) const {
  if (qualified_call(c, r)) return RegOp::QualifiedCall;
  if (keyword_call(c, r) || operator_by_name(c, r)) return RegOp::KeywordCall;
  return this_plain_call(c, r) ? RegOp::KeywordCall : RegOp::End;
}

// A call plain_call would take but for `this` first.
bool Emitter::this_plain_call(const FnCallExpr& c, Reg r) const {
  return this_first(c) && !c.op_token && c.ns.empty() && c.hash.script && o_.special_call_name != nullptr &&
         !o_.special_call_name(c.name.view()) && fits(r + c.args.size() + 1);
}

bool Emitter::first_by_reference(const FnCallExpr& c) {
  return !c.args.empty() && c.args[0].kind() == ExprKind::Variable && c.args[0].as<VariableNode>().ns.empty();
}

// A first variable read by reference that may be a shared cell where a
// later argument may run code: the tree takes a cell's value where it
// stands, before the later arguments, and any other variable at the
// call. The binder tells which reads may find a cell; a program made
// without it takes every placed one for one.
bool Emitter::reads_first_cell(const FnCallExpr& c) const {
  if (!first_by_reference(c) || slot_of(c.args[0]) == 0 || !later_may_run(c.args, 0)) return false;
  return o_.binding == nullptr || o_.binding->may_be_cell(c.args[0]);
}

// Whether an argument after the k-th may run code (one read in place
// cannot change what an earlier one read).
bool Emitter::later_may_run(const CallArgs& args, std::size_t k) const {
  return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end(),
                     [&](const Expr& e) { return !bound_in_place(e); });
}

// The first argument after which none may run code: later_may_run(k)
// holds just for the k before it (asked once for a call, whose every
// argument asking it again would take time that grows with the square
// of their number).
std::size_t Emitter::calm_from(const CallArgs& args) const {
  for (std::size_t k = args.size(); k > 0; --k) {
    if (!bound_in_place(args[k - 1])) return k - 1;
  }
  return 0;
}

// Its arguments into the registers from r, then the call (its own
// count, if any, is made by the caller). A variable first goes by
// reference: counted before the others, read by the call after them.
void Emitter::call(const FnCallExpr& c, Position pos, Reg r, RegOp op, bool spilled) {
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
  in.target = p_.site_count++;
}

}  // namespace knotwarden::engine::internal::emitting

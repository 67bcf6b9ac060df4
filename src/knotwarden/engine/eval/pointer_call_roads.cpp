// `call(pointer, values...)` where the pointer decides how its values are
// taken (see pointer_call_roads.hpp): the program's three roads and the
// run's two steps that only they reach; and the entry of any `call` of a
// linked pointer on a frame of the machine.
#include "knotwarden/engine/eval/internal/pointer_call_roads.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/internal/run.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"

namespace knotwarden::engine::internal {

// The pointer made and tested (FnPtrOnly imm: the call's arity), which
// leaves in r + 1 the road it takes: unit for a linked function or a
// native closure, which takes the values as they are made; true for a
// function it names with nothing curried; false for one with values
// curried, which takes each flat where it is made (as does the road of
// true where the value after the pointer is neither a plain name nor
// `this`). On the road of true, the name or `this` is counted, then a
// shared cell's value (CellRead) or a `this` that goes by its value
// (This b 1) is taken where it stands, into r + 2 with whether it was in
// r + 1, and the other values are made one register on; the call (kb
// Slot) takes that value, or else the name or `this` by reference once the
// others are made, asking a host resolver then: the general road's order,
// so a name nobody has fails after the values that follow it are counted.
//
// Where no value can change the pointer (a placed local no value names:
// ProgramWriter::pointer_in_place), the pointer is not copied into r: the
// check (FnPtrOnly ka Slot) reads it where it stands and leaves it there
// for the call (the local at the check's `local`, the call's imm), as a
// PtrCall's check does; anything else it copies into r as the local's
// read would.
//
// A call of more values than the registers left from r spills them
// (spilled_values.hpp): each road moves them onto the vector at
// r + kSpillAt, which opens with the pointer's place; the road of true
// makes its name's or `this`'s read at r + 3 and moves it onto the vector
// first, so that the vector stands as the registers from r would.
bool emit_pointer_call_roads(ProgramWriter& w, const FnCallExpr& c, Position pos, Reg r) {
  if (c.op_token || !c.ns.empty() || c.args.size() < 2) return false;
  const bool spilled = r + c.args.size() + 1 > kMaxRegisters;
  // (Room for the read ahead past the vector.)
  if (spilled && std::size_t{r} + kSpillAt + 3 > kMaxRegisters) return false;
  const std::size_t total = c.args.size();
  const Expr& second = c.args[1];
  const bool by_name = second.kind() == ExprKind::Variable && second.as<VariableNode>().ns.empty();
  const bool by_this = second.kind() == ExprKind::ThisPtr;
  const Reg flag = static_cast<Reg>(r + 1);
  const Reg ahead_at = spilled ? static_cast<Reg>(r + kSpillAt + 1) : flag;
  std::vector<Insn>& code = w.program().code;
  const auto here = [&] { return static_cast<std::uint32_t>(code.size()); };
  const std::size_t calm = w.calm_from(c.args);
  const auto values = [&](std::size_t from, bool flat, std::size_t shift) {
    if (spilled) {
      // (The read ahead is on the vector already, after the pointer's place.)
      emit_spilled_values(w, c.args, from, 1, r, flat ? SpillUnshare::WhereLaterMayRun : SpillUnshare::None, shift == 0);
    }
    for (std::size_t k = from; !spilled && k < total; ++k) {
      w.value(c.args[k], static_cast<Reg>(r + k + shift));
      if (flat && k < calm) w.unshare(static_cast<Reg>(r + k + shift));
    }
    w.flush();
  };
  const auto jump = [&](RegOp op) {
    Insn& in = w.emit(op, op == RegOp::Jump ? nullptr : &c.args[0]);
    in.a = flag;
    return code.size() - 1;
  };
  std::uint32_t slot = 0;
  const bool in_place = !spilled && w.pointer_in_place(c.args, slot) && slot != 0 &&
                        slot <= std::numeric_limits<Reg>::max();
  const auto call_of = [&](bool ahead) {
    Insn& in = w.emit(spilled ? RegOp::Spilled : RegOp::KeywordCall, &c);
    in.dst = r;
    in.a = r;
    // (A Spilled call's count of values is its vector's.)
    in.b = spilled ? static_cast<Reg>(RegOp::KeywordCall) : static_cast<Reg>(total);
    in.kb = ahead ? OperandKind::Slot : OperandKind::Register;
    in.local = 3;
    in.pos = pos;
    // (Its site: the function a linked pointer called on the machine.)
    if (spilled) return;
    in.target = w.program().site_count++;
    if (in_place) {
      in.ka = OperandKind::Slot;
      in.imm = slot;
    }
  };
  w.count(pos);
  if (in_place) {
    w.count(c.args[0].pos());
  } else {
    w.value(c.args[0], r);
  }
  Insn& test = w.emit(RegOp::FnPtrOnly, &c.args[0]);
  test.a = r;
  test.dst = flag;
  test.imm = static_cast<std::int64_t>(total);
  if (in_place) {
    test.ka = OperandKind::Slot;
    test.local = static_cast<Reg>(slot);
  }
  const std::size_t to_named = jump(RegOp::JumpIfValue);
  values(1, false, 0);
  std::vector<std::size_t> to_call{jump(RegOp::Jump)};
  code[to_named].target = here();
  std::optional<std::size_t> to_end;
  if (by_name || by_this) {
    const std::size_t to_curried = jump(RegOp::JumpIfFalse);
    w.count(second.pos());
    Insn& ahead = w.emit(by_name ? RegOp::CellRead : RegOp::This, &second);
    ahead.dst = ahead_at;
    ahead.b = by_this ? 1 : 0;
    if (spilled) emit_spilled_registers(w, r, ahead_at, 2, 1, total + 1);
    values(2, true, 1);
    call_of(true);
    to_end = jump(RegOp::Jump);
    code[to_curried].target = here();
  }
  values(1, true, 0);
  for (const std::size_t at : to_call) code[at].target = here();
  call_of(false);
  if (to_end) code[*to_end].target = here();
  return true;
}

void RunCalls::pointer_road(const FnPtr& ptr, const internal::Insn& in, Dynamic* regs) const {
  const std::size_t n = ptr.curry.size() + static_cast<std::size_t>(in.imm) - 1;
  const bool linked = linked_script_fn(ptr, n) != nullptr || ptr.kind == FnPtrKind::NativeClosure;
  regs[in.dst] = linked ? Dynamic() : Dynamic::from_bool(ptr.curry.empty());
}

Status RunCalls::values_after_one_ahead(VariableScope& scope, const internal::Insn& in, Dynamic* regs, std::size_t total,
                                   ArgBuf& args, bool& first_is_ref) {
  const Expr& second = static_cast<const FnCallExpr*>(in.node)->args[1];
  const bool by_name = second.kind() == ExprKind::Variable;
  if (regs[in.a + 1].as_bool()) {
    args.add_flat(regs[in.a + 2]);
  } else if (by_name) {
    KW_ASSIGN_OR_RETURN(std::optional<Dynamic> supplied, resolved_by_callback(scope, second));
    KW_TRY(add_first_variable(scope, second, std::move(supplied), true, args, first_is_ref));
  } else {
    args.add_ref(this_);
    first_is_ref = true;
  }
  for (std::size_t k = 2; k < total; ++k) args.add_flat(regs[in.a + k + 1]);
  return {};
}

// The pointer of `call(f, ...)` read where no value can change it (a
// PtrCall kb Slot, a FnPtrOnly ka Slot: f a placed local at `local`): a
// pointer the call may lend its cells from (left_by_check) stays in its
// local, the register left unit, and the copy a read would have made is
// counted as that read counts it; the call asks what it calls. Anything
// else is read into the register and checked, as the local's read and
// FnPtrOnly make it.
Status RunCalls::pointer_checked_in_place(VariableScope& scope, const internal::Insn& in, Dynamic* regs) {
  const Dynamic* slot = state_.force_search ? nullptr : scope.from_end(in.local);
  if (left_by_check(slot)) {
    if (!slot->as_fn_ptr().curry.empty()) count_value_work(slot->as_fn_ptr().curry.size());
    regs[in.a] = Dynamic();
    return {};
  }
  if (slot != nullptr) {
    regs[in.a] = *slot;
  } else {
    KW_ASSIGN_OR_RETURN(regs[in.a], run().variable(scope, *static_cast<const Expr*>(in.node)));
  }
  // (FnPtrOnly's check without its road: the check's imm is what it
  // charges for the call it may take.)
  internal::Insn only = in;
  only.imm = 0;
  return fn_ptr_operand(only, regs);
}

// The check of the roads' pointer where no value can change it (FnPtrOnly
// ka Slot): read where it stands as a PtrCall's check reads it, then the
// road it takes, from the pointer wherever the check left it.
Status RunCalls::pointer_road_in_place(VariableScope& scope, const internal::Insn& in, Dynamic* regs) {
  KW_TRY(pointer_checked_in_place(scope, in, regs));
  const Dynamic& held = regs[in.a].tag() == DynamicTag::Unit ? *scope.from_end(in.local) : regs[in.a];
  pointer_road(held.as_fn_ptr(), in, regs);
  return {};
}

namespace {

// The pointer a check left in place, into the register for the general
// road: its curried values are cells, each copy a handle more on its cell,
// and the check counted the copy its read would have made, so this one
// counts no value work (Dynamic's copy would count it again).
Dynamic pointer_taken_once(const FnPtr& ptr) {
  FnPtr copy = ptr.without_curry();
  copy.curry.reserve(ptr.curry.size());
  for (const Dynamic& cell : ptr.curry) copy.curry.push_back(cell);
  return Dynamic::from_fn_ptr(std::move(copy));
}

}  // namespace

EngineResult<bool> RunCalls::pointer_call_entered(const internal::Insn& in, Dynamic* regs) {
  ProgramFrame& caller = program_frames_.back();
  // (Flat and a pointer: the check made it so, in the register or in the
  // local it checked, where it leaves what left_by_check keeps there.)
  const bool in_place =
      in.ka == internal::OperandKind::Slot &&
      left_by_check(state_.force_search ? nullptr : caller.scope->from_end(static_cast<std::size_t>(in.imm)));
  // (ka Integer: the pointer by name in the call's first argument, a
  // constant, which nothing below changes: it curries nothing.)
  const bool of_node = in.ka == internal::OperandKind::Integer;
  const Dynamic& held = in_place  ? *caller.scope->from_end(static_cast<std::size_t>(in.imm))
                        : of_node ? static_cast<const FnCallExpr*>(in.node)->args[0].as<ConstantNode>().value
                                  : regs[in.a];
  const FnPtr& ptr = held.as_fn_ptr();
  const std::size_t n = ptr.curry.size() + in.b - 1;
  // A pointer by name with nothing curried (`Fn("name")`'s) calls the
  // script function its name's cache level answered, as a call of that
  // name would: the value after the pointer, which that call takes by
  // reference, goes as a copy to a script function, and nothing between
  // its read and the call ran code (see the emitter's
  // pointer_call_by_values; a value taken ahead, kb Slot, is the
  // general road's). A shared cell among the values goes the general
  // road, which takes it out of its cell.
  const bool by_name = ptr.kind == FnPtrKind::ByName && ptr.curry.empty() &&
                       in.kb != internal::OperandKind::Slot &&
                       !any_shared(regs + in.a + 1, in.b - 1u);
  if ((!by_name && (ptr.kind != FnPtrKind::ScriptRef || ptr.arity != n)) || !register_program_ ||
      engine_.variable_resolver || state_.force_search ||
      (!by_name && ptr.environ && !in_force_already(*ptr.environ)) || program_frames_.size() >= kMaxProgramFrames ||
      (in_place && !curried_cells_only(ptr))) {
    // (The general road takes the pointer from the register.)
    if (in_place) regs[in.a] = pointer_taken_once(ptr);
    return false;
  }
  const internal::CallSite* found = by_name ? pointer_site(caller, in, ptr, n) : linked_site(caller, in, ptr);
  if (found == nullptr) {
    if (in_place) regs[in.a] = pointer_taken_once(ptr);
    return false;
  }
  const ScriptFnDef& def = by_name ? *static_cast<const ResolvedFn*>(found->found)->callable.script
                                   : *static_cast<const ScriptFnDef*>(found->found);
  // (The answer read from the cache level, as the call by name reads it.)
  if (by_name) ++cache_hits_;
  KW_TRY(call_level_entered(def, in.pos));
  VariableScope* frame = take_call_frame();
  // A pointer read where it stands lends its cells, as a PtrCall's does;
  // one made into the register gives them up.
  std::uint32_t lent = 0;
  if (in_place) {
    lent = cells_lent(*frame, ptr);
  } else if (!of_node) {
    for (Dynamic& c : regs[in.a].as_fn_ptr_mut().curry) frame->push_unnamed(std::move(c));
  }
  if (in.b > 1) frame->push_moved(regs + in.a + 1, in.b - 1u);
  frame->lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
  ProgramFrame& callee = push_call_frame(&caller, in, *found->callee, frame, def, nullptr, in.pos);
  // (A function found by name runs in the caller's environment.)
  callee.environ = by_name ? nullptr : ptr.environ.get();
  callee.lent_cells = lent;
  return true;
}

Status RunCalls::call_level_entered(const ScriptFnDef& def, Position pos) {
  ++state_.call_depth;
  Status checked = track(pos);
  if (checked && state_.call_depth > engine_.max_call_levels) {
    checked = std::unexpected(make_eval_error(K::ErrorStackOverflow, pos));
  }
  if (checked && def.params.size() > engine_.max_variables) {
    checked = std::unexpected(make_eval_error(K::ErrorTooManyVariables, pos));
  }
  if (!checked) --state_.call_depth;
  return checked;
}

}  // namespace knotwarden::engine::internal

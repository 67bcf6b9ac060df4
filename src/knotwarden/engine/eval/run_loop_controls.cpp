// The evaluator's Run: loops of a program whose body may raise a `break`
// or a `continue` the program cannot see as one of its jumps (text the body
// evaluates, a custom syntax's evaluation). Such a loop keeps a record
// among its frame's `try`s and loops, so that a raised control stops at
// its loop instead of ending the program's run, and the machine goes on
// where the program's own `break` or `continue` would have gone.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

void Run::loop_record_controls(ProgramFrame::Try& t, const internal::Insn& in, internal::Reg value, bool valued) {
  t.controls = in.local != 0;
  if (!t.controls) return;
  const auto both = static_cast<std::uint64_t>(in.imm);
  t.continue_at = static_cast<std::uint32_t>(both);
  t.break_at = static_cast<std::uint32_t>(both >> 32);
  t.value = value;
  t.valued = valued;
}

void Run::loop_record_opened(ProgramFrame& f, const internal::Insn& in) {
  ProgramFrame::Try& t = f.try_at(f.try_count++);
  // (No node and no `for` loop: how the frame's unwinding knows it.)
  t.node = nullptr;
  t.loop = false;
  t.caught = nullptr;
  t.open = f.open;
  loop_record_controls(t, in, in.dst, in.b != 0);
}

bool Run::raised_control(ProgramFrame& f, ProgramFrame::Try& t, EvalError& failure) {
  if (failure->kind != K::LoopBreak) return false;
  // A `break` hands the loop its value where it is wanted (unit for a
  // bare one, as loop_outcome gives it), then goes on at the loop's end;
  // a `continue` at its next pass.
  const bool breaks = failure->flag;
  if (breaks && t.valued) f.regs[t.value] = std::move(failure->value);
  failure = nullptr;
  // (catch_at is where the dispatch loop goes on from a record.)
  t.catch_at = breaks ? t.break_at : t.continue_at;
  return true;
}

}  // namespace knotwarden::engine::internal

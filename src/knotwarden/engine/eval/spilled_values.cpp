// Pieces wider than a program's register window (see spilled_values.hpp):
// the emitter's chunks of values and the run's two steps that take them.
#include "knotwarden/engine/eval/internal/spilled_values.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

namespace {

// Each of items[first..] made into the chunk's next register, `made`
// emitting what follows its expression there, and each full chunk (and
// the last) moved onto the vector.
template <typename Items, typename Made>
void emit_chunks(ProgramWriter& w, const Items& items, std::size_t first, Reg r, Made made) {
  const Reg vector = static_cast<Reg>(r + kSpillAt);
  const Reg chunk = static_cast<Reg>(vector + 1);
  const std::size_t width = std::min(kSpillChunk, kMaxRegisters - chunk);
  const std::size_t n = items.size();
  std::size_t filled = 0;
  bool opened = false;
  for (std::size_t k = first; k < n; ++k) {
    const Reg at = static_cast<Reg>(chunk + filled);
    w.value(items[k], at);
    made(k, at);
    if (++filled < width && k + 1 < n) continue;
    Insn& in = w.emit(RegOp::SpillValues, nullptr);
    in.dst = vector;
    in.a = chunk;
    in.b = static_cast<Reg>(filled);
    if (!opened) {
      in.imm = static_cast<std::int64_t>(1 + first);
      in.target = static_cast<std::uint32_t>(n);
      opened = true;
    }
    filled = 0;
  }
}

}  // namespace

void emit_spilled_arguments(ProgramWriter& w, const CallArgs& args, std::size_t first, Reg r) {
  emit_chunks(w, args, first, r, [&](std::size_t k, Reg at) {
    if (w.later_may_run(args, k)) w.unshare(at);
  });
}

void emit_spilled_text(ProgramWriter& w, const Expr& text, Reg r) {
  const auto& parts = text.items();
  w.count(text.pos());
  w.emit(RegOp::Const, nullptr).dst = r;
  emit_chunks(w, parts, 0, r, [&](std::size_t k, Reg at) {
    Insn& made = w.emit(RegOp::TextPart, &parts[k]);
    made.dst = r;
    made.a = at;
    made.pos = parts[k].pos();
  });
  Insn& join = w.emit(RegOp::Spilled, &text);
  join.dst = r;
  join.b = static_cast<Reg>(RegOp::Interpolate);
}

void Run::spill_values(const Insn& in, Dynamic* regs) {
  Dynamic& held = regs[in.dst];
  if (in.imm != 0) {
    Array values;
    values.reserve(in.target);
    values.resize(static_cast<std::size_t>(in.imm) - 1);
    held = Dynamic::from_array(std::move(values));
  }
  Array& values = held.as_array_mut();
  for (std::size_t k = 0; k < in.b; ++k) values.push_back(std::exchange(regs[in.a + k], Dynamic()));
}

EvalResult Run::spilled(VariableScope& scope, const Insn& in, Dynamic* regs) {
  // (Taken out of its register first: the call may run code that reaches
  // this frame again, and a failure leaves nothing behind.)
  Dynamic held = std::exchange(regs[in.dst + kSpillAt], Dynamic());
  Array& made = held.as_array_mut();
  const std::span<Dynamic> values(made.data(), made.size());
  const auto op = static_cast<RegOp>(in.b);
  if (op == RegOp::Interpolate) return joined_text(static_cast<std::uint64_t>(regs[in.dst].as_int()), values);
  // The first argument the call reads itself, as its instruction reads it
  // from its registers: a variable by reference once the others are made
  // (a shared cell's value where CellRead found one), or `this`.
  Dynamic* by_ref = nullptr;
  const bool this_call = op == RegOp::KeywordCall && in.local == 2;
  if (op == RegOp::Call && in.ka == OperandKind::Slot &&
      (in.kb != OperandKind::Slot || !first_read_from_cell(regs[in.dst]))) {
    KW_ASSIGN_OR_RETURN(by_ref, first_variable_arg(scope, static_cast<const FnCallExpr*>(in.node)->args[0], regs[in.a]));
  }
  if (this_call && !regs[in.dst].as_bool()) by_ref = this_;
  if (in.ka == OperandKind::Slot || this_call) values[0] = std::exchange(regs[in.a], Dynamic());
  switch (op) {
    case RegOp::Call: return call_on_tree(in, values, by_ref);
    case RegOp::QualifiedCall: return qualified_call_on_machine(scope, in, regs, values);
    case RegOp::KeywordCall:
      return this_call ? call_on_tree(in, values, by_ref) : keyword_call_on_machine(scope, in, regs, values);
    default: return std::unexpected(system_error("entered unreachable code: no spilled instruction"));
  }
}

}  // namespace knotwarden::engine::internal

// Pieces wider than a program's register window (see spilled_values.hpp):
// the emitter's chunks of values and the run's two steps that take them.
#include "knotwarden/engine/eval/internal/spilled_values.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

namespace {

// Each of the values first..n made into the chunk's next register by
// make(k, at), and each full chunk (and the last) moved onto the vector.
template <typename Make>
void emit_chunks(ProgramWriter& w, std::size_t first, std::size_t n, std::size_t places, Reg r, Make make,
                 bool opened = false) {
  const Reg vector = static_cast<Reg>(r + kSpillAt);
  const Reg chunk = static_cast<Reg>(vector + 1);
  const std::size_t width = std::min(kSpillChunk, kMaxRegisters - chunk);
  std::size_t filled = 0;
  for (std::size_t k = first; k < n; ++k) {
    const Reg at = static_cast<Reg>(chunk + filled);
    make(k, at);
    if (++filled < width && k + 1 < n) continue;
    Insn& in = w.emit(RegOp::SpillValues, nullptr);
    in.dst = vector;
    in.a = chunk;
    in.b = static_cast<Reg>(filled);
    if (!opened) {
      in.imm = static_cast<std::int64_t>(1 + places);
      in.target = static_cast<std::uint32_t>(places + n - first);
      opened = true;
    }
    filled = 0;
  }
}

// The same of items[first..], `made` emitting what follows each one's
// expression where it was made.
template <typename Items, typename Made>
void emit_item_chunks(ProgramWriter& w, const Items& items, std::size_t first, std::size_t places, Reg r, Made made,
                      bool opened = false) {
  emit_chunks(
      w, first, items.size(), places, r,
      [&](std::size_t k, Reg at) {
        w.value(items[k], at);
        made(k, at);
      },
      opened);
}

}  // namespace

void emit_spilled_registers(ProgramWriter& w, Reg r, Reg at, Reg n, std::size_t places, std::size_t room) {
  Insn& in = w.emit(RegOp::SpillValues, nullptr);
  in.dst = static_cast<Reg>(r + kSpillAt);
  in.a = at;
  in.b = n;
  in.imm = static_cast<std::int64_t>(1 + places);
  in.target = static_cast<std::uint32_t>(room);
}

void emit_spilled_values(ProgramWriter& w, const CallArgs& args, std::size_t first, std::size_t places, Reg r,
                         SpillUnshare unshare, bool opens) {
  const std::size_t calm = w.calm_from(args);
  emit_item_chunks(
      w, args, first, places, r,
      [&](std::size_t k, Reg at) {
        if (unshare == SpillUnshare::All || (unshare == SpillUnshare::WhereLaterMayRun && k < calm)) w.unshare(at);
      },
      !opens);
}

void emit_spilled_made(ProgramWriter& w, std::size_t n, Reg r, const std::function<void(std::size_t, Reg)>& make) {
  emit_chunks(w, 0, n, 0, r, make);
}

void emit_spilled_curry(ProgramWriter& w, const FnCallExpr& c, Position pos, Reg r, bool known) {
  w.count(pos);
  w.value(c.args[0], r);
  if (!known) w.emit(RegOp::FnPtrOnly, &c.args[0]).a = r;
  emit_spilled_values(w, c.args, 1, 0, r, SpillUnshare::None);
  Insn& in = w.emit(RegOp::Spilled, &c);
  in.dst = r;
  in.a = r;
  in.b = static_cast<Reg>(RegOp::Curry);
  in.pos = pos;
}

void emit_spilled_method(ProgramWriter& w, const Expr& chain, Reg r, Reg receiver) {
  const Expr& rhs = chain.as<BinaryExpr>().rhs;
  const auto& call = rhs.as<FnCallExpr>();
  // (A pointer's call takes every argument out of its cell as read.)
  const bool pointer = call.name.view() == "call";
  w.count(chain.pos());
  if (!call.args.empty()) w.count(rhs.pos());
  emit_spilled_values(w, call.args, 0, 0, r, pointer ? SpillUnshare::All : SpillUnshare::WhereLaterMayRun);
  Insn& in = w.emit(RegOp::Spilled, &chain);
  in.dst = r;
  in.a = r;
  in.b = static_cast<Reg>(pointer ? RegOp::PtrCall : RegOp::Method);
  in.local = receiver;
}

void emit_spilled_text(ProgramWriter& w, const Expr& text, Reg r) {
  const auto& parts = text.items();
  w.count(text.pos());
  w.emit(RegOp::Const, nullptr).dst = r;
  emit_item_chunks(w, parts, 0, 0, r, [&](std::size_t k, Reg at) {
    Insn& made = w.emit(RegOp::TextPart, &parts[k]);
    made.dst = r;
    made.a = at;
    made.pos = parts[k].pos();
  });
  Insn& join = w.emit(RegOp::Spilled, &text);
  join.dst = r;
  join.b = static_cast<Reg>(RegOp::Interpolate);
}

Status RunCalls::spilled_step(VariableScope& scope, const Insn& in, Dynamic* regs) {
  if (in.op == RegOp::SpillValues) {
    Dynamic& held = regs[in.dst];
    if (in.imm != 0) {
      Array values;
      values.reserve(in.target);
      values.resize(static_cast<std::size_t>(in.imm) - 1);
      held = Dynamic::from_array(std::move(values));
    }
    Array& values = held.as_array_mut();
    for (std::size_t k = 0; k < in.b; ++k) values.push_back(std::exchange(regs[in.a + k], Dynamic()));
    return {};
  }
  // (Taken out of its register first: the call may run code that reaches
  // this frame again, and a failure leaves nothing behind.)
  Dynamic held = std::exchange(regs[in.dst + kSpillAt], Dynamic());
  Array& made = held.as_array_mut();
  const auto op = static_cast<RegOp>(in.b);
  if (op == RegOp::Curry) {
    // (As Curry curries its registers into the pointer at a.)
    return run().curry_values(regs[in.a], std::span<Dynamic>(made.data(), made.size()), in.pos);
  }
  EvalResult v = Dynamic();
  if (op == RegOp::Interpolate) {
    // (As text_joined joins a text's parts from its registers.)
    std::string text;
    text.reserve(static_cast<std::size_t>(regs[in.dst].as_int()));
    for (const Dynamic& part : made) text += part.as_string().view();
    v = Dynamic::from_string(ImmutableString(std::move(text)));
  } else if (op == RegOp::ChainRead || op == RegOp::RootChainRead) {
    v = run().spilled_chain_read(scope, *program_frames_.back().program, in, regs, made);
  } else {
    v = spilled_call(scope, in, regs, made);
  }
  if (!v) return std::unexpected(std::move(v.error()));
  move_into(regs[in.dst], std::move(*v));
  return {};
}

EvalResult RunCalls::spilled_call(VariableScope& scope, const Insn& in, Dynamic* regs, Array& made) {
  if (const auto op = static_cast<RegOp>(in.b); op == RegOp::Method || op == RegOp::PtrCall) {
    // (As a local's Method or PtrCall makes it where it leaves the call to
    // the chain's road: local_method_call, its own counts with it.)
    InlineValues values;
    for (Dynamic& value : made) values.add(flatten(std::move(value)));
    return run().local_method_call(scope, *static_cast<const Expr*>(in.node), values, in.local);
  }
  // The vector opens with the places of the call's own registers before
  // its arguments and of a first argument it reads itself (a variable by
  // reference, `this`): filled here from where the program put them, the
  // vector stands as the call's registers would, from dst on, and the
  // call's instruction reads it as it reads them (its b the arguments'
  // count, where that fits).
  const std::size_t own = in.a - in.dst + (in.ka == OperandKind::Slot || in.local != 0 ? 1 : 0);
  for (std::size_t k = 0; k < own; ++k) made[k] = std::exchange(regs[in.dst + k], Dynamic());
  Insn at = in;
  at.op = static_cast<RegOp>(in.b);
  at.dst = 0;
  at.a = static_cast<Reg>(in.a - in.dst);
  const std::size_t n = made.size() - at.a;
  at.b = static_cast<Reg>(std::min<std::size_t>(n, kMaxSpilledCount));
  Dynamic* const window = made.data();
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  if (at.op == RegOp::KeywordCall && in.local == 3) {
    // (A pointer's call: its value read ahead, where it was, sits after
    // the pointer's place with whether it was one.)
    return pointer_call_of_values(scope, at, window, made.size() - (in.kb == OperandKind::Slot ? 1 : 0));
  }
  if (at.op == RegOp::Call || (at.op == RegOp::KeywordCall && in.local == 2)) {
    // (As the Call that finds no program makes it, and a plain call with
    // `this` first: call_on_tree.)
    Dynamic* by_ref = nullptr;
    if (at.op == RegOp::KeywordCall) {
      by_ref = window[0].as_bool() ? nullptr : this_;
    } else if (in.ka == OperandKind::Slot && (in.kb != OperandKind::Slot || !first_read_from_cell(window[0]))) {
      KW_ASSIGN_OR_RETURN(by_ref, first_variable_arg(scope, call.args[0], window[at.a]));
    }
    PooledScope pooled(*this);
    VariableScope& frame = *pooled.scope;
    for (std::size_t k = at.a; k < made.size(); ++k) frame.push_unnamed(flatten(std::move(window[k])));
    return framed_call_rest(call, frame, by_ref, in.pos);
  }
  // (As qualified_call_on_machine and keyword_call_on_machine make theirs.)
  ArgBuf args(n);
  bool first_is_ref = false;
  const bool qualified = at.op == RegOp::QualifiedCall;
  KW_TRY(made_call_arguments(scope, at, window, !qualified, args, first_is_ref));
  for (std::size_t k = at.a + at.b; k < made.size(); ++k) args.add_flat(window[k]);
  if (qualified) return qualified_call_with(call, args, first_is_ref, in.pos);
  const std::optional<TokenKind> op = call.op_token ? std::optional<TokenKind>(call.op_token->kind) : std::nullopt;
  return drop_flag(call_resolved_fn(call.name, op, call.hash, args.refs(), first_is_ref, false, in.pos));
}

EvalResult RunChains::spilled_chain_read(VariableScope& scope, const Program& program,
                                         const Insn& in, Dynamic* regs, Array& made) {
  const Expr& chain = *static_cast<const Expr*>(in.node);
  PooledStack pooled_stack(*this);
  std::vector<Dynamic>& stack = pooled_stack.values;
  stack_chain_values(program, in, made.data(), made.size(), stack);
  if (static_cast<RegOp>(in.b) != RegOp::RootChainRead) {
    return chain_from_root(scope, chain, nullptr, stack);
  }
  Dynamic root = std::exchange(regs[in.dst + kSpillAt + 1], Dynamic());
  return chain_from_root(scope, chain, nullptr, stack, &root);
}

EvalResult RunCalls::window_value(VariableScope& scope, const Insn& in) {
  const Position pos = in.b == 0 ? static_cast<const Expr*>(in.node)->pos() : static_cast<const Stmt*>(in.node)->own_pos();
  // As an input of custom syntax goes (input_on_machine): past the frames
  // the machine's calls may take, each such frame on a native frame of
  // its own, which the native stack a run may use holds fewer of than
  // kMaxProgramFrames.
  if (program_frames_.size() >= 2 * kMaxProgramFrames) return fail(K::ErrorStackOverflow, pos);
  DepthGuard guard(*this);
  if (guard.too_deep()) return fail(K::ErrorStackOverflow, pos);
  const internal::Program* const program = program_frames_.back().program;
  const std::size_t frames = program_frames_.size();
  ProgramFrame& f = program_frames_.push(program, program_frames_.back().sites, in.a);
  f.scope = &scope;
  f.pc = in.target;
  f.saved_this = this_;
  f.saved_force = state_.force_search;
  EvalResult r = run().run_frames();
  // (Its End leaves the frame standing with the value in its first
  // register; a failure leaves it too.)
  if (r) r = std::move(program_frames_[frames].regs[0]);
  if (program_frames_.size() > frames) program_frames_.pop();
  return r;
}

}  // namespace knotwarden::engine::internal

#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/eval/internal/switch_choice.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/eval/internal/emitter.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine::internal {

namespace {

using emitting::drop_empty_counts;
using emitting::Emitter;
using emitting::is_jump;
using emitting::move_raised_targets;

Reg registers_used(const Program& p);

// The instructions from `from` on that something jumps to (by their
// place after `from`): none of them may be folded into the instruction
// before it.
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
    if (in.op == RegOp::Local && next.op == RegOp::Unshare && next.a == in.dst && folds_into(p, targets, from, i)) {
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
        folds_into(p, targets, from, i)) {
      in.b = 1;
    }
  }
}

}  // namespace

std::size_t registers_of(const Insn& in) {
  std::size_t top = 0;
  const auto use = [&top](auto... r) { ((top = std::max<std::size_t>(top, r + 1u)), ...); };
  // (The last of the b values from a; none uses register 0 beside a use
  // of dst or a.)
  const unsigned last_value = in.b != 0 ? in.a + in.b - 1u : 0u;
  switch (kRegOpUse[static_cast<std::size_t>(in.op)]) {
    case RegUse::None: break;
    case RegUse::Dst: use(in.dst); break;
    case RegUse::DstPair: use(in.dst + 1u); break;
    case RegUse::DstRoom: use(in.dst + 3u); break;
    case RegUse::DstA: use(in.dst, in.a); break;
    case RegUse::DstAfter: use(in.dst, in.a + in.b); break;
    case RegUse::DstValues: use(in.dst, last_value); break;
    case RegUse::AValues: use(in.a, last_value); break;
    case RegUse::After: use(in.a + in.b); break;
    case RegUse::AB: use(in.a, in.b); break;
    case RegUse::Operand:
      if (in.ka == OperandKind::Register) use(in.a);
      break;
    case RegUse::A: use(in.a); break;
    case RegUse::Pointer:
      use(in.a);
      if (in.imm != 0) use(in.dst);
      break;
    case RegUse::This: use(in.dst + in.b); break;
    case RegUse::Spilled: use(in.dst + kSpillAt); break;
    case RegUse::Operands:
      use(in.dst);
      if (in.ka == OperandKind::Register) use(in.a);
      if (in.kb == OperandKind::Register) use(in.b);
      break;
  }
  return top;
}

namespace {

Reg registers_used(const Program& p) {
  std::size_t top = 0;
  for (const Insn& in : p.code) top = std::max(top, registers_of(in));
  return static_cast<Reg>(std::min<std::size_t>(top, kMaxRegisters));
}

// The program's registers, and each Window's frame's (its a): those the
// code its frame runs uses (as push_roads made it), at least the one its
// value is left in. A piece made in a window of a program near its
// window's end then takes a few registers, not the program's thousands,
// for each frame it stands on.
void set_registers(Program& p, const emitting::Roads& roads) {
  p.registers = registers_used(p);
  for (std::size_t i = 0; i < roads.frame_of.size(); ++i) {
    if (roads.frame_of[i] == emitting::kOwnFrame) continue;
    Insn& window = p.code[roads.frame_of[i]];
    const std::size_t used = std::min(registers_of(p.code[roads.from + i]), kMaxRegisters);
    window.a = static_cast<Reg>(std::max<std::size_t>(window.a, used));
  }
  for (Insn& in : p.code) {
    if (in.op == RegOp::Window && in.a == 0) in.a = 1;
  }
}

// Whether every instruction's charge is its counts, its tail and its
// row's cost (as the emitter sets them, within the width): else the body
// has no program.
bool charges_hold(const Program& p) {
  return std::ranges::all_of(p.code, [](const Insn& in) {
    return std::size_t{in.charge} == std::size_t{in.counts} + in.tail + own_cost(in);
  });
}

// Whether the compile the program was made in stopped while it was made:
// then no program (its pieces from the stop on are Untaken).
bool stopped(const EmitOptions& options) { return options.watch != nullptr && options.watch->stopped(); }

// The room for a list of `statements`, about two instructions each and a
// count or two, taken at once: within a compile, only where it fits in
// the run's memory beside what the compile holds (else the compile stops
// before taking it, and no program comes back).
bool room_for_list(Program& p, std::size_t statements, std::size_t more_code, const EmitOptions& options) {
  const std::size_t code = 2 * statements + more_code;
  const std::size_t positions = 2 * statements;
  if (options.watch != nullptr && !options.watch->room_for(code * sizeof(Insn) + positions * sizeof(Position))) {
    return false;
  }
  p.code.reserve(code);
  p.positions.reserve(positions);
  return true;
}

// A program its emitter is done with, its counts that carry nothing
// taken out (from `exits_from` on its value's ways out folded too, where
// it has one), its registers counted: null where the compile stopped
// meanwhile or a charge does not hold.
std::unique_ptr<Program> finished(std::unique_ptr<Program> p, Emitter& emitter, const EmitOptions& options,
                                  bool drop_counts, std::optional<std::size_t> exits_from) {
  if (stopped(options)) return nullptr;
  if (drop_counts) drop_empty_counts(*p);
  if (exits_from) fold_value_exits(*p, *exits_from);
  set_registers(*p, emitter.push_roads());
  if (!charges_hold(*p)) return nullptr;
  return p;
}

}  // namespace

std::unique_ptr<Program> emit_loop_body(std::span<const Stmt> body, const EmitOptions& options) {
  auto p = std::make_unique<Program>();
  Emitter emitter(*p, options, false);
  if (!emitter.body(body)) return nullptr;
  return finished(std::move(p), emitter, options, true, std::nullopt);
}

std::unique_ptr<Program> emit_function_body(std::span<const Stmt> body, const EmitOptions& options) {
  if (body.empty()) return nullptr;
  auto p = std::make_unique<Program>();
  // As at the top level: grown from nothing, a closure's body of three
  // instructions was three allocations of each.
  if (!room_for_list(*p, body.size(), 2, options)) return nullptr;
  Emitter emitter(*p, options, true);
  emitter.function_body(body);
  return finished(std::move(p), emitter, options, true, 0);
}

std::unique_ptr<Program> emit_top_level(std::span<const Stmt> body, const EmitOptions& options) {
  if (body.empty()) return nullptr;
  auto p = std::make_unique<Program>();
  if (!room_for_list(*p, body.size(), 1, options)) return nullptr;
  Emitter emitter(*p, options, false);
  emitter.top_level(body);
  // (The plain blocks are gone already: only the folds leave counts to
  // take out.)
  return finished(std::move(p), emitter, options, false, emitter.value_from());
}

std::unique_ptr<Program> emit_expression(const Expr& e, const EmitOptions& options) {
  auto p = std::make_unique<Program>();
  Emitter emitter(*p, options, false);
  emitter.expression(e);
  return finished(std::move(p), emitter, options, true, std::nullopt);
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

bool pointer_call_link(const Expr& chain) {
  if (chain.kind() != ExprKind::Dot || (chain.byte1() & node_flags::kNegated) != 0) return false;
  const Expr& rhs = chain.as<BinaryExpr>().rhs;
  return rhs.kind() == ExprKind::MethodCall && rhs.as<FnCallExpr>().name.view() == "call";
}

}  // namespace knotwarden::engine::internal

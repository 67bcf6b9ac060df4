// A program's instructions as text, one a line, for tests that read
// what the emitter made: each instruction's name, its operands and the
// counts it carries.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "knotwarden/engine/eval/internal/register_program.hpp"

namespace knotwarden::engine::internal {

// An instruction's name, as its row in the opcode list spells it.
inline const char* reg_op_name(RegOp op) {
  // The rows of KW_REGISTER_OPS become a table of strings: the macro keeps each row's name and
  // drops its cost, heat and whatever follows. A name is found by the op's numeric value, so the
  // enumerators must count from 0 in the order of the rows.
  static constexpr const char* kNames[] = {
#define KW_REGISTER_OP_NAME(name, cost, heat, ...) #name,
      KW_REGISTER_OPS(KW_REGISTER_OP_NAME)
#undef KW_REGISTER_OP_NAME
  };
  return kNames[static_cast<std::size_t>(op)];
}

// Registers and slots are numbered by `place`, while integers and floats sit in `imm`. An
// instruction has a single `imm`, so a caller passes the same one for both of its operands and the
// kind decides whether it is read.
inline std::string operand_text(OperandKind kind, Reg place, std::int64_t imm) {
  switch (kind) {
    case OperandKind::Register: return " r" + std::to_string(place);
    case OperandKind::Slot: return " slot " + std::to_string(place);
    case OperandKind::Integer: return " " + std::to_string(imm);
    // `imm` holds the double's bits, not its rounded value: bits 0x3FF8000000000000 list as
    // 1.500000. Six decimals are shown, so 1e-7 lists as 0.000000.
    case OperandKind::Float: return " " + std::to_string(std::bit_cast<double>(imm));
  }
  // Another kind adds no text, not even the leading space.
  return "";
}

// Probes of what a program holds, for tests that hold an optimisation
// without its whole listing: whether it has an instruction of each kind
// named, and whether it makes its whole piece (nothing left Untaken).
inline bool holds_ops(const Program& program, std::initializer_list<RegOp> ops) {
  // Order and number of occurrences don't matter, and an empty `ops` holds for every program. The
  // instruction's own op is compared, without the folding dump_program does, so asking for Binary
  // doesn't find a typed operator.
  return std::ranges::all_of(ops, [&](RegOp op) {
    return std::ranges::any_of(program.code, [op](const Insn& in) { return in.op == op; });
  });
}
// A program without instructions counts as whole.
inline bool made_whole(const Program& program) {
  return std::ranges::none_of(program.code, [](const Insn& in) { return in.op == RegOp::Untaken; });
}

// One instruction a line.
inline std::string dump_program(const Program& program) {
  std::string out;
  for (std::size_t i = 0; i < program.code.size(); ++i) {
    const Insn& in = program.code[i];
    // A typed operator reads as the instruction it was made from.
    const RegOp shown = is_binary(in.op)   ? (is_test_binary(in.op) ? RegOp::TestBinary : RegOp::Binary)
                        : is_assign(in.op) ? RegOp::Assign
                                           : in.op;
    // The name comes from `shown`, so programs that differ only in their typed operators list
    // alike; holds_ops can tell them apart.
    out += std::to_string(i) + " " + reg_op_name(shown);
    switch (shown) {
      case RegOp::Const:
      case RegOp::Local:
      case RegOp::GlobalRead:
      case RegOp::CellRead:
      case RegOp::ThisProp: out += " r" + std::to_string(in.dst); break;
      case RegOp::Untaken: out += std::string(in.b != 0 ? " statement" : "") + " r" + std::to_string(in.dst); break;
      case RegOp::ThisAssign: out += " r" + std::to_string(in.a); break;
      case RegOp::ElementAssign: out += " r" + std::to_string(in.a) + " at r" + std::to_string(in.b); break;
      case RegOp::ChainAssign: out += " r" + std::to_string(in.a) + " " + std::to_string(in.b); break;
      case RegOp::PathAssign:
      case RegOp::PathRead:
        // `dst` is a number of links here and `target` a slot: a 2, b 1, target 4 and dst 3 list
        // as "r2 1 from slot 4, 3 links".
        out += " r" + std::to_string(in.a) + " " + std::to_string(in.b) + " from slot " + std::to_string(in.target) +
               ", " + std::to_string(in.dst) + " links";
        break;
      case RegOp::AssignValue: out += " r" + std::to_string(in.a); break;
      case RegOp::Binary:
      case RegOp::TestBinary:
        // With dst 3, slot 1 on the left and integer 5 on the right this gives "r3 slot 1 5"; a
        // test with target 9 goes on with "else 9".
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
        // For the three other calls `ka` serves as a mark on the first argument. Method shows no
        // such mark, and PtrCall reads its kinds below.
        if (in.op != RegOp::Method && in.op != RegOp::PtrCall && in.ka == OperandKind::Slot) {
          out += " first by reference";
        }
        // The order counts: `kb` is asked before `ka`, so a PtrCall with Slot in both lists only
        // the slot it checks, taken from `local`; the other two forms take theirs from `imm`.
        if (in.op == RegOp::PtrCall && in.kb == OperandKind::Slot) {
          out += " checks slot " + std::to_string(in.local);
        } else if (in.op == RegOp::PtrCall && in.kb == OperandKind::Integer) {
          out += " of slot " + std::to_string(in.imm);
        } else if (in.op == RegOp::PtrCall && in.ka == OperandKind::Slot) {
          out += " first from slot " + std::to_string(in.imm);
        }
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
      // `a` is a flag here, not a register.
      case RegOp::ForLoop: out += " " + std::to_string(in.target) + (in.a != 0 ? " plain" : ""); break;
      case RegOp::ForPrep: out += " r" + std::to_string(in.a) + " else " + std::to_string(in.target); break;
      case RegOp::LoopOpen:
        if (in.b != 0) out += " r" + std::to_string(in.dst);
        break;
      case RegOp::Window: out += " r" + std::to_string(in.dst) + " from " + std::to_string(in.target); break;
      // An op without a case above still lists its name and its counts, so a new op's operands
      // stay out of the listing until it gets a case.
      default: break;
    }
    // Target 0 means the variable is found by name, so slot 0 can't appear in this text. It is
    // built for every instruction but used just for Local, CellRead and the assignments; elsewhere
    // `target` has other uses.
    const std::string place = in.target == 0 ? "by name" : "slot " + std::to_string(in.target);
    if (in.op == RegOp::Local) out += " " + place + (in.b != 0 ? " unshared" : "");
    if (in.op == RegOp::CellRead) out += " " + place;
    // `shown` is tested, not `in.op`, so that typed assignments name their place too.
    if (shown == RegOp::Assign) out += " into " + place;
    // Zero counts are left out: counts 2 and tail 1 end the line with "+2 then +1".
    if (in.counts != 0) out += " +" + std::to_string(in.counts);
    if (in.tail != 0) out += " then +" + std::to_string(in.tail);
    if (in.op == RegOp::Closure) out += " curried +" + std::to_string(in.imm);
    if ((in.op == RegOp::LoopOpen || in.op == RegOp::ForPrep) && in.local != 0) {
      // `imm` packs two 32-bit numbers, continue in the low half and break in the high one:
      // 85899345932 is 20 * 2^32 + 12 and lists as "continue 12 break 20". It is read this way
      // only when `local` is not 0.
      const auto both = static_cast<std::uint64_t>(in.imm);
      out += " raised: continue " + std::to_string(static_cast<std::uint32_t>(both)) + " break " +
             std::to_string(static_cast<std::uint32_t>(both >> 32));
    }
    // The last line ends in a newline as well, and an empty program gives an empty text.
    out += "\n";
  }
  return out;
}

}  // namespace knotwarden::engine::internal

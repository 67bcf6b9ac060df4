// The register program of a loop body: the body's statements turned once
// per run into a flat list of typed instructions that one dispatch loop in
// the evaluator runs (see Run::run_program in evaluator.cpp). Placed locals
// are read and written through their slots in the run's scope (frames are
// windows on it), operands live in a few registers, and every piece the
// emitter cannot take stays a node that the tree evaluator runs, so any
// body compiles to something correct. The program only points into the
// syntax tree it was made from, which must outlive it; it is immutable
// once made and belongs to one run.
//
// Every instruction counts, before it acts, the operations the tree would
// have counted between the previous instruction's effect and its own, at
// the positions the tree counts them (so the operation limit, the progress
// callback and their errors fall where they fall on the tree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

class Stmt;

namespace internal {

// One row per instruction: its name in a listing and the operations it
// counts for the node it stands for (the counts travel with the
// instruction that comes next in the order the tree makes them, so an
// operator's count precedes its operands').
#define KW_REGISTER_OPS(X)                                                                     \
  X(Count, 0)      /* only the counts it carries (before a jump, a label or the end) */       \
  X(Const, 1)      /* dst = a scalar literal */                                               \
  X(Local, 1)      /* dst = a placed local (by name once its slot may not hold) */            \
  X(Tree, 0)       /* dst = an expression the tree evaluates, counting its own */             \
  X(Binary, 1)     /* dst = a op b: integers in place, anything else the operator's road */   \
  X(Unary, 1)      /* dst = op a */                                                           \
  X(Drop, 0)       /* an expression statement's value dropped */                              \
  X(Exec, 0)       /* a statement the tree runs, counting its own */                          \
  X(VarRoom, 1)    /* a declaration's statement: room for one more variable */                \
  X(Declare, 1)    /* the declared variable pushed with the value in a (its init's count) */  \
  X(Assign, 2)     /* a placed local assigned or changed by a (the statement's, the target's) */ \
  X(JumpIfFalse, 1) /* the `if`'s statement count; a must be a bool */                        \
  X(Jump, 0)                                                                                   \
  X(EnterBlock, 0) /* a rewinding block opened (its depth, what it puts back) */              \
  X(LeaveBlock, 0)                                                                             \
  X(End, 0)

enum class RegOp : std::uint8_t {
#define KW_REGISTER_OP_ENUM(name, cost) name,
  KW_REGISTER_OPS(KW_REGISTER_OP_ENUM)
#undef KW_REGISTER_OP_ENUM
};

struct RegOpRow {
  const char* name;
  std::uint8_t cost;
};
const RegOpRow& reg_op_row(RegOp op);

// Registers an expression may need at once, and blocks a body may nest;
// deeper pieces stay on the tree.
inline constexpr std::size_t kMaxRegisters = 8;
inline constexpr std::size_t kMaxBlocks = 8;

struct Insn {
  RegOp op = RegOp::End;
  std::uint8_t dst = 0;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  // Operations counted before the instruction acts, at
  // Program::positions[count_at ...].
  std::uint16_t counts = 0;
  std::uint32_t count_at = 0;
  // A jump's target, a local's slot counted from the scope's end.
  std::uint32_t target = 0;
  // The node: an Expr, a Stmt, or null.
  const void* node = nullptr;
};

struct Program {
  std::vector<Insn> code;
  std::vector<Position> positions;
};

// What the run allows the emitter to take: the built-in operators computed
// before any lookup, declarations that push a writable entry with no filter
// to ask.
struct EmitOptions {
  bool operators = false;
  bool declarations = false;
};

// The body as a program, or null where it holds nothing worth one (no
// statement the program takes itself) or a statement a block must see
// (an import, which gives the block a fresh resolution cache).
std::unique_ptr<Program> emit_loop_body(std::span<const Stmt> body, const EmitOptions& options);

// One instruction a line, for tests and for reading a program.
std::string dump_program(const Program& program);

}  // namespace internal
}  // namespace knotwarden::engine

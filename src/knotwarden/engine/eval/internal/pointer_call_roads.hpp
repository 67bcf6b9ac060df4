// The program of `call(pointer, values...)` where the pointer decides how
// its values are taken: which function it calls is known only once it is
// made, and a function the pointer names takes a variable (or `this`)
// right after it by reference, read after the later values are made,
// while a linked function or a native closure takes every value in its
// turn. The program makes every way and the pointer picks one at the run.
//
// Made and run in pointer_call_roads.cpp. The emitter lends its steps through ProgramWriter for one call's
// emission. Private to eval/; relies on register_program.hpp.
#pragma once

#include <cstddef>
#include <optional>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"

namespace knotwarden::engine::internal {

// The emitter's steps, as the program of one expression makes them:
// counts pending till the next instruction, an expression's value into a
// register, and what it knows of the arguments' reads. Lent by the emitter
// for the length of one call; not kept.
class ProgramWriter {
 public:
  virtual void count(Position pos) = 0;
  virtual void value(const Expr& e, Reg r) = 0;
  // The read just made into r takes its value out of any shared cell, as
  // the general road takes a value where a later argument may change it.
  virtual void unshare(Reg r) = 0;
  // The first argument after which none may run code (one read in place
  // cannot change what an earlier one read): one before it has a later
  // one that may.
  virtual std::size_t calm_from(const CallArgs& args) const = 0;
  // Whether the first argument is a placed local that no later argument
  // can change, whatever it runs, and the local's slot: the call may read
  // the pointer where it stands.
  virtual bool pointer_in_place(const CallArgs& args, std::uint32_t& slot) const = 0;
  virtual Insn& emit(RegOp op, const void* node) = 0;
  // The pending counts made, before a jump or a label.
  virtual void flush() = 0;
  virtual Program& program() = 0;

 protected:
  ~ProgramWriter() = default;
};

// `call(pointer, values...)` with at least one value, from the register
// r on (r + 1 + the values' count registers); false, having emitted
// nothing, where it does not fit.
bool emit_pointer_call_roads(ProgramWriter& w, const FnCallExpr& c, Position pos, Reg r);

}  // namespace knotwarden::engine::internal

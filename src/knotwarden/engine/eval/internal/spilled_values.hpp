// Pieces whose values do not fit in a program's register window: a call
// (of a function, a local's method or a pointer, or a curry) of more
// arguments than the registers left from its own, a chain whose links
// take more values (a method's arguments on any root), a text of more
// parts.
// Their values are made in chunks of a few registers, each chunk moved
// onto a vector held two registers past the piece's own (SpillValues),
// and the piece's instruction takes them from there (Spilled), as the
// general road takes the arguments it made: no window grows past
// kMaxRegisters, and no piece goes back to the tree for its width.
//
// The piece keeps its own registers as it would with room: the first two
// from r hold what the call reads of its first argument before the others
// (CellRead's, This's), or the text's length; the vector is at r + 2 and
// the chunks from r + 3. A chunk is small, so that each value has most of
// the window left for its own expression, and the piece's window stays
// narrow.
//
// A piece that starts where the window has no room for its own registers
// (within a few of its end, or for a vector and a chunk: see can_spill),
// or nested deeper than a frame keeps blocks and conditions open, is made
// in a window of its own: its code goes past the program's, from the
// first register of a frame the Window instruction pushes over the same
// scope (as an input of custom syntax is made), and ends in End, which
// leaves the frame and its value to the Window's step. Nesting is bounded
// by the parser's depth, and every such frame stands on a native frame of
// its own, which the run's native stack bound holds.
//
// Emitted and run in spilled_values.cpp. Private to eval/; relies on
// pointer_call_roads.hpp for the emitter's lent steps.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/internal/pointer_call_roads.hpp"
#include "knotwarden/engine/eval/internal/register_program.hpp"

namespace knotwarden::engine::internal {

// The vector's register past the piece's own, and the chunks' width.
inline constexpr std::size_t kSpillAt = 2;
inline constexpr std::size_t kSpillChunk = 64;

// The most values an instruction's b counts: a Spilled call of more reads
// the rest from its vector itself.
inline constexpr std::size_t kMaxSpilledCount = 0xffff;

// Whether a piece at r has room for its vector and a chunk of one.
inline bool can_spill(Reg r) { return std::size_t{r} + kSpillAt + 2 <= kMaxRegisters; }

// Which values a spilled piece takes out of any shared cell as they are
// made: none (a curry's, which keeps the cells), those after which a
// later one may run code (a call's), or every one (a method's call of a
// pointer).
enum class SpillUnshare { None, WhereLaterMayRun, All };

// A call's arguments from `first` on (the ones before it are the call's
// own to read: a variable by reference, `this`) made into chunks and
// moved onto the vector at r + kSpillAt, each taken out of its cell as
// `unshare` says; where `opens`, the vector is made anew with `places`
// empty places first, which the Spilled call fills from its own
// registers (those before its arguments, and its first's), else the
// values go on after what it holds. The caller then emits the Spilled
// call.
void emit_spilled_values(ProgramWriter& w, const CallArgs& args, std::size_t first, std::size_t places, Reg r,
                         SpillUnshare unshare, bool opens = true);
// n values made one by one, make(k, at) making the k-th into the chunk's
// register at, moved onto the vector at r + kSpillAt, made anew with room
// for them all. (A chain's links' values, which its counts fall among.)
void emit_spilled_made(ProgramWriter& w, std::size_t n, Reg r, const std::function<void(std::size_t, Reg)>& make);
// The n registers from `at` moved onto the vector at r + kSpillAt, made
// anew with `places` empty places first and room for `room` values.
void emit_spilled_registers(ProgramWriter& w, Reg r, Reg at, Reg n, std::size_t places, std::size_t room);

// `curry(pointer, values...)` at r, its own count made: the pointer into
// r (tested unless the parser made it, `known`), the values spilled as
// made, shared cells and all, then curried into it from the vector.
void emit_spilled_curry(ProgramWriter& w, const FnCallExpr& c, Position pos, Reg r, bool known);

// `variable.name(args)` on a local (its slot, or 0 where it is found by
// name), as the emitter's method call makes it, at r: its own count, its
// call's, its arguments spilled, then the Spilled Method or PtrCall.
void emit_spilled_method(ProgramWriter& w, const Expr& chain, Reg r, Reg receiver);

// An interpolated text of any number of parts at r, its own count
// included: each part made text as TextPart makes it (its length in r
// moved on and checked), then joined from the vector.
void emit_spilled_text(ProgramWriter& w, const Expr& text, Reg r);

}  // namespace knotwarden::engine::internal

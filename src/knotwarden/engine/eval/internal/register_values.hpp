// The register machine's value helpers: integers and floats written into
// registers in place, and the integer and float operators as the typed
// instructions compute them before the operator's general road. The
// definitions are inline beside their users (run_programs.cpp, the run's
// header); they read nothing of a run. Private to eval/; relies on the
// engine's values and register_program.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine::internal {

// A value into a register: over a scalar, without the out-of-line
// assignment that a register holding a container needs.
[[gnu::always_inline]] inline void move_into(Dynamic& reg, Dynamic&& v);
// A register whose value was moved out made unit again: a moved-from
// value owns nothing, so there is nothing to drop first.
[[gnu::always_inline]] inline void empty_moved(Dynamic& reg);
// An integer into a register, in place where it holds a plain integer
// (no access mode or tag of its own to lose).
[[gnu::always_inline]] inline void put_int(Dynamic& reg, std::int64_t v);

// A float into a register.
[[gnu::always_inline]] inline void put_float(Dynamic& reg, double v);
[[gnu::always_inline]] inline double number_of(const Dynamic& v);
// Two operands that the float operators take (numbers, one a float at
// least), as doubles.
[[gnu::always_inline]] inline bool float_pair(const Dynamic& x, const Dynamic& y, double& a, double& b);

// A typed operator's floats (either side may be an integer) computed,
// and a typed test's compared, as the general road computes them after
// the integers: false, having done nothing, for anything else.
[[gnu::always_inline]] inline bool float_value(const internal::Insn& in, const Dynamic& x, const Dynamic& y,
                                               Dynamic* regs);
[[gnu::always_inline]] inline bool float_test(const internal::Insn& in, const Dynamic& x, const Dynamic& y,
                                              bool& holds);

// A typed operator's integers computed (its operands' counts made with
// its charge), a comparison's into a bool: false, having done nothing,
// where the operator's road must make the value (an overflow, a division
// by zero).
[[gnu::always_inline]] inline bool typed_value(const internal::Insn& in, std::int64_t x, std::int64_t y, Dynamic* regs);
// A typed test's comparison into `holds`, likewise.
[[gnu::always_inline]] inline bool typed_test(const internal::Insn& in, std::int64_t x, std::int64_t y, bool& holds);

// x op= y for the integer op-assignments of int_arithmetic's
// operators; false where that leaves the pair to the general path
// (which makes the error) or for another operator.
[[gnu::always_inline]] inline bool int_op_assign(TokenKind op, std::int64_t x, std::int64_t y, std::int64_t& r);

// The integer comparisons, and int_arithmetic as a value, written into an
// unshared register: false leaves the pair to the operator's road.
[[gnu::always_inline]] inline bool int_binary_into(TokenKind op, std::int64_t a, std::int64_t b, Dynamic& out);

// An integer comparison's answer; nullopt for any other operator.
[[gnu::always_inline]] inline std::optional<bool> int_comparison(TokenKind op, std::int64_t a, std::int64_t b);

// The integer operators that cannot fail but by overflow, whose answer
// is a number: false leaves the pair to the general path, which makes
// the error. Division by zero and the one overflow of division are left
// to the operator's own function, which reports them.
[[gnu::always_inline]] inline bool int_arithmetic(TokenKind op, std::int64_t a, std::int64_t b, std::int64_t& out);

}  // namespace knotwarden::engine::internal

// The register machine's value helpers: integers and floats written into
// registers in place, and the integer and float operators as the typed
// instructions compute them before the operator's general road. They read
// nothing of a run. Private to eval/; relies on the engine's values, the
// built-in operators and register_program.hpp.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "knotwarden/engine/eval/internal/register_program.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine::internal {

// A value into a register: over a scalar, without the out-of-line
// assignment that a register holding a container needs.
[[gnu::always_inline]] inline void move_into(Dynamic& reg, Dynamic&& v) {
  if (reg.is_scalar()) [[likely]] {
    reg.~Dynamic();
    ::new (&reg) Dynamic(std::move(v));
  } else {
    reg = std::move(v);
  }
}

// A register whose value was moved out made unit again: a moved-from
// value owns nothing, so there is nothing to drop first.
[[gnu::always_inline]] inline void empty_moved(Dynamic& reg) { ::new (&reg) Dynamic(); }

// An integer into a register, in place where it holds a plain integer
// (no access mode or tag of its own to lose).
[[gnu::always_inline]] inline void put_int(Dynamic& reg, std::int64_t v) {
  if (reg.tag() == DynamicTag::Int && reg.access() == ValueAccess{} && reg.user_tag() == 0) [[likely]] {
    reg.set_int_in_place(v);
  } else {
    move_into(reg, Dynamic::from_int(v));
  }
}

// A float into a register.
[[gnu::always_inline]] inline void put_float(Dynamic& reg, double v) {
  if (reg.tag() == DynamicTag::Float && reg.access() == ValueAccess{} && reg.user_tag() == 0) [[likely]] {
    reg.set_float_in_place(v);
  } else {
    move_into(reg, Dynamic::from_float(v));
  }
}

[[gnu::always_inline]] inline double number_of(const Dynamic& v) {
  return v.tag() == DynamicTag::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// Two operands that the float operators take (numbers, one a float at
// least), as doubles.
[[gnu::always_inline]] inline bool float_pair(const Dynamic& x, const Dynamic& y, double& a, double& b) {
  const bool numbers = (x.tag() == DynamicTag::Int || x.tag() == DynamicTag::Float) &&
                       (y.tag() == DynamicTag::Int || y.tag() == DynamicTag::Float);
  if (!numbers || (x.tag() == DynamicTag::Int && y.tag() == DynamicTag::Int)) return false;
  a = number_of(x);
  b = number_of(y);
  return true;
}

// A typed operator's floats (either side may be an integer) computed,
// and a typed test's compared, as the general road computes them after
// the integers: false, having done nothing, for anything else.
[[gnu::always_inline]] inline bool float_value(const internal::Insn& in, const Dynamic& x, const Dynamic& y,
                                               Dynamic* regs) {
  double a = 0;
  double b = 0;
  double r = 0;
  if (!float_pair(x, y, a, b) || !float_arithmetic(in.tok, a, b, r)) return false;
  put_float(regs[in.dst], r);
  return true;
}
[[gnu::always_inline]] inline bool float_test(const internal::Insn& in, const Dynamic& x, const Dynamic& y,
                                              bool& holds) {
  double a = 0;
  double b = 0;
  if (!is_comparison(in.tok) || !float_pair(x, y, a, b)) return false;
  holds = tolerant_float_compare(in.tok, a, b);
  return true;
}

// The integer operators that cannot fail but by overflow, whose answer
// is a number: false leaves the pair to the general path, which makes
// the error. Division by zero and the one overflow of division are left
// to the operator's own function, which reports them.
[[gnu::always_inline]] inline bool int_arithmetic(TokenKind op, std::int64_t a, std::int64_t b, std::int64_t& out) {
  switch (op) {
    case TokenKind::Plus: return !__builtin_add_overflow(a, b, &out);
    case TokenKind::Minus: return !__builtin_sub_overflow(a, b, &out);
    case TokenKind::Multiply: return !__builtin_mul_overflow(a, b, &out);
    case TokenKind::Divide:
    case TokenKind::Modulo:
      if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return false;
      out = op == TokenKind::Divide ? a / b : a % b;
      return true;
    default: return false;
  }
}

// An integer comparison's answer; nullopt for any other operator.
[[gnu::always_inline]] inline std::optional<bool> int_comparison(TokenKind op, std::int64_t a, std::int64_t b) {
  switch (op) {
    case TokenKind::LessThan: return a < b;
    case TokenKind::LessThanEqualsTo: return a <= b;
    case TokenKind::GreaterThan: return a > b;
    case TokenKind::GreaterThanEqualsTo: return a >= b;
    case TokenKind::EqualsTo: return a == b;
    case TokenKind::NotEqualsTo: return a != b;
    default: return std::nullopt;
  }
}

// A typed operator's integers computed (its operands' counts made with
// its charge), a comparison's into a bool: false, having done nothing,
// where the operator's road must make the value (an overflow, a division
// by zero).
[[gnu::always_inline]] inline bool typed_value(const internal::Insn& in, std::int64_t x, std::int64_t y, Dynamic* regs) {
  std::int64_t r = 0;
  if (int_arithmetic(in.tok, x, y, r)) [[likely]] {
    put_int(regs[in.dst], r);
    return true;
  }
  const std::optional<bool> c = int_comparison(in.tok, x, y);
  if (!c) [[unlikely]] return false;
  move_into(regs[in.dst], Dynamic::from_bool(*c));
  return true;
}
// A typed test's comparison into `holds`, likewise.
[[gnu::always_inline]] inline bool typed_test(const internal::Insn& in, std::int64_t x, std::int64_t y, bool& holds) {
  const std::optional<bool> c = int_comparison(in.tok, x, y);
  if (!c) [[unlikely]] return false;
  holds = *c;
  return true;
}

// x op= y for the integer op-assignments of int_arithmetic's
// operators; false where that leaves the pair to the general path
// (which makes the error) or for another operator.
[[gnu::always_inline]] inline bool int_op_assign(TokenKind op, std::int64_t x, std::int64_t y, std::int64_t& r) {
  // (The two commonest first, each a compare: no jump table on their way.)
  if (op == TokenKind::PlusAssign) [[likely]] return !__builtin_add_overflow(x, y, &r);
  if (op == TokenKind::MinusAssign) return !__builtin_sub_overflow(x, y, &r);
  switch (op) {
    case TokenKind::MultiplyAssign: return !__builtin_mul_overflow(x, y, &r);
    case TokenKind::DivideAssign: return int_arithmetic(TokenKind::Divide, x, y, r);
    case TokenKind::ModuloAssign: return int_arithmetic(TokenKind::Modulo, x, y, r);
    default: return false;
  }
}

// The integer comparisons, and int_arithmetic as a value, written into an
// unshared register: false leaves the pair to the operator's road.
[[gnu::always_inline]] inline bool int_binary_into(TokenKind op, std::int64_t a, std::int64_t b, Dynamic& out) {
  if (std::int64_t r = 0; int_arithmetic(op, a, b, r)) {
    out = Dynamic::from_int(r);
    return true;
  }
  const std::optional<bool> c = int_comparison(op, a, b);
  if (c) out = Dynamic::from_bool(*c);
  return c.has_value();
}

}  // namespace knotwarden::engine::internal

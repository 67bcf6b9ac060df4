// The built-in operators: fixed implementations of the binary operators and
// op-assignments on primitive values, chosen by the operator and the two
// operands' variants without any lookup by name or hash. The evaluator
// applies them directly when the engine's fast_operators option is set, and
// function resolution falls back to them when no registered function
// matches. Errors come back without a position: the caller gives them the
// operator's.
#pragma once

#include <utility>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/tokenizer/token.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

// Two operands, left (or the op-assignment's target) first. Binary
// callbacks only read them; op-assignment callbacks change the target in
// place and answer unit. Shared operands are read through their cells.
using BuiltinOperatorFn = EvalResult (*)(const CallContext*, std::span<Dynamic*>);

struct BuiltinChoice {
  BuiltinOperatorFn fn = nullptr;
  // The callback checks data-size limits and must be given a context.
  bool needs_context = false;
};

std::optional<BuiltinChoice> binary_op_builtin_for(TokenKind op, const Dynamic& x, const Dynamic& y);
std::optional<BuiltinChoice> op_assign_builtin_for(TokenKind op, DynamicTag target, DynamicTag value);
EvalResult const_true_builtin(const CallContext*, std::span<Dynamic*>);
EvalResult const_false_builtin(const CallContext*, std::span<Dynamic*>);

EvalError arithmetic_error(std::string message);
// A failed run result.
inline EvalResult fail(EvalError e) { return std::unexpected(std::move(e)); }
EngineResult<std::int64_t> checked_int_divide(std::int64_t x, std::int64_t y);
EngineResult<std::int64_t> checked_int_modulo(std::int64_t x, std::int64_t y);
EngineResult<std::int64_t> checked_int_power(std::int64_t x, std::int64_t y);
// The decimal operator `op` (+, -, *, /, % or **) on x and y, checked:
// the failures read as the built-in operators' do ("Addition overflow:
// 1 + 2"), without position.
EngineResult<base::Decimal> checked_decimal_op(TokenKind op, const base::Decimal& x,
                                                          const base::Decimal& y);
// x ** y on decimals: an exponent that is negative or, truncated, above
// 1000000 fails as an exponential overflow, as does a result out of range.
EngineResult<base::Decimal> checked_decimal_power(const base::Decimal& x, const base::Decimal& y);
std::int64_t int_shift_left(std::int64_t x, std::int64_t y);
std::int64_t int_shift_right(std::int64_t x, std::int64_t y);
// Whether the operator is one of the six comparisons.
constexpr bool is_comparison(TokenKind op) {
  switch (op) {
    case TokenKind::EqualsTo: case TokenKind::NotEqualsTo: case TokenKind::LessThan: case TokenKind::GreaterThan:
    case TokenKind::LessThanEqualsTo: case TokenKind::GreaterThanEqualsTo: return true;
    default: return false;
  }
}
// Relative comparison of two doubles: 0.1 + 0.2 == 0.3.
bool tolerant_float_compare(TokenKind op, double x, double y);
// The float arithmetic operators (+, -, *, /, %, **) on two numbers, either
// of which may have been an integer: they cannot fail, so false means only
// that `op` is none of them.
[[gnu::always_inline]] inline bool float_arithmetic(TokenKind op, double x, double y, double& out) {
  switch (op) {
    case TokenKind::Plus: out = x + y; return true;
    case TokenKind::Minus: out = x - y; return true;
    case TokenKind::Multiply: out = x * y; return true;
    case TokenKind::Divide: out = x / y; return true;
    case TokenKind::Modulo: out = std::fmod(x, y); return true;
    case TokenKind::PowerOf: out = std::pow(x, y); return true;
    default: return false;
  }
}
void fill_error_position(EvalAltResult& e, Position pos);

// Unary "-", "+" and "!" on numbers and booleans; nothing otherwise.
std::optional<EvalResult> apply_unary_builtin(TokenKind op, const Dynamic& x);

}  // namespace knotwarden::engine

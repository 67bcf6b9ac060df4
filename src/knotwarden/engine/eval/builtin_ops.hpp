// The operators the evaluator applies to primitive values without a function
// lookup, and the checked integer routines with their fixed error texts.
// Errors come back without a position: the caller gives them the operator's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "knotwarden/engine/tokenizer/token.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

EvalError arithmetic_error(std::string message);
std::expected<std::int64_t, EvalError> checked_int_divide(std::int64_t x, std::int64_t y);
std::expected<std::int64_t, EvalError> checked_int_modulo(std::int64_t x, std::int64_t y);
std::expected<std::int64_t, EvalError> checked_int_power(std::int64_t x, std::int64_t y);
std::int64_t int_shift_left(std::int64_t x, std::int64_t y);
std::int64_t int_shift_right(std::int64_t x, std::int64_t y);
// Relative comparison of two doubles: 0.1 + 0.2 == 0.3.
bool tolerant_float_compare(TokenKind op, double x, double y);
void fill_error_position(EvalAltResult& e, Position pos);

// The built-in meaning of `x op y` on plain (unshared) values; nothing when
// the pair has none. `max_string_size` bounds strings the operator builds
// (0: no bound).
std::optional<std::expected<Dynamic, EvalError>> apply_binary_builtin(TokenKind op, const Dynamic& x,
                                                                      const Dynamic& y,
                                                                      std::uint64_t max_string_size);
// Unary "-", "+" and "!" on numbers and booleans; nothing otherwise.
std::optional<std::expected<Dynamic, EvalError>> apply_unary_builtin(TokenKind op, const Dynamic& x);

}  // namespace knotwarden::engine

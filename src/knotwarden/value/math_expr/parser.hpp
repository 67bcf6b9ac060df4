// compile_math_expr: turns a math() equation into a MathProgram, or the first
// syntax error with its position. A precedence-climbing parser over the tokens
// of lexer.hpp; the traversal compiler calls it once per math() step.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "knotwarden/value/math_expr/math_program.hpp"
#include "knotwarden/value/math_expr/math_syntax_error.hpp"

namespace knotwarden::value {

// Limits of the language, named in their syntax errors.
inline constexpr std::uint64_t kMathMaxDepth = 256;
inline constexpr std::uint64_t kMathMaxVariables = 65536;
inline constexpr std::uint64_t kMathMaxArguments = 8;

// Offsets in the result (and the error) refer to the untrimmed `text`.
std::expected<MathProgram, MathSyntaxError> compile_math_expr(std::string_view text);

}  // namespace knotwarden::value

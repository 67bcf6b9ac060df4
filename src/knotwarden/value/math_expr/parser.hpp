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
// Longer equations are refused before they are read: the tokens and the
// program take some fifty times the text's bytes, built at once when the
// step is compiled, before any budget of the run can look at them.
inline constexpr std::uint64_t kMathMaxLength = 65536;

// Offsets in the result (and the error) refer to the untrimmed `text`.
std::expected<MathProgram, MathSyntaxError> compile_math_expr(std::string_view text);

}  // namespace knotwarden::value

// Builders of the MathExpression error of a failed math() equation: a syntax
// error kept from compilation, a failed operation, or a variable that did not
// give a number. All of them copy the equation text, so the error outlives
// the step that raised it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/error/math_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/value/math_expr/math_machine.hpp"
#include "knotwarden/value/math_expr/math_program.hpp"
#include "knotwarden/value/math_expr/math_syntax_error.hpp"

namespace knotwarden::value {

// The common end of the builders: computes the column from `offset` and
// raises `width` to at least 1.
Error new_math_expression_error(std::string_view expr, std::uint64_t offset, std::uint64_t width,
                                error::MathError kind, std::string message);

// UnknownFunction keeps its name and marks it; every other kind is Syntax
// with width 1.
Error math_syntax_error(std::string_view expr, const MathSyntaxError& syntax);

Error math_eval_error(std::string_view expr, std::uint64_t offset, MathEvalFailure failure);

// Points at the occurrence and marks the variable as written with its first
// `segments` path segments.
Error math_variable_error(std::string_view expr, const MathProgram& program, const MathVarRef& ref,
                          std::size_t segments, error::MathError kind, std::string message);

}  // namespace knotwarden::value

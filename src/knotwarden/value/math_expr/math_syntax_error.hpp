// MathSyntaxError: why a math() equation did not compile, and where. Every
// failure of lex_math_expr and compile_math_expr is one of these; the math()
// step turns it into a MathExpression error when it runs (math_eval.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "knotwarden/value/math_expr/math_program.hpp"

namespace knotwarden::value {

namespace math_syntax {
struct Empty {};
struct UnexpectedChar { char32_t c; };
struct InvalidNumber { std::string text; };
struct Unexpected { std::string found; std::string expected; };
struct MissingOperator { std::string found; };
struct UnknownFunction { std::string name; std::string available; };
struct WrongArity { std::string name; MathArity arity; std::uint64_t got; };
struct SignedWithoutParens { std::string name; };
struct NeedsParens { std::string name; MathArity arity; };
struct Unclosed { char opening; };
struct Mismatched { char opening; char closing; };
struct Unmatched { char closing; };
struct InvalidPath { std::string reason; };
struct InvalidIndex { std::string text; };
struct UnterminatedString {};
struct InvalidEscape { char32_t c; };
struct TooDeep { std::uint64_t limit; };
struct TooManyVariables { std::uint64_t limit; };
struct TooManyArguments { std::uint64_t limit; };
struct TooLong { std::uint64_t limit; };
}  // namespace math_syntax

// Alternatives in their declared order.
using MathSyntaxErrorKind =
    std::variant<math_syntax::Empty, math_syntax::UnexpectedChar, math_syntax::InvalidNumber,
                 math_syntax::Unexpected, math_syntax::MissingOperator,
                 math_syntax::UnknownFunction, math_syntax::WrongArity,
                 math_syntax::SignedWithoutParens, math_syntax::NeedsParens,
                 math_syntax::Unclosed, math_syntax::Mismatched, math_syntax::Unmatched,
                 math_syntax::InvalidPath, math_syntax::InvalidIndex,
                 math_syntax::UnterminatedString, math_syntax::InvalidEscape,
                 math_syntax::TooDeep, math_syntax::TooManyVariables,
                 math_syntax::TooManyArguments, math_syntax::TooLong>;

// The kind's message, e.g. "unclosed '('".
std::string math_syntax_error_text(const MathSyntaxErrorKind& kind);

struct MathSyntaxError {
  MathSyntaxErrorKind kind;
  std::uint64_t offset = 0;  // byte offset into the equation text
  std::uint64_t column = 1;  // characters before `offset`, plus 1

  std::string message() const { return math_syntax_error_text(kind); }
};

// Characters (Unicode scalar values) of `text` before byte `offset`, plus 1.
// An offset inside a character or past the end answers offset + 1; a byte that
// is not valid UTF-8 counts as one character.
std::uint64_t math_column_of(std::string_view text, std::uint64_t offset);

// Length of `text` in characters, counted as math_column_of counts.
std::uint64_t math_char_count(std::string_view text);

}  // namespace knotwarden::value

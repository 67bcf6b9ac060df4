// The tokenizer of math() equations: the first stage of compile_math_expr.
// Tokens borrow their source text from the equation, which must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/value/math_expr/math_syntax_error.hpp"

namespace knotwarden::value {

enum class MathTokenKind : std::uint8_t {
  Number,
  Name,
  Str,
  Operator,
  Open,
  Close,
  Comma,
  Dot,
  End,
};

struct MathToken {
  MathTokenKind kind = MathTokenKind::End;
  std::string_view text;     // exactly as written; empty for End
  std::uint64_t offset = 0;  // byte offset of the first byte (End: text length)
  bool space_before = false;
  double number = 0;         // Number
  char symbol = 0;           // Operator, Open, Close
  std::string str;           // Str: the unescaped contents
};

// The whole text as tokens, always ending with one End token.
std::expected<std::vector<MathToken>, MathSyntaxError> lex_math_expr(std::string_view text);

// "number '2'", "name 'x'", "string 'a'", "end of expression", "')'".
std::string describe_math_token(const MathToken& token);

// True for the characters with the Unicode White_Space property.
bool is_math_whitespace(char32_t c);

}  // namespace knotwarden::value

/*
 * Words the syntax errors of math() equations and converts byte positions into character counts.
 * math_syntax_error_text picks the wording by the alternative that the variant holds, with the
 * details taken from its fields. math_column_of and math_char_count step through UTF-8 text one
 * character at a time, so a multi-byte letter counts once.
 */
#include "knotwarden/value/math_expr/math_syntax_error.hpp"

#include <type_traits>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::value {

namespace {

// Takes a full code point and writes it as UTF-8, so a character outside ASCII shows up as itself;
// the char overload below is for single-byte characters.
std::string quoted(char32_t c) {
  std::string s = "'";
  base::append_utf8(s, c);
  s += '\'';
  return s;
}

std::string quoted(char c) { return std::string{'\'', c, '\''}; }

}  // namespace

std::string math_syntax_error_text(const MathSyntaxErrorKind& kind) {
  using namespace math_syntax;
  // The return type is spelt out because some branches return a literal and others a std::string,
  // and std::visit needs one type for all alternatives.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Empty>) {
          return "the expression is empty";
        } else if constexpr (std::is_same_v<K, UnexpectedChar>) {
          return "unexpected character " + quoted(k.c);
        } else if constexpr (std::is_same_v<K, InvalidNumber>) {
          return "invalid number '" + k.text + "'";
        } else if constexpr (std::is_same_v<K, Unexpected>) {
          return "unexpected " + k.found + "; expected " + k.expected;
        } else if constexpr (std::is_same_v<K, MissingOperator>) {
          return "missing operator before " + k.found +
                 "; implicit multiplication is not supported, write '*' explicitly";
        } else if constexpr (std::is_same_v<K, UnknownFunction>) {
          return "unknown function '" + k.name + "'; available functions: " + k.available;
        } else if constexpr (std::is_same_v<K, WrongArity>) {
          return "function '" + k.name + "' takes " + k.arity.text() + ", got " +
                 std::to_string(k.got);
        } else if constexpr (std::is_same_v<K, SignedWithoutParens>) {
          return "'" + k.name + "' without parentheses cannot take a signed argument; write " +
                 k.name + "(-...)";
        } else if constexpr (std::is_same_v<K, NeedsParens>) {
          return "function '" + k.name + "' takes " + k.arity.text() +
                 " and needs parentheses: " + k.name + "(a, b)";
        } else if constexpr (std::is_same_v<K, Unclosed>) {
          return "unclosed " + quoted(k.opening);
        } else if constexpr (std::is_same_v<K, Mismatched>) {
          return quoted(k.closing) + " does not match " + quoted(k.opening);
        } else if constexpr (std::is_same_v<K, Unmatched>) {
          return "unmatched " + quoted(k.closing);
        } else if constexpr (std::is_same_v<K, InvalidPath>) {
          return "invalid access path: " + k.reason;
        } else if constexpr (std::is_same_v<K, InvalidIndex>) {
          return "invalid index '" + k.text + "'; an index is an integer such as [0]";
        } else if constexpr (std::is_same_v<K, UnterminatedString>) {
          return "unterminated string";
        } else if constexpr (std::is_same_v<K, InvalidEscape>) {
          std::string s = "invalid escape '\\";
          base::append_utf8(s, k.c);
          return s + "'; supported: \\\\, \\\", \\'";
        } else if constexpr (std::is_same_v<K, TooDeep>) {
          return "the expression is nested deeper than " + std::to_string(k.limit) + " levels";
        } else if constexpr (std::is_same_v<K, TooManyVariables>) {
          return "too many distinct variables (at most " + std::to_string(k.limit) + ")";
        } else if constexpr (std::is_same_v<K, TooManyArguments>) {
          return "too many function arguments (at most " + std::to_string(k.limit) + ")";
        } else {
          // Guards the last branch: a new error kind without a branch of its own stops the build
          // here instead of being worded as TooLong.
          static_assert(std::is_same_v<K, TooLong>);
          return "the expression is longer than " + std::to_string(k.limit) + " bytes";
        }
      },
      kind);
}

std::uint64_t math_column_of(std::string_view text, std::uint64_t offset) {
  // An offset equal to the size is allowed and gives the column just after the last character: 6
  // for offset 5 in `_ / 0`. Beyond that there is nothing to count, so the byte position is used.
  if (offset > text.size()) return offset + 1;
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i < offset) {
    // In `π+1` the first letter takes two bytes, so offset 2 is reached after one character and
    // the `+` is in column 2.
    i += base::decode_utf8(text, i).len;
    ++chars;
  }
  // The loop moves by whole characters and so overshoots an offset that falls within one: offset 1
  // in `π` ends with i at 2, and the byte-based column 2 is returned.
  if (i != offset) return offset + 1;  // inside a character
  return chars + 1;
}

// Gives 0 for empty text, and 3 for `_.π`, which is 4 bytes long.
std::uint64_t math_char_count(std::string_view text) {
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size(); i += base::decode_utf8(text, i).len) ++chars;
  return chars;
}

}  // namespace knotwarden::value

// Token: the unit the tokenizer hands to the token stream and the parser,
// with the language's fixed vocabulary (77 symbol and keyword texts, 58
// reserved texts). The variant order is relied on by range tests (symbols
// and keywords are exactly 7 to 85), so it never changes. Relies on
// LexError (parse_error.hpp) for the error payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/base/decimal.hpp"
#include "knotwarden/engine/types/identifier.hpp"

namespace knotwarden::engine {

struct LexError;

enum class TokenKind : std::uint8_t {
  IntegerConstant, FloatConstant, DecimalConstant, Identifier, CharConstant, StringConstant,
  InterpolatedString,
  LeftBrace, RightBrace, LeftParen, RightParen, LeftBracket, RightBracket, Unit, Plus,
  UnaryPlus, Minus, UnaryMinus, Multiply, Divide, Modulo, PowerOf, LeftShift,
  RightShift, SemiColon, Colon, DoubleColon, DoubleArrow, Underscore, Comma, Period,
  Elvis, DoubleQuestion, QuestionBracket, ExclusiveRange, InclusiveRange, MapStart, Equals, True,
  False, Let, Const, If, Else, Switch, Do, While,
  Until, Loop, For, In, NotIn, LessThan, GreaterThan, LessThanEqualsTo,
  GreaterThanEqualsTo, EqualsTo, NotEqualsTo, Bang, Pipe, Or, XOr, Ampersand,
  And, Fn, Continue, Break, Return, Throw, Try, Catch,
  PlusAssign, MinusAssign, MultiplyAssign, DivideAssign, LeftShiftAssign, RightShiftAssign,
  AndAssign, OrAssign, XOrAssign, ModuloAssign, PowerOfAssign, Private,
  Import, Export, As,
  LexError, Comment, Reserved, Custom, UnprocessedRawChar, EOF_,
};

constexpr bool is_symbol_kind(TokenKind k) {
  return static_cast<int>(k) >= 7 && static_cast<int>(k) <= 85;
}

// One token. Payloads live in the fields their variant uses; the lexer
// error is boxed since it is rare and large.
struct Token {
  TokenKind kind = TokenKind::EOF_;
  std::int64_t int_value = 0;   // IntegerConstant
  double float_value = 0;       // FloatConstant
  char32_t ch = 0;              // CharConstant, UnprocessedRawChar
  std::string text;             // identifier, strings, reserved, custom, comment, number source text
  base::Decimal decimal;        // DecimalConstant
  std::shared_ptr<const engine::LexError> error;  // LexError

  Token() = default;
  explicit Token(TokenKind k) : kind(k) {}
  static Token integer(std::int64_t v);
  static Token floating(double v, std::string source);
  static Token decimal_constant(base::Decimal v, std::string source);
  static Token with_text(TokenKind k, std::string t);
  static Token character(TokenKind k, char32_t c);
  static Token lex_error(engine::LexError e);

  bool is(TokenKind k) const { return kind == k; }
  // Same variant and payload.
  bool same_as(const Token& other) const;
};

// The fixed text of a symbol or keyword variant (7 to 85); any other
// variant is a programming error.
std::string_view token_symbol_text(TokenKind kind);
// The symbol or keyword whose text equals `text` exactly ("+" gives Plus,
// never UnaryPlus).
std::optional<TokenKind> lookup_symbol(std::string_view text);

// For the tokenizer, which reads words of identifier characters: the
// symbol or keyword variant the `n` bytes at `word` spell, Reserved for a
// reserved word, Identifier for any other.
TokenKind word_kind(const char* word, std::size_t n);

struct ReservedFlags {
  bool reserved = false;
  bool keyword_function = false;
};
ReservedFlags reserved_word_flags(std::string_view text);

// Display (also the text a token is quoted with in messages) and Debug.
std::string token_text(const Token& token);
std::string token_debug(const Token& token);
std::string_view token_kind_name(TokenKind kind);

}  // namespace knotwarden::engine

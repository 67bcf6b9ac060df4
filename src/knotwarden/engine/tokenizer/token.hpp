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
#include "knotwarden/engine/internal/word_index.hpp"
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

// A token's text: its own string, or a view of the text being read when
// the token is spelt there as it stands (a name, a reserved word), which
// spares a copy of every name the parser reads. A borrowed text lives as
// long as the text it was read from; own() makes it the token's.
class TokenText {
 public:
  TokenText() = default;
  TokenText(std::string text) : own_(std::move(text)) {}  // NOLINT: a token's text is built from strings everywhere
  TokenText(const char* text) : own_(text) {}             // NOLINT
  TokenText& operator=(std::string text) {
    own_ = std::move(text);
    borrowed_ = false;
    return *this;
  }
  // Views `text`, which must outlive every reading of this text. The own
  // string is left as it is, for the next token that needs one.
  void borrow(std::string_view text) {
    view_ = text;
    borrowed_ = true;
  }
  bool borrowed() const { return borrowed_; }
  void own() {
    if (borrowed_) *this = std::string(view_);
  }

  std::string_view view() const { return borrowed_ ? view_ : std::string_view(own_); }
  operator std::string_view() const { return view(); }  // NOLINT
  // For a caller's mapper that builds tokens from the texts it is given.
  operator std::string() const { return str(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  // The text as a string, taken from the token where it owns one.
  std::string take() {
    if (borrowed_) return str();
    return std::move(own_);
  }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  friend bool operator==(const TokenText& a, const TokenText& b) { return a.view() == b.view(); }
  friend bool operator==(const TokenText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const TokenText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const TokenText& a, const std::string& b) { return a.view() == b; }
  friend std::string operator+(std::string a, const TokenText& b) { return a.append(b.view()); }
  friend std::string operator+(const TokenText& a, std::string_view b) { return a.str().append(b); }
  friend std::string operator+(const TokenText& a, const char* b) { return a.str().append(b); }

 private:
  std::string own_;
  std::string_view view_;
  bool borrowed_ = false;
};

// One token. Payloads live in the fields their variant uses, and only
// those are meaningful: the tokenizer writes the kind and its own payload
// over the token it reuses and leaves every other field as it was. The
// lexer error is boxed since it is rare and large.
struct Token {
  TokenKind kind = TokenKind::EOF_;
  std::int64_t int_value = 0;   // IntegerConstant
  double float_value = 0;       // FloatConstant
  char32_t ch = 0;              // CharConstant, UnprocessedRawChar
  TokenText text;               // identifier, strings, reserved, custom, comment, number source text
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
  // Whether the variant carries a text.
  static bool has_text(TokenKind k);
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
// reserved word, Identifier for any other. Inline: it is asked of every
// word read.
[[gnu::always_inline]] inline TokenKind word_kind(const char* word, std::size_t n) {
  const int kind = internal::kWordKindIndex.find(word, n);
  return kind >= 0 ? static_cast<TokenKind>(kind) : TokenKind::Identifier;
}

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

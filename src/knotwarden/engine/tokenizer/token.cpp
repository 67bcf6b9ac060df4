/*
 * Turns token kinds into text and text back into token kinds, and builds, compares and prints
 * tokens. Two hand-written lists, one of symbols and keywords and one of reserved words, feed
 * three lookup indexes built at compile time. The tokenizer puts its question of a word to the
 * combined index or to the two separate ones, and fills its tokens directly or through the
 * factories here. The lists of texts and names are read by enum position, so they must stay in
 * step with TokenKind.
 */
#include "knotwarden/engine/tokenizer/token.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/parse_error.hpp"

namespace knotwarden::engine {

namespace {

// Texts of variants 7 to 85 in variant order.
constexpr std::array<std::string_view, 79> kSymbolTexts = {
    "{",  "}",  "(",  ")",  "[",  "]",  "()", "+",  "+",  "-",  "-",  "*",  "/",  "%",
    "**", "<<", ">>", ";",  ":",  "::", "=>", "_",  ",",  ".",  "?.", "??", "?[", "..",
    "..=", "#{", "=", "true", "false", "let", "const", "if", "else", "switch", "do", "while",
    "until", "loop", "for", "in", "!in", "<", ">", "<=", ">=", "==", "!=", "!", "|", "||",
    "^", "&", "&&", "fn", "continue", "break", "return", "throw", "try", "catch", "+=", "-=",
    "*=", "/=", "<<=", ">>=", "&=", "|=", "^=", "%=", "**=", "private", "import", "export",
    "as"};

// Indexed by the enum value from 0, so IntegerConstant is entry 0 and EOF_ is entry 91, printed
// without its underscore. A name left out would still compile: the later names would move down one
// and the last entry would be an empty string.
constexpr std::array<std::string_view, 92> kKindNames = {
    "IntegerConstant", "FloatConstant", "DecimalConstant", "Identifier", "CharConstant",
    "StringConstant", "InterpolatedString", "LeftBrace", "RightBrace", "LeftParen",
    "RightParen", "LeftBracket", "RightBracket", "Unit", "Plus", "UnaryPlus", "Minus",
    "UnaryMinus", "Multiply", "Divide", "Modulo", "PowerOf", "LeftShift", "RightShift",
    "SemiColon", "Colon", "DoubleColon", "DoubleArrow", "Underscore", "Comma", "Period",
    "Elvis", "DoubleQuestion", "QuestionBracket", "ExclusiveRange", "InclusiveRange",
    "MapStart", "Equals", "True", "False", "Let", "Const", "If", "Else", "Switch", "Do",
    "While", "Until", "Loop", "For", "In", "NotIn", "LessThan", "GreaterThan",
    "LessThanEqualsTo", "GreaterThanEqualsTo", "EqualsTo", "NotEqualsTo", "Bang", "Pipe", "Or",
    "XOr", "Ampersand", "And", "Fn", "Continue", "Break", "Return", "Throw", "Try", "Catch",
    "PlusAssign", "MinusAssign", "MultiplyAssign", "DivideAssign", "LeftShiftAssign",
    "RightShiftAssign", "AndAssign", "OrAssign", "XOrAssign", "ModuloAssign", "PowerOfAssign",
    "Private", "Import", "Export", "As", "LexError", "Comment", "Reserved", "Custom",
    "UnprocessedRawChar", "EOF"};

// A reserved text and the flag that reserved_word_flags hands back with it; the combined index
// reads the text alone.
struct ReservedEntry {
  std::string_view text;
  bool keyword_function;
};

// No text here may also stand in kSymbolTexts, since the combined index holds both lists and gives
// one kind for a text.
constexpr std::array<ReservedEntry, 58> kReserved = {{
    {"Fn", true},        {"async", false},     {"await", false},     {"call", true},
    {"case", false},     {"curry", true},      {"debug", true},      {"default", false},
    {"eval", true},      {"go", false},        {"goto", false},      {"is", false},
    {"is_def_fn", true}, {"is_def_var", true}, {"is_shared", true},  {"match", false},
    {"module", false},   {"new", false},       {"nil", false},       {"null", false},
    {"package", false},  {"print", true},      {"protected", false}, {"public", false},
    {"shared", false},   {"spawn", false},     {"static", false},    {"super", false},
    {"sync", false},     {"this", false},      {"thread", false},    {"type_of", true},
    {"use", false},      {"var", false},       {"void", false},      {"with", false},
    {"yield", false},    {"!.", false},        {"!==", false},       {"#", false},
    {"#!", false},       {"$", false},         {"(*", false},        {"*)", false},
    {"++", false},       {"--", false},        {"->", false},        {"...", false},
    {"::<", false},      {":;", false},        {":=", false},        {"<-", false},
    {"<|", false},       {"===", false},       {"?", false},         {"@", false},
    {"|>", false},       {"~", false},
}};

using internal::WordIndex;

// The symbols' texts and kinds from `at` on, "+" and "-" as the binary
// variants only.
template <std::size_t N>
constexpr void put_symbols(std::array<std::string_view, N>& texts, std::array<std::uint8_t, N>& kinds,
                           std::size_t& at) {
  for (std::size_t i = 0; i < kSymbolTexts.size(); ++i) {
    // The list starts at LeftBrace, which is variant 7: entry 7, the first "+", becomes 14 (Plus),
    // and entry 8, the second "+", becomes 15 (UnaryPlus) and is skipped.
    const auto kind = static_cast<TokenKind>(i + 7);
    if (kind == TokenKind::UnaryPlus || kind == TokenKind::UnaryMinus) continue;
    texts[at] = kSymbolTexts[i];
    kinds[at] = static_cast<std::uint8_t>(kind);
    // The count is the caller's, so that it can go on filling the same arrays after the symbols.
    ++at;
  }
}

constexpr auto kSymbolIndex = [] {
  // Two fewer than the texts, for the two unary variants that put_symbols leaves out: 79 - 2 = 77.
  constexpr std::size_t n = kSymbolTexts.size() - 2;
  std::array<std::string_view, n> texts{};
  std::array<std::uint8_t, n> kinds{};
  std::size_t at = 0;
  put_symbols(texts, kinds, at);
  return WordIndex<n>(texts, kinds);
}();

constexpr auto kReservedIndex = [] {
  std::array<std::string_view, kReserved.size()> texts{};
  std::array<std::uint8_t, kReserved.size()> functions{};
  for (std::size_t i = 0; i < kReserved.size(); ++i) {
    texts[i] = kReserved[i].text;
    // The stored value is the flag and not a kind, so 0 is a hit: a reserved word without the
    // flag. Only a negative result of find means that the word is absent.
    functions[i] = kReserved[i].keyword_function ? 1 : 0;
  }
  return WordIndex<kReserved.size()>(texts, functions);
}();

}  // namespace

// Both tables in one, for the tokenizer's question of every word it reads:
// its symbol or keyword variant, Reserved, or none (a name), in one look.
constexpr internal::WordIndex<internal::kFixedWords> internal::kWordKindIndex = [] {
  constexpr std::size_t n = internal::kFixedWords;
  // 77 symbols and 58 reserved texts make 135. A text added to either list needs kFixedWords
  // raised with it, or the build stops here.
  static_assert(n == kSymbolTexts.size() - 2 + kReserved.size());
  std::array<std::string_view, n> texts{};
  std::array<std::uint8_t, n> kinds{};
  std::size_t at = 0;
  put_symbols(texts, kinds, at);
  for (const ReservedEntry& r : kReserved) {
    texts[at] = r.text;
    // Every reserved text gets the same kind, so a hit converts straight to a TokenKind; whether
    // it has the function flag is asked of reserved_word_flags.
    kinds[at] = static_cast<std::uint8_t>(TokenKind::Reserved);
    ++at;
  }
  return WordIndex<n>(texts, kinds);
}();


Token Token::integer(std::int64_t v) {
  Token t(TokenKind::IntegerConstant);
  t.int_value = v;
  return t;
}

// The source is the text the number was parsed from, which the scanner has already tidied:
// "1_000.5" arrives as "1000.5", and a negative literal keeps its "-".
Token Token::floating(double v, std::string source) {
  Token t(TokenKind::FloatConstant);
  t.float_value = v;
  t.text = std::move(source);
  return t;
}

Token Token::decimal_constant(base::Decimal v, std::string source) {
  Token t(TokenKind::DecimalConstant);
  t.decimal = v;
  t.text = std::move(source);
  return t;
}

Token Token::with_text(TokenKind k, std::string text) {
  Token t(k);
  t.text = std::move(text);
  return t;
}

Token Token::character(TokenKind k, char32_t c) {
  Token t(k);
  t.ch = c;
  return t;
}

// Copies of the token share one unchanging error. same_as, token_text and token_debug follow the
// pointer without a test, so a LexError token must be given its error, as it is here.
Token Token::lex_error(engine::LexError e) {
  Token t(TokenKind::LexError);
  t.error = std::make_shared<const engine::LexError>(std::move(e));
  return t;
}

// IntegerConstant is not among them: it keeps its value but not its spelling, so 0x10 and 16 give
// equal tokens.
bool Token::has_text(TokenKind k) {
  switch (k) {
    case TokenKind::FloatConstant: case TokenKind::DecimalConstant: case TokenKind::Identifier:
    case TokenKind::StringConstant: case TokenKind::InterpolatedString: case TokenKind::Comment:
    case TokenKind::Reserved: case TokenKind::Custom:
      return true;
    default:
      return false;
  }
}

bool Token::same_as(const Token& o) const {
  // The kinds must match before any payload is read, because a reused token still holds fields of
  // earlier tokens.
  if (kind != o.kind) return false;
  switch (kind) {
    case TokenKind::IntegerConstant: return int_value == o.int_value;
    case TokenKind::FloatConstant:
      // Comparing bits makes a NaN equal to itself and keeps 0.0 apart from -0.0, the reverse of
      // == on doubles. The source must match too, so 1.0 and 1.00 differ.
      return std::bit_cast<std::uint64_t>(float_value) ==
                 std::bit_cast<std::uint64_t>(o.float_value) &&
             text == o.text;
    case TokenKind::DecimalConstant: return decimal == o.decimal && decimal.scale() == o.decimal.scale() && text == o.text;
    case TokenKind::CharConstant:
    case TokenKind::UnprocessedRawChar: return ch == o.ch;
    case TokenKind::LexError: return *error == *o.error;
    // For a kind without a text, the kind alone decides; its text field may be left over from an
    // earlier token.
    default: return !has_text(kind) || text == o.text;
  }
}

std::string_view token_symbol_text(TokenKind kind) {
  // Without this test a kind below 7 would wrap round in the subtraction and index far outside the
  // table.
  if (!is_symbol_kind(kind)) engine_invariant_failed("token is not a literal symbol");
  return kSymbolTexts[static_cast<std::size_t>(kind) - 7];
}

std::optional<TokenKind> lookup_symbol(std::string_view text) {
  const int kind = kSymbolIndex.find(text.data(), text.size());
  // The smallest kind stored is 7, so a negative result can only mean that the text is no symbol
  // or keyword.
  if (kind < 0) return std::nullopt;
  return static_cast<TokenKind>(kind);
}

// "print" gives both flags, "async" only the first, and "let" neither, since it is a keyword of
// the symbol table.
ReservedFlags reserved_word_flags(std::string_view text) {
  const int function = kReservedIndex.find(text.data(), text.size());
  if (function < 0) return {};
  return {true, function != 0};
}

std::string_view token_kind_name(TokenKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// Numbers are printed from their value and not from their source text. The result is a string of
// its own, so it outlives the script text that a name may borrow from.
std::string token_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::IntegerConstant: return std::to_string(t.int_value);
    case TokenKind::FloatConstant: return display_float(t.float_value);
    case TokenKind::DecimalConstant: return t.decimal.to_string();
    case TokenKind::Identifier:
    case TokenKind::Reserved:
    case TokenKind::Custom:
    case TokenKind::Comment: return t.text.str();
    case TokenKind::CharConstant:
    case TokenKind::UnprocessedRawChar: {
      std::string out;
      internal::append_utf8(out, t.ch);
      return out;
    }
    // The content goes between the quotes unescaped; token_debug is the one that escapes it.
    case TokenKind::StringConstant: return "\"" + t.text.str() + "\"";
    case TokenKind::InterpolatedString: return "string";
    case TokenKind::LexError: return t.error->message();
    case TokenKind::EOF_: return "{EOF}";
    // The cases above cover every variant outside 7 to 85, so only symbols and keywords come here.
    // A new variant beyond that range needs its own case, or it ends in the invariant failure.
    default: return std::string(token_symbol_text(t.kind));
  }
}

// Gives the variant name followed by its payload: IntegerConstant(42) for an integer, a value and
// source pair for a float or decimal, and the bare name, such as Plus, for a symbol.
std::string token_debug(const Token& t) {
  std::string out(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::IntegerConstant: return out + "(" + std::to_string(t.int_value) + ")";
    case TokenKind::FloatConstant:
      return out + "((" + display_float(t.float_value) + ", \"" + t.text + "\"))";
    case TokenKind::DecimalConstant: return out + "((" + t.decimal.to_string() + ", \"" + t.text + "\"))";
    case TokenKind::LexError: return out + "(" + t.error->debug() + ")";
    case TokenKind::CharConstant:
    case TokenKind::UnprocessedRawChar: {
      std::string c;
      // The single quote is passed as the delimiter because the character is printed between
      // single quotes.
      internal::append_escaped(c, t.ch, '\'');
      return out + "('" + c + "')";
    }
    case TokenKind::Identifier:
    case TokenKind::StringConstant:
    case TokenKind::InterpolatedString:
    case TokenKind::Comment:
    case TokenKind::Reserved:
    case TokenKind::Custom: return out + "(" + internal::quoted(t.text.view()) + ")";
    default: return out;
  }
}

}  // namespace knotwarden::engine

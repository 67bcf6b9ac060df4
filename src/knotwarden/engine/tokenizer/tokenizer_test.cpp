/*
 * Checks the front end by running short scripts through a TokenStream, printing each token with
 * its position, and comparing the joined text with a literal, so that kind, payload and column are
 * verified together. Tests that stand in for the parser build their own stream and set requests on
 * the shared TokenizerLink between tokens. Others query the keyword tables, Position, Span and the
 * parse error texts directly, without a stream. A stream keeps references to its text and
 * settings, so both have to live until the last token is read. A reserved-word mapper also carries
 * memory from one scan to the next, which makes the order of scans matter where one is installed.
 */
#include "knotwarden/engine/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/engine/types/parse_error.hpp"

namespace knotwarden::engine {
namespace {

// Every token of `text` as "Debug@line:pos", up to the end of input.
std::string scan_all(std::string_view text, const TokenSettings& settings = {}) {
  // A fresh link for each call means no request left by an earlier scan can reach this one. The
  // default `settings` argument is a temporary that lives until the caller's full expression ends,
  // which is long enough for the stream's reference to it.
  auto link = std::make_shared<TokenizerLink>();
  TokenStream stream(text, settings, link);
  std::string out;
  // The bound ends the test even if the stream never reaches EOF_. It also cuts the output after
  // 100 tokens without notice, so a longer case would need a higher bound.
  for (int i = 0; i < 100; ++i) {
    auto [tok, pos] = stream.next_token();
    // EOF_ is dropped before printing, so a text that holds no tokens gives an empty result.
    if (tok.kind == TokenKind::EOF_) break;
    if (!out.empty()) out += " ";
    // The position is where the token starts, not where the reader stands after it: in "1..3" the
    // range prints 1:2 and the 3 prints 1:4.
    out += token_debug(tok) + "@" + pos.debug();
  }
  return out;
}

// Covers where a number ends, when a minus sign joins it, and when an integer turns into a float.
TEST(TokenizerTest, Numbers) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // A digit run takes a following "." only if that does not start a range or a method name: "1. "
  // is a float, "1..3" is 1, a range and 3, and "1.e3" is 1, a Period and e3. The decimal
  // 9223372036854775808 is one above the signed 64-bit maximum and becomes a float, yet with a
  // sign it is exactly the minimum and stays an integer. Hex digits fill the 64 bits directly, so
  // sixteen F digits give -1, and the same literal with a minus sign gives 1.
  const Case cases[] = {
      {"1_000_000", "IntegerConstant(1000000)@1:1"},
      {"0b1010", "IntegerConstant(10)@1:1"},
      {"0o17", "IntegerConstant(15)@1:1"},
      {"0x_ff", "IntegerConstant(255)@1:1"},
      {"0x", "LexError(MalformedNumber(\"\"))@1:1"},
      {"0xFFFFFFFFFFFFFFFF", "IntegerConstant(-1)@1:1"},
      {"0x1FFFFFFFFFFFFFFFF", "LexError(MalformedNumber(\"1FFFFFFFFFFFFFFFF\"))@1:1"},
      // A sign negates the literal's bits: the value is minus the integer
      // the digits spell as a signed 64-bit number.
      {"x=-0x10", "Identifier(\"x\")@1:1 Equals@1:2 IntegerConstant(-16)@1:3"},
      {"x=-0b1", "Identifier(\"x\")@1:1 Equals@1:2 IntegerConstant(-1)@1:3"},
      {"x=-0x8000000000000000", "Identifier(\"x\")@1:1 Equals@1:2 IntegerConstant(-9223372036854775808)@1:3"},
      {"x=-0xFFFFFFFFFFFFFFFF", "Identifier(\"x\")@1:1 Equals@1:2 IntegerConstant(1)@1:3"},
      {"x=-0x", "Identifier(\"x\")@1:1 Equals@1:2 LexError(MalformedNumber(\"\"))@1:3"},
      {"1. ", "FloatConstant((1.0, \"1.0\"))@1:1"},
      {"1..3", "IntegerConstant(1)@1:1 ExclusiveRange@1:2 IntegerConstant(3)@1:4"},
      {"1.e3", "IntegerConstant(1)@1:1 Period@1:2 Identifier(\"e3\")@1:3"},
      {"1.5e3", "FloatConstant((1500.0, \"1.5e3\"))@1:1"},
      {"9223372036854775808", "FloatConstant((9.223372036854776e18, \"9223372036854775808\"))@1:1"},
      {"x = -9223372036854775808",
       "Identifier(\"x\")@1:1 Equals@1:3 IntegerConstant(-9223372036854775808)@1:5"},
      {"a -1", "Identifier(\"a\")@1:1 Minus@1:3 IntegerConstant(1)@1:4"},
      {"(-1)", "LeftParen@1:1 IntegerConstant(-1)@1:2 RightParen@1:4"},
      {"1e+x", "LexError(MalformedNumber(\"1e+\"))@1:1 Identifier(\"x\")@1:4"},
      // Out of range: overflow to infinity, underflow to zero, never unset.
      {"1e400", "FloatConstant((inf, \"1e400\"))@1:1"},
      {"x=-1e400", "Identifier(\"x\")@1:1 Equals@1:2 FloatConstant((-inf, \"-1e400\"))@1:3"},
      {"1e-400", "FloatConstant((0.0, \"1e-400\"))@1:1"},
      {"0.000e999", "FloatConstant((0.0, \"0.000e999\"))@1:1"},
  };
  // EXPECT_EQ carries on after a mismatch, and the streamed text names the case that failed, so
  // one run shows every broken row.
  for (const Case& c : cases) EXPECT_EQ(scan_all(c.text), c.tokens) << c.text;
}

// The common tokens (white space, names, keywords, plain integers, one
// character of punctuation) are read by a shorter road than the rest; at
// each edge between the two the tokens and positions are the same.
TEST(TokenizerTest, CommonTokensAtTheirEdges) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // Each row puts a token read the short way beside one that is not. In "a; b 12" the last byte
  // that is neither white space nor word is the ";" at offset 1, so only "a" starts early enough
  // for the short way. Eighteen digits fit a signed 64-bit integer whatever they are, nineteen may
  // not, and twenty nines become the float 1e20. Columns count characters, not bytes: the two-byte
  // letter after x takes column 2 alone, which puts the 1 at column 4.
  const Case cases[] = {
      {"let letter = if_;", "Let@1:1 Identifier(\"letter\")@1:5 Equals@1:12 Identifier(\"if_\")@1:14 SemiColon@1:17"},
      {"a\n\tb \r\fc\n", "Identifier(\"a\")@1:1 Identifier(\"b\")@2:2 Identifier(\"c\")@2:6"},
      {"123456789012345678 1234567890123456789",
       "IntegerConstant(123456789012345678)@1:1 IntegerConstant(1234567890123456789)@1:20"},
      {"99999999999999999999", "FloatConstant((1e20, \"99999999999999999999\"))@1:1"},
      {"x=-5;y-5", "Identifier(\"x\")@1:1 Equals@1:2 IntegerConstant(-5)@1:3 SemiColon@1:5 Identifier(\"y\")@1:6 "
                   "Minus@1:7 IntegerConstant(5)@1:8"},
      {"+1 a+1 a++", "UnaryPlus@1:1 IntegerConstant(1)@1:2 Identifier(\"a\")@1:4 Plus@1:5 IntegerConstant(1)@1:6 "
                     "Identifier(\"a\")@1:8 Reserved(\"++\")@1:9"},
      {"12ab 1_0 007", "IntegerConstant(12)@1:1 Identifier(\"ab\")@1:3 IntegerConstant(10)@1:6 IntegerConstant(7)@1:10"},
      {"(){}[];,:", "Unit@1:1 LeftBrace@1:3 RightBrace@1:4 LeftBracket@1:5 RightBracket@1:6 SemiColon@1:7 Comma@1:8 "
                    "Colon@1:9"},
      {"(x) == => a.b ..", "LeftParen@1:1 Identifier(\"x\")@1:2 RightParen@1:3 EqualsTo@1:5 DoubleArrow@1:8 "
                          "Identifier(\"a\")@1:11 Period@1:12 Identifier(\"b\")@1:13 ExclusiveRange@1:15"},
      {"a::b x:=1", "Identifier(\"a\")@1:1 DoubleColon@1:2 Identifier(\"b\")@1:4 Identifier(\"x\")@1:6 "
                    "LexError(ImproperSymbol(\":=\", \"':=' is not a valid assignment operator. This is not Go or "
                    "Pascal! Should it be simply '='?\"))@1:7 IntegerConstant(1)@1:9"},
      {"x\xC3\xA9 1", "Identifier(\"x\")@1:1 LexError(UnexpectedInput(\"\xC3\xA9\"))@1:2 IntegerConstant(1)@1:4"},
      // The last byte that is no white space or word is read the long way,
      // and so is all after it.
      {"a;", "Identifier(\"a\")@1:1 SemiColon@1:2"},
      {"a; b 12", "Identifier(\"a\")@1:1 SemiColon@1:2 Identifier(\"b\")@1:4 IntegerConstant(12)@1:6"},
      {"x.y.", "Identifier(\"x\")@1:1 Period@1:2 Identifier(\"y\")@1:3 Period@1:4"},
      {"f(-1);\n", "Identifier(\"f\")@1:1 LeftParen@1:2 IntegerConstant(-1)@1:3 RightParen@1:5 SemiColon@1:6"},
      // A comment or a string right after a common token.
      {"a/*c*/b//d\n\"s\"c", "Identifier(\"a\")@1:1 Identifier(\"b\")@1:7 StringConstant(\"s\")@2:1 "
                            "Identifier(\"c\")@2:4"},
      {"1`t`;", "IntegerConstant(1)@1:1 StringConstant(\"t\")@1:2 SemiColon@1:5"},
      {"a-b - -1 a->b a-- a-=1", "Identifier(\"a\")@1:1 Minus@1:2 Identifier(\"b\")@1:3 Minus@1:5 IntegerConstant(-1)@1:7 "
                               "Identifier(\"a\")@1:10 LexError(ImproperSymbol(\"->\", \"'->' is not a valid symbol. "
                               "This is not C or C++!\"))@1:11 Identifier(\"b\")@1:13 Identifier(\"a\")@1:15 "
                               "Reserved(\"--\")@1:16 Identifier(\"a\")@1:19 MinusAssign@1:20 IntegerConstant(1)@1:22"},
      {"-a *b a**2 a*=2 (*", "UnaryMinus@1:1 Identifier(\"a\")@1:2 Multiply@1:4 Identifier(\"b\")@1:5 Identifier(\"a\")@1:7 "
                             "PowerOf@1:8 IntegerConstant(2)@1:10 Identifier(\"a\")@1:12 MultiplyAssign@1:13 "
                             "IntegerConstant(2)@1:15 LexError(ImproperSymbol(\"(*\", \"'(* .. *)' is not a valid comment "
                             "format. This is not Pascal! Should it be '/* .. */'?\"))@1:17"},
      // Two characters of punctuation, and the three that are another token.
      {"a==b!=c<=d>=e&&f||g", "Identifier(\"a\")@1:1 EqualsTo@1:2 Identifier(\"b\")@1:4 NotEqualsTo@1:5 "
                              "Identifier(\"c\")@1:7 LessThanEqualsTo@1:8 Identifier(\"d\")@1:10 "
                              "GreaterThanEqualsTo@1:11 Identifier(\"e\")@1:13 And@1:14 Identifier(\"f\")@1:16 Or@1:17 "
                              "Identifier(\"g\")@1:19"},
      {"a+=1;a-=2;a*=3;a/=4;a%=5;a^=6;a&=7;a|=8;",
       "Identifier(\"a\")@1:1 PlusAssign@1:2 IntegerConstant(1)@1:4 SemiColon@1:5 Identifier(\"a\")@1:6 MinusAssign@1:7 "
       "IntegerConstant(2)@1:9 SemiColon@1:10 Identifier(\"a\")@1:11 MultiplyAssign@1:12 IntegerConstant(3)@1:14 "
       "SemiColon@1:15 Identifier(\"a\")@1:16 DivideAssign@1:17 IntegerConstant(4)@1:19 SemiColon@1:20 "
       "Identifier(\"a\")@1:21 ModuloAssign@1:22 IntegerConstant(5)@1:24 SemiColon@1:25 Identifier(\"a\")@1:26 "
       "XOrAssign@1:27 IntegerConstant(6)@1:29 SemiColon@1:30 Identifier(\"a\")@1:31 AndAssign@1:32 "
       "IntegerConstant(7)@1:34 SemiColon@1:35 Identifier(\"a\")@1:36 OrAssign@1:37 IntegerConstant(8)@1:39 "
       "SemiColon@1:40"},
      {"x?.y ?? z?[0] f() a::b => !c", "Identifier(\"x\")@1:1 Elvis@1:2 Identifier(\"y\")@1:4 DoubleQuestion@1:6 "
                                       "Identifier(\"z\")@1:9 QuestionBracket@1:10 IntegerConstant(0)@1:12 "
                                       "RightBracket@1:13 Identifier(\"f\")@1:15 Unit@1:16 Identifier(\"a\")@1:19 "
                                       "DoubleColon@1:20 Identifier(\"b\")@1:22 DoubleArrow@1:24 Bang@1:27 "
                                       "Identifier(\"c\")@1:28"},
      {"a===b;", "Identifier(\"a\")@1:1 LexError(ImproperSymbol(\"===\", \"'===' is not a valid operator. This is not "
                 "JavaScript! Should it be '=='?\"))@1:2 Identifier(\"b\")@1:5 SemiColon@1:6"},
      {"a<<=1 a>>b a**=2 a !in b a!inb;", "Identifier(\"a\")@1:1 LeftShiftAssign@1:2 IntegerConstant(1)@1:5 "
                                          "Identifier(\"a\")@1:7 RightShift@1:8 Identifier(\"b\")@1:10 "
                                          "Identifier(\"a\")@1:12 PowerOfAssign@1:13 IntegerConstant(2)@1:16 "
                                          "Identifier(\"a\")@1:18 NotIn@1:20 Identifier(\"b\")@1:24 "
                                          "Identifier(\"a\")@1:26 Bang@1:27 Identifier(\"inb\")@1:28 SemiColon@1:31"},
      // Lines: a line feed alone, after a carriage return, and ending the text.
      {"a\n  b\r\n\tc;\n", "Identifier(\"a\")@1:1 Identifier(\"b\")@2:3 Identifier(\"c\")@3:2 SemiColon@3:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_all(c.text), c.tokens) << c.text;
  // Columns stop at the largest position, however long the line.
  const std::string wide = std::string(70000, ' ') + "a 1";
  // Uncapped, the tokens would stand at columns 70001 and 70003. Both report 65535, so two tokens
  // of one line can share a position, and a position cannot serve as a unique key.
  EXPECT_EQ(scan_all(wide), "Identifier(\"a\")@1:65535 IntegerConstant(1)@1:65535");
}

// Covers how quoted text and comments end, and where reading picks up again after malformed input.
TEST(TokenizerTest, StringsCharactersAndComments) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // After an error, scanning goes on from where it stopped, so one mistake can yield several
  // tokens: the bad escape in "\q" is reported at column 3, and the closing quote at column 4 then
  // opens a new, unterminated string. A hashed string closes only at a quote followed by as many
  // hashes as opened it, so the "# inside ## is content. In the continued line six spaces follow
  // the break; the quote stands in column 5, five are dropped, and one is left between a and b.
  const Case cases[] = {
      {R"("a""b")", "StringConstant(\"a\\\"b\")@1:1"},
      {R"("\u00e9")", "StringConstant(\"é\")@1:1"},
      {R"("\q")", "LexError(MalformedEscapeSequence(\"\\q\"))@1:3 LexError(UnterminatedString)@1:4"},
      {"\"ab\ncd\"", "LexError(UnterminatedString)@1:1 Identifier(\"cd\")@2:1 "
                     "LexError(UnterminatedString)@2:3"},
      {"\"abc", "LexError(UnterminatedString)@1:1"},
      {"  `abc", "LexError(UnterminatedString)@1:3"},
      {"`\nab`", "StringConstant(\"ab\")@1:1"},
      // A continued line loses its white space up to the opening quote's column.
      {"    \"a\\\n      b\"", "StringConstant(\"a b\")@1:5"},
      {"##\"a\"#b\"##", "StringConstant(\"a\\\"#b\")@1:1"},
      {"'ab'", "LexError(MalformedChar(\"ab\"))@1:1"},
      {"''", "LexError(MalformedChar(\"\"))@1:1"},
      {"'x'", "CharConstant('x')@1:1"},
      {"/* a /* b */ c */ x", "Identifier(\"x\")@1:19"},
      {"/* open", ""},
      {"/// doc\nfn", "Comment(\"/// doc\")@1:1 Fn@2:1"},
      {"//// not doc\nx", "Identifier(\"x\")@2:1"},
      {"/** doc */", "Comment(\"/** doc */\")@1:1"},
      {"!in x", "NotIn@1:1 Identifier(\"x\")@1:5"},
      {"!inx", "Bang@1:1 Identifier(\"inx\")@1:2"},
      {"# {", "LexError(ImproperSymbol(\"# {\", \"'#' is not a valid symbol. Should it be '#{'?\"))@1:1"},
      {"#{", "MapStart@1:1"},
      {"\xC2\xA0", "LexError(UnexpectedInput(\"\xC2\xA0\"))@1:1"},
      {"_ __ _1", "Underscore@1:1 LexError(MalformedIdentifier(\"__\"))@1:3 "
                  "LexError(MalformedIdentifier(\"_1\"))@1:6"},
      {"null print exit", "Reserved(\"null\")@1:1 Reserved(\"print\")@1:6 Identifier(\"exit\")@1:12"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_all(c.text), c.tokens) << c.text;
}

TEST(TokenizerTest, InterpolationResumesWhenTheParserAsks) {
  // A named object is needed here: the stream stores a reference, and a temporary passed to its
  // constructor would be gone before the first next_token call.
  const TokenSettings settings;
  auto link = std::make_shared<TokenizerLink>();
  TokenStream stream("`a${x}b`", settings, link);
  std::string out;
  // Exactly five tokens are expected, so the loop counts them instead of looking for EOF_.
  for (int i = 0; i < 5; ++i) {
    auto [tok, pos] = stream.next_token();
    out += token_debug(tok) + "@" + pos.debug() + " ";
    // The test plays the parser here. Only the parser knows which "}" closes the interpolated
    // block, since blocks can nest. The stream reads its requests before a token, so the flag has
    // to be set after the brace is returned and before the next call; the tail then comes back as
    // string text starting at column 7.
    if (tok.kind == TokenKind::RightBrace) link->resume_in_text = true;
  }
  EXPECT_EQ(out,
            "InterpolatedString(\"a\")@1:1 LeftBrace@1:4 Identifier(\"x\")@1:5 RightBrace@1:6 "
            "StringConstant(\"b\")@1:7 ");
}

// Covers each setting alone, then settings that touch the common tokens, then the mapper's memory
// across two texts.
TEST(TokenizerTest, StreamSettingsAndMapper) {
  TokenSettings settings;
  settings.custom_keywords.emplace("print", 0);
  settings.blocked_symbols.insert("+");
  settings.blocked_symbols.insert("async");
  settings.blocked_symbols.insert("$");
  // Disabling gives two different results. A working symbol such as "+" comes back as a Reserved
  // token, while "async" and "$", which are reserved already, come back as LexError with a message
  // that says keyword or symbol. A custom keyword wins over a reserved word, so "print" is Custom.
  EXPECT_EQ(scan_all("print a + async $", settings),
            "Custom(\"print\")@1:1 Identifier(\"a\")@1:7 Reserved(\"+\")@1:9 "
            "LexError(ImproperSymbol(\"async\", \"reserved keyword 'async' is disabled\"))@1:11 "
            "LexError(ImproperSymbol(\"$\", \"reserved symbol '$' is disabled\"))@1:17");

  TokenSettings mapped;
  mapped.token_mapper = make_reserved_word_remap();
  // The same word is read two ways: "in" after the Period is a method name, and the next "in" is
  // the keyword, because the token between them replaced the remembered Period. Without this
  // mapper "__" is a MalformedIdentifier error.
  EXPECT_EQ(scan_all("x.in in is __", mapped),
            "Identifier(\"x\")@1:1 Period@1:2 Identifier(\"in\")@1:3 In@1:6 Identifier(\"is\")@1:9 "
            "Identifier(\"__\")@1:12");

  // Custom keywords and disabled symbols reach the common tokens too.
  TokenSettings custom;
  // One custom keyword is a name and the other is punctuation, and the disabled pair below is
  // likewise a word and a symbol, so both sorts of common token are tried against both settings.
  custom.custom_keywords.emplace("x", 0);
  custom.custom_keywords.emplace(";", 0);
  custom.blocked_symbols.insert("(");
  custom.blocked_symbols.insert("let");
  EXPECT_EQ(scan_all("let x = y(1);\n", custom),
            "Reserved(\"let\")@1:1 Custom(\"x\")@1:5 Equals@1:7 Identifier(\"y\")@1:9 Reserved(\"(\")@1:10 "
            "IntegerConstant(1)@1:11 RightParen@1:12 Custom(\";\")@1:13");

  // The mapper's memory of a Period outlives the text it was read in.
  EXPECT_EQ(scan_all("a.", mapped), "Identifier(\"a\")@1:1 Period@1:2");
  // This depends on the scan just before it, which used the same mapper and ended on a Period;
  // reaching the end of input does not clear that memory. The first "in" is therefore an
  // identifier and the second the keyword. Swapping the two scans would change the result.
  EXPECT_EQ(scan_all("in in;", mapped), "Identifier(\"in\")@1:1 In@1:4 SemiColon@1:6");

  TokenSettings limited;
  limited.max_string_size = 3;
  // The four bytes of the string exceed the limit of 3, and the error stands at the opening quote.
  // Only the start of the output is compared, which leaves open what tokens follow the error.
  EXPECT_TRUE(scan_all(" \"abcd\"", limited).starts_with("LexError(StringTooLong(3))@1:2"));
}

TEST(TokenizerTest, RawCharacterOnRequest) {
  const TokenSettings settings;
  auto link = std::make_shared<TokenizerLink>();
  TokenStream stream("x y", settings, link);
  // Set before the first read, because a request affects the token read after it.
  link->next_raw_char = true;
  auto [raw, raw_pos] = stream.next_token();
  EXPECT_EQ(token_debug(raw) + "@" + raw_pos.debug(), "UnprocessedRawChar('x')@1");
  auto [next, next_pos] = stream.next_token();
  // The test never clears the request, yet the next read skips the space and returns an ordinary
  // token: one request covers one character. The raw character still counted as a column, so y
  // stands at 1:3.
  EXPECT_EQ(token_debug(next) + "@" + next_pos.debug(), "Identifier(\"y\")@1:3");
}

// The tokenizer asks one table of every word; it answers as the symbol
// table and then the reserved one would, for every keyword and reserved
// word and for names that are one letter off one.
TEST(TokenTest, WordKindAgreesWithTheSymbolAndReservedTables) {
  std::vector<std::string> words;
  // The bounds are numeric values of TokenKind. If kinds are added or reordered, they have to move
  // along, or some kinds go untested.
  for (int k = 7; k <= 85; ++k) {
    const std::string text(token_symbol_text(static_cast<TokenKind>(k)));
    // Punctuation is left out, since word_kind is asked only about words. "_" has to be let in by
    // name because is_identifier_text rejects it although it is a token of its own.
    if (is_identifier_text(text) || text == "_") words.push_back(text);
  }
  for (const char* w : {"Fn", "async", "call", "default", "is", "is_def_fn", "is_def_var", "type_of", "with",
                        "yield", "print", "this", "x", "x1", "lets", "le", "Let", "iff", "_a", "__", "_1",
                        "whilex", "continu", "defaults", "a_very_long_name_indeed"}) {
    words.emplace_back(w);
  }
  for (const std::string& w : words) {
    // The expected answer comes from the two separate tables, so the combined one is checked
    // against them rather than against a second list: "let" is found as a symbol, "print" only as
    // reserved, and "x" in neither, which makes it an Identifier.
    const TokenKind expected = lookup_symbol(w)                ? *lookup_symbol(w)
                               : reserved_word_flags(w).reserved ? TokenKind::Reserved
                                                                 : TokenKind::Identifier;
    EXPECT_EQ(word_kind(w.data(), w.size()), expected) << w;
  }
}

// A token handed out of the stream, or to a caller's mapper, owns its text:
// either may keep it after the text it was read from is gone.
TEST(TokenizerTest, TokensHandedOutOutliveTheirText) {
  // Declared before the settings whose mapper captures it by reference, so it outlives each call
  // of that mapper.
  std::vector<Token> kept;
  TokenSettings settings;
  // The mapper stores a copy and returns the token unchanged, so `kept` and `read` should match.
  // It is not called for the end of input, or `kept` would hold one entry more than the expected
  // text.
  settings.token_mapper = [&kept](Token t, Position, const TokenizerState&) {
    kept.push_back(t);
    return t;
  };
  std::vector<Token> read;
  {
    auto text = std::make_unique<std::string>("alpha is beta_2 \"s\" 1.5");
    auto link = std::make_shared<TokenizerLink>();
    TokenStream stream(*text, settings, link);
    for (;;) {
      auto [t, p] = stream.next_token();
      if (t.kind == TokenKind::EOF_) break;
      read.push_back(std::move(t));
    }
    // Overwriting the text before it is freed makes the test dependable: a token that still
    // pointed into it would print "#" characters, whereas freed memory might happen to keep its
    // old content and hide the mistake.
    std::fill(text->begin(), text->end(), '#');
  }
  const auto debug = [](const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) out += token_debug(t) + " ";
    return out;
  };
  // "is" stays Reserved because this mapper replaces the reserved-word one; only that one turns it
  // into an identifier.
  const std::string expected =
      "Identifier(\"alpha\") Reserved(\"is\") Identifier(\"beta_2\") StringConstant(\"s\") "
      "FloatConstant((1.5, \"1.5\")) ";
  EXPECT_EQ(debug(read), expected);
  EXPECT_EQ(debug(kept), expected);
}

// Checks the symbol and reserved tables entry by entry, then the limits and text forms of Position
// and Span.
TEST(TokenTest, VocabularyAndPositions) {
  EXPECT_EQ(lookup_symbol("+"), TokenKind::Plus);
  EXPECT_EQ(lookup_symbol("!in"), TokenKind::NotIn);
  EXPECT_EQ(lookup_symbol("print"), std::nullopt);
  EXPECT_TRUE(reserved_word_flags("print").keyword_function);
  EXPECT_FALSE(reserved_word_flags("exit").reserved);
  // Every symbol and keyword text leads back to its variant (the binary
  // one for "+" and "-"), and no text one character longer or shorter does.
  for (int k = 7; k <= 85; ++k) {
    const auto kind = static_cast<TokenKind>(k);
    const std::string text(token_symbol_text(kind));
    // The unary and binary kinds share one text, and a lookup can return only one of them. It
    // gives the binary kind; choosing the unary one takes the preceding token, which the table
    // does not see.
    const TokenKind expected = kind == TokenKind::UnaryPlus    ? TokenKind::Plus
                               : kind == TokenKind::UnaryMinus ? TokenKind::Minus
                                                               : kind;
    EXPECT_EQ(lookup_symbol(text), expected) << text;
    // The two tables share no text, so a word cannot be both a working symbol and a reserved one,
    // whichever table is asked first.
    EXPECT_FALSE(reserved_word_flags(text).reserved) << text;
    if (text.size() > 1) {
      // The shortened text may itself be a symbol, so the test only demands a different kind: "=="
      // cut to "=" finds Equals, not EqualsTo.
      EXPECT_NE(lookup_symbol(text.substr(0, text.size() - 1)), kind) << text;
    }
  }
  for (const char* word : {"lett", "le", "Let", "continu", "xcontinue", "\xC3\xA9", "is_def_vars", ""}) {
    EXPECT_EQ(lookup_symbol(word), std::nullopt) << word;
    EXPECT_FALSE(reserved_word_flags(word).reserved) << word;
  }
  // The flags are independent: a word such as "is" can be reserved without being a keyword
  // function.
  EXPECT_TRUE(reserved_word_flags("is_def_var").keyword_function);
  EXPECT_FALSE(reserved_word_flags("is").keyword_function);
  EXPECT_TRUE(reserved_word_flags("|>").reserved);
  for (const char* ok : {"a1", "_a", "a_"}) EXPECT_TRUE(is_identifier_text(ok)) << ok;
  // A name needs a letter before its first digit, and underscores do not count as one, so "_a"
  // passes while "_1" and "__" fail.
  for (const char* bad : {"_", "__", "_1", "1a", ""}) EXPECT_FALSE(is_identifier_text(bad)) << bad;

  Position p(2, 0);
  EXPECT_EQ(p.display(), "line 2, position 0");
  // Column 0 is the start of a line before any character is read, and the short form leaves it
  // out.
  EXPECT_EQ(p.debug(), "2");
  Position edge(65535, 65535);
  // Both counters stop at 65535 instead of wrapping to 0, which would send errors in huge scripts
  // back to the top. A new line still resets the column even when the line number can no longer
  // grow.
  edge.advance();
  EXPECT_EQ(edge.pos(), 65535);
  edge.new_line();
  EXPECT_EQ(edge.line(), 65535);
  EXPECT_EQ(edge.pos(), 0);
  // The end repeats its line number only when it differs from the start's, and a start without a
  // position is left blank before "..".
  EXPECT_EQ((Span{Position(3, 5), Position(3, 12)}.text()), "3:5-12");
  EXPECT_EQ((Span{Position(3, 5), Position(7, 1)}.text()), "3:5-7:1");
  EXPECT_EQ((Span{Position(), Position(7, 1)}.text()), "..7:1");
}

// Pins the exact wording of the messages, including the variants picked by count, by kind of text
// and by whether a position is known.
TEST(ParseErrorTest, MessageTexts) {
  struct Case {
    ParseError error;
    const char* message;
  };
  ParseError def0 = parse_error_with(ParseError::Kind::FnDuplicatedDefinition, "f");
  // The copies differ only in `number`, the parameter count, which selects between "no
  // parameters", "1 parameter" and the plural.
  ParseError def1 = def0;
  def1.number = 1;
  ParseError def2 = def0;
  def2.number = 2;
  // For Reserved the wording follows the text itself: "this" is called a keyword and "===" a
  // symbol, though both have the same error kind.
  const Case cases[] = {
      {def0, "Function f with no parameters already exists"},
      {def1, "Function f with 1 parameter already exists"},
      {def2, "Function f with 2 parameters already exists"},
      {parse_error_with(ParseError::Kind::Reserved, "this"), "'this' is a reserved keyword"},
      {parse_error_with(ParseError::Kind::Reserved, "==="), "'===' is a reserved symbol"},
      {parse_error_with(ParseError::Kind::MalformedIndexExpr, ""), "Invalid index in indexing expression"},
      {parse_error_with(ParseError::Kind::MalformedIndexExpr, "own"), "own"},
      {parse_error_with(ParseError::Kind::AssignmentToInvalidLHS, ""), "Expression cannot be assigned to"},
      {lex_error_to_parse_error_kind(improper_symbol("@", "")), "Invalid symbol encountered: '@'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // An error made with a default Position has no place to report, so its message ends without the
  // "(line …, position …)" suffix that the next check expects.
  EXPECT_EQ(make_parse_error(ParseError::Kind::UnexpectedEOF, Position()).message(), "Script is incomplete");
  LexError too_long;
  too_long.kind = LexError::Kind::StringTooLong;
  too_long.limit = 9;
  EXPECT_EQ(make_parse_error_from_lex_error(too_long, Position(1, 2)).message(),
            "Length of string exceeds the maximum limit (9) (line 1, position 2)");
}

}  // namespace
}  // namespace knotwarden::engine

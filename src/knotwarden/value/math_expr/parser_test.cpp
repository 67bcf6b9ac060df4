/*
 * Checks the equation language from text to result. Most tests compile a string with
 * compile_math_expr and then inspect the program, compare the error, or run it through eval, which
 * pairs run_math_ops with a TableReader for the variables. Others feed hand-built programs to the
 * machine or look at the lexer's tokens directly. The tables compare whole messages, byte offsets
 * and exact doubles, so a change of wording or rounding shows up here.
 */
#include "knotwarden/value/math_expr/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "knotwarden/value/math_expr/lexer.hpp"
#include "knotwarden/value/math_expr/math_machine.hpp"

namespace knotwarden::value {
namespace {

constexpr double kParserInf = std::numeric_limits<double>::infinity();

// Binds names from a table; a name missing from it refuses the variable.
class TableReader : public MathVarReader {
 public:
  // Keeps a reference to the program, which must outlive the reader, and its own copy of the
  // table.
  TableReader(const MathProgram& p, std::map<std::string, double> vars)
      : program_(p), vars_(std::move(vars)) {}
  // A table entry wins over the fallback, and the fallback over refusal. The path is ignored, so
  // `e.x` looks up just `e` and, when that is not bound, gives the constant.
  bool read(const MathVarRef& ref, double& out) override {
    const auto it = vars_.find(program_.names[ref.name_index].str());
    if (it != vars_.end()) {
      out = it->second;
      return true;
    }
    if (ref.fallback) {
      out = *ref.fallback;
      return true;
    }
    return false;
  }

 private:
  const MathProgram& program_;
  std::map<std::string, double> vars_;
};

// Compiles and runs `text`. A compile error is recorded as a test failure and a default fault is
// returned, so the caller sees no value.
std::expected<double, MathRunFault> eval(const std::string& text,
                                         std::map<std::string, double> vars = {}) {
  auto program = compile_math_expr(text);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // program that compiled. EXPECT does not leave the function, hence the return that follows.
  EXPECT_TRUE(program.has_value()) << text << ": " << program.error().message();
  if (!program) return std::unexpected(MathRunFault{});
  TableReader reader(*program, std::move(vars));
  return run_math_ops(*program, reader);
}

// Same bits, so that -0, +0 and NaN are told apart.
void expect_same(double expected, double actual, const std::string& text) {
  // NaN is unequal even to itself, so it needs its own branch; any NaN matches any other. Zeros of
  // either sign compare equal, which is why the sign bit is checked separately. There is no
  // tolerance.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << text << " gave " << actual;
  } else {
    EXPECT_EQ(expected, actual) << text;
    EXPECT_EQ(std::signbit(expected), std::signbit(actual)) << text << " sign";
  }
}

TEST(MathEval, Results) {
  struct Case {
    std::string text;
    double expected;
  };
  // Some rows pin choices that differ from the C library, where pow(1, y) is 1 for every y: here
  // `1^inf` and `1 ^ nan` are NaN. The remainder takes the sign of the left operand, so `-7 % 3`
  // is -1 and `7 % -3` is 1. With x = 8, `sqrt x + 1` is sqrt(9) = 3, and `2 * sqrt x + 1` is 2 *
  // 3 = 6.
  const Case cases[] = {
      {"2^3^2", 512},
      {"2 ^ -1", 0.5},
      {"-2 ^ 2", -4},
      {"-2 * 3", -6},
      {"1 - 2 - 3", -4},
      {"(1 + 2) * 3", 9},
      {"[1 + 2] * 3", 9},
      {"{1 + 2} * 3", 9},
      {"-7 % 3", -1},
      {"7 % -3", 1},
      {"0 ^ 0", 1},
      {"pow(0, 0)", 1},
      {"pow(2, 10)", 1024},
      {"1^inf", NAN},
      {"(-1)^inf", NAN},
      {"pow(1, 0/1 * nan)", NAN},
      {"1 ^ nan", NAN},
      {"nan ^ 0", 1},
      {"log2(8)", 3},
      {"log2(3)", 1.5849625007211563},
      {"sqrt(-1)", NAN},
      {"log(-1)", NAN},
      {"log(0)", -kParserInf},
      {"1e308 * 10", kParserInf},
      {"signum(-0)", 0.0},
      {"signum(0)", 0.0},
      {"signum(nan)", 0.0},
      {"signum(-3)", -1},
      {"abs(-0)", 0.0},
      {"5 / nan", NAN},
      {"sqrt x + 1", 3},
      {"2 * sqrt x + 1", 6},
      {"pi", 3.141592653589793},
      {"\u03c0 * 2", 2 * 3.141592653589793},
      {"\u03c6", 1.61803398874},
      {"e", 2.718281828459045},
      {"e.x", 2.718281828459045},
      {"2.", 2},
      {".5", 0.5},
      {"1e-3", 0.001},
      {"6.02E23", 6.02e23},
      {"1e400", kParserInf},
      {"1e-400", 0},
      {"floor(-1.5) + ceil(1.2)", 0},
      {"+3", 3},
      {"x + x * y", 8 + 8 * 2},
  };
  for (const auto& c : cases) {
    // `inf` and `nan` are ordinary variables bound here. `pi` and `e` are left unbound, so their
    // rows test the fallback values.
    const auto r = eval(c.text, {{"x", 8}, {"y", 2}, {"inf", kParserInf}, {"nan", NAN}});
    ASSERT_TRUE(r.has_value()) << c.text;
    expect_same(c.expected, *r, c.text);
  }
}

// The double nearest to pi / 2 is not exactly pi / 2. Its tangent is huge but finite, so the
// cotangent is a tiny number and not a failure.
TEST(MathEval, CotangentOfPiHalfIsFinite) {
  const auto r = eval("cot(pi / 2)");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::isfinite(*r));
}

TEST(MathEval, OperationFailuresCarryTheirOffset) {
  struct Case {
    std::string text;
    MathEvalFailure failure;
    std::uint64_t offset;
  };
  // An infix failure points at its operator and a call failure at the function name: byte 2 in `x
  // / 0`, byte 4 in `1 + cot(0)`. A negative zero divides like a positive one, and `0 / 0` is a
  // failure where plain floating point would give NaN.
  const Case cases[] = {
      {"x / 0", MathEvalFailure::DivisionByZero, 2},
      {"0 / 0", MathEvalFailure::DivisionByZero, 2},
      {"1 % -0", MathEvalFailure::DivisionByZero, 2},
      {"1 / -0", MathEvalFailure::DivisionByZero, 2},
      {"1 + cot(0)", MathEvalFailure::CotangentOfZero, 4},
  };
  for (const auto& c : cases) {
    const auto r = eval(c.text, {{"x", 3}});
    ASSERT_FALSE(r.has_value()) << c.text;
    // Separates a failed operation from a variable that the reader refused.
    EXPECT_FALSE(r.error().variable);
    EXPECT_EQ(c.failure, r.error().failure) << c.text;
    EXPECT_EQ(c.offset, r.error().offset) << c.text;
  }
  EXPECT_EQ("Division by zero!", math_eval_failure_text(MathEvalFailure::DivisionByZero));
  EXPECT_EQ("Division by zero in cotangent!",
            math_eval_failure_text(MathEvalFailure::CotangentOfZero));
  // Three is also the length of the name `cot`.
  EXPECT_EQ(3u, math_eval_failure_width(MathEvalFailure::CotangentOfZero));
}

// Builds programs by hand to reach states that the compiler's stack counting does not produce; the
// machine must answer Malformed for each.
TEST(MathEval, MalformedProgramsAreRefused) {
  const MathProgram empty;
  // Can serve all three programs although it refers to `empty`, because none of them reads a
  // variable.
  TableReader reader(empty, {});
  auto r = run_math_ops(empty, reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(MathEvalFailure::Malformed, r.error().failure);

  // The addition needs two values and finds one.
  MathProgram too_few;
  too_few.ops.push_back(MathOp::constant(1));
  too_few.ops.push_back(MathOp::infix_op(find_math_infix_operator('+'), 0));
  too_few.max_stack = 1;
  r = run_math_ops(too_few, reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(MathEvalFailure::Malformed, r.error().failure);

  MathProgram overflow;  // claims a smaller stack than it uses
  overflow.ops.push_back(MathOp::constant(1));
  overflow.ops.push_back(MathOp::constant(2));
  overflow.max_stack = 1;
  r = run_math_ops(overflow, reader);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(MathEvalFailure::Malformed, r.error().failure);
}

// Looks at the compiled program itself: name sharing, operation order, stack size and access
// paths.
TEST(MathCompile, ProgramShape) {
  auto p = compile_math_expr("a + a * b");
  ASSERT_TRUE(p.has_value());
  // Names are stored once, in order of first use, while each of the three uses has its own
  // reference. All three values are on the stack before the multiplication runs, hence a maximum
  // of 3.
  EXPECT_EQ((std::vector<ShortString>{"a", "b"}), p->names);
  EXPECT_EQ(3u, p->var_refs.size());
  EXPECT_EQ(3u, p->max_stack);

  p = compile_math_expr("sqrt x + 1");
  ASSERT_TRUE(p.has_value());
  // The order is x, 1, +, sqrt. The call comes last, which shows that it applies to the whole sum,
  // and its index of 1 is the argument count.
  ASSERT_EQ(4u, p->ops.size());
  EXPECT_EQ(MathOp::Kind::Call, p->ops.back().kind);
  EXPECT_EQ(1u, p->ops.back().index);

  // Once the C++ escapes are resolved, the first key is written 'a\'b' and means a'b. `y` starts
  // at byte 18.
  p = compile_math_expr("x['a\\'b'].c[-1] + y[\"q\"][0]");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(2u, p->var_refs.size());
  const auto& x = p->var_refs[0];
  EXPECT_EQ(0u, x.name_index);
  EXPECT_EQ((std::vector<MathPathSegment>{MathPathSegment::key("a'b"), MathPathSegment::key("c"),
                                          MathPathSegment::index(-1)}),
            x.path);
  // The last argument is the number of segments to show. Keys that are not identifiers come out in
  // double quotes, whichever quotes the equation used, and the others after a dot.
  EXPECT_EQ("x[\"a'b\"].c[-1]", render_math_variable("x", x.path, 3));
  EXPECT_EQ("x[\"a'b\"]", render_math_variable("x", x.path, 1));
  EXPECT_EQ(18u, p->var_refs[1].offset);

  // pi and e stay variables with a fallback; the Greek letters are constants.
  p = compile_math_expr("pi + e + \u03c0");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((std::vector<ShortString>{"pi", "e"}), p->names);
  EXPECT_EQ(3.141592653589793, p->var_refs[0].fallback.value());
}

TEST(MathCompile, RenderedKeysAreEscaped) {
  const std::vector<MathPathSegment> path{MathPathSegment::key("a \"b\\"),
                                          MathPathSegment::index(2)};
  EXPECT_EQ("v[\"a \\\"b\\\\\"][2]", render_math_variable("v", path, 2));
}

// `offset` counts bytes from 0 and `column` characters from 1, so in ASCII text the column is the
// offset plus 1.
struct SyntaxCase {
  std::string text;
  std::string message;
  std::uint64_t offset;
  std::uint64_t column;
};

TEST(MathCompile, SyntaxErrors) {
  // The complete function list in alphabetical order, as the message prints it. Adding or renaming
  // a function means changing this string too.
  const std::string all =
      "abs, acos, asin, atan, cbrt, ceil, cos, cosh, cot, exp, expm1, floor, log, log10, log1p, "
      "log2, pow, signum, sin, sinh, sqrt, tan, tanh";
  const std::string implicit = "; implicit multiplication is not supported, write '*' explicitly";
  // The rows also fix which error wins and where it points. `2e` is the number 2 followed by a
  // name, but `1e+` is a bad number. `x[-1e3]` points at the digits after the sign. In `π × 2` the
  // sign is at byte 3 and column 3, since the two-byte π is one character.
  const SyntaxCase cases[] = {
      {"", "the expression is empty", 0, 1},
      {" \t\u3000 ", "the expression is empty", 0, 1},
      {"2x", "missing operator before name 'x'" + implicit, 1, 2},
      {"2 (3)", "missing operator before '('" + implicit, 2, 3},
      {"(1 + 2", "unclosed '('", 0, 1},
      {"1 + 2)", "unmatched ')'", 5, 6},
      {"[1 + 2)", "')' does not match '['", 6, 7},
      {"1 +", "unexpected end of expression; expected a number, a variable, a function or '('", 3,
       4},
      {"1 , 2", "unexpected ','; expected an operator or the end of the expression", 2, 3},
      {"(1 , 2)", "unexpected ','; expected an operator or a closing bracket", 3, 4},
      {"* 2", "unexpected '*'; expected a number, a variable, a function or '('", 0, 1},
      {"1 # 2", "unexpected character '#'", 2, 3},
      {"\u03c0 \u00d7 2", "unexpected character '\u00d7'", 3, 3},
      {"1.2.3", "invalid number '1.2.3'", 0, 1},
      {"1e+", "invalid number '1e+'", 0, 1},
      {"1..2", "invalid number '1..2'", 0, 1},
      {"2e", "missing operator before name 'e'" + implicit, 1, 2},
      {"pow 2", "function 'pow' takes 2 arguments and needs parentheses: pow(a, b)", 0, 1},
      {"sin -x", "'sin' without parentheses cannot take a signed argument; write sin(-...)", 4, 5},
      {"sin(1, 2)", "function 'sin' takes 1 argument, got 2", 0, 1},
      {"pow(1)", "function 'pow' takes 2 arguments, got 1", 0, 1},
      {"sin()", "function 'sin' takes 1 argument, got 0", 0, 1},
      {"sin(1,2,3,4,5,6,7,8,9)", "too many function arguments (at most 8)", 0, 1},
      {"foo(1)", "unknown function 'foo'; available functions: " + all, 0, 1},
      {"SQRT(4)", "unknown function 'SQRT'; available functions: " + all, 0, 1},
      {"1 + pi(2)", "unknown function 'pi'; available functions: " + all, 4, 5},
      {"f {2}", "unknown function 'f'; available functions: " + all, 0, 1},
      {"\u03c0(2)", "missing operator before '('" + implicit, 2, 2},
      {"x.0", "invalid access path: a key after '.' must be a name; write [n] for a list index", 1,
       2},
      {"x [0]", "invalid access path: no whitespace is allowed before '[' in an access path", 2, 3},
      {"x[1.5]", "invalid index '1.5'; an index is an integer such as [0]", 2, 3},
      {"x[9223372036854775808]",
       "invalid index '9223372036854775808'; an index is an integer such as [0]", 2, 3},
      {"x[-1e3]", "invalid index '1e3'; an index is an integer such as [0]", 3, 4},
      {"x[+1]", "invalid access path: expected an integer index or a quoted key inside [...]", 2,
       3},
      {"x[0", "unclosed '['", 1, 2},
      {"x[0 + 1]", "invalid access path: expected ']'", 4, 5},
      {"x.", "invalid access path: expected a key name after '.'", 2, 3},
      {"x. y", "invalid access path: expected a key name after '.'", 3, 4},
      {"x.\u03c0", "invalid access path: expected a key name after '.'", 2, 3},
      {"x['a\\nb']", "invalid escape '\\n'; supported: \\\\, \\\", \\'", 4, 5},
      {"x['ab", "unterminated string", 2, 3},
      {"x['ab\\", "unterminated string", 2, 3},
      {"'a' + 1", "unexpected string 'a'; expected a number, a variable, a function or '('", 0, 1},
      {"1 'a'", "missing operator before string 'a'" + implicit, 2, 3},
  };
  for (const auto& c : cases) {
    const auto r = compile_math_expr(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(c.message, r.error().message()) << c.text;
    EXPECT_EQ(c.offset, r.error().offset) << c.text;
    EXPECT_EQ(c.column, r.error().column) << c.text;
  }
}

// The innermost operand takes a level as well, so 255 brackets, signs or powers around it reach
// exactly 256 and one more is refused.
TEST(MathCompile, NestingLimit) {
  auto nest = [](int n, const std::string& open, const std::string& mid,
                 const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += mid;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(compile_math_expr(nest(255, "(", "1", ")")).has_value());
  EXPECT_TRUE(compile_math_expr(nest(255, "-", "1", "")).has_value());
  EXPECT_TRUE(compile_math_expr(nest(255, "2^", "2", "")).has_value());
  for (const auto& text :
       {nest(256, "(", "1", ")"), nest(256, "-", "1", ""), nest(256, "2^", "2", "")}) {
    const auto r = compile_math_expr(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("the expression is nested deeper than 256 levels", r.error().message());
  }
  // A long flat sum does not nest.
  std::string flat = "1";
  // Each right operand returns before the next plus is read, so the depth stays at 2 however long
  // the sum is.
  for (int i = 0; i < 5000; ++i) flat += "+1";
  const auto r = eval(flat);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(5001, *r);
}

// An equation past the length limit is refused before it is read, where
// the limit falls; one at the limit compiles.
TEST(MathCompile, LengthLimit) {
  // The sum grows by two bytes from one, so its length is always odd and stops at 65535, the
  // longest such sum within the limit.
  std::string at_limit = "1";
  while (at_limit.size() + 2 <= kMathMaxLength) at_limit += "+1";
  ASSERT_LE(at_limit.size(), kMathMaxLength);
  EXPECT_TRUE(compile_math_expr(at_limit).has_value());
  // These are 65539, 65537 and 65537 bytes long. The second is not blank because of its final
  // digit, and the third has unmatched brackets, yet both report the length, as that check comes
  // before lexing and parsing.
  for (const std::string& text : {at_limit + "+1+1", std::string(kMathMaxLength, ' ') + "1", at_limit + "))"}) {
    const auto r = compile_math_expr(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ("the expression is longer than 65536 bytes", r.error().message());
    EXPECT_EQ(kMathMaxLength, r.error().offset);
  }
}

// Each addition runs as soon as its right operand is read, so the stack holds at most the running
// sum and one variable, however many names there are.
TEST(MathCompile, ManyDistinctVariables) {
  std::string text = "v0";
  for (int i = 1; i < 40; ++i) text += " + v" + std::to_string(i);
  const auto p = compile_math_expr(text);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(40u, p->names.size());
  EXPECT_EQ(2u, p->max_stack);
}

// Whitespace is kept only as a flag on the token after it, including at the start of the text. The
// parser relies on that flag to tell `x.y` from `x. y`.
TEST(MathLexer, TokensAndSpacing) {
  const auto toks = lex_math_expr(" x.y\t+ 'a\"b'");
  ASSERT_TRUE(toks.has_value());
  ASSERT_EQ(6u, toks->size());
  EXPECT_EQ(MathTokenKind::Name, (*toks)[0].kind);
  EXPECT_TRUE((*toks)[0].space_before);
  EXPECT_EQ(MathTokenKind::Dot, (*toks)[1].kind);
  EXPECT_FALSE((*toks)[2].space_before);
  EXPECT_EQ(MathTokenKind::Str, (*toks)[4].kind);
  // `str` has the contents without the outer quotes, `text` the source with them.
  EXPECT_EQ("a\"b", (*toks)[4].str);
  EXPECT_EQ("'a\"b'", (*toks)[4].text);
  EXPECT_EQ("string 'a\"b'", describe_math_token((*toks)[4]));
  EXPECT_EQ(MathTokenKind::End, (*toks)[5].kind);
  // End sits at the length of the text, 12 bytes here, so errors at the end point just past the
  // last character.
  EXPECT_EQ(12u, (*toks)[5].offset);
}

}  // namespace
}  // namespace knotwarden::value

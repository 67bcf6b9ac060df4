// The operator, constant and function tables of math() and their arithmetic.
// Where the language deliberately differs from the C library (pow with a NaN
// exponent, log2, a zero divisor of %), the rule is spelt out beside the code.
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "knotwarden/value/math_expr/math_program.hpp"

#include "knotwarden/base/ascii.hpp"

namespace knotwarden::value {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPiValue = 3.141592653589793;
constexpr double kEValue = 2.718281828459045;
// The 12-digit value that exp4j equations were written against, not the
// full-precision golden ratio: results must match theirs.
constexpr double kPhiValue = 1.61803398874;
// log2 is ln(x) / ln(2) with this divisor, one unit in the last place away
// from a native base-2 logarithm for some inputs (log2(3)); kept for parity.
constexpr double kLn2 = 0.6931471805599453;

// ^ and pow(): 1 for a zero exponent even with a NaN base, but NaN for a NaN
// exponent (C's pow(1, NaN) is 1) and for 1 or -1 raised to an infinity.
double power(double a, double b) {
  // This test must come before the NaN test, so that a zero exponent gives 1 whatever the base is;
  // it matches -0.0 as well.
  if (b == 0.0) return 1.0;
  if (std::isnan(b)) return kNaN;
  if (std::fabs(a) == 1.0 && std::isinf(b)) return kNaN;
  return std::pow(a, b);
}

// Overflow in +, - and * is no error: the result becomes an infinity and the run goes on. These
// functions return MathNumber only to share one signature with the operators that can fail.
MathNumber op_add(double a, double b) { return a + b; }
MathNumber op_sub(double a, double b) { return a - b; }
MathNumber op_mul(double a, double b) { return a * b; }
MathNumber op_div(double a, double b) {
  // True for 0.0 and -0.0, but not for NaN, which goes through the division and gives NaN.
  if (b == 0.0) return std::unexpected(MathEvalFailure::DivisionByZero);
  return a / b;
}
// Truncating remainder with the sign of the dividend (Java's %); ±0 divisors
// are refused like those of /, not answered with NaN.
MathNumber op_rem(double a, double b) {
  if (b == 0.0) return std::unexpected(MathEvalFailure::DivisionByZero);
  return std::fmod(a, b);
}
// Cannot fail: 0 ^ -1 gives infinity, unlike 1 / 0, which is an error.
MathNumber op_pow(double a, double b) { return power(a, b); }

double prefix_neg(double a) { return -a; }
double prefix_plus(double a) { return a; }

// Compiled operations keep pointers to these entries, so the table has to live as long as the
// program does. A higher binding power binds tighter, and only ^ groups from the right: 2 ^ 3 ^ 2
// is 2 ^ 9 = 512.
constexpr std::array<MathOperator, 6> kInfix{{
    {'+', "addition", 500, false, op_add},
    {'-', "subtraction", 500, false, op_sub},
    {'*', "multiplication", 1000, false, op_mul},
    {'/', "division; a zero divisor is an error", 1000, false, op_div},
    {'%', "remainder with the sign of the dividend (Java `%`); a zero divisor is an error", 1000,
     false, op_rem},
    {'^', "power (right-associative)", 10000, true, op_pow},
}};

// 5000 lies between * (1000) and ^ (10000), so -2 ^ 2 is -(2 ^ 2) = -4, while -2 * 3 negates the 2
// first.
constexpr std::array<MathPrefixOperator, 2> kPrefix{{
    {'-', "negation", 5000, prefix_neg},
    {'+', "identity", 5000, prefix_plus},
}};

// Lookup compares whole names, so pi needs one entry for each of its two spellings.
constexpr std::array<MathConstant, 4> kConstants{{
    {"pi", "\u03c0", kPiValue},
    {"\u03c0", "\u03c0", kPiValue},
    {"e", "Euler's number", kEValue},
    {"\u03c6", "golden ratio (exp4j's 12-digit value)", kPhiValue},
}};

inline double arg(const double* args, std::size_t count, std::size_t i) {
  return i < count ? args[i] : kNaN;
}

// Wraps a plain function in the signature that the table needs, with F fixed at compile time so
// that an entry stays a simple function pointer. It reports no failure: sqrt(-1) comes out as NaN
// and log(0) as minus infinity.
template <double (*F)(double)>
MathNumber unary(const double* args, std::size_t count) {
  return F(arg(args, count, 0));
}

double f_abs(double x) { return std::fabs(x); }
double f_acos(double x) { return std::acos(x); }
double f_asin(double x) { return std::asin(x); }
double f_atan(double x) { return std::atan(x); }
double f_cbrt(double x) { return std::cbrt(x); }
double f_ceil(double x) { return std::ceil(x); }
double f_cos(double x) { return std::cos(x); }
double f_cosh(double x) { return std::cosh(x); }
double f_exp(double x) { return std::exp(x); }
double f_expm1(double x) { return std::expm1(x); }
double f_floor(double x) { return std::floor(x); }
double f_log(double x) { return std::log(x); }
double f_log10(double x) { return std::log10(x); }
double f_log1p(double x) { return std::log1p(x); }
double f_log2(double x) { return std::log(x) / kLn2; }
double f_signum(double x) {
  if (x < 0) return -1.0;
  if (x > 0) return 1.0;
  return 0.0;  // +0 also for -0 and NaN
}
double f_sin(double x) { return std::sin(x); }
double f_sinh(double x) { return std::sinh(x); }
double f_sqrt(double x) { return std::sqrt(x); }
double f_tan(double x) { return std::tan(x); }
double f_tanh(double x) { return std::tanh(x); }

MathNumber fn_cot(const double* args, std::size_t count) {
  const double t = std::tan(arg(args, count, 0));
  // Only an exact zero is refused. cot(0) is an error, but cot(pi) is not: tan of the rounded pi
  // is about -1.2e-16, so the answer is a huge negative number.
  if (t == 0.0) return std::unexpected(MathEvalFailure::CotangentOfZero);
  return 1.0 / t;
}

MathNumber fn_pow(const double* args, std::size_t count) {
  return power(arg(args, count, 0), arg(args, count, 1));
}

constexpr MathArity kOne{MathArity::Kind::Exactly, 1};
constexpr MathArity kTwo{MathArity::Kind::Exactly, 2};

// The row order is the order in which messages list the names, and lookup takes the first match,
// so names must be unique. Change the size along with the rows: too many rows do not compile, but
// too few leave an empty entry with a null apply.
constexpr std::array<MathFunction, 23> kFunctions{{
    {"abs", kOne, unary<f_abs>, "absolute value"},
    {"acos", kOne, unary<f_acos>, "arc cosine (radians)"},
    {"asin", kOne, unary<f_asin>, "arc sine (radians)"},
    {"atan", kOne, unary<f_atan>, "arc tangent (radians)"},
    {"cbrt", kOne, unary<f_cbrt>, "cube root"},
    {"ceil", kOne, unary<f_ceil>, "round up to an integer"},
    {"cos", kOne, unary<f_cos>, "cosine (radians)"},
    {"cosh", kOne, unary<f_cosh>, "hyperbolic cosine"},
    {"cot", kOne, fn_cot, "cotangent; an error where tan(x) = 0"},
    {"exp", kOne, unary<f_exp>, "e raised to x"},
    {"expm1", kOne, unary<f_expm1>, "exp(x) - 1"},
    {"floor", kOne, unary<f_floor>, "round down to an integer"},
    {"log", kOne, unary<f_log>, "natural logarithm"},
    {"log10", kOne, unary<f_log10>, "base-10 logarithm"},
    {"log1p", kOne, unary<f_log1p>, "log(1 + x)"},
    {"log2", kOne, unary<f_log2>, "base-2 logarithm"},
    {"pow", kTwo, fn_pow, "x raised to y"},
    {"signum", kOne, unary<f_signum>, "sign: -1, 0 or 1"},
    {"sin", kOne, unary<f_sin>, "sine (radians)"},
    {"sinh", kOne, unary<f_sinh>, "hyperbolic sine"},
    {"sqrt", kOne, unary<f_sqrt>, "square root"},
    {"tan", kOne, unary<f_tan>, "tangent (radians)"},
    {"tanh", kOne, unary<f_tanh>, "hyperbolic tangent"},
}};

using base::is_ascii_identifier;

}  // namespace

std::string MathArity::text() const {
  if (kind == Kind::AtLeast) return "at least " + std::to_string(n) + " arguments";
  if (n == 1) return "1 argument";
  return std::to_string(n) + " arguments";
}

std::span<const MathOperator> math_infix_operators() { return kInfix; }
std::span<const MathPrefixOperator> math_prefix_operators() { return kPrefix; }

// The pointer stays valid for the whole run of the process, which is why a MathOp can store it;
// nullptr means that the symbol is no infix operator. `-` and `+` are in the prefix table too, so
// the caller has to know from the position which table to ask.
const MathOperator* find_math_infix_operator(char symbol) {
  for (const auto& op : kInfix) {
    if (op.symbol == symbol) return &op;
  }
  return nullptr;
}

const MathPrefixOperator* find_math_prefix_operator(char symbol) {
  for (const auto& op : kPrefix) {
    if (op.symbol == symbol) return &op;
  }
  return nullptr;
}

const MathConstant* find_math_constant(std::string_view name) {
  for (const auto& c : kConstants) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Matches the full name, so `log` does not find `log10`.
const MathFunction* find_math_function(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string math_function_names() {
  std::string out;
  for (const auto& f : kFunctions) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

// Builds the text for error messages, where a smaller `segments` ends it at the failing step:
// `_.height.x` with one segment gives `_.height`. A count beyond the path's length renders the
// full path.
std::string render_math_variable(std::string_view name, std::span<const MathPathSegment> path,
                                 std::size_t segments) {
  std::string out(name);
  const std::size_t count = segments < path.size() ? segments : path.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& seg = path[i];
    if (!seg.is_key()) {
      out += '[';
      out += std::to_string(seg.index());
      out += ']';
    } else if (is_ascii_identifier(seg.key().view())) {
      // A key that is an identifier takes the short form `.age`; others, such as a key with a
      // space, go into brackets and quotes.
      out += '.';
      out += seg.key().view();
    } else {
      out += "[\"";
      // Backslash and double quote get a backslash in front, so the key a"b becomes ["a\"b"] and
      // its end stays clear. Going byte by byte is fine for UTF-8, since neither byte occurs
      // inside a longer character.
      for (char c : seg.key().view()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += "\"]";
    }
  }
  return out;
}

}  // namespace knotwarden::value

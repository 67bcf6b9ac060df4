/*
 * Applies an operator token to primitive operands and gives one of three results: nothing when the
 * operand pair has no built-in meaning, a value, or an error. The binary entry point picks a
 * branch by the two operand tags and passes numbers on to an integer or a floating-point helper.
 * Integer results that do not fit in 64 bits become arithmetic errors, while shifts settle on
 * fixed results and floats follow the double arithmetic of the platform. No state is kept between
 * calls, so everything depends on the arguments alone.
 */
#include "knotwarden/engine/eval/builtin_ops.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "knotwarden/engine/internal/text_escape.hpp"

namespace knotwarden::engine {

namespace {

using T = TokenKind;
using Out = std::optional<std::expected<Dynamic, EvalError>>;
// Has no positive counterpart in 64 bits, so negating it or dividing it by -1 overflows; the
// checks below single it out.
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
// The largest exponent or shift count that is worked out; anything above it gets a fixed outcome
// without computing.
constexpr std::int64_t kMax32 = 4294967295LL;

std::string pair_text(std::int64_t x, const char* op, std::int64_t y) {
  return std::to_string(x) + op + std::to_string(y);
}

bool is_comparison(T op) {
  switch (op) {
    case T::EqualsTo: case T::NotEqualsTo: case T::LessThan: case T::GreaterThan:
    case T::LessThanEqualsTo: case T::GreaterThanEqualsTo: return true;
    default: return false;
  }
}

// Any operator that is not one of the first five is taken as >=, so callers test is_comparison
// first.
template <class V>
bool compare_ordered(T op, const V& x, const V& y) {
  switch (op) {
    case T::EqualsTo: return x == y;
    case T::NotEqualsTo: return x != y;
    case T::LessThan: return x < y;
    case T::GreaterThan: return x > y;
    case T::LessThanEqualsTo: return x <= y;
    default: return x >= y;
  }
}

// Building in place fills the optional with an expected, which keeps "handled, with a value or an
// error" apart from the empty optional that means "not handled".
Out value(Dynamic v) { return Out(std::in_place, std::move(v)); }
Out failure(EvalError e) { return Out(std::in_place, std::unexpected(std::move(e))); }
Out boolean(bool b) { return value(Dynamic::from_bool(b)); }

Out int_op(T op, std::int64_t x, std::int64_t y) {
  std::int64_t r = 0;
  switch (op) {
    case T::Plus:
      // The builtin reports overflow instead of running into undefined signed overflow; the
      // message is made from the operands, not from the wrapped r.
      if (__builtin_add_overflow(x, y, &r)) return failure(arithmetic_error("Addition overflow: " + pair_text(x, " + ", y)));
      return value(Dynamic::from_int(r));
    case T::Minus:
      if (__builtin_sub_overflow(x, y, &r)) return failure(arithmetic_error("Subtraction overflow: " + pair_text(x, " - ", y)));
      return value(Dynamic::from_int(r));
    case T::Multiply:
      if (__builtin_mul_overflow(x, y, &r)) {
        return failure(arithmetic_error("Multiplication overflow: " + pair_text(x, " * ", y)));
      }
      return value(Dynamic::from_int(r));
    case T::Divide: {
      auto q = checked_int_divide(x, y);
      if (!q) return failure(std::move(q.error()));
      return value(Dynamic::from_int(*q));
    }
    case T::Modulo: {
      auto q = checked_int_modulo(x, y);
      if (!q) return failure(std::move(q.error()));
      return value(Dynamic::from_int(*q));
    }
    case T::PowerOf: {
      auto q = checked_int_power(x, y);
      if (!q) return failure(std::move(q.error()));
      return value(Dynamic::from_int(*q));
    }
    case T::LeftShift: return value(Dynamic::from_int(int_shift_left(x, y)));
    case T::RightShift: return value(Dynamic::from_int(int_shift_right(x, y)));
    case T::Ampersand: return value(Dynamic::from_int(x & y));
    case T::Pipe: return value(Dynamic::from_int(x | y));
    case T::XOr: return value(Dynamic::from_int(x ^ y));
    case T::ExclusiveRange: return value(Dynamic::from_range(IntRange{x, y, false, false}));
    case T::InclusiveRange: return value(Dynamic::from_range(IntRange{x, y, true, false}));
    default:
      // Integers compare exactly, without the tolerance floats get.
      if (is_comparison(op)) return boolean(compare_ordered(op, x, y));
      return std::nullopt;
  }
}

Out float_op(T op, double x, double y) {
  switch (op) {
    case T::Plus: return value(Dynamic::from_float(x + y));
    case T::Minus: return value(Dynamic::from_float(x - y));
    case T::Multiply: return value(Dynamic::from_float(x * y));
    // No zero check here: 1.0 / 0.0 gives infinity under IEEE arithmetic, where the integer branch
    // gives an error.
    case T::Divide: return value(Dynamic::from_float(x / y));
    case T::Modulo: return value(Dynamic::from_float(std::fmod(x, y)));
    case T::PowerOf: return value(Dynamic::from_float(std::pow(x, y)));
    default:
      if (is_comparison(op)) return boolean(tolerant_float_compare(op, x, y));
      return std::nullopt;
  }
}

Out joined_string(std::string text, std::uint64_t max_string_size) {
  // The limit counts UTF-8 bytes, not characters, and a text of exactly the limit passes. The text
  // is already joined when it is measured.
  if (max_string_size != 0 && text.size() > max_string_size) {
    return failure(eval_error_with(EvalErrorKind::ErrorDataTooLarge, "Length of string"));
  }
  return value(Dynamic::from_string(ImmutableString(std::move(text))));
}

std::string char_text(char32_t c) {
  std::string out;
  internal::append_utf8(out, c);
  return out;
}

// A character against a string compares as (c, nothing) against the
// string's first two characters, so 'a' == "a" and 'a' < "ab".
Out char_string_compare(T op, const std::string& left, const std::string& right) {
  return boolean(compare_ordered(op, left, right));
}

}  // namespace

EvalError arithmetic_error(std::string message) {
  return eval_error_with(EvalErrorKind::ErrorArithmetic, std::move(message));
}

std::expected<std::int64_t, EvalError> checked_int_divide(std::int64_t x, std::int64_t y) {
  if (y == 0) return std::unexpected(arithmetic_error("Division by zero: " + pair_text(x, " / ", y)));
  // The quotient would be 2^63, one above the largest int64, and the plain division would be
  // undefined behaviour.
  if (x == kMinInt && y == -1) return std::unexpected(arithmetic_error("Division overflow: " + pair_text(x, " / ", y)));
  return x / y;
}

std::expected<std::int64_t, EvalError> checked_int_modulo(std::int64_t x, std::int64_t y) {
  // The remainder of the smallest integer by -1 is mathematically 0, but C++ leaves it undefined
  // because the matching quotient does not fit, so it is refused along with zero.
  if (y == 0 || (x == kMinInt && y == -1)) {
    return std::unexpected(arithmetic_error("Modulo division by zero or overflow: " + pair_text(x, " % ", y)));
  }
  // The sign follows the left operand: -7 % 3 is -1.
  return x % y;
}

// Raises by repeated squaring, one step per bit of the exponent. For 3 ** 5 the bits are 101: acc
// becomes 3, base goes to 9 and then 81, and acc ends at 243. An exponent of 0 skips the loop and
// gives 1, even for base 0.
std::expected<std::int64_t, EvalError> checked_int_power(std::int64_t x, std::int64_t y) {
  // Refused whatever the base, so 1 ** 4294967296 is an overflow error too.
  if (y > kMax32) return std::unexpected(arithmetic_error("Exponential overflow: " + pair_text(x, " ** ", y)));
  if (y < 0) return std::unexpected(arithmetic_error("Integer raised to a negative power: " + pair_text(x, " ** ", y)));
  std::int64_t acc = 1;
  std::int64_t base = x;
  std::uint64_t bits = static_cast<std::uint64_t>(y);
  while (bits != 0) {
    if ((bits & 1) != 0 && __builtin_mul_overflow(acc, base, &acc)) {
      return std::unexpected(arithmetic_error("Exponential overflow: " + pair_text(x, " ** ", y)));
    }
    bits >>= 1;
    // Leaves before a square nobody needs: 4294967296 ** 1 fits, but squaring the base once more
    // would overflow and report a false error.
    if (bits == 0) break;
    if (__builtin_mul_overflow(base, base, &base)) {
      return std::unexpected(arithmetic_error("Exponential overflow: " + pair_text(x, " ** ", y)));
    }
  }
  return acc;
}

namespace {
// Shifting by 64 or more is undefined in C++, so it is answered with 0 here. The shift runs on the
// unsigned form, and bits pushed past the top are dropped without an error.
std::int64_t shl(std::int64_t x, std::uint64_t n) {
  if (n >= 64) return 0;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << n);
}
// Keeps the sign, and a count capped at 63 leaves only sign bits: -1 for a negative x, otherwise
// 0.
std::int64_t sar(std::int64_t x, std::uint64_t n) { return x >> (n > 63 ? 63 : n); }
// Takes a negative count. The smallest integer cannot be negated, so the largest one stands for
// it; both lie far beyond kMax32, so the callers' outcome is the same.
std::uint64_t negated_count(std::int64_t y) {
  return y == kMinInt ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      : static_cast<std::uint64_t>(-y);
}
}  // namespace

// A negative count shifts the other way: 8 << -2 is 2. Oversized counts give what shifting out
// every bit would give, 0 to the left and the sign to the right.
std::int64_t int_shift_left(std::int64_t x, std::int64_t y) {
  if (y > kMax32) return 0;
  if (y >= 0) return shl(x, static_cast<std::uint64_t>(y));
  const std::uint64_t n = negated_count(y);
  if (n > static_cast<std::uint64_t>(kMax32)) return x < 0 ? -1 : 0;
  return sar(x, n);
}

// Mirror of int_shift_left: 1 >> -3 is 8.
std::int64_t int_shift_right(std::int64_t x, std::int64_t y) {
  if (y > kMax32) return x < 0 ? -1 : 0;
  if (y >= 0) return sar(x, static_cast<std::uint64_t>(y));
  const std::uint64_t n = negated_count(y);
  if (n > static_cast<std::uint64_t>(kMax32)) return 0;
  return shl(x, n);
}

bool tolerant_float_compare(TokenKind op, double x, double y) {
  constexpr double kEps = 2.220446049250313e-16;
  // Stays 1 when the product is zero, which makes the comparison absolute and avoids dividing by a
  // zero scale: 0.0 and 1e-17 count as equal.
  double s = 1.0;
  if (x * y != 0.0 || std::isnan(x * y)) {
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    // Otherwise the difference is measured against the larger magnitude. For 0.1 + 0.2 and 0.3 it
    // is about 5.6e-17 / 0.3, or 1.9e-16, which is within kEps.
    s = std::isnan(ax) ? ay : std::isnan(ay) ? ax : std::max(ax, ay);
    if (s == 0.0) return op == T::EqualsTo || op == T::LessThanEqualsTo || op == T::GreaterThanEqualsTo;
  }
  switch (op) {
    case T::EqualsTo: return std::fabs(x - y) / s <= kEps;
    case T::NotEqualsTo: return std::fabs(x - y) / s > kEps;
    // Strict orderings need a gap above the tolerance and the loose ones accept a small gap the
    // wrong way, so values that count as equal are never also less or greater.
    case T::GreaterThan: return (x - y) / s > kEps;
    case T::GreaterThanEqualsTo: return (x - y) / s > -kEps;
    case T::LessThan: return (y - x) / s > kEps;
    default: return (y - x) / s > -kEps;
  }
}

void fill_error_position(EvalAltResult& e, Position pos) {
  // A position already set is kept, so an error raised deeper in keeps pointing at its own place.
  if (error_position(e).is_none()) set_error_position(e, pos);
}

Out apply_binary_builtin(TokenKind op, const Dynamic& x, const Dynamic& y, std::uint64_t max_string_size) {
  using D = DynamicTag;
  const D a = x.tag();
  const D b = y.tag();
  if (a == D::Int && b == D::Int) return int_op(op, x.as_int(), y.as_int());
  if (a == D::Float && b == D::Float) return float_op(op, x.as_float(), y.as_float());
  // A mixed pair is computed as doubles, so 7 / 2.0 is 3.5, and bitwise, shift and range operators
  // have no meaning for it.
  if (a == D::Int && b == D::Float) return float_op(op, static_cast<double>(x.as_int()), y.as_float());
  if (a == D::Float && b == D::Int) return float_op(op, x.as_float(), static_cast<double>(y.as_int()));
  if (a == D::Bool && b == D::Bool) {
    switch (op) {
      case T::Ampersand: return boolean(x.as_bool() && y.as_bool());
      case T::Pipe: return boolean(x.as_bool() || y.as_bool());
      case T::XOr: return boolean(x.as_bool() != y.as_bool());
      default:
        if (is_comparison(op)) return boolean(compare_ordered(op, x.as_bool(), y.as_bool()));
        return std::nullopt;
    }
  }
  if (a == D::Unit && b == D::Unit) {
    // Only == holds between two units; <= and >= are false as well.
    if (is_comparison(op)) return boolean(op == T::EqualsTo);
    return std::nullopt;
  }
  if ((a == D::Unit && b == D::Str) || (a == D::Str && b == D::Unit)) {
    // Unit adds nothing: the string operand is returned as it is, without a size check.
    if (op == T::Plus) return value(a == D::Str ? x : y);
    if (is_comparison(op)) return boolean(op == T::NotEqualsTo);
    return std::nullopt;
  }
  const bool a_text = a == D::Str || a == D::Char;
  const bool b_text = b == D::Str || b == D::Char;
  if (a_text && b_text) {
    // Characters become UTF-8 text first, so 'a' + 'b' joins to the string "ab" through the same
    // path as two strings.
    const std::string l = a == D::Str ? x.as_string().str() : char_text(x.as_char());
    const std::string r = b == D::Str ? y.as_string().str() : char_text(y.as_char());
    if (op == T::Plus) return joined_string(l + r, max_string_size);
    if (is_comparison(op)) {
      // Two characters compare by code point, not through their encoded text.
      if (a == D::Char && b == D::Char) return boolean(compare_ordered(op, x.as_char(), y.as_char()));
      return char_string_compare(op, l, r);
    }
    return std::nullopt;
  }
  if (op == T::ExclusiveRange || op == T::InclusiveRange) return std::nullopt;
  // Values of different kinds are never equal and never ordered; numbers of
  // different kinds are left to registered functions.
  if (is_comparison(op) && a != b && a != D::Shared && b != D::Shared) {
    return boolean(op == T::NotEqualsTo);
  }
  return std::nullopt;
}

Out apply_unary_builtin(TokenKind op, const Dynamic& x) {
  // Both the binary and the unary token are accepted for each sign.
  const bool minus = op == T::Minus || op == T::UnaryMinus;
  const bool plus = op == T::Plus || op == T::UnaryPlus;
  if (x.tag() == DynamicTag::Int) {
    if (plus) return value(x);
    if (minus) {
      // Negating the smallest integer would overflow, so it is reported before the minus is
      // applied.
      if (x.as_int() == kMinInt) return failure(arithmetic_error("Negation overflow: -" + std::to_string(x.as_int())));
      return value(Dynamic::from_int(-x.as_int()));
    }
  } else if (x.tag() == DynamicTag::Float) {
    if (plus) return value(x);
    if (minus) return value(Dynamic::from_float(-x.as_float()));
  } else if (x.tag() == DynamicTag::Bool && op == T::Bang) {
    return boolean(!x.as_bool());
  }
  return std::nullopt;
}

}  // namespace knotwarden::engine

/*
 * Applies a binary operator to two values and gives the combined value or an error naming the
 * operator and both operand kinds. apply_operator picks the rule by operator: arithmetic, minimum
 * and maximum, boolean logic, merging of lists and maps, plain replacement, or the strict integer
 * sum. Operands are taken by value, so results can reuse their storage. Null mostly means "no
 * operand", but each rule treats it in its own way.
 */
#include "knotwarden/traversal/apply_operator.hpp"

#include <cmath>
#include <compare>
#include <limits>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal {
namespace {

using value::Value;
using Out = std::expected<Value, error::ValueOpError>;

// Reads the kinds of both operands for the message, so it must be called before either of them is
// moved from.
std::unexpected<error::ValueOpError> failed(Operator op, error::OperatorFailure kind,
                                            const Value& l, const Value& r) {
  return std::unexpected(operator_failed(op, std::move(kind), l, r));
}

error::OperatorFailure incompatible(std::string_view expected) {
  return {error::OperatorFailure::IncompatibleOperands{expected}};
}

// Negative zero is stored as positive zero.
double unsigned_zero(double x) { return x == 0.0 ? 0.0 : x; }

// Integer arithmetic that reports overflow as an error and never wraps. The default branch is
// division, which truncates toward zero: -7 / 2 gives -3. l and r are passed along only for the
// error message.
Out int_arith(Operator op, std::int64_t a, std::int64_t b, const Value& l, const Value& r) {
  std::int64_t out = 0;
  bool overflow = false;
  switch (op) {
    case Operator::kSum: overflow = __builtin_add_overflow(a, b, &out); break;
    case Operator::kMinus: overflow = __builtin_sub_overflow(a, b, &out); break;
    case Operator::kMult: overflow = __builtin_mul_overflow(a, b, &out); break;
    default:
      if (b == 0) return failed(op, {error::OperatorFailure::DivisionByZero{}}, l, r);
      // The one quotient that does not fit: the negation of the smallest int64 is one above the
      // largest. Computing it would be undefined behaviour, so it is caught before the division.
      if (a == std::numeric_limits<std::int64_t>::min() && b == -1) {
        overflow = true;
      } else {
        out = a / b;
      }
      break;
  }
  if (overflow) return failed(op, {error::OperatorFailure::Overflow{}}, l, r);
  return Value::integer(out);
}

Out min_max(Operator op, Value left, Value right) {
  // A null gives way to the other operand whatever its kind; two nulls give null.
  if (left.is_null()) return right;
  if (right.is_null()) return left;
  const value::Number* ln = left.as_number();
  const value::Number* rn = right.as_number();
  if (ln != nullptr && rn != nullptr) {
    // Two integers are compared as integers, which keeps values above 2^53 exact. With one float
    // the result is a float: the maximum of 3 and 2.5 is 3.0.
    if (ln->is_int() && rn->is_int()) {
      const std::int64_t a = ln->int_value();
      const std::int64_t b = rn->int_value();
      return Value::integer(op == Operator::kMax ? std::max(a, b) : std::min(a, b));
    }
    const double a = ln->to_double();
    const double b = rn->to_double();
    // Without this check the answer would depend on operand order, since comparisons with NaN are
    // false: the maximum of (NaN, 1) would be 1 but that of (1, NaN) would be NaN.
    if (std::isnan(a) || std::isnan(b)) return Value::float64(std::nan(""));
    const double m = op == Operator::kMax ? (a >= b ? a : b) : (a <= b ? a : b);
    return Value::float64(unsigned_zero(m));
  }
  const std::partial_ordering c = value::compare_values(left, right);
  if (c == std::partial_ordering::unordered) {
    return failed(op, incompatible("two numbers or two values of one scalar kind"), left, right);
  }
  // On a tie the left operand is kept.
  if (c == std::partial_ordering::equivalent) return left;
  const bool left_greater = c == std::partial_ordering::greater;
  // Left wins when the operator is max and left is greater, or when it is min and left is less.
  // For min of "a" and "b", both sides of the == are false, so left is returned.
  return (op == Operator::kMax) == left_greater ? std::move(left) : std::move(right);
}

Out and_or(Operator op, Value left, Value right) {
  const std::optional<bool> a = left.as_bool();
  const std::optional<bool> b = right.as_bool();
  if (a && b) return Value::boolean(op == Operator::kAnd ? (*a && *b) : (*a || *b));
  // Null beside a boolean yields that boolean, so null acts as neither true nor false; for
  // example, true and null gives true. Two nulls give null, through the next line.
  if (a && right.is_null()) return left;
  if (left.is_null() && (b || right.is_null())) return right;
  return failed(op, incompatible("boolean"), left, right);
}

bool is_scalar_for_add_all(const Value& v) {
  return v.is_null() || v.is_string() || v.is_number() || v.is_bool() || v.is_uuid();
}

// Grows the left operand and returns it. A list takes the items of another list or one scalar,
// null included; a map takes only another map. The order of operands matters: [1] with 2 gives [1,
// 2], while 2 with [1] is refused.
Out add_all(Value left, Value right) {
  constexpr Operator op = Operator::kAddAll;
  if (value::ValueList* list = left.as_list()) {
    if (value::ValueList* more = right.as_list()) {
      list->reserve(list->size() + more->size());
      for (Value& v : *more) list->push_back(std::move(v));
      return left;
    }
    if (is_scalar_for_add_all(right)) {
      // The scalar becomes one new item, so adding null lengthens the list instead of being
      // ignored as in apply_arithmetic.
      list->push_back(std::move(right));
      return left;
    }
    return failed(op, incompatible("two lists, two maps, or a list and a value"), left, right);
  }
  const bool left_map = left.is_object() || left.is_map();
  const bool right_map = right.is_object() || right.is_map();
  if (left_map && right_map) {
    // Two objects merge in place and the result stays an object.
    if (left.is_object() && right.is_object()) {
      value::PropertyMap* into = left.as_object();
      for (value::PropertyMap::Entry& e : *right.as_object()) {
        into->insert(e.key(), std::move(e.value()));
      }
      return left;
    }
    // When at least one side is a map, both become value maps first, so the result is a map even
    // if the left operand was an object.
    value::ValueMap into = value::into_value_map(std::move(left));
    value::ValueMap from = value::into_value_map(std::move(right));
    for (auto& e : from) into.insert(e.key(), std::move(e.value()));
    return Value::map(std::move(into));
  }
  return failed(op, incompatible("two lists, two maps, or a list and a value"), left, right);
}

}  // namespace

std::string_view operator_name(Operator op) {
  switch (op) {
    case Operator::kSum: return "sum";
    case Operator::kMinus: return "minus";
    case Operator::kMult: return "mult";
    case Operator::kDiv: return "div";
    case Operator::kMax: return "max";
    case Operator::kMin: return "min";
    case Operator::kAssign: return "assign";
    case Operator::kAnd: return "and";
    case Operator::kOr: return "or";
    case Operator::kAddAll: return "addAll";
    case Operator::kSumLong: return "sumLong";
  }
  return "?";
}

error::ValueOpError operator_failed(Operator op, error::OperatorFailure kind, const Value& left,
                                    const Value& right) {
  return error::ValueOpError::OperatorFailed{operator_name(op), std::move(kind),
                                             value::plain_value_kind_name(left),
                                             value::plain_value_kind_name(right)};
}

std::expected<Value, error::ValueOpError> apply_arithmetic(Operator op, Value left, Value right) {
  // The null rule is not symmetric: a null on the left gives null whatever is on the right, while
  // a null on the right returns left unchanged, even when left is not a number.
  if (left.is_null()) return Value::null();
  if (right.is_null()) return left;
  const value::Number* ln = left.as_number();
  const value::Number* rn = right.as_number();
  if (ln == nullptr || rn == nullptr) return failed(op, incompatible("number"), left, right);
  // Only a pair of integers gets overflow and zero-divisor errors. One float operand moves the
  // whole operation to doubles, so 7 / 2 gives 3 but 7 / 2.0 gives 3.5.
  if (ln->is_int() && rn->is_int()) {
    return int_arith(op, ln->int_value(), rn->int_value(), left, right);
  }
  const double a = ln->to_double();
  const double b = rn->to_double();
  double out = 0;
  switch (op) {
    case Operator::kSum: out = a + b; break;
    case Operator::kMinus: out = a - b; break;
    case Operator::kMult: out = a * b; break;
    default: out = a / b; break;
  }
  return Value::float64(unsigned_zero(out));
}

std::expected<Value, error::ValueOpError> apply_operator(Operator op, Value left, Value right) {
  switch (op) {
    case Operator::kSum:
    case Operator::kMinus:
    case Operator::kMult:
    case Operator::kDiv:
      return apply_arithmetic(op, std::move(left), std::move(right));
    case Operator::kMax:
    case Operator::kMin:
      return min_max(op, std::move(left), std::move(right));
    case Operator::kAssign:
      // Left is dropped without being looked at, so a null on the right replaces it too.
      return right;
    case Operator::kAnd:
    case Operator::kOr:
      return and_or(op, std::move(left), std::move(right));
    case Operator::kAddAll:
      return add_all(std::move(left), std::move(right));
    case Operator::kSumLong: {
      // Both operands must be integers: unlike kSum, there is no null shortcut and no fall back to
      // doubles.
      const std::optional<std::int64_t> a = left.as_int();
      const std::optional<std::int64_t> b = right.as_int();
      if (!a || !b) return failed(op, incompatible("two int64 values"), left, right);
      std::int64_t out = 0;
      if (__builtin_add_overflow(*a, *b, &out)) {
        return failed(op, {error::OperatorFailure::Overflow{}}, left, right);
      }
      return Value::integer(out);
    }
  }
  // Reached only by an operator value outside the cases above; it acts like kAssign.
  return right;
}

}  // namespace knotwarden::traversal

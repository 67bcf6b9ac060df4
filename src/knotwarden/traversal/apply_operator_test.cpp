/*
 * Exercises apply_operator operator by operator, from arithmetic and failures to min, max, assign,
 * logic and addAll. Small builders make the operands; one wrapper unwraps a success and the other
 * turns a failure into its message, so a case reads as a single comparison. Null operands, zero
 * signs and int64 limits get the closest attention.
 */
#include "knotwarden/traversal/apply_operator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::traversal {
namespace {

using value::test_values::I;
using value::test_values::S;

using value::Value;

Value f(double v) { return Value::float64(v); }
Value l(std::initializer_list<std::int64_t> xs) {
  value::ValueList out;
  for (std::int64_t x : xs) out.push_back(I(x));
  return Value::list(std::move(out));
}
Value obj(std::initializer_list<std::pair<const char*, std::int64_t>> kv) {
  value::PropertyMap m;
  for (const auto& [k, v] : kv) m.insert(k, I(v));
  return Value::object(std::move(m));
}

// A failure is recorded here and a null value handed back, so the test runs on; a case that
// expects null still fails if the operator failed.
Value ok(Operator op, Value a, Value b) {
  auto r = apply_operator(op, std::move(a), std::move(b));
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? std::move(*r) : Value();
}

// The "<ok>" marker lets a case assert only that some failure occurred, by comparing unequal to
// it, without fixing the message.
std::string err(Operator op, Value a, Value b) {
  auto r = apply_operator(op, std::move(a), std::move(b));
  if (r.has_value()) return "<ok>";
  return error::box_value_error(std::move(r.error()))->message();
}

TEST(ApplyOperator, Arithmetic) {
  EXPECT_EQ(ok(Operator::kSum, I(2), I(3)), I(5));
  EXPECT_EQ(ok(Operator::kSum, I(2), f(0.5)), f(2.5));
  // Null is not symmetric for sum: on the left it stays null, on the right it leaves the left
  // operand as it was.
  EXPECT_TRUE(ok(Operator::kSum, Value(), I(4)).is_null());
  EXPECT_EQ(ok(Operator::kSum, I(4), Value()), I(4));
  // Integer division truncates toward zero: -7 / 2 gives -3, where flooring would give -4.
  EXPECT_EQ(ok(Operator::kDiv, I(-7), I(2)), I(-3));
  EXPECT_EQ(ok(Operator::kDiv, f(7.0), I(0)), f(std::numeric_limits<double>::infinity()));
  const Value z = ok(Operator::kMinus, f(0.0), f(0.0));
  // The sign bit is read directly because floating-point comparison holds -0.0 and 0.0 equal.
  EXPECT_FALSE(std::signbit(*z.as_float()));
  // The plain IEEE product of -1.0 and 0.0 is -0.0, so the operator has to clear the sign.
  EXPECT_FALSE(std::signbit(*ok(Operator::kMult, f(-1.0), I(0)).as_float()));
}

TEST(ApplyOperator, Failures) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(err(Operator::kSum, I(kMax), I(1)),
            "Operator 'sum' overflowed the int64 range combining 9223372036854775807 (int64) "
            "with 1 (int64)");
  // The left operand is 2^62, so doubling it gives 2^63, one past the int64 maximum.
  EXPECT_NE(err(Operator::kMult, I(4611686018427387904), I(2)), "<ok>");
  // -2^63 / -1 would be 2^63, which int64 cannot hold; the bare C++ division would be undefined.
  EXPECT_NE(err(Operator::kDiv, I(kMin), I(-1)), "<ok>");
  EXPECT_EQ(err(Operator::kDiv, I(7), I(0)),
            "Operator 'div' cannot divide 7 (int64) by 0 (int64): division by zero");
  EXPECT_EQ(err(Operator::kSum, S("a"), I(1)),
            "Operator 'sum' cannot combine \"a\" (string) with 1 (int64): expected number");
  EXPECT_NE(err(Operator::kMax, S("a"), I(1)).find("expected two numbers or two values of one "
                                                   "scalar kind"),
            std::string::npos);
  EXPECT_NE(err(Operator::kAnd, I(1), Value::boolean(true)).find("expected boolean"),
            std::string::npos);
  EXPECT_NE(err(Operator::kAddAll, I(1), l({2})).find(
                "expected two lists, two maps, or a list and a value"),
            std::string::npos);
  EXPECT_NE(err(Operator::kSumLong, I(1), f(2.0)).find("expected two int64 values"),
            std::string::npos);
}

TEST(ApplyOperator, MinMaxAssignLogic) {
  EXPECT_EQ(ok(Operator::kMax, I(3), f(3.5)), f(3.5));
  EXPECT_EQ(ok(Operator::kMax, I(2), I(7)), I(7));
  EXPECT_EQ(ok(Operator::kMin, S("b"), S("a")), S("a"));
  // Unlike sum, max passes over a null on the left and returns the other operand.
  EXPECT_EQ(ok(Operator::kMax, Value(), I(4)), I(4));
  EXPECT_TRUE(std::isnan(*ok(Operator::kMax, f(std::nan("")), f(1.0)).as_float()));
  EXPECT_EQ(ok(Operator::kAssign, I(1), l({2})), l({2}));
  EXPECT_EQ(ok(Operator::kAnd, Value::boolean(true), Value()), Value::boolean(true));
  EXPECT_EQ(ok(Operator::kOr, Value(), Value::boolean(false)), Value::boolean(false));
  EXPECT_EQ(ok(Operator::kSumLong, I(1), I(2)), I(3));
}

TEST(ApplyOperator, AddAll) {
  EXPECT_EQ(ok(Operator::kAddAll, l({1}), l({2, 3})), l({1, 2, 3}));
  EXPECT_EQ(ok(Operator::kAddAll, l({1}), I(2)), l({1, 2}));
  // A null on the right is appended as an element, not skipped as it is in sum.
  const Value with_null = ok(Operator::kAddAll, l({1}), Value());
  ASSERT_EQ(with_null.as_list()->size(), 2u);
  EXPECT_TRUE((*with_null.as_list())[1].is_null());
  const Value merged = ok(Operator::kAddAll, obj({{"a", 1}, {"b", 2}}), obj({{"b", 3}, {"c", 4}}));
  EXPECT_EQ(merged, obj({{"a", 1}, {"b", 3}, {"c", 4}}));
  const value::PropertyMap& m = *merged.as_object();
  // On a key clash the right map's value wins but the key keeps its place from the left map: b
  // holds 3 and still stands second.
  EXPECT_EQ(m.entry_at(0).key(), "a");
  EXPECT_EQ(m.entry_at(1).key(), "b");
  EXPECT_EQ(m.entry_at(2).key(), "c");
}

}  // namespace
}  // namespace knotwarden::traversal

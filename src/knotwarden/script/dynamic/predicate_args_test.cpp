/*
 * Checks the readers of predicate arguments on engine values built directly in C++, with no script
 * run. The cases go from single operands, through arguments that may be a predicate or a plain
 * value, to lists for has_id and has_label and arguments that must be predicates. Refusals come in
 * two forms, so the engine's data-type mismatch is checked by kind and text, and a raised script
 * error by the first line of its text.
 */
#include "knotwarden/script/dynamic/predicate_args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "knotwarden/script/dynamic/script_values.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

// Cuts a raised error at its first line feed, which drops causes and help; without a line feed,
// find gives npos and substr keeps the whole text. An error of another kind gives its own message,
// so a failing comparison shows what really came back.
std::string raised_mismatch(const engine::EvalError& e) {
  if (e->kind != engine::EvalErrorKind::ErrorRuntime) return e->message();
  const std::string text(e->value.as_string().view());
  return text.substr(0, text.find('\n'));
}

TEST(ScriptPredicateArgsTest, OperandsOfScriptValues) {
  // -0.0 == 0.0 holds, so an equality check would miss a kept sign; signbit sees it.
  EXPECT_FALSE(std::signbit(*predicate_operand_value(Dynamic::from_float(-0.0)).as_float()));
  EXPECT_TRUE(predicate_operand_value(Dynamic::from_int(1)).as_int().has_value());
  EXPECT_TRUE(predicate_operand_value(Dynamic::from_float(1.0)).as_float().has_value());
  EXPECT_EQ(*predicate_operand_value(Dynamic::from_char(U'a')).as_string(), "a");
  EXPECT_EQ(*predicate_operand_value(engine::make_custom(ScriptUuid{3})).as_uuid(), value::Uuid128{3});
  // Only the outer array is spread: [1, [2]] gives two operands, and the second stays the list
  // [2].
  const ArgP within = within_arg(Dynamic::from_array({Dynamic::from_int(1), Dynamic::from_array({Dynamic::from_int(2)})}));
  ASSERT_EQ(within.operands().size(), 2u);
  EXPECT_EQ(within.operands()[1], value::Value::list({value::Value::integer(2)}));
  EXPECT_EQ(within_arg(Dynamic::from_int(1)).operands().size(), 1u);
  EXPECT_EQ(without_arg(Dynamic::from_array({})).kind(), value::PredicateKind::kWithout);
}

TEST(ScriptPredicateArgsTest, PredicateOrValue) {
  auto eq = dynamic_to_source_argument(Dynamic::from_int(29));
  ASSERT_TRUE(eq.has_value());
  EXPECT_EQ(eq->kind(), value::PredicateKind::kEq);
  auto gt = dynamic_to_source_argument(engine::make_custom(ArgP::gt(value::Value::integer(1))));
  ASSERT_TRUE(gt.has_value());
  EXPECT_EQ(gt->kind(), value::PredicateKind::kGt);
  EXPECT_TRUE(dynamic_to_source_argument(engine::make_custom(ScriptUuid{1})).has_value());
  // An array is refused here and not read as a within.
  for (Dynamic bad : {Dynamic::unit(), Dynamic::from_array({Dynamic::from_int(1)})}) {
    auto r = dynamic_to_source_argument(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error()->kind, engine::EvalErrorKind::ErrorMismatchDataType);
    EXPECT_EQ(r.error()->text, "a predicate (P.eq(1), ...) or a value");
  }
}

TEST(ScriptPredicateArgsTest, LabelsKeysOrIdsWithOnePredicate) {
  auto plain = has_label_or_key_args("has_id", {Dynamic::from_string("1"), Dynamic::from_string("2")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::get<0>(*plain).size(), 2u);

  // A lone eq is unwrapped, so has_id(P.eq("1")) reads as has_id("1") and the variant holds the
  // value list at index 0.
  auto eq = has_label_or_key_args("has_id", {engine::make_custom(ArgP::eq(value::Value::string("1")))});
  ASSERT_TRUE(eq.has_value());
  ASSERT_EQ(std::get<0>(*eq).size(), 1u);
  EXPECT_EQ(std::get<0>(*eq)[0].as_string().view(), "1");

  auto empty_within = has_label_or_key_args("has_label", {engine::make_custom(ArgP::within({}))});
  ASSERT_TRUE(empty_within.has_value());
  EXPECT_TRUE(std::get<0>(*empty_within).empty());

  // A neq cannot be written as a list of accepted values, so it stays a predicate, at index 1.
  auto neq = has_label_or_key_args("has_id", {engine::make_custom(ArgP::unary(value::PredicateKind::kNeq, value::Value::string("1")))});
  ASSERT_TRUE(neq.has_value());
  EXPECT_EQ(std::get<1>(*neq).kind(), value::PredicateKind::kNeq);

  // The same eq that is unwrapped when alone is refused beside a plain value.
  auto mixed = has_label_or_key_args("has_id", {Dynamic::from_string("1"), engine::make_custom(ArgP::eq(value::Value::string("2")))});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(raised_mismatch(mixed.error()),
            "Error: Argument mismatch for step 'has_id': expected values, or a single predicate, got a predicate "
            "mixed with other arguments");
}

TEST(ScriptPredicateArgsTest, PredicateOnly) {
  // Unlike dynamic_to_source_argument, this reader does not turn a plain 1 into eq(1).
  auto refused = predicate_arg("not", Dynamic::from_int(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(raised_mismatch(refused.error()),
            "Error: Argument mismatch for step 'not': expected a predicate (P.gt(1), TextP.containing(\"a\"), ...), "
            "got int64");
  EXPECT_TRUE(predicate_arg("and", Dynamic::into_shared(engine::make_custom(ArgP::eq(value::Value::null())))).has_value());
}

}  // namespace
}  // namespace knotwarden::script

/*
 * Compares the text from serialize_dynamic with exact expected JSON, for small values of many
 * kinds, for shared cells and for very deep nesting. The shared-cell test separates a cell that
 * merely repeats from one that contains itself, and the deep one would exhaust the stack if the
 * writer recursed.
 */
#include "knotwarden/engine/types/dynamic_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {
namespace {

TEST(DynamicJsonTest, OneJsonValuePerVariant) {
  FnPtr curried = FnPtr::by_name(ImmutableString("add"));
  curried.curry.push_back(Dynamic::from_int(1));
  curried.curry.push_back(Dynamic::from_string("two"));
  Map m;
  m.emplace("b", Dynamic::from_array({Dynamic::unit(), Dynamic::from_bool(true)}));
  // Added after "b" but expected before it, since entries are written in key order; the quote
  // shows that keys are escaped too.
  m.emplace("a\"q", Dynamic::from_char(U'\u00e9'));
  struct Case {
    Dynamic value;
    const char* json;
  };
  // The smallest i64 is spelled as a subtraction because its magnitude does not fit a signed
  // 64-bit literal. 1e300 takes the exponent form, its exponent being above 15, and the decimal
  // 2.50 loses its last zero by passing through a double.
  const Case cases[] = {
      {Dynamic::unit(), "null"},
      {Dynamic::from_bool(false), "false"},
      {Dynamic::from_string("a\"\\\n"), "\"a\\\"\\\\\\n\""},
      {Dynamic::from_int(-9223372036854775807 - 1), "-9223372036854775808"},
      {Dynamic::from_float(1.0), "1.0"},
      {Dynamic::from_float(-0.0), "-0.0"},
      {Dynamic::from_float(1e300), "1e+300"},
      {Dynamic::from_float(std::nan("")), "null"},
      {Dynamic::from_float(std::numeric_limits<double>::infinity()), "null"},
      {Dynamic::from_decimal(*base::Decimal::parse("2.50")), "2.5"},
      {Dynamic::from_blob({0, 7, 255}), "[0,7,255]"},
      {Dynamic::from_array({}), "[]"},
      {Dynamic::from_map({}), "{}"},
      {Dynamic::from_map(std::move(m)), "{\"a\\\"q\":\"\u00e9\",\"b\":[null,true]}"},
      {Dynamic::from_fn_ptr(FnPtr::by_name(ImmutableString("f"))), "\"f\""},
      {Dynamic::from_fn_ptr(std::move(curried)), "[\"add\",1,\"two\"]"},
      {make_exclusive_range(1, 5), "\"core::ops::range::Range<i64>\""},
      {Dynamic::into_shared(Dynamic::from_array({Dynamic::from_int(3)})), "[3]"},
  };
  for (const Case& c : cases) {
    auto json = serialize_dynamic(c.value);
    ASSERT_TRUE(json.has_value()) << c.json;
    EXPECT_EQ(*json, c.json);
  }
}

// One cell met twice side by side is written twice; a cell met inside
// itself would never end, so it is refused.
TEST(DynamicJsonTest, SharedCellsRepeatButDoNotLoop) {
  const Dynamic cell = Dynamic::into_shared(Dynamic::from_int(1));
  EXPECT_EQ(serialize_dynamic(Dynamic::from_array({cell, cell})).value(), "[1,1]");

  Dynamic loop = Dynamic::into_shared(Dynamic::from_array({}));
  SharedCell& c = const_cast<SharedCell&>(loop.as_shared());
  // The array now holds a second handle to its own cell, so counting holders alone would never
  // free it.
  c.value.as_array_mut().push_back(loop);
  auto refused = serialize_dynamic(loop);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a shared value contains itself");
  c.value.as_array_mut().clear();  // break the cycle so the cell is freed
}

TEST(DynamicJsonTest, DeepValuesAreWrittenWithoutRecursion) {
  Dynamic v = Dynamic::from_int(0);
  constexpr int kLevels = 200000;
  for (int i = 0; i < kLevels; ++i) {
    Array a;
    a.push_back(std::move(v));  // moved: a braced list would copy the levels below
    Map m;
    m.emplace("k", Dynamic::from_array(std::move(a)));
    v = Dynamic::from_map(std::move(m));
  }
  auto json = serialize_dynamic(v);
  ASSERT_TRUE(json.has_value());
  // A level adds six bytes before its content and two after it, and the innermost 0 adds one:
  // 200000 * 8 + 1 = 1600001.
  EXPECT_EQ(json->size(), static_cast<std::size_t>(kLevels) * 8 + 1);
  const std::size_t opened = static_cast<std::size_t>(kLevels) * 6;  // {"k":[ per level
  // The 0 sits at index opened, so starting six bytes earlier yields the innermost level whole,
  // nine bytes long.
  EXPECT_EQ(json->substr(opened - 6, 9), "{\"k\":[0]}");
  // Past the 0 there may be nothing but closing brackets and braces.
  EXPECT_EQ(json->find_first_not_of("]}", opened + 1), std::string::npos);
}

}  // namespace
}  // namespace knotwarden::engine

#include "knotwarden/engine/types/custom_value.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/dynamic_casts.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

// A program's own script type: not one the engine prints or hashes.
struct CvPoint {
  int x = 0;
  int y = 0;
};

}  // namespace

template <>
struct CustomTypeName<CvPoint> {
  static constexpr std::string_view value = "test::CvPoint";
};

namespace {

std::uint64_t cv_hash(const Dynamic& v) {
  EngineHasher h;
  hash_dynamic(v, h);
  return h.finish();
}

TEST(CustomValueTest, EngineTypesPrintHashAndNameByTypeIdentity) {
  struct Row {
    Dynamic value;
    const char* type_name;
    const char* display;
    const char* debug;
    bool hashable;
  };
  const Row rows[] = {
      {make_custom(std::int8_t{-5}), "i8", "-5", "-5", true},
      {make_custom(std::uint8_t{255}), "u8", "255", "255", true},
      {make_custom(std::int16_t{-300}), "i16", "-300", "-300", true},
      {make_custom(std::uint16_t{65535}), "u16", "65535", "65535", true},
      {make_custom(std::int32_t{-70000}), "i32", "-70000", "-70000", true},
      {make_custom(std::uint32_t{4000000000U}), "u32", "4000000000", "4000000000", true},
      {make_custom(std::int64_t{7}), "i64", "7", "7", true},
      {make_custom(std::numeric_limits<std::uint64_t>::max()), "u64", "18446744073709551615",
       "18446744073709551615", true},
      {make_custom(std::numeric_limits<Int128>::min()), "i128", "-170141183460469231731687303715884105728",
       "-170141183460469231731687303715884105728", true},
      {make_custom(std::numeric_limits<UInt128>::max()), "u128", "340282366920938463463374607431768211455",
       "340282366920938463463374607431768211455", true},
      // Display of a plain f32 is its shortest positional text (no float
      // rules); Debug switches to exponents at 1e16 and below 0.0001.
      {make_custom(0.1F), "f32", "0.1", "0.1", true},
      {make_custom(1e20F), "f32", "100000000000000000000", "1e20", true},
      {make_custom(1e-5F), "f32", "0.00001", "1e-5", true},
      {make_custom(2.0F), "f32", "2", "2.0", true},
      {make_custom(std::numeric_limits<float>::quiet_NaN()), "f32", "NaN", "NaN", true},
      {make_exclusive_range(1, 4), "core::ops::range::Range<i64>", "1..4", "1..4", true},
      {make_inclusive_range(-2, std::numeric_limits<std::int64_t>::max()), "core::ops::range::RangeInclusive<i64>",
       "-2..=", "-2..=", true},
      // Ranges over other integer types and the program's types print their
      // internal name and have no hash.
      {make_custom(IntegerRange<std::int8_t>{1, 3}), "core::ops::range::Range<i8>", "core::ops::range::Range<i8>",
       "core::ops::range::Range<i8>", false},
      {make_custom(CvPoint{1, 2}), "test::CvPoint", "test::CvPoint", "test::CvPoint", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type_name);
    EXPECT_EQ(r.value.type_name(), r.type_name);
    EXPECT_EQ(display_dynamic(r.value), r.display);
    EXPECT_EQ(debug_dynamic(r.value), r.debug);
    EXPECT_EQ(is_hashable(r.value), r.hashable);
    if (r.hashable) {
      const Dynamic shared = Dynamic::into_shared(Dynamic(r.value));
      EXPECT_EQ(cv_hash(shared), cv_hash(r.value));
      EXPECT_EQ(display_dynamic(shared), std::string(r.display) + " (shared)");
    }
  }
  // An array of such values is hashable only when every element is.
  EXPECT_FALSE(is_hashable(Dynamic::from_array({Dynamic::from_int(1), make_custom(CvPoint{})})));
}

// A host's namer names the types the engine would print by their paths,
// inside containers too; the values the engine prints itself stay.
TEST(CustomValueTest, AHostNamesItsTypesInADisplay) {
  const TypeNamer namer = [](std::string_view path) { return "<" + std::string(path.substr(6)) + ">"; };
  Map m;
  m.emplace("p", make_custom(CvPoint{}));
  const Dynamic v = Dynamic::from_array({make_custom(CvPoint{1, 2}), make_custom(std::int8_t{5}),
                                         Dynamic::from_string(ImmutableString("test::CvPoint")),
                                         Dynamic::from_map(std::move(m))});
  EXPECT_EQ(display_dynamic(v, namer), "[<CvPoint>, 5, \"test::CvPoint\", #{\"p\": <CvPoint>}]");
  EXPECT_EQ(display_dynamic(make_custom(CvPoint{}), namer), "<CvPoint>");
  EXPECT_EQ(display_dynamic(make_custom(CvPoint{}), nullptr), "test::CvPoint");
}

// Single-precision texts use the float's own shortest digits (0.1f is not
// printed with the digits of its widened double) and thresholds taken as
// single-precision values.
TEST(CustomValueTest, SinglePrecisionFloatTexts) {
  struct Row {
    float x;
    const char* display;
    const char* debug;
  };
  const Row rows[] = {
      {0.0F, "0.0", "0.0"},
      {-0.0F, "0.0", "-0.0"},
      {0.1F, "0.1", "0.1"},
      {1.5F, "1.5", "1.5"},
      {1e13F, "10000000000000.0", "10000000000000.0"},
      {2e13F, "2e13", "20000000000000.0"},
      {1e-13F, "0.0000000000001", "1e-13"},
      {1e-14F, "1e-14", "1e-14"},
      {1e15F, "1e15", "1000000000000000.0"},
      {1e16F, "1e16", "1e16"},
      {0.0001F, "0.0001", "0.0001"},
      {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(display_float32(r.x), r.display) << r.display;
    EXPECT_EQ(debug_float32(r.x), r.debug) << r.display;
  }
}

TEST(CustomValueTest, HashesFeedTheWidthOfEachNumber) {
  // The variant tag and the number's own bytes: the same bits of one width
  // hash alike whatever the signedness, other widths and i64 differ.
  EXPECT_EQ(cv_hash(make_custom(std::int8_t{5})), cv_hash(make_custom(std::uint8_t{5})));
  EXPECT_NE(cv_hash(make_custom(std::int8_t{5})), cv_hash(make_custom(std::int16_t{5})));
  EXPECT_NE(cv_hash(make_custom(std::int64_t{5})), cv_hash(Dynamic::from_int(5)));
  EXPECT_NE(cv_hash(make_custom(0.0F)), cv_hash(make_custom(-0.0F)));
  // An inclusive range also feeds its exhausted mark.
  EXPECT_NE(cv_hash(make_exclusive_range(1, 3)), cv_hash(make_inclusive_range(1, 3)));
  EXPECT_NE(cv_hash(make_inclusive_range(1, 3)), cv_hash(make_custom(InclusiveRange{1, 3, true})));
}

TEST(CustomValueTest, IdentityCopyAndViews) {
  // A 64-bit integer held as a custom value has the identity of i64.
  EXPECT_EQ(type_word_of(make_custom(std::int64_t{1})), kIntType);
  EXPECT_NE(type_word_of(make_custom(1.0F)), kFloatType);
  EXPECT_EQ(type_word_of(Dynamic::into_shared(make_inclusive_range(1, 2))), kInclusiveRangeType);
  EXPECT_EQ(type_word_of(make_custom(CvPoint{})), type_word_from_name("test::CvPoint"));

  // A copy holds its own data: changing it leaves the source alone.
  const Dynamic original = make_custom(CvPoint{1, 2});
  Dynamic copy = original;
  copy.as_custom_mut().as_value_mut().get<CvPoint>()->x = 9;
  EXPECT_EQ(custom_data<CvPoint>(original)->x, 1);
  EXPECT_EQ(custom_data<CvPoint>(copy)->x, 9);
  // Views check the type before they hand the data out.
  EXPECT_EQ(custom_data<InclusiveRange>(original), nullptr);
  EXPECT_EQ(view_exclusive_range(nullptr), nullptr);
  EXPECT_EQ(view_exclusive_range(&original), nullptr);
  const Dynamic r = make_exclusive_range(3, 8);
  ASSERT_NE(view_exclusive_range(&r), nullptr);
  EXPECT_EQ(view_exclusive_range(&r)->end, 8);
  EXPECT_EQ(view_inclusive_range(&r), nullptr);
  EXPECT_FALSE(int_range_bounds(original).has_value());
  // The owning view keeps the data where the value held it.
  std::unique_ptr<CustomValue> owner = std::make_unique<CustomBox<CvPoint>>(CvPoint{4, 5});
  const void* where = owner->as_value().data;
  CustomValue* raw = owner.get();
  OwnedTypedView owned = raw->into_boxed_value(std::move(owner));
  EXPECT_EQ(owned.data, where);
  EXPECT_FALSE(owned.take<ExclusiveRange>().has_value());
  EXPECT_EQ(owned.take<CvPoint>()->y, 5);
}

TEST(CustomValueTest, TimestampsHoldAClockReading) {
  const Instant before = Instant::now();
  const Dynamic t = Dynamic::from_timestamp(before);
  const Dynamic copy = t;
  EXPECT_EQ(copy.as_timestamp(), before);
  EXPECT_GE(Instant::now(), before);
  EXPECT_EQ(t.type_name(), "timestamp");
  EXPECT_EQ(type_word_of(t), kTimestampType);
  EXPECT_EQ(display_dynamic(t), "<timestamp>");
  EXPECT_EQ(debug_dynamic(t), "<timestamp>");
  EXPECT_FALSE(is_hashable(t));
  EXPECT_EQ(dynamic_cast_to_timestamp(Dynamic::into_shared(Dynamic(t))), before);
}

TEST(CustomValueTest, CastsMovePayloadsOutThroughSharedCells) {
  EXPECT_EQ(dynamic_cast_to_int(Dynamic::from_int(-4)), -4);
  EXPECT_TRUE(dynamic_cast_to_bool(Dynamic::from_bool(true)));
  EXPECT_EQ(dynamic_cast_to_char(Dynamic::from_char(U'\u00e9')), U'\u00e9');
  EXPECT_EQ(dynamic_cast_to_float(Dynamic::from_float(2.5)), 2.5);
  dynamic_cast_to_unit(Dynamic());
  EXPECT_EQ(dynamic_cast_to_decimal(Dynamic::from_decimal(*base::Decimal::parse("1.50"))).to_string(), "1.50");
  EXPECT_EQ(dynamic_cast_to_blob(Dynamic::from_blob({1, 2})), (Blob{1, 2}));
  EXPECT_EQ(dynamic_cast_to_fn_ptr(Dynamic::from_fn_ptr(FnPtr::by_name(ImmutableString("f")))).name.view(), "f");
  Map m;
  m.emplace("k", Dynamic::from_int(1));
  EXPECT_EQ(dynamic_cast_to_map(Dynamic::from_map(std::move(m))).size(), 1U);

  // A cell with two holders gives a copy and stays intact for the other.
  const Dynamic shared = Dynamic::into_shared(Dynamic::from_array({Dynamic::from_int(1), Dynamic::from_int(2)}));
  Array taken = dynamic_cast_to_array(shared);
  taken.push_back(Dynamic::from_int(3));
  EXPECT_EQ(shared.as_shared().value.as_array().size(), 2U);

  EXPECT_EQ(dynamic_cast_to_custom<std::int32_t>(make_custom(std::int32_t{-9})), -9);
  EXPECT_EQ(dynamic_cast_to_custom<InclusiveRange>(Dynamic::into_shared(make_inclusive_range(2, 5))).end, 5);
  EXPECT_EQ(dynamic_cast_to_custom<CvPoint>(make_custom(CvPoint{6, 7})).x, 6);
}

TEST(CustomValueDeathTest, CastsNeverConvertBetweenKinds) {
  EXPECT_DEATH(dynamic_cast_to_custom<std::int32_t>(Dynamic::from_int(1)), "cannot cast i64 to i32");
  EXPECT_DEATH(dynamic_cast_to_custom<float>(Dynamic::from_float(1.0)), "cannot cast f64 to f32");
  EXPECT_DEATH(dynamic_cast_to_bool(Dynamic::into_shared(Dynamic::from_int(1))), "cannot cast <shared> to bool");
  EXPECT_DEATH(dynamic_cast_to_custom<ExclusiveRange>(make_inclusive_range(1, 2)),
               "cannot cast core::ops::range::RangeInclusive<i64> to core::ops::range::Range<i64>");
  EXPECT_DEATH(cv_hash(make_custom(CvPoint{})), "Custom type test::CvPoint cannot be hashed");
  EXPECT_DEATH(cv_hash(Dynamic::from_timestamp(Instant{})), "Timestamp cannot be hashed");
}

TEST(CustomValueTest, OperatorsAndStatementsTellCustomTypesApart) {
  using T = TokenKind;
  const Dynamic small = make_custom(std::int8_t{1});
  const Dynamic point = make_custom(CvPoint{});
  // Numbers of different types have no built-in operator; a number beside
  // any other type compares unequal.
  EXPECT_FALSE(binary_op_builtin_for(T::EqualsTo, small, Dynamic::from_int(1)).has_value());
  EXPECT_FALSE(binary_op_builtin_for(T::LessThan, make_custom(1.0F), Dynamic::from_float(1.0)).has_value());
  const auto ne = binary_op_builtin_for(T::NotEqualsTo, small, Dynamic::from_string("1"));
  ASSERT_TRUE(ne.has_value());
  EXPECT_EQ(ne->fn, &const_true_builtin);
  EXPECT_FALSE(binary_op_builtin_for(T::EqualsTo, point, point).has_value());

  Engine engine = Engine::for_scripts();
  Module module;
  const auto give = [&](const char* name, Dynamic v) {
    ASSERT_TRUE(register_native_fn(module, name, {}, [v](const CallContext*, std::span<Dynamic*>) -> EvalResult {
                  return v;
                }).has_value());
  };
  give("small", small);
  give("point", point);
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(module)));
  testing::check_table(engine, {
      {"small()", "value: 1"},
      {"let p = point(); p", "value: test::CvPoint"},
      {"switch small() { 1 => \"int\", _ => \"other\" }", "value: \"other\""},
      {"for x in point() {}", "error: ErrorFor: For loop expects iterable type (line 1, position 10)"},
      {"\"abc\"[point()]",
       "error: ErrorMismatchDataType: Data type incorrect: test::CvPoint (expecting i64) (line 1, position 7)"},
      {"let n = 0; n[point()]",
       "error: ErrorMismatchDataType: Data type incorrect: test::CvPoint (expecting i64) (line 1, position 14)"},
  });
}

// Range bounds at the ends of the integers index strings without
// overflowing (a bound is never negated, an inclusive end never incremented
// past the last character).
TEST(CustomValueTest, StringRangesAtTheIntegerLimits) {
  Engine engine = Engine::for_scripts();
  testing::check_table(engine, {
      {"\"abc\"[0..=]", "value: \"abc\""},
      {"\"abc\"[1..=9223372036854775807]", "value: \"bc\""},
      {"\"abc\"[-2..]", "value: \"bc\""},
      {"\"abc\"[0..-9223372036854775808]", "value: \"\""},
      {"\"abc\"[-9223372036854775808..]",
       "error: ErrorStringBounds: String index -9223372036854775808 out of bounds: only 3 characters in string "
       "(line 1, position 27)"},
      {"let s = \"abc\"; s[1..=9223372036854775807] = \"x\"; s", "value: \"ax\""},
  });
}

}  // namespace
}  // namespace knotwarden::engine

/*
 * Pins down which stored values come back under an existing reference and which take a new one,
 * then what happens to records and in a full arena. Each test builds its own arena, so an expected
 * reference is a position counted from 0 in storing order, and adding or moving a step shifts the
 * numbers after it.
 */
#include "knotwarden/traversal/sack_arena.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal {
namespace {

using value::Value;

// Values count up from 1 in the order given: {"b", "a"} becomes b=1, a=2.
Value object(std::initializer_list<std::string_view> keys) {
  value::PropertyMap m;
  std::int64_t n = 0;
  for (std::string_view k : keys) m.insert(value::ShortString(k), Value::integer(++n));
  return Value::object(std::move(m));
}

// The keys joined in iteration order. `v` must be an object, since the map pointer is dereferenced
// unchecked.
std::string keys_of(const Value& v) {
  std::string out;
  for (const auto& e : *v.as_property_map()) out += e.key().str();
  return out;
}

// Scalars share an entry only when they are the same scalar: what is read
// back is exactly what was stored.
TEST(SackArena, ScalarsShareByExactIdentity) {
  SackArena arena;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All exponent bits set and a nonzero fraction make this a NaN too, with sign and payload unlike
  // quiet_NaN().
  const double other_nan = std::bit_cast<double>(std::uint64_t{0xFFF0000000000001ULL});
  const struct {
    Value v;
    SackRef ref;
  } steps[] = {
      {Value::integer(5), 0},       {value::string_value_from_text("x"), 1},
      {Value::integer(5), 0},       {Value::float64(5.0), 2},
      {Value::float64(0.0), 3},     {Value::float64(-0.0), 4},
      {Value::float64(nan), 5},     {Value::float64(other_nan), 5},
      {Value::boolean(false), 6},   {Value(), 7},
      {Value::boolean(false), 6},   {Value::float64(-0.0), 4},
  };
  for (const auto& s : steps) {
    const Result<SackRef> r = arena.physical_value_of(s.v);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, s.ref) << value::value_type_name(s.v);
  }
  // 0.0 == -0.0 holds, so only the sign bit shows that entries 3 and 4 kept their own zero.
  EXPECT_TRUE(std::signbit(*arena.get(4).as_float()));
  EXPECT_FALSE(std::signbit(*arena.get(3).as_float()));
  // Still a float: 5.0 did not fall together with the integer 5 at reference 0.
  EXPECT_TRUE(arena.get(2).as_float().has_value());
}

TEST(SackArena, ContainersAreStoredAnew) {
  SackArena arena;
  EXPECT_EQ(*arena.physical_value_of(object({"a", "b"})), 0u);
  EXPECT_EQ(*arena.physical_value_of(object({"b", "a"})), 1u);
  EXPECT_EQ(keys_of(arena.get(1)), "ba");
  const Value list = Value::list(value::ValueList{Value::integer(5)});
  EXPECT_EQ(*arena.physical_value_of(list), 2u);
  // The very same list again takes 3, not 2, because a list has no scalar key to be found by.
  EXPECT_EQ(*arena.physical_value_of(list), 3u);
}

TEST(SackArena, CompressedTextSharesTheEntryOfItsPlainText) {
  SackArena arena;
  const std::string text(300, 'z');
  auto rec = value::compress_text(value::CompressionSettings{1, nullptr}, text);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*arena.physical_value_of(Value::compressed(std::move(*rec))), 0u);
  EXPECT_EQ(*arena.physical_value_of(value::string_value_from_text(text)), 0u);
  // The first form stored stays: finding the entry with plain text does not replace the compressed
  // value.
  EXPECT_TRUE(arena.get(0).as_compressed() != nullptr);
}

TEST(SackArena, RecordsAreRefused) {
  SackArena arena;
  const Result<SackRef> r = arena.physical_value_of(Value::vertex(value::PropertyMap{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(),
            "Cast exception: expected type [scalar, array or object], got type 'vertex'");
  // The refusal comes before anything is appended.
  EXPECT_EQ(arena.size(), 0u);
}

TEST(SackArena, FullArenaStillFindsStoredScalars) {
  SackArena arena(2);
  ASSERT_TRUE(arena.physical_value_of(Value::integer(1)).has_value());
  ASSERT_TRUE(arena.physical_value_of(Value::integer(2)).has_value());
  const Result<SackRef> full = arena.physical_value_of(Value::integer(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error()->message(),
            "Sack storage exhausted: the traversal stored more than 2 sack values");
  // The lookup runs before the capacity check, so 2 is found at reference 1 although a new value,
  // 3, was just refused.
  EXPECT_EQ(*arena.physical_value_of(Value::integer(2)), 1u);
  EXPECT_EQ(arena.size(), 2u);
}

}  // namespace
}  // namespace knotwarden::traversal

/*
 * Checks that iteration states stored in a Dynamic keep their registered type names and their
 * independence on copy. The first test builds one value per state type and compares the names and
 * type words of all pairs. The second steps a copy through its mutable custom value, then reads
 * the original through custom_data to see that it did not move.
 */
#include "knotwarden/engine/packages/iter_state.hpp"

#include <gtest/gtest.h>

#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/types/type_id.hpp"

namespace knotwarden::engine {
namespace {

TEST(IterStateTest, InternalNamesAreDistinctAndShowAsRange) {
  const struct {
    Dynamic value;
    std::string_view name;
  } rows[] = {
      {make_custom(StepRange<base::Decimal>{}), "vesk::packages::iter_basic::StepRange<rust_decimal::Decimal>"},
      {make_custom(StepRange<std::int8_t>{}), "vesk::packages::iter_basic::StepRange<i8>"},
      {make_custom(StepRange<double>{0.0, 1.0, 0.5}), "vesk::packages::iter_basic::StepRange<f64>"},
      {make_custom(StepRange<std::uint8_t>{}), "vesk::packages::iter_basic::StepRange<u8>"},
      {make_custom(StepRange<std::int32_t>{}), "vesk::packages::iter_basic::StepRange<i32>"},
      {make_custom(StepRange<std::uint32_t>{}), "vesk::packages::iter_basic::StepRange<u32>"},
      {make_custom(StepRange<Int128>{}), "vesk::packages::iter_basic::StepRange<i128>"},
      {make_custom(StepRange<UInt128>{}), "vesk::packages::iter_basic::StepRange<u128>"},
      {make_custom(StepRange<std::int16_t>{}), "vesk::packages::iter_basic::StepRange<i16>"},
      {make_custom(StepRange<std::uint16_t>{}), "vesk::packages::iter_basic::StepRange<u16>"},
      {make_custom(StepRange<std::int64_t>{1, 10, 3}), "vesk::packages::iter_basic::StepRange<i64>"},
      {make_custom(StepRange<std::uint64_t>{}), "vesk::packages::iter_basic::StepRange<u64>"},
      {make_custom(CharsStream{}), "vesk::packages::iter_basic::CharsStream"},
      {make_custom(BitRange{}), "vesk::packages::iter_basic::BitRange"},
  };
  // Each row is checked against its literal name first, then against the whole table, so two types
  // given one name by mistake show up as equal type words.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.value.type_name(), r.name);
    EXPECT_EQ(type_word_of(r.value), type_word_from_name(r.name));
    EXPECT_EQ(short_type_name(r.value.type_name()), "range");
    for (const auto& other : rows) {
      // Rows are told apart by address, not by name, so a name listed twice would fail here
      // instead of being skipped.
      if (&other != &r) {
        EXPECT_NE(type_word_of(r.value), type_word_of(other.value)) << other.name;
      }
    }
  }
}

// A copy of an iteration state is stepped on its own: the characters still
// to come are copied into the copy's own buffer.
TEST(IterStateTest, CopiesOwnTheirState) {
  const Dynamic chars = make_custom(CharsStream{{U'a', U'\u00e9', U'z'}});
  Dynamic copy = chars;
  CharsStream* stepped = copy.as_custom_mut().as_value_mut().get<CharsStream>();
  ASSERT_NE(stepped, nullptr);
  // Different buffer addresses prove a deep copy; the sizes alone would still agree before the
  // erase.
  EXPECT_NE(stepped->remaining.data(), custom_data<CharsStream>(chars)->remaining.data());
  stepped->remaining.erase(stepped->remaining.begin());
  EXPECT_EQ(custom_data<CharsStream>(chars)->remaining.size(), 3u);
  EXPECT_EQ(stepped->remaining.front(), U'\u00e9');

  const Dynamic bits = make_custom(BitRange{0b1011, 0, 4});
  Dynamic bits_copy = bits;
  bits_copy.as_custom_mut().as_value_mut().get<BitRange>()->next = 2;
  EXPECT_EQ(custom_data<BitRange>(bits)->next, 0u);
  // Asking for a type other than the one held gives null, not a reinterpreted BitRange.
  EXPECT_EQ(custom_data<StepRange<std::int64_t>>(bits), nullptr);
}

}  // namespace
}  // namespace knotwarden::engine

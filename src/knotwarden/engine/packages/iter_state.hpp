// The state of the range and iteration functions (`range(from, to, step)`,
// `chars()`, `bits()`), held by script values as custom values. The engine
// copies these values and names their types; stepping through them is the
// iteration functions' business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "knotwarden/base/decimal.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine {

// A range from `from` towards `to` by `step`; the element type is one of
// the number types scripts can step through.
template <class T>
struct StepRange {
  T from{};
  T to{};
  T step{};
  // +1 counting up, -1 counting down, 0 no more items; settled when the
  // range is made, cleared when the next item would reach `to`.
  std::int8_t dir = 0;
};

// The characters of a text still to come. A copy owns its own buffer, so
// stepping one copy leaves the other where it was.
struct CharsStream {
  std::vector<char32_t> remaining;
};

// The bits of an integer still to come, lowest first.
struct BitRange {
  std::uint64_t value = 0;
  std::size_t next = 0;
  std::size_t left = 0;
};

#define KW_ENGINE_STEP_RANGE_NAME(type, element)                                             \
  template <>                                                                              \
  struct CustomTypeName<StepRange<type>> {                                                 \
    static constexpr std::string_view value = "vesk::packages::iter_basic::StepRange<" element ">"; \
  }

KW_ENGINE_STEP_RANGE_NAME(base::Decimal, "rust_decimal::Decimal");
KW_ENGINE_STEP_RANGE_NAME(std::int8_t, "i8");
KW_ENGINE_STEP_RANGE_NAME(double, "f64");
KW_ENGINE_STEP_RANGE_NAME(std::uint8_t, "u8");
KW_ENGINE_STEP_RANGE_NAME(std::int32_t, "i32");
KW_ENGINE_STEP_RANGE_NAME(std::uint32_t, "u32");
KW_ENGINE_STEP_RANGE_NAME(Int128, "i128");
KW_ENGINE_STEP_RANGE_NAME(UInt128, "u128");
KW_ENGINE_STEP_RANGE_NAME(std::int16_t, "i16");
KW_ENGINE_STEP_RANGE_NAME(std::uint16_t, "u16");
KW_ENGINE_STEP_RANGE_NAME(std::int64_t, "i64");
KW_ENGINE_STEP_RANGE_NAME(std::uint64_t, "u64");

#undef KW_ENGINE_STEP_RANGE_NAME

// The inclusive ranges of the integer widths other than INT (whose own is
// InclusiveRange) and the ranges of floats and decimals: no script function
// makes them, yet `for` walks them and `range(r, step)` takes the latter,
// so a host function that hands one to a script is served.
template <class T>
struct IntegerRangeInclusive {
  T start{};
  T end{};
  bool finished = false;
};

#define KW_ENGINE_RANGE_NAME(type, name)               \
  template <>                                          \
  struct CustomTypeName<type> {                        \
    static constexpr std::string_view value = (name); \
  }
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::int8_t>, "core::ops::range::RangeInclusive<i8>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::uint8_t>, "core::ops::range::RangeInclusive<u8>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::int16_t>, "core::ops::range::RangeInclusive<i16>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::uint16_t>, "core::ops::range::RangeInclusive<u16>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::int32_t>, "core::ops::range::RangeInclusive<i32>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::uint32_t>, "core::ops::range::RangeInclusive<u32>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<std::uint64_t>, "core::ops::range::RangeInclusive<u64>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<Int128>, "core::ops::range::RangeInclusive<i128>");
KW_ENGINE_RANGE_NAME(IntegerRangeInclusive<UInt128>, "core::ops::range::RangeInclusive<u128>");
KW_ENGINE_RANGE_NAME(IntegerRange<double>, "core::ops::range::Range<f64>");
KW_ENGINE_RANGE_NAME(IntegerRange<base::Decimal>, "core::ops::range::Range<rust_decimal::Decimal>");
#undef KW_ENGINE_RANGE_NAME

template <>
struct CustomTypeName<CharsStream> {
  static constexpr std::string_view value = "vesk::packages::iter_basic::CharsStream";
};

template <>
struct CustomTypeName<BitRange> {
  static constexpr std::string_view value = "vesk::packages::iter_basic::BitRange";
};

}  // namespace knotwarden::engine

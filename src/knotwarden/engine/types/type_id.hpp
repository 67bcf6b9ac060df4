// Type identity words: the 64-bit word per script-visible type that call
// resolution mixes into a native function's hash, so that f(i64) and
// f(string) are different functions found by one probe each. Words are
// fixed per build (derived from the types' internal names), distinct for
// distinct types, and the "any value" parameter type has a word of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/type_word.hpp"

namespace knotwarden::engine {

inline constexpr TypeWord kUnitType = type_word_from_name("()");
inline constexpr TypeWord kBoolType = type_word_from_name("bool");
inline constexpr TypeWord kStringType = type_word_from_name("ImmutableString");
inline constexpr TypeWord kCharType = type_word_from_name("char");
inline constexpr TypeWord kIntType = type_word_from_name("i64");
inline constexpr TypeWord kFloatType = type_word_from_name("f64");
inline constexpr TypeWord kDecimalType = type_word_from_name("rust_decimal::Decimal");
inline constexpr TypeWord kArrayType = type_word_from_name("array");
inline constexpr TypeWord kBlobType = type_word_from_name("blob");
inline constexpr TypeWord kMapType = type_word_from_name("map");
inline constexpr TypeWord kFnPtrType = type_word_from_name("Fn");
inline constexpr TypeWord kTimestampType = type_word_from_name("timestamp");
inline constexpr TypeWord kExclusiveRangeType = custom_type_word<ExclusiveRange>();
inline constexpr TypeWord kInclusiveRangeType = custom_type_word<InclusiveRange>();
// The parameter type of a function that takes any value.
inline constexpr TypeWord kDynamicType = type_word_from_name("Dynamic");

// The numeric types: integers of 8 to 128 bits either signed or not, the
// two float widths and decimals (the plain numbers other than i64 and f64
// are custom values).
inline constexpr bool is_numeric_type_word(TypeWord t) {
  return t == kIntType || t == kFloatType || t == kDecimalType || t == custom_type_word<std::int8_t>() ||
         t == custom_type_word<std::uint8_t>() || t == custom_type_word<std::int16_t>() ||
         t == custom_type_word<std::uint16_t>() || t == custom_type_word<std::int32_t>() ||
         t == custom_type_word<std::uint32_t>() || t == custom_type_word<std::uint64_t>() ||
         t == custom_type_word<Int128>() || t == custom_type_word<UInt128>() || t == custom_type_word<float>();
}

// The word of a value's type; a shared value answers for its content.
inline TypeWord type_word_of(const Dynamic& value) {
  const Dynamic* v = &value;
  while (v->tag() == DynamicTag::Shared) v = &v->as_shared().value;
  switch (v->tag()) {
    case DynamicTag::Unit: return kUnitType;
    case DynamicTag::Bool: return kBoolType;
    case DynamicTag::Str: return kStringType;
    case DynamicTag::Char: return kCharType;
    case DynamicTag::Int: return kIntType;
    case DynamicTag::Float: return kFloatType;
    case DynamicTag::Decimal: return kDecimalType;
    case DynamicTag::Array: return kArrayType;
    case DynamicTag::Blob: return kBlobType;
    case DynamicTag::Map: return kMapType;
    case DynamicTag::FnPtr: return kFnPtrType;
    case DynamicTag::Timestamp: return kTimestampType;
    case DynamicTag::Custom: return v->as_custom().type_identity();
    case DynamicTag::Shared: break;
  }
  return kUnitType;
}

}  // namespace knotwarden::engine

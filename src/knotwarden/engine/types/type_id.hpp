// Type identity words: the 64-bit word per script-visible type that call
// resolution mixes into a native function's hash, so that f(i64) and
// f(string) are different functions found by one probe each. Words are
// fixed per build (derived from the types' internal names), distinct for
// distinct types, and the "any value" parameter type has a word of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

using TypeWord = std::uint64_t;

// FNV-1a of the internal type name; only used to spread the words apart.
constexpr TypeWord type_word_from_name(std::string_view internal_name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : internal_name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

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
inline constexpr TypeWord kExclusiveRangeType = type_word_from_name("core::ops::range::Range<i64>");
inline constexpr TypeWord kInclusiveRangeType = type_word_from_name("core::ops::range::RangeInclusive<i64>");
// The parameter type of a function that takes any value.
inline constexpr TypeWord kDynamicType = type_word_from_name("Dynamic");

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
    case DynamicTag::Custom: return v->as_range().inclusive ? kInclusiveRangeType : kExclusiveRangeType;
    case DynamicTag::Shared: break;
  }
  return kUnitType;
}

}  // namespace knotwarden::engine

// Custom values: data of a type the engine's variants do not name (the
// ranges, numbers of other widths, the program's own script types), held by
// a Dynamic through the CustomValue interface. Every user of the data asks
// the identity of its type first and touches the data only on a match, so a
// custom value of one type is never read as another. Single-threaded like
// every engine value.
#pragma once

#include <concepts>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/type_word.hpp"

namespace knotwarden::engine {

class CustomValue;

// The name a type is known by as a custom value (its internal type name,
// unique per type). Specialize with `static constexpr std::string_view
// value` for every type held in a custom value.
template <class T>
struct CustomTypeName;

template <class T>
constexpr TypeWord custom_type_word() {
  return type_word_from_name(CustomTypeName<T>::value);
}

// The data of a custom value with the identity of its type.
struct TypedView {
  TypeWord type = 0;
  const void* data = nullptr;

  template <class T>
  const T* get() const {
    return type == custom_type_word<T>() ? static_cast<const T*>(data) : nullptr;
  }
};

struct TypedViewMut {
  TypeWord type = 0;
  void* data = nullptr;

  template <class T>
  T* get() const {
    return type == custom_type_word<T>() ? static_cast<T*>(data) : nullptr;
  }
};

// The data after it left its custom value: `owner` keeps it alive, `data`
// still points where it did inside the value.
struct OwnedTypedView {
  TypeWord type = 0;
  void* data = nullptr;
  std::unique_ptr<CustomValue> owner;

  // Moves the data out when it has type T; the view stays the owner of
  // what is left.
  template <class T>
  std::optional<T> take() {
    if (type != custom_type_word<T>()) return std::nullopt;
    return std::move(*static_cast<T*>(data));
  }
};

class CustomValue {
 public:
  virtual ~CustomValue() = default;
  virtual TypeWord type_identity() const = 0;
  virtual TypedView as_value() const = 0;
  virtual TypedViewMut as_value_mut() = 0;
  // `self` owns this object; the object moves into the view, so the data
  // pointer stays what as_value gives.
  virtual OwnedTypedView into_boxed_value(std::unique_ptr<CustomValue> self) = 0;
  // A name that outlives every value (the casts keep it across the value's
  // end for their failure text).
  virtual std::string_view type_name() const = 0;
  virtual std::unique_ptr<CustomValue> clone_boxed() const = 0;
  // Whether `other` holds a value equal to this one, for a type that has
  // `==` (false for any other): a holder that keeps a copy can tell that
  // it need not copy again.
  virtual bool holds_same_as(const CustomValue& other) const = 0;
};

// The one implementation of CustomValue: a copyable T held by value.
template <class T>
class CustomBox final : public CustomValue {
 public:
  explicit CustomBox(T value) : value_(std::move(value)) {}

  TypeWord type_identity() const override { return custom_type_word<T>(); }
  TypedView as_value() const override { return {custom_type_word<T>(), &value_}; }
  TypedViewMut as_value_mut() override { return {custom_type_word<T>(), &value_}; }
  OwnedTypedView into_boxed_value(std::unique_ptr<CustomValue> self) override {
    return {custom_type_word<T>(), &value_, std::move(self)};
  }
  std::string_view type_name() const override { return CustomTypeName<T>::value; }
  std::unique_ptr<CustomValue> clone_boxed() const override { return std::make_unique<CustomBox<T>>(value_); }
  bool holds_same_as(const CustomValue& other) const override {
    if constexpr (std::equality_comparable<T>) {
      // (The type word is unique per type.)
      return other.type_identity() == type_identity() && static_cast<const CustomBox<T>&>(other).value_ == value_;
    } else {
      return false;
    }
  }

 private:
  T value_;
};

template <class T>
Dynamic make_custom(T value) {
  return Dynamic::from_custom(std::make_unique<CustomBox<T>>(std::move(value)));
}

// The held data when `v` is a custom value of type T (not through a shared
// cell), else null.
template <class T>
const T* custom_data(const Dynamic& v) {
  return v.tag() == DynamicTag::Custom ? v.as_custom().as_value().template get<T>() : nullptr;
}

// ---- The engine's own custom types ----

using Int128 = __int128;
using UInt128 = unsigned __int128;

// An exclusive range over integers of type T: start <= i < end.
template <class T>
struct IntegerRange {
  T start{};
  T end{};
};
// The ranges `a..b` make.
using ExclusiveRange = IntegerRange<std::int64_t>;

// The range `a..=b`; `exhausted` marks one an iteration used up, which
// then compares unequal to a fresh range of the same bounds.
struct InclusiveRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool exhausted = false;
};

#define KW_ENGINE_CUSTOM_NAME(type, name)              \
  template <>                                          \
  struct CustomTypeName<type> {                        \
    static constexpr std::string_view value = (name); \
  }

// Plain numbers of the widths scripts have no variant for (and the 64-bit
// integer, which a custom value may hold too: it has the INT identity).
KW_ENGINE_CUSTOM_NAME(std::int8_t, "i8");
KW_ENGINE_CUSTOM_NAME(std::uint8_t, "u8");
KW_ENGINE_CUSTOM_NAME(std::int16_t, "i16");
KW_ENGINE_CUSTOM_NAME(std::uint16_t, "u16");
KW_ENGINE_CUSTOM_NAME(std::int32_t, "i32");
KW_ENGINE_CUSTOM_NAME(std::uint32_t, "u32");
KW_ENGINE_CUSTOM_NAME(std::int64_t, "i64");
KW_ENGINE_CUSTOM_NAME(std::uint64_t, "u64");
KW_ENGINE_CUSTOM_NAME(Int128, "i128");
KW_ENGINE_CUSTOM_NAME(UInt128, "u128");
KW_ENGINE_CUSTOM_NAME(float, "f32");

KW_ENGINE_CUSTOM_NAME(IntegerRange<std::int8_t>, "core::ops::range::Range<i8>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<std::uint8_t>, "core::ops::range::Range<u8>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<std::int16_t>, "core::ops::range::Range<i16>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<std::uint16_t>, "core::ops::range::Range<u16>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<std::int32_t>, "core::ops::range::Range<i32>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<std::uint32_t>, "core::ops::range::Range<u32>");
KW_ENGINE_CUSTOM_NAME(ExclusiveRange, "core::ops::range::Range<i64>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<std::uint64_t>, "core::ops::range::Range<u64>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<Int128>, "core::ops::range::Range<i128>");
KW_ENGINE_CUSTOM_NAME(IntegerRange<UInt128>, "core::ops::range::Range<u128>");
KW_ENGINE_CUSTOM_NAME(InclusiveRange, "core::ops::range::RangeInclusive<i64>");

#undef KW_ENGINE_CUSTOM_NAME

inline Dynamic make_exclusive_range(std::int64_t start, std::int64_t end) {
  return make_custom(ExclusiveRange{start, end});
}
inline Dynamic make_inclusive_range(std::int64_t start, std::int64_t end) {
  return make_custom(InclusiveRange{start, end, false});
}

// The range a value holds, or null: absent values and every other value
// give null (shared cells are not entered).
inline const ExclusiveRange* view_exclusive_range(const Dynamic* v) {
  return v == nullptr ? nullptr : custom_data<ExclusiveRange>(*v);
}
inline const InclusiveRange* view_inclusive_range(const Dynamic* v) {
  return v == nullptr ? nullptr : custom_data<InclusiveRange>(*v);
}

// Either integer range as its bounds, for code that treats both alike.
struct IntRangeBounds {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool inclusive = false;
  bool exhausted = false;

  // No integer lies in it.
  bool empty() const { return inclusive ? exhausted || start > end : start >= end; }
};

inline std::optional<IntRangeBounds> int_range_bounds(const Dynamic& v) {
  if (const ExclusiveRange* r = view_exclusive_range(&v)) return IntRangeBounds{r->start, r->end, false, false};
  if (const InclusiveRange* r = view_inclusive_range(&v)) return IntRangeBounds{r->start, r->end, true, r->exhausted};
  return std::nullopt;
}

}  // namespace knotwarden::engine

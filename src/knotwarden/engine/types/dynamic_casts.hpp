// Typed extraction of a value's payload, for callers that have already
// matched the value's type (the call adapters after dispatch by type
// identity, the function dispatch). Each cast takes the value, unshares it
// and moves the payload out; a value of another kind is a broken invariant
// of the caller and ends the process ("cannot cast <from> to <to>"). No cast
// converts between kinds: an i64 never passes as an i32.
#pragma once

#include <cstdint>

#include "knotwarden/base/decimal.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::engine {

Array dynamic_cast_to_array(Dynamic v);
Blob dynamic_cast_to_blob(Dynamic v);
Map dynamic_cast_to_map(Dynamic v);
FnPtr dynamic_cast_to_fn_ptr(Dynamic v);
base::Decimal dynamic_cast_to_decimal(Dynamic v);
Instant dynamic_cast_to_timestamp(Dynamic v);
bool dynamic_cast_to_bool(Dynamic v);
char32_t dynamic_cast_to_char(Dynamic v);
double dynamic_cast_to_float(Dynamic v);
std::int64_t dynamic_cast_to_int(Dynamic v);
void dynamic_cast_to_unit(Dynamic v);

// The custom values: the plain numbers (std::int8_t ... UInt128, float),
// InclusiveRange and the exclusive ranges (IntegerRange<T>), or any type
// with a CustomTypeName.
template <class T>
T dynamic_cast_to_custom(Dynamic v);

// Reached only through a broken caller invariant.
[[noreturn]] void dynamic_cast_failed(std::string_view from, std::string_view to);

// The payload moves of the casts (they need the value's owned allocation).
class DynamicCasts {
 public:
  // The unshared value when it has `tag`, else the process ends naming
  // `target`. The returned value still owns its payload.
  static Dynamic checked(Dynamic v, DynamicTag tag, std::string_view target);
  // Moves the owned payload of a value of `tag` out and empties the value.
  template <class P>
  static P take(Dynamic& v) {
    if constexpr (std::is_same_v<P, Array>) (void)v.as_array_mut();  // an unfilled array is filled first
    auto* p = static_cast<P*>(v.payload_.p);
    P out = std::move(*p);
    delete p;
    v.tag_ = DynamicTag::Unit;
    v.payload_.i = 0;
    return out;
  }
  static std::unique_ptr<CustomValue> take_custom(Dynamic& v) {
    auto* p = static_cast<CustomValue*>(v.payload_.p);
    v.tag_ = DynamicTag::Unit;
    v.payload_.i = 0;
    return std::unique_ptr<CustomValue>(p);
  }
  static std::string_view name_before_cast(const Dynamic& v) {
    return v.tag() == DynamicTag::Shared ? std::string_view("<shared>") : v.type_name();
  }
};

template <class T>
T dynamic_cast_to_custom(Dynamic v) {
  const std::string_view from = DynamicCasts::name_before_cast(v);
  Dynamic flat = flatten_dynamic(std::move(v));
  constexpr TypeWord target = custom_type_word<T>();
  if (flat.tag() != DynamicTag::Custom || flat.as_custom().type_identity() != target) {
    dynamic_cast_failed(from, CustomTypeName<T>::value);
  }
  std::unique_ptr<CustomValue> owner = DynamicCasts::take_custom(flat);
  CustomValue* raw = owner.get();
  OwnedTypedView view = raw->into_boxed_value(std::move(owner));
  std::optional<T> out = view.template take<T>();
  if (!out) dynamic_cast_failed(from, CustomTypeName<T>::value);
  return std::move(*out);
}

}  // namespace knotwarden::engine

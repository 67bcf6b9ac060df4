// Casting script values to the program's types. A converter that accepts
// several kinds tries them in turn with try_cast_dynamic (a Scope before a
// label, a Direction first, an ArgP): the value of the target type moves
// out, or the value comes back (flattened out of a shared cell, otherwise
// unchanged) for the next try. Where the type is already known (a parameter
// the engine matched by type, a value a test just accepted) the plain casts
// of engine/types/dynamic_casts.hpp apply: a mismatch there is a broken
// invariant that no script can reach.
//
// A custom value is only ever taken by the identity of its own type; no
// cast converts between kinds (an integer is not a float, a string not a
// token). A shared value held once is moved out of its cell; held several
// times, it is copied and the other holders keep the cell; a cell a writer
// holds is handed back still shared.
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/dynamic_casts.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"

namespace knotwarden::script {

template <class T>
std::expected<T, engine::Dynamic> try_cast_dynamic(engine::Dynamic v) {
  using engine::DynamicTag;
  engine::Dynamic flat = engine::flatten_dynamic(std::move(v));
  const auto refuse = [&] { return std::unexpected(std::move(flat)); };
  if constexpr (std::is_same_v<T, engine::ImmutableString>) {
    if (flat.tag() != DynamicTag::Str) return refuse();
    return flat.as_string();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (flat.tag() != DynamicTag::Int) return refuse();
    return flat.as_int();
  } else if constexpr (std::is_same_v<T, double>) {
    if (flat.tag() != DynamicTag::Float) return refuse();
    return flat.as_float();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (flat.tag() != DynamicTag::Bool) return refuse();
    return flat.as_bool();
  } else if constexpr (std::is_same_v<T, engine::Array>) {
    if (flat.tag() != DynamicTag::Array) return refuse();
    return engine::DynamicCasts::take<engine::Array>(flat);
  } else if constexpr (std::is_same_v<T, engine::Map>) {
    if (flat.tag() != DynamicTag::Map) return refuse();
    return engine::DynamicCasts::take<engine::Map>(flat);
  } else {
    if (flat.tag() != DynamicTag::Custom || flat.as_custom().type_identity() != engine::custom_type_word<T>()) {
      return refuse();
    }
    std::unique_ptr<engine::CustomValue> owner = engine::DynamicCasts::take_custom(flat);
    engine::CustomValue* raw = owner.get();
    engine::OwnedTypedView view = raw->into_boxed_value(std::move(owner));
    std::optional<T> out = view.template take<T>();
    if (!out) engine::dynamic_cast_failed(engine::CustomTypeName<T>::value, engine::CustomTypeName<T>::value);
    return std::move(*out);
  }
}

}  // namespace knotwarden::script

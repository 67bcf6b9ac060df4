// The typed parameters of a step form, read back out of their slots. The
// engine chose the form by these types, so a token parameter holds a value
// of exactly its type (perhaps still in a shared cell, which is looked
// through); reading one cannot fail.
#pragma once

#include <cstddef>
#include <utility>

#include "knotwarden/script/adapter/step_form.hpp"
#include "knotwarden/script/dynamic/casts.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::internal {

// The declared types of token parameters.
inline constexpr engine::TypeWord kScopeParam = engine::custom_type_word<Scope>();
inline constexpr engine::TypeWord kMergeParam = engine::custom_type_word<Merge>();
inline constexpr engine::TypeWord kCardinalityParam = engine::custom_type_word<Cardinality>();
inline constexpr engine::TypeWord kGTypeParam = engine::custom_type_word<value::GType>();
inline constexpr engine::TypeWord kCastPolicyParam = engine::custom_type_word<value::CastPolicy>();

template <class T>
T token_param(const adapter::StepCallArgs& call, std::size_t i) {
  return try_cast_dynamic<T>(std::move(call.args[i])).value();
}

inline std::int64_t int_param(const adapter::StepCallArgs& call, std::size_t i) {
  return adapter::typed_arg(call, i).as_int();
}

}  // namespace knotwarden::script::internal

// The namespace objects of the predicate constructors and what predicates
// answer besides themselves. `P` and `TextP` are empty values that the
// script scope binds: `P.gt(30)` is a method call on one. The predicates
// they and the bare functions build are ArgP values
// (script/dynamic/predicate_args.hpp), shown to scripts as "Predicate".
#pragma once

#include <string_view>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::script::tokens {

struct ScriptP {};
struct ScriptTextP {};

// What `value` reads from a predicate with two parts: low and high of a
// range, left and right of and / or. Scripts only hold and print it.
struct PredicatePair {
  engine::Dynamic first;
  engine::Dynamic second;
};

inline constexpr std::string_view kPredicatePairName = "Pair";

}  // namespace knotwarden::script::tokens

template <>
struct knotwarden::engine::CustomTypeName<knotwarden::script::tokens::ScriptP> {
  static constexpr std::string_view value = "knotwarden::script::tokens::predicate::ScriptP";
};
template <>
struct knotwarden::engine::CustomTypeName<knotwarden::script::tokens::ScriptTextP> {
  static constexpr std::string_view value = "knotwarden::script::tokens::predicate::ScriptTextP";
};
template <>
struct knotwarden::engine::CustomTypeName<knotwarden::script::tokens::PredicatePair> {
  static constexpr std::string_view value = "knotwarden::script::tokens::predicate::PredicatePair";
};

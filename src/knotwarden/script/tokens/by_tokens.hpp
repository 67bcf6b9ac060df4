// The namespace objects of by() arguments, `By` (By.Property("age"),
// By.Count) and `T` (T.id, T.label, T.key, T.value), empty values that the
// script scope binds, and the text of the ArgBy values they hand out
// (script/dynamic/traversal_args.hpp), shown to scripts as "By".
#pragma once

#include <string>
#include <string_view>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"

namespace knotwarden::script::tokens {

struct ScriptBy {};
struct ScriptT {};

// The printed form of a by() argument: "By.Property(\"age\")", "T.label",
// "By.Traversal(__.out())", "Column.keys", ...
std::string by_arg_text(const ArgBy& by);

}  // namespace knotwarden::script::tokens

template <>
struct knotwarden::engine::CustomTypeName<knotwarden::script::tokens::ScriptBy> {
  static constexpr std::string_view value = "knotwarden::script::tokens::by::ScriptBy";
};
template <>
struct knotwarden::engine::CustomTypeName<knotwarden::script::tokens::ScriptT> {
  static constexpr std::string_view value = "knotwarden::script::tokens::t::ScriptT";
};

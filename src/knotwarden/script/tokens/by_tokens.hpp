// The by() arguments that the namespace objects `By` (By.Property("age"),
// By.Count) and `T` (T.id, T.label, T.key, T.value) hand out: ArgBy values
// (script/dynamic/traversal_args.hpp), shown to scripts as "By".
#pragma once

#include <string>
#include <string_view>

#include "knotwarden/script/dynamic/traversal_args.hpp"

namespace knotwarden::script::tokens {

// The printed form of a by() argument: "By.Property(\"age\")", "T.label",
// "By.Traversal(__.out())", "Column.keys", ...
std::string by_arg_text(const ArgBy& by);

}  // namespace knotwarden::script::tokens

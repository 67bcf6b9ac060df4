// The script text of the token values and namespace objects this folder
// registers: what their to_string prints and what a message or a tagged
// value shows of them ("Direction.OUT", "Pop.first", "GType.LONG",
// "CastPolicy.Default(0)", "ProfileType.Memory", "V.Json",
// "Cardinality.list(5)", and a namespace object's own name).
//
// Pure functions of the value; a value in a shared cell is read through it.
#pragma once

#include <optional>
#include <string>

#include "knotwarden/engine/types/dynamic.hpp"

namespace knotwarden::script::tokens {

// The script text of a token value or a namespace object; none for any
// other value. Never fails; tagged values nested in tagged values are
// written without recursion.
std::optional<std::string> token_script_text(const engine::Dynamic& v);

}  // namespace knotwarden::script::tokens

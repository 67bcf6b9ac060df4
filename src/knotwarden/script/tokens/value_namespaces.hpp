// The namespace objects of the value tokens: `UUID` (UUID.from_string(..))
// and `Set` (Set.of(..)), values without content that every script's scope
// binds under those names, and whose methods make UUID and set values
// (script_values.hpp). Their type paths are their script identities.
#pragma once

#include <string_view>

#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::script {

struct ScriptUuidTokens {};
struct ScriptSetTokens {};

inline constexpr std::string_view kScriptUuidTokensTypePath = "knotwarden::script::tokens::uuid::ScriptUuidTokens";
inline constexpr std::string_view kScriptSetTokensTypePath = "knotwarden::script::tokens::set::ScriptSetTokens";

}  // namespace knotwarden::script

namespace knotwarden::engine {

template <>
struct CustomTypeName<script::ScriptUuidTokens> {
  static constexpr std::string_view value = script::kScriptUuidTokensTypePath;
};
template <>
struct CustomTypeName<script::ScriptSetTokens> {
  static constexpr std::string_view value = script::kScriptSetTokensTypePath;
};

}  // namespace knotwarden::engine

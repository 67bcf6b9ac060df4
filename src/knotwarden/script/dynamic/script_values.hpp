// The graph values that scripts hold as custom values of the engine: a UUID
// (`ScriptUuid`, shown as "uuid"), a map whose keys may be any value
// (`ScriptMap`, shown as "Map"), which the engine's object map (string keys
// only) cannot hold, and a parsed JSON path (`jpath(..)`, the shared
// value::JsonPathRef). Results hand them to scripts, the conversions of
// convert.hpp read them back. The type paths are the identities every
// reader tests and the keys of the script-facing names.
#pragma once

#include <string_view>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {

struct ScriptUuid {
  value::Uuid128 uuid = 0;
};

// Entries in insertion order, as the graph map they came from.
struct ScriptMap {
  value::ValueMap map;
};

inline constexpr std::string_view kScriptUuidTypePath = "knotwarden::script::tokens::uuid::ScriptUuid";
inline constexpr std::string_view kScriptMapTypePath = "knotwarden::script::tokens::map::ScriptMap";
inline constexpr std::string_view kJsonPathTypePath = "knotwarden::value::json_path::JsonPath";

}  // namespace knotwarden::script

namespace knotwarden::engine {

template <>
struct CustomTypeName<script::ScriptUuid> {
  static constexpr std::string_view value = script::kScriptUuidTypePath;
};
template <>
struct CustomTypeName<script::ScriptMap> {
  static constexpr std::string_view value = script::kScriptMapTypePath;
};
template <>
struct CustomTypeName<value::JsonPathRef> {
  static constexpr std::string_view value = script::kJsonPathTypePath;
};

}  // namespace knotwarden::engine

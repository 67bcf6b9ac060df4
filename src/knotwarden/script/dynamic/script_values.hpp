// The graph values that scripts hold as custom values of the engine: a UUID
// (`ScriptUuid`, shown as "uuid"), a map whose keys may be any value
// (`ScriptMap`, shown as "Map"), which the engine's object map (string keys
// only) cannot hold, a parsed JSON path (`jpath(..)`, the shared
// value::JsonPathRef) and a set of plain values (`ScriptSet`, shown as
// "Set"). Results hand them to scripts, the conversions of convert.hpp read
// them back. The type paths are the identities every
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

// A set a script builds (Set.of(..)), chiefly to seed a set side effect:
// plain values (null, booleans, numbers, strings, UUIDs) in the order the
// script gave them, repeats kept.
struct ScriptSet {
  value::ValueList members;
};

// A returned traversal's results on their way out of a finished run, as
// plain data, as the traversal gave them: nothing of the script is left to
// read or change them, so they are never made engine values. Only the
// host's answer holds one; the host gives them the form engine values
// would have (engine_form) as it converts them, in one walk.
struct PlainResults {
  value::Value list;
};

inline constexpr std::string_view kScriptUuidTypePath = "knotwarden::script::tokens::uuid::ScriptUuid";
inline constexpr std::string_view kScriptMapTypePath = "knotwarden::script::tokens::map::ScriptMap";
inline constexpr std::string_view kJsonPathTypePath = "knotwarden::value::json_path::JsonPath";
inline constexpr std::string_view kScriptSetTypePath = "knotwarden::script::tokens::set::ScriptSet";
inline constexpr std::string_view kPlainResultsTypePath = "knotwarden::script::PlainResults";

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
template <>
struct CustomTypeName<script::ScriptSet> {
  static constexpr std::string_view value = script::kScriptSetTypePath;
};
template <>
struct CustomTypeName<script::PlainResults> {
  static constexpr std::string_view value = script::kPlainResultsTypePath;
};

}  // namespace knotwarden::engine

// Script values as JSON documents and schema arguments, and the engine's
// JSON reader.
//
// - json_value_arg: the document of property_json(x), bounded by the
//   value-depth limit, objects in byte order of their keys.
// - schema_arg, schema_patch_arg, schema_mode_arg: the schema arguments of
//   set_schema, validate_schema, diff_schema and patch_schema: a map or JSON
//   text, a mode name; the reader's refusals are raised as schema errors.
// - is_schema_document: a script map that names the schema format under
//   "$schema", which a child-traversal argument accepts as well.
// - install_json_reader: gives an engine the system's one strict JSON reader
//   for the script function parse_json (the engine itself stands below the
//   value model and cannot reach it).
//
// Containers are walked with an explicit stack. Script worker thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/forms/json_node.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::engine {
struct Engine;
}  // namespace knotwarden::engine

namespace knotwarden::script {

// Null, booleans, integers, finite floats (NaN and the infinities as null),
// strings, a ScriptUuid as its text, arrays, object maps and ScriptMaps with
// string keys; anything else the string of its message text. Each array or
// map spends one unit of `budget`; none left is value_depth_error(limit).
engine::EngineResult<value::JsonNode> json_value_arg(engine::Dynamic v, std::uint64_t budget, std::uint64_t limit);

// A schema document given as JSON text or as an object map (converted
// under `limit`).
engine::EngineResult<graph::GraphSchema> schema_arg(engine::Dynamic v, std::uint64_t limit);
// A schema patch given as JSON text or as an object map, as a value.
engine::EngineResult<value::Value> schema_patch_arg(engine::Dynamic v, std::uint64_t limit);
// "none", "open" or "closed".
engine::EngineResult<SchemaMode> schema_mode_arg(engine::Dynamic v);

bool is_schema_document(const engine::Dynamic& v);

// The nesting the script function parse_json accepts: 127 levels parse, the
// 128th is refused.
inline constexpr std::size_t kParseJsonNesting = 127;
// The text read as script values (objects become object maps, a repeated
// key keeping its last value), or the reader's message with its line and
// column: "trailing characters at line 1 column 3".
engine::EngineResult<engine::Dynamic, std::string> read_json_text(std::string_view text);
void install_json_reader(engine::Engine& engine);

}  // namespace knotwarden::script

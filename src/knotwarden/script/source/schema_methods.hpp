// The schema methods of a traversal value: get_schema, set_schema,
// validate_schema, validate_schema_patch, patch_schema, diff_schema and
// infer_schema. Each asks the run's authorizer first (the table below), then
// converts its arguments (a schema or a patch as a map or JSON text, a mode
// as a SchemaMode or its name), then needs the traversal's graph, then calls
// one schema operation of the graph, which takes the graph's lock for its
// own length. infer_schema on a traversal that already holds step calls asks
// nothing: it records the infer_schema step, whose access is checked when a
// terminal runs it.
//
// statistics and memory_usage, the graph's counts and memory figures, ask
// Read on the data and answer unit when the traversal has no graph.
//
// Runs on the script worker thread inside a native call.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/error/access_request.hpp"

namespace knotwarden::script {

// What one schema operation asks before it touches anything: its action on
// the schema. Every schema operation needs a graph; reading and checking ask
// Read, changing asks Update.
struct SchemaOperationAccess {
  std::string_view operation;  // the snake_case method name, as errors name it
  error::ActionKind action;
};

inline constexpr SchemaOperationAccess kSchemaOperationAccess[] = {
    {"get_schema", error::ActionKind::kRead},
    {"set_schema", error::ActionKind::kUpdate},
    {"diff_schema", error::ActionKind::kRead},
    {"patch_schema", error::ActionKind::kUpdate},
    {"validate_schema", error::ActionKind::kRead},
    {"validate_schema_patch", error::ActionKind::kRead},
    {"infer_schema", error::ActionKind::kRead},
};

// The request of the operation named `operation`; none for a name the table
// does not hold.
std::optional<error::AccessRequestBuf> schema_operation_request(std::string_view operation);

// Registers the methods (snake_case and camelCase names) on the traversal
// type; answers every refusal (none when all went in).
[[nodiscard]] std::vector<engine::NativeRefusal> register_schema_methods(engine::Module& module);
// The rows register_schema_methods registers.
std::vector<engine::NativeRow> schema_method_rows();

}  // namespace knotwarden::script

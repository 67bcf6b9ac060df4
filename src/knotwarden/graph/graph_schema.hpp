// GraphSchema and SchemaState: the schema a graph enforces, behind its own
// reader/writer lock so that readers of the schema never need the graph's
// write lock, and so that a schema replaced inside a unit can be restored by
// undo. The lock is taken after the graph's lock and released before it.
//
// The label schemas (vertex and edge label rules, property schemas and
// their coercions) belong to the schema subsystem under graph/schema/; until
// a schema holds label rules every check passes, as the empty schema does.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/graph/graph_lock.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

struct GraphSchema {
  SchemaMode mode = SchemaMode::kNone;
  std::optional<value::Value> meta;

  // The empty schema: mode none, no meta, no label rules. A new graph holds
  // it, and the schema operations report it as no schema.
  bool is_empty() const { return mode == SchemaMode::kNone && !meta.has_value(); }
};

// Deep, field-by-field copy (meta through clone_value).
GraphSchema clone_schema(const GraphSchema& schema);

// The schema in force and its lock. Shared by reference count between the
// graph and the readers that hold the schema without the graph's lock.
struct SchemaState {
  mutable GraphLock lock;
  GraphSchema schema;  // guarded by lock
};

}  // namespace knotwarden::graph

// The operations on a graph's stored schema as a whole: read it, replace it
// or patch it as one unit after checking the existing data, validate a
// candidate or a patch without applying it, diff another schema against it,
// infer the schema the data satisfies. The script methods and the Python
// methods reach the schema only through these (behind SharedGraph's lock,
// graph/shared_graph.hpp); access checks are their callers'.
//
// Each takes the graph as its caller holds it: for writing (set, patch) or
// for reading (the rest). The schema state's own lock is taken inside.
#pragma once

#include <optional>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/schema/schema_diff.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}

namespace knotwarden::graph::schema {

// What a validation found, what it compared with, and what would change.
struct SchemaValidation {
  error::SchemaViolationReport report;
  GraphSchema candidate;
  std::vector<SchemaChange> changes;  // from the stored schema (or none)
};

// A copy of the stored schema, or none while the graph holds the empty one.
std::optional<GraphSchema> read_graph_schema(const TraversalGraph& graph);

// Installs `candidate` as one unit (or inside the open one): the existing
// data is checked first, and a violation refuses it with
// ExistingDataViolatesSchema and the report; a refusal changes nothing.
Status set_graph_schema(TraversalGraph& graph, GraphSchema candidate);
// The stored schema patched (RFC 7396 on its document) and installed as
// set_graph_schema does; answers the new schema.
Result<GraphSchema> patch_graph_schema(TraversalGraph& graph, const value::Value& patch);

SchemaValidation validate_graph_schema(const TraversalGraph& graph, GraphSchema candidate);
Result<SchemaValidation> validate_graph_schema_patch(const TraversalGraph& graph, const value::Value& patch);
std::vector<SchemaChange> diff_graph_schema(const TraversalGraph& graph, const GraphSchema& other);

// {"violations": report, "diff": changes, "compatible": bool}.
value::Value schema_validation_to_value(const SchemaValidation& validation);

}  // namespace knotwarden::graph::schema

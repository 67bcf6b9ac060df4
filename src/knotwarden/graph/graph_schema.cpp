#include "knotwarden/graph/graph_schema.hpp"

#include "knotwarden/graph/internal/schema_checks.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

GraphSchema clone_schema(const GraphSchema& schema) {
  GraphSchema copy;
  copy.mode = schema.mode;
  if (schema.meta) copy.meta = value::clone_value(*schema.meta);
  return copy;
}

Status TraversalGraph::replace_schema(GraphSchema schema) {
  std::unique_ptr<GraphSchema> before;
  if (depth_ > 0) {
    SharedGuard g(schema_->lock);
    before = std::make_unique<GraphSchema>(clone_schema(schema_->schema));
  }
  KW_TRY(internal::validate_graph_against_schema(*this, schema));
  {
    ExclusiveGuard g(schema_->lock);
    schema_->schema = std::move(schema);
  }
  if (before && depth_ > 0) {
    undo_log_.push_back(undo::SchemaReplaced{std::move(before)});
    has_writes_ = true;
  }
  return {};
}

}  // namespace knotwarden::graph

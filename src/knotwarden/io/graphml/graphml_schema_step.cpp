/*
 * Converts a finished element's properties in place to the types the schema gives them under its
 * labels. restore_schema_types first asks whether the schema declares labels of the element's
 * kind, then fetches a copy of each property's schema node and hands it with the value to
 * restore_one. That parses JSON text where a container is wanted, then coerces the result to the
 * node's type. Since each node is a copy, a schema change during a conversion does not reach it.
 */
#include "knotwarden/io/graphml/graphml_schema_step.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/graph_lock.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/schema/schema_checks.hpp"
#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/internal/io_error.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::io {

namespace {

using graph::PropertySchema;
using graph::SchemaType;
using graph::schema::ConcreteType;
using internal::io_error;
using value::ShortString;
using value::Value;

// The pointer leads into the schema itself, so it may be used only while the caller holds the
// schema lock; null means the label is not declared.
const PropertySchema* label_root(const graph::GraphSchema& schema, GraphMLElement element,
                                 std::string_view label) {
  if (element == GraphMLElement::kVertex) {
    const graph::VertexSchema* v = schema.vertices.find(label);
    return v != nullptr ? &v->schema : nullptr;
  }
  const graph::EdgeSchema* e = schema.edges.find(label);
  return e != nullptr ? &e->schema : nullptr;
}

bool declares_labels(const graph::GraphSchema& schema, GraphMLElement element) {
  return element == GraphMLElement::kVertex ? !schema.vertices.empty() : !schema.edges.empty();
}

// A copy of the node of `key` under the first label that declares it: the
// lock is held for the lookup and the copy only.
std::optional<PropertySchema> property_node(const graph::SchemaState& state, GraphMLElement element,
                                            std::span<const ShortString> labels, std::string_view key) {
  const graph::SharedGuard guard(state.lock);
  for (const ShortString& label : labels) {
    const PropertySchema* root = label_root(state.schema, element, label.view());
    // A label that is undeclared, or declared without this key, passes the search on: with labels
    // A and B where only B has the key, B's node is the answer.
    if (root == nullptr) continue;
    if (const PropertySchema* node = root->properties.find(key)) return *node;
  }
  return std::nullopt;
}

bool admits(const std::vector<ConcreteType>& types, SchemaType t) {
  return std::any_of(types.begin(), types.end(), [t](const ConcreteType& c) { return c.type == t; });
}

Status restore_one(std::string_view key, const PropertySchema& node, Value& v) {
  const auto types = graph::schema::admitted_type_set(node);
  // A node without an admitted type set leaves the value as it is.
  if (!types) return {};
  if (admits(*types, SchemaType::kArray) || admits(*types, SchemaType::kObject)) {
    // Text could then mean either a plain string or a container's JSON, so the property is refused
    // whatever value it holds.
    if (admits(*types, SchemaType::kString)) {
      return fail(io_error(error::GraphIoError::AmbiguousContainerImport{
          std::string(key), graph::schema::fmt_schema_types(node)}));
    }
    // Only text is parsed; a value of another kind goes straight to the coercion below.
    if (const ShortString* text = v.as_string()) {
      auto parsed = value::parse_json_text(text->view(), value::kJsonNestingLimit);
      if (!parsed) {
        return fail(io_error(error::GraphIoError::InvalidJsonValue{
            std::string(key), graph::schema::fmt_schema_types(node), parsed.error().display()}));
      }
      v = value::json_node_to_value(std::move(*parsed));
    }
  }
  auto converted = graph::schema::coerce_to_schema_type(v, node);
  if (!converted) {
    // v is replaced only once the coercion has succeeded, so this is the text of the value that
    // failed: after a parse, the parsed value and not the text it came from.
    KW_ASSIGN_OR_RETURN(const auto text, value::graphml_value_text(key, v));
    return fail(io_error(error::GraphIoError::InvalidAttributeValue{
        std::string(key), std::string(key), text ? std::string(text->view()) : std::string(),
        graph::schema::fmt_schema_types(node)}));
  }
  v = std::move(*converted);
  return {};
}

}  // namespace

bool schema_declares_labels(const graph::TraversalGraph& graph, GraphMLElement element) {
  const graph::SchemaState& state = *graph.schema_state();
  const graph::SharedGuard guard(state.lock);
  return declares_labels(state.schema, element);
}

Status restore_schema_types(const graph::TraversalGraph& graph, GraphMLElement element,
                            std::span<const ShortString> labels, value::PropertyMap& properties) {
  if (labels.empty() || properties.empty()) return {};
  const graph::SchemaState& state = *graph.schema_state();
  // Most graphs carry no schema: one look spares every property its lookup.
  if (!schema_declares_labels(graph, element)) return {};
  for (auto& entry : properties) {
    const std::optional<PropertySchema> node = property_node(state, element, labels, entry.key().view());
    // A property that none of the labels declares keeps its value.
    if (node) KW_TRY(restore_one(entry.key().view(), *node, entry.value()));
  }
  return {};
}

}  // namespace knotwarden::io

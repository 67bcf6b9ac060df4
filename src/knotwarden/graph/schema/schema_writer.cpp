/*
 * Builds the value form of a schema and renders it as JSON text. A recursive node writer turns one
 * schema node into an object, calling itself for items, properties and anyOf alternatives; the
 * document writer wraps its results per label, and both text functions start from that document.
 * The order of the insertions is the order of the keys in the output, so moving a statement
 * changes the written text. Nothing is shared between calls, and the schema is only read.
 */
#include "knotwarden/graph/schema/schema_writer.hpp"

#include <limits>
#include <utility>

#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

namespace {

using value::PropertyMap;
using value::Value;

Value text_value(std::string_view s) { return value::string_value_from_text(s); }

// Takes the value by value and moves it into the map, so a finished subtree is handed upwards.
void put(PropertyMap& map, std::string_view key, Value v) {
  map.insert(value::ShortString(key), std::move(v));
}

Value list_copy(const value::ValueList& list) { return Value::list(list); }

}  // namespace

// A plain cast would turn counts above the int64 range into negative numbers. With the clamp,
// 9223372036854775808 is written as 9223372036854775807.
Value saturated_count_value(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Value::integer(static_cast<std::int64_t>(n > kMax ? kMax : n));
}

// Annotations and constraints may be null, which means that the node has none, so each read is
// guarded. A node with nothing set gives an empty object.
Value write_json_schema_node(const PropertySchema& node) {
  PropertyMap map;
  const Annotations* a = node.annotations.get();
  const Constraints* c = node.constraints.get();
  if (a != nullptr && a->title) put(map, "title", text_value(*a->title));
  if (a != nullptr && a->description) put(map, "description", text_value(*a->description));
  if (a != nullptr && a->comment) put(map, "$comment", text_value(*a->comment));
  // One type is written as a plain string and several as a list, as in ["string", "null"]. Without
  // a type list no "type" key appears, which is different from an empty one.
  if (node.types) {
    if (node.types->size() == 1) {
      put(map, "type", text_value(schema_type_name(node.types->front())));
    } else {
      value::ValueList names;
      names.reserve(node.types->size());
      for (const SchemaType t : *node.types) names.push_back(text_value(schema_type_name(t)));
      put(map, "type", Value::list(std::move(names)));
    }
  }
  if (node.format == SchemaFormat::kUuid) put(map, "format", text_value("uuid"));
  if (c != nullptr) {
    if (c->enum_values) put(map, "enum", list_copy(*c->enum_values));
    if (c->const_value) put(map, "const", *c->const_value);
    // The bound goes through as a Number, so an integer 0 and a float 2.0 stay apart in the
    // output.
    if (c->minimum) put(map, "minimum", Value::number(*c->minimum));
    if (c->exclusive_minimum) put(map, "exclusiveMinimum", Value::number(*c->exclusive_minimum));
    if (c->maximum) put(map, "maximum", Value::number(*c->maximum));
    if (c->exclusive_maximum) put(map, "exclusiveMaximum", Value::number(*c->exclusive_maximum));
    if (c->min_length) put(map, "minLength", saturated_count_value(*c->min_length));
    if (c->max_length) put(map, "maxLength", saturated_count_value(*c->max_length));
    if (c->pattern) put(map, "pattern", text_value(c->pattern->pattern()));
    if (c->min_items) put(map, "minItems", saturated_count_value(*c->min_items));
    if (c->max_items) put(map, "maxItems", saturated_count_value(*c->max_items));
  }
  if (node.items) put(map, "items", write_json_schema_node(*node.items));
  // An empty property set leaves the key out, so it cannot be told in the output from a schema
  // that never named "properties". The same holds for "required" below.
  if (!node.properties.empty()) {
    PropertyMap props = value::new_object_map(node.properties.size());
    for (const auto& [key, child] : node.properties) put(props, key, write_json_schema_node(child));
    put(map, "properties", Value::object(std::move(props)));
  }
  if (!node.required.empty()) {
    value::ValueList keys;
    keys.reserve(node.required.size());
    for (const std::string& k : node.required) keys.push_back(text_value(k));
    put(map, "required", Value::list(std::move(keys)));
  }
  // The test asks whether the keyword was given, not what it says: an explicit true and an
  // explicit false are both written. The same goes for "deprecated" further down.
  if (node.additional_properties) put(map, "additionalProperties", Value::boolean(*node.additional_properties));
  // Alternatives are complete nodes and keep their order.
  if (node.any_of) {
    value::ValueList alternatives;
    alternatives.reserve(node.any_of->size());
    for (const PropertySchema& alt : *node.any_of) alternatives.push_back(write_json_schema_node(alt));
    put(map, "anyOf", Value::list(std::move(alternatives)));
  }
  if (a != nullptr && a->default_value) put(map, "default", *a->default_value);
  if (a != nullptr && a->examples) put(map, "examples", list_copy(*a->examples));
  if (a != nullptr && a->deprecated) put(map, "deprecated", Value::boolean(*a->deprecated));
  return Value::object(std::move(map));
}

Value write_schema_document(const GraphSchema& schema) {
  PropertyMap doc;
  put(doc, "$schema", text_value(kSchemaFormatId));
  if (schema.meta) put(doc, "meta", *schema.meta);
  put(doc, "mode", text_value(schema_mode_name(schema.mode)));
  PropertyMap vertices = value::new_object_map(schema.vertices.size());
  for (const auto& [label, v] : schema.vertices) {
    PropertyMap entry;
    // The node sits under a "schema" key rather than directly under the label, which leaves room
    // for "connections" beside it on edges.
    put(entry, "schema", write_json_schema_node(v.schema));
    put(vertices, label, Value::object(std::move(entry)));
  }
  put(doc, "vertices", Value::object(std::move(vertices)));
  PropertyMap edges = value::new_object_map(schema.edges.size());
  for (const auto& [label, e] : schema.edges) {
    PropertyMap entry;
    // An edge without connections has no "connections" key, rather than an empty list.
    if (!e.connections.empty()) {
      value::ValueList connections;
      connections.reserve(e.connections.size());
      for (const EdgeConnection& c : e.connections) {
        PropertyMap pair;
        put(pair, "from", text_value(c.from));
        put(pair, "to", text_value(c.to));
        connections.push_back(Value::object(std::move(pair)));
      }
      put(entry, "connections", Value::list(std::move(connections)));
    }
    put(entry, "schema", write_json_schema_node(e.schema));
    put(edges, label, Value::object(std::move(entry)));
  }
  // Unlike meta, both sections are written even when they hold no labels, as empty objects.
  put(doc, "edges", Value::object(std::move(edges)));
  return Value::object(std::move(doc));
}

std::string schema_document_text(const GraphSchema& schema) {
  const Value doc = write_schema_document(schema);
  auto node = value::value_to_json_node(doc);
  std::string out;
  // A value that has no JSON form yields an empty object as text, so callers get parseable JSON
  // but no sign of the failure.
  if (!node) return "{}";
  value::write_json_indented(*node, 0, out);
  return out;
}

std::string schema_document_json(const GraphSchema& schema) {
  auto text = value::value_to_json_text_compact(write_schema_document(schema));
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace knotwarden::graph::schema

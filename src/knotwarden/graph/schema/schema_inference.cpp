/*
 * Builds a schema from observed data in two stages: tallies are filled while elements are visited,
 * then turned into schema nodes by finish. observe_value and observe_member call each other to
 * follow nested objects, and node_of and object_node mirror that recursion when reading the
 * tallies back. A key is required when its count equals the number of objects or elements seen at
 * that position, so both counters have to be raised consistently. infer_graph_schema drives the
 * whole sequence for one graph.
 */
#include "knotwarden/graph/schema/schema_inference.hpp"

#include <algorithm>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/property_type.hpp"

namespace knotwarden::graph::schema {

namespace {

using Tally = SchemaInference::TypeTally;
using PTally = SchemaInference::PropertyTally;

void observe_value(Tally& t, const value::Value& v);

// Counts one value under `key` of a member map, unless it has no property kind.
void observe_member(NamedMap<PTally>& members, std::string_view key, const value::Value& v) {
  // A skipped value does not raise the count, so its key ends up optional, or absent if no other
  // value is counted.
  if (!value::property_type_of(v)) return;
  PTally* p = members.find(key);
  if (p == nullptr) p = &members.insert(std::string(key), PTally{});
  ++p->count;
  observe_value(p->types, v);
}

// Merges one value into the tally. The flags are only ever set, so the order of values does not
// affect which types are found.
void observe_value(Tally& t, const value::Value& v) {
  switch (v.kind()) {
    case value::ValueKind::Null:
      t.saw_null = true;
      break;
    case value::ValueKind::Bool:
      t.saw_boolean = true;
      break;
    // Integers and floats are tracked apart: 1 and 2.5 under one key lead to both integer and
    // number.
    case value::ValueKind::Number:
      (v.as_number()->is_int() ? t.saw_int64 : t.saw_float64) = true;
      break;
    case value::ValueKind::String:
    case value::ValueKind::Compressed:
      t.saw_string = true;
      break;
    case value::ValueKind::Uuid:
      t.saw_uuid = true;
      break;
    case value::ValueKind::List:
      t.saw_array = true;
      for (const value::Value& item : *v.as_list()) {
        // Created on the first item, even if that item is a vertex or edge. An empty list thus
        // leaves the item type open by having no items node at all. All lists at this position
        // share the one tally.
        if (!t.items) t.items = base::Boxed<Tally>(Tally{});
        if (!item.is_vertex() && !item.is_edge()) observe_value(*t.items, item);
      }
      break;
    case value::ValueKind::Object:
      ++t.objects;
      if (!t.members) t.members = base::Boxed<NamedMap<PTally>>(NamedMap<PTally>{});
      for (const auto& entry : *v.as_object()) observe_member(*t.members, entry.key().view(), entry.value());
      break;
    // Counts as an object but its keys are not recorded. Since objects grows and no member count
    // does, keys seen in other objects here can no longer be required.
    case value::ValueKind::Map:
      ++t.objects;
      if (!t.members) t.members = base::Boxed<NamedMap<PTally>>(NamedMap<PTally>{});
      break;
    case value::ValueKind::Vertex:
    case value::ValueKind::Edge:
      break;
  }
}

void observe_properties(SchemaInference::LabelTally& label, const PropertyMap* properties) {
  // Raised before the null check, so an element without properties still counts. With three edges,
  // one of them bare, a key on the other two has count 2 against 3 and stays optional.
  ++label.elements;
  if (properties == nullptr) return;
  for (const auto& entry : *properties) observe_member(label.properties, entry.key().view(), entry.value());
}

PropertySchema node_of(const Tally& t);

// An object position: its members, required when every object had them.
PropertySchema object_node(const NamedMap<PTally>* members, std::uint64_t objects) {
  PropertySchema node = PropertySchema::of_type(SchemaType::kObject);
  if (members == nullptr) return node;
  for (const auto& [key, p] : *members) {
    node.properties.insert(key, node_of(p.types));
    if (p.count == objects) node.required.push_back(key);
  }
  return node;
}

// Turns a tally into one node, with candidates in a fixed order whatever order the data came in.
// No candidate gives an unrestricted node, one is returned as it is, and several are merged into a
// type list or an anyOf.
PropertySchema node_of(const Tally& t) {
  std::vector<PropertySchema> candidates;
  if (t.saw_boolean) candidates.push_back(PropertySchema::of_type(SchemaType::kBoolean));
  if (t.saw_int64) candidates.push_back(PropertySchema::of_type(SchemaType::kInteger));
  if (t.saw_float64) candidates.push_back(PropertySchema::of_type(SchemaType::kNumber));
  if (t.saw_string) candidates.push_back(PropertySchema::of_type(SchemaType::kString));
  if (t.saw_uuid) {
    PropertySchema uuid = PropertySchema::of_type(SchemaType::kString);
    uuid.format = SchemaFormat::kUuid;
    candidates.push_back(std::move(uuid));
  }
  if (t.saw_array) {
    PropertySchema array = PropertySchema::of_type(SchemaType::kArray);
    if (t.items) array.items = base::Boxed<PropertySchema>(node_of(*t.items));
    candidates.push_back(std::move(array));
  }
  if (t.objects > 0) candidates.push_back(object_node(t.members.get(), t.objects));
  if (t.saw_null) candidates.push_back(PropertySchema::of_type(SchemaType::kNull));

  // A list whose elements were all records saw nothing: any value fits.
  if (candidates.empty()) return PropertySchema{};
  if (candidates.size() == 1) return std::move(candidates.front());
  // Both candidates have type string and differ only in format. A merged node has a single format
  // for all its strings, so the two are kept apart as alternatives.
  if (t.saw_string && t.saw_uuid) {
    PropertySchema node;
    node.any_of = std::move(candidates);
    return node;
  }
  PropertySchema merged;
  merged.types.emplace();
  // Only the uuid candidate brings a format, only the array items and only the object properties
  // or required keys, so no move overwrites an earlier one. An integer and a null give the types
  // integer and null.
  for (PropertySchema& c : candidates) {
    merged.types->push_back(c.types->front());
    if (c.format) merged.format = c.format;
    if (c.items) merged.items = std::move(c.items);
    if (!c.properties.empty()) merged.properties = std::move(c.properties);
    if (!c.required.empty()) merged.required = std::move(c.required);
  }
  return merged;
}

}  // namespace

// A vertex with two labels is counted in full under both, and one without labels leaves no trace.
// The tally is looked up anew for each label because an insert may move the stored ones.
void SchemaInference::observe_vertex(std::span<const ShortString> labels, const PropertyMap& properties) {
  for (const ShortString& label : labels) {
    LabelTally* tally = vertex_labels_.find(label.view());
    if (tally == nullptr) tally = &vertex_labels_.insert(std::string(label.view()), LabelTally{});
    observe_properties(*tally, &properties);
  }
}

void SchemaInference::observe_edge(std::span<const ShortString> label, std::span<const ShortString> out_labels,
                                   std::span<const ShortString> in_labels, const PropertyMap* properties) {
  if (label.empty() || label.front().view().empty()) return;
  const std::string_view text = label.front().view();
  LabelTally* tally = edge_labels_.find(text);
  if (tally == nullptr) tally = &edge_labels_.insert(std::string(text), LabelTally{});
  observe_properties(*tally, properties);
  // The properties are already counted by now; without a label on both ends only the pair is left
  // out. Just the first label of each endpoint is used.
  if (out_labels.empty() || in_labels.empty()) return;
  std::pair<std::string, std::string> pair(out_labels.front().view(), in_labels.front().view());
  if (std::find(tally->connections.begin(), tally->connections.end(), pair) == tally->connections.end()) {
    tally->connections.push_back(std::move(pair));
  }
}

// Each tally has seen at least one element, because it is created right before its first
// observation; no key becomes required from a comparison of zero with zero.
GraphSchema SchemaInference::finish() && {
  GraphSchema schema;
  for (const auto& [label, tally] : vertex_labels_) {
    schema.vertices.insert(label, VertexSchema{object_node(&tally.properties, tally.elements)});
  }
  for (const auto& [label, tally] : edge_labels_) {
    EdgeSchema e{{}, object_node(&tally.properties, tally.elements)};
    for (const auto& [from, to] : tally.connections) e.connections.push_back(EdgeConnection{from, to});
    schema.edges.insert(label, std::move(e));
  }
  return schema;
}

GraphSchema infer_graph_schema(const TraversalGraph& graph) {
  SchemaInference inference;
  for (const ElementRef ref : graph.vertices()) {
    const VertexRecord& v = *graph.vertex(ref);
    inference.observe_vertex(v.labels, v.properties);
  }
  for (const ElementRef ref : graph.edges()) {
    const EdgeRecord& e = *graph.edge(ref);
    const VertexRecord* out = graph.vertex(graph.edge_source(ref));
    const VertexRecord* in = graph.vertex(graph.edge_target(ref));
    const std::span<const ShortString> none;
    // Kept in a local so that the pointer from get() stays valid during the call below.
    const EdgeProperties props = graph.edge_properties(e);
    inference.observe_edge(graph.edge_label_list(e), out ? std::span<const ShortString>(out->labels) : none,
                           in ? std::span<const ShortString>(in->labels) : none, props.get());
  }
  return std::move(inference).finish();
}

}  // namespace knotwarden::graph::schema

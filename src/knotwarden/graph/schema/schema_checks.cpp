/*
 * Decides whether vertex and edge data fit the graph's schema, and converts values to their
 * declared types on the way. The checks start by resolving the element's labels to schema nodes:
 * the lookup gives an error, none when there is nothing to check, or a list of matched labels.
 * Where a function both converts and checks, it converts first, so the check sees the converted
 * value. With several matched labels, the first that declares a key decides the conversion, but
 * the value must satisfy each label that declares it. Nothing is kept between calls, and the
 * schema is only read.
 */
#include "knotwarden/graph/schema/schema_checks.hpp"

#include <algorithm>

#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/graph/schema/schema_validation.hpp"
#include "knotwarden/graph/schema/value_check.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::graph::schema {

namespace {

using error::SchemaError;
using value::Value;

// Stands in for the label name in errors about elements that have none.
constexpr std::string_view kUnlabeledLabel = "<unlabeled>";
constexpr std::string_view kNotUuid = "not a canonical UUID (8-4-4-4-12 lowercase hex)";
constexpr std::string_view kNotExactFloat = "integer cannot be represented exactly as float64";
// Up to this magnitude each integer has an exact float64. The next one, 2^53 + 1 =
// 9007199254740993, has none and would be rounded.
constexpr std::int64_t kExactFloatLimit = std::int64_t{1} << 53;

template <typename Map>
std::vector<std::string> declared_labels(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

// Gives an empty text for an empty span, so an edge without a label and one with an empty label
// are treated alike.
std::string_view label_of(std::span<const ShortString> label) {
  return label.empty() ? std::string_view() : label.front().view();
}

// The node of the first matched label that declares `key`, with the label.
std::pair<std::string_view, const PropertySchema*> declaring_label(const MatchedLabels& matched,
                                                                   std::string_view key) {
  // Label order matters: if two labels declare the key, the first one's node is used for
  // conversion, although check_property_against_labels later tests the value against both.
  for (const auto& [label, root] : matched) {
    if (const PropertySchema* node = root->properties.find(key)) return {label, node};
  }
  return {{}, nullptr};
}

// The value must pass the node of each label that declares the key, and the first violation is
// returned. Only when no label declares it does the schema mode decide whether the key may exist
// at all.
std::optional<SchemaError> check_property_against_labels(const GraphSchema& schema, const MatchedLabels& matched,
                                                         std::string_view element, std::string_view key,
                                                         const Value& v) {
  // Has to come before the undeclared-key test: on an empty list undeclared_key_refused answers
  // true in either branch, and matched.front() would have no element to name.
  if (matched.empty()) return std::nullopt;
  bool declared = false;
  for (const auto& [label, root] : matched) {
    const PropertySchema* node = root->properties.find(key);
    if (node == nullptr) continue;
    declared = true;
    const NodeCheckContext ctx{element, label, schema.mode != SchemaMode::kClosed, true};
    ValuePath path;
    path.push_key(key);
    if (auto violation = first_value_violation(ctx, path, *node, v)) return violation;
  }
  if (!declared && undeclared_key_refused(schema.mode, matched)) {
    return SchemaError(SchemaError::UndeclaredProperty{element, std::string(matched.front().first), std::string(key)});
  }
  return std::nullopt;
}

// Present values are checked before required keys, so a wrong value is reported ahead of a missing
// one. A null map means no properties: there are no values to check, but the first required key is
// then missing.
std::optional<SchemaError> check_properties_against_labels(const GraphSchema& schema, const MatchedLabels& matched,
                                                           std::string_view element,
                                                           const PropertyMap* properties) {
  if (properties != nullptr) {
    for (const auto& entry : *properties) {
      if (auto e = check_property_against_labels(schema, matched, element, entry.key().view(), entry.value())) {
        return e;
      }
    }
  }
  for (const auto& [label, root] : matched) {
    for (const std::string& key : root->required) {
      if (properties == nullptr || !properties->contains(key)) {
        return SchemaError(SchemaError::MissingRequiredProperty{element, std::string(label), key});
      }
    }
  }
  return std::nullopt;
}

SchemaError coercion_failed(std::string_view element, std::string_view label, std::string name,
                            const PropertySchema& node, const Value& v, std::string_view reason) {
  return SchemaError::CoercionFailed{element,        std::string(label), std::move(name), fmt_schema_types(node),
                                     value_json_text(v), std::string(reason)};
}

// Converts every property that a matched label declares, in place.
std::optional<SchemaError> coerce_properties(const MatchedLabels& matched, std::string_view element,
                                             PropertyMap& properties) {
  // Conversion stops at the first failure, and the properties before it have then already been
  // converted in the caller's map.
  for (auto& entry : properties) {
    const auto [label, node] = declaring_label(matched, entry.key().view());
    if (node == nullptr) continue;
    // Passed without a move, because a failure message prints the original value.
    auto converted = coerce_to_schema_type(entry.value(), *node);
    if (!converted) {
      return coercion_failed(element, label, std::string(entry.key().view()), *node, entry.value(),
                             converted.error());
    }
    entry.value() = std::move(*converted);
  }
  return std::nullopt;
}

// The node a path inside a property reaches from `node` (segments from
// `start` on), none when it leaves the declared structure, or a TypeMismatch
// when alternatives lead to different nodes and the value fits none.
std::expected<const PropertySchema*, SchemaError> resolve_nested_node(
    std::string_view element, std::string_view label, const value::JsonPath& path, std::size_t start,
    const PropertySchema* node, const Value& v) {
  const auto segs = path.segments();
  for (std::size_t i = start; i < segs.size(); ++i) {
    // An index steps into items and a name into properties. The result is null when the node
    // itself does not declare that step.
    const PropertySchema* next = segs[i].is_index()
                                     ? node->items.get()
                                     : node->properties.find(segs[i].name());
    if (next != nullptr) {
      node = next;
      continue;
    }
    // Alternatives count only where the node does not declare the step directly. Each recursive
    // call resolves the rest of the path from segment i, so the outer loop does not resume after
    // this point.
    if (!node->any_of) return nullptr;
    std::vector<const PropertySchema*> candidates;
    for (const PropertySchema& alt : *node->any_of) {
      auto found = resolve_nested_node(element, label, path, i, &alt, v);
      if (!found) return found;
      if (*found == nullptr) continue;
      // Alternatives that lead to equal nodes count once, so a member declared the same way in two
      // of them is not ambiguous.
      const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const PropertySchema* c) { return schema_node_eq(*c, **found); });
      if (!seen) candidates.push_back(*found);
    }
    if (candidates.empty()) return nullptr;
    // A single candidate is returned without looking at the value.
    if (candidates.size() == 1) return candidates.front();
    // With several distinct nodes the value chooses, and where more than one fits, the order of
    // declaration decides.
    for (const PropertySchema* c : candidates) {
      if (value_conforms_to_schema_node(*c, v)) return c;
    }
    std::string expected = "union<";
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (k > 0) expected += "|";
      expected += fmt_schema_types(*candidates[k]);
    }
    expected += ">";
    return std::unexpected(SchemaError(SchemaError::TypeMismatch{
        element, std::string(label), value::fmt_json_path(path), std::move(expected), value::value_type_name(v)}));
  }
  // Reached once the segments are used up. With start equal to the segment count this is the node
  // passed in, which is the case for a path of just one property name.
  return node;
}

}  // namespace

// One label that allows extra keys is enough to accept them, in either branch; the branches differ
// in how an unset additional_properties counts.
bool undeclared_key_refused(SchemaMode mode, const MatchedLabels& matched) {
  // An unset additional_properties does not compare equal to false, so in open mode a key is
  // refused only if every matched label forbids extra keys explicitly.
  if (mode == SchemaMode::kOpen) {
    return std::all_of(matched.begin(), matched.end(),
                       [](const auto& m) { return m.second->additional_properties == false; });
  }
  // Here the lambda answers whether a label allows extra keys. An explicit setting decides; an
  // unset one allows them only if the node does not have the object type. Two unset labels typed
  // as object therefore refuse a key that open mode would accept.
  return std::none_of(matched.begin(), matched.end(), [](const auto& m) {
    const PropertySchema& node = *m.second;
    if (node.additional_properties) return *node.additional_properties;
    return !node.has_type(SchemaType::kObject);
  });
}

// An error means a label is refused, none means the schema is off, and a list, possibly empty,
// holds the declared labels. The list points to nodes inside the schema, so the schema must
// outlive it.
std::expected<std::optional<MatchedLabels>, SchemaError> lookup_vertex_label_schemas(
    const GraphSchema& schema, std::span<const ShortString> labels) {
  if (schema.mode == SchemaMode::kNone) return std::nullopt;
  const bool closed = schema.mode == SchemaMode::kClosed;
  // Without this test a vertex with no labels would skip the loop below and pass a closed schema
  // with an empty list.
  if (closed && labels.empty()) {
    return std::unexpected(SchemaError(
        SchemaError::UnknownVertexLabel{std::string(kUnlabeledLabel), declared_labels(schema.vertices)}));
  }
  MatchedLabels matched;
  for (const ShortString& label : labels) {
    if (const VertexSchema* v = schema.vertices.find(label.view())) {
      // Outside closed mode an undeclared label is skipped, so the vertex is held only to the
      // labels the schema knows.
      matched.emplace_back(label.view(), &v->schema);
    } else if (closed) {
      return std::unexpected(
          SchemaError(SchemaError::UnknownVertexLabel{std::string(label.view()), declared_labels(schema.vertices)}));
    }
  }
  return matched;
}

std::expected<std::optional<MatchedLabels>, SchemaError> lookup_edge_label_schema(
    const GraphSchema& schema, std::span<const ShortString> label) {
  if (schema.mode == SchemaMode::kNone) return std::nullopt;
  const std::string_view text = label_of(label);
  const bool closed = schema.mode == SchemaMode::kClosed;
  // An edge without a label gives none outside closed mode, which ends the callers' work before
  // any connection check.
  if (text.empty()) {
    if (!closed) return std::nullopt;
    return std::unexpected(
        SchemaError(SchemaError::UnknownEdgeLabel{std::string(kUnlabeledLabel), declared_labels(schema.edges)}));
  }
  if (const EdgeSchema* e = schema.edges.find(text)) return MatchedLabels{{text, &e->schema}};
  if (closed) {
    return std::unexpected(SchemaError(SchemaError::UnknownEdgeLabel{std::string(text), declared_labels(schema.edges)}));
  }
  // Unlike none, an empty list lets callers go on: the endpoints of a labelled but undeclared edge
  // still reach check_edge_connection, while its properties meet no constraint.
  return MatchedLabels{};
}

// Makes just two conversions, uuid text to a uuid and an integer to float64, and carries them into
// objects and lists. Any other mismatch is no error here: the value comes back unchanged and is
// left to a conformity check.
std::expected<Value, std::string_view> coerce_to_schema_type(Value v, const PropertySchema& node) {
  if (v.is_null()) return v;
  if (!node.types) {
    if (!node.any_of) return v;
    // Alternatives that accept the value as it stands are looked for first, so a value that
    // already fits one is not converted to suit an earlier one.
    for (const PropertySchema& alt : *node.any_of) {
      if (value_conforms_to_schema_node(alt, v)) return v;
    }
    for (const PropertySchema& alt : *node.any_of) {
      auto converted = coerce_to_schema_type(v, alt);
      // Success alone is not enough, because an unsuitable value also comes back unchanged as a
      // success; the result must really fit the alternative. A failed alternative is passed over.
      if (converted && value_conforms_to_schema_node(alt, *converted)) return converted;
    }
    return v;
  }
  if (const ShortString* s = v.as_string()) {
    // Text is parsed only under a uuid node, and there it must be canonical; other strings pass
    // untouched.
    if (!node.is_uuid_string()) return v;
    const auto uuid = value::parse_canonical_uuid(s->view());
    if (!uuid) return std::unexpected(kNotUuid);
    return Value::uuid(*uuid);
  }
  if (const auto i = v.as_int()) {
    // An integer is converted only where the node takes numbers but not integers: 3 becomes 3.0
    // under number and stays 3 under a node that lists both.
    if (!node.has_type(SchemaType::kNumber) || node.has_type(SchemaType::kInteger)) return v;
    // Compared on the signed side, so the magnitude of INT64_MIN never overflows.
    if (*i < -kExactFloatLimit || *i > kExactFloatLimit) return std::unexpected(kNotExactFloat);
    return Value::float64(static_cast<double>(*i));
  }
  if (value::PropertyMap* map = v.as_object()) {
    for (auto& entry : *map) {
      const PropertySchema* member = node.properties.find(entry.key().view());
      if (member == nullptr) continue;
      // The entry is moved out and written back after conversion. On failure only the reason is
      // returned and the partly converted object is dropped with v.
      auto converted = coerce_to_schema_type(std::move(entry.value()), *member);
      if (!converted) return std::unexpected(converted.error());
      entry.value() = std::move(*converted);
    }
    return v;
  }
  if (value::ValueList* list = v.as_list(); list != nullptr && node.items) {
    for (Value& item : *list) {
      auto converted = coerce_to_schema_type(std::move(item), *node.items);
      if (!converted) return std::unexpected(converted.error());
      item = std::move(*converted);
    }
  }
  return v;
}

// Labels come first, then conversion, then the checks, because the checks have to see the
// converted values. The conversions stay in properties even if a check then fails.
std::optional<SchemaError> check_new_vertex(const GraphSchema& schema, std::span<const ShortString> labels,
                                            PropertyMap& properties) {
  auto matched = lookup_vertex_label_schemas(schema, labels);
  if (!matched) return std::move(matched).error();
  if (!*matched) return std::nullopt;
  if (auto e = coerce_properties(**matched, "vertex", properties)) return e;
  return check_properties_against_labels(schema, **matched, "vertex", &properties);
}

std::optional<SchemaError> check_new_edge(const GraphSchema& schema, std::span<const ShortString> label,
                                          std::span<const ShortString> source_labels,
                                          std::span<const ShortString> target_labels, PropertyMap& properties) {
  auto matched = lookup_edge_label_schema(schema, label);
  if (!matched) return std::move(matched).error();
  if (!*matched) return std::nullopt;
  // Endpoints are checked before the conversion, so a refused connection leaves the properties as
  // they were.
  if (auto e = check_edge_connection(schema, label_of(label), source_labels, target_labels)) return e;
  if (auto e = coerce_properties(**matched, "edge", properties)) return e;
  return check_properties_against_labels(schema, **matched, "edge", &properties);
}

// Checks existing properties against a set of labels without converting them, so a value that
// would need conversion is judged as it stands.
std::optional<SchemaError> check_vertex_labels(const GraphSchema& schema, std::span<const ShortString> labels,
                                               const PropertyMap& properties) {
  auto matched = lookup_vertex_label_schemas(schema, labels);
  if (!matched) return std::move(matched).error();
  if (!*matched) return std::nullopt;
  return check_properties_against_labels(schema, **matched, "vertex", &properties);
}

// Covers endpoints and properties under the given label and converts nothing. A null map counts as
// having no properties, which fails if the label requires one.
std::optional<SchemaError> check_edge_relabel(const GraphSchema& schema, std::string_view label,
                                              std::span<const ShortString> source_labels,
                                              std::span<const ShortString> target_labels,
                                              const PropertyMap* properties) {
  const ShortString text(label);
  // Wraps the local text as a span of one label to share the lookup; an empty text counts as
  // unlabeled there.
  auto matched = lookup_edge_label_schema(schema, {&text, 1});
  if (!matched) return std::move(matched).error();
  if (!*matched) return std::nullopt;
  if (auto e = check_edge_connection(schema, label, source_labels, target_labels)) return e;
  return check_properties_against_labels(schema, **matched, "edge", properties);
}

namespace {

// Only the exact word "edge" selects the edge schema; any other element name is looked up as a
// vertex.
std::expected<std::optional<MatchedLabels>, SchemaError> lookup_element(const GraphSchema& schema,
                                                                        std::string_view element,
                                                                        std::span<const ShortString> labels) {
  return element == "edge" ? lookup_edge_label_schema(schema, labels) : lookup_vertex_label_schemas(schema, labels);
}

}  // namespace

// Returns the value to store, which can differ from the one passed in, so the caller has to use
// the result. Required keys are not looked at, since only this one property is written.
std::expected<Value, SchemaError> check_property_write(const GraphSchema& schema, std::string_view element,
                                                       std::span<const ShortString> labels, std::string_view key,
                                                       Value v) {
  auto matched = lookup_element(schema, element, labels);
  if (!matched) return std::unexpected(std::move(matched).error());
  if (!*matched) return v;
  if (const auto [label, node] = declaring_label(**matched, key); node != nullptr) {
    auto converted = coerce_to_schema_type(v, *node);
    if (!converted) {
      return std::unexpected(coercion_failed(element, label, std::string(key), *node, v, converted.error()));
    }
    v = std::move(*converted);
  }
  // Runs on the converted value and over all matched labels, because a second label may declare
  // the key differently from the one that decided the conversion.
  if (auto e = check_property_against_labels(schema, **matched, element, key, v)) return std::unexpected(std::move(*e));
  return v;
}

// The same check as check_property_write without the conversion, for a value that is to be judged
// as it is.
std::optional<SchemaError> check_value_write(const GraphSchema& schema, std::string_view element,
                                             std::span<const ShortString> labels, std::string_view key,
                                             const Value& v) {
  auto matched = lookup_element(schema, element, labels);
  if (!matched) return std::move(matched).error();
  if (!*matched) return std::nullopt;
  return check_property_against_labels(schema, **matched, element, key, v);
}

// Converts a value for its place inside a property. Conformity is consulted only to choose between
// alternatives, and the enclosing property is not checked as a whole.
std::expected<Value, SchemaError> check_nested_write(const GraphSchema& schema, std::string_view element,
                                                     std::span<const ShortString> labels,
                                                     const value::JsonPath& path, Value v) {
  auto matched = lookup_element(schema, element, labels);
  if (!matched) return std::unexpected(std::move(matched).error());
  // An empty path or one that starts with an index names no property, so the value passes
  // unchanged. The size test has to precede the access to path[0].
  if (!*matched || path.size() == 0 || path[0].is_index()) return v;
  const auto [label, root] = declaring_label(**matched, path[0].name());
  if (root == nullptr) return v;
  // The walk starts at segment 1 because declaring_label has already resolved segment 0. For
  // a.b[0], root is the node of a, and the walk goes through its property b to that node's items.
  auto node = resolve_nested_node(element, label, path, 1, root, v);
  if (!node) return std::unexpected(std::move(node).error());
  // The path leaves the declared structure, so there is no type to convert to.
  if (*node == nullptr) return v;
  auto converted = coerce_to_schema_type(v, **node);
  if (!converted) {
    return std::unexpected(
        coercion_failed(element, label, value::fmt_json_path(path), **node, v, converted.error()));
  }
  return std::move(*converted);
}

std::optional<SchemaError> check_property_removal(const GraphSchema& schema, std::string_view element,
                                                  std::span<const ShortString> labels, std::string_view key) {
  auto matched = lookup_element(schema, element, labels);
  // A failed label lookup is not passed on here, so a removal is refused only because a matched
  // label requires the key.
  if (!matched || !*matched) return std::nullopt;
  for (const auto& [label, root] : **matched) {
    // One label that requires the key is enough to refuse, and the first such label is named in
    // the error.
    if (std::find(root->required.begin(), root->required.end(), key) != root->required.end()) {
      return SchemaError(SchemaError::RequiredPropertyRemoval{element, std::string(label), std::string(key)});
    }
  }
  return std::nullopt;
}

}  // namespace knotwarden::graph::schema

/*
 * Checks the vertices and edges of a graph against a schema and gathers the violations into groups
 * instead of stopping at the first. Each element goes through validate_vertex or validate_edge,
 * which resolve its labels and hand its properties to check_properties; whatever they find ends up
 * in record, where violations of the same kind, element type, label and field share one group with
 * a count and a few sample ids. The validator's counters carry over from element to element, and
 * finish turns them into a sorted report and uses the validator up. The edge topology check also
 * stands alone, for callers that want an error for a single edge.
 */
#include "knotwarden/graph/schema/schema_validation.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "knotwarden/base/utf8.hpp"
#include "knotwarden/graph/schema/schema_checks.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/schema/value_check.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

namespace {

using error::SchemaError;

constexpr std::string_view kUnlabeled = "<unlabeled>";
constexpr std::size_t kSampleIdChars = 40;
constexpr std::size_t kOtherFieldChars = 80;

// The first `n` characters of a text (whole when shorter), and whether it
// was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t n) {
  // Steps by whole UTF-8 sequences, so a cut never splits a character. For "añb" and n = 2 the
  // position moves 1 byte, then 2, and the result is the 3 bytes of "añ", marked as cut. The view
  // points into the given text and lives no longer than it.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= text.size()) return {text, false};
    pos += base::decode_utf8(text, pos).len;
  }
  return {text.substr(0, pos), pos < text.size()};
}

bool has_label(std::span<const ShortString> labels, std::string_view label) {
  return std::any_of(labels.begin(), labels.end(), [&](const ShortString& l) { return l.view() == label; });
}

std::string joined_labels(std::span<const ShortString> labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += labels[i].view();
  }
  return out;
}

value::Value optional_text(const std::optional<std::string>& s) {
  return s ? value::string_value_from_text(*s) : value::Value::null();
}

}  // namespace

std::string_view violation_kind_name(ViolationKind k) noexcept {
  constexpr std::string_view kNames[] = {"unknown_label",        "missing_required", "type_mismatch",
                                         "constraint_violation", "undeclared_property",
                                         "invalid_topology",     "other"};
  return kNames[static_cast<std::size_t>(k)];
}

std::string label_set_text(std::span<const ShortString> labels) {
  if (labels.empty()) return "()";
  return "(:" + joined_labels(labels) + ")";
}

std::optional<SchemaError> check_edge_connection(const GraphSchema& schema, std::string_view edge_label,
                                                 std::span<const ShortString> source_labels,
                                                 std::span<const ShortString> target_labels) {
  // Connections bind in closed mode only, and an edge without a label is not judged here.
  if (schema.mode != SchemaMode::kClosed || edge_label.empty()) return std::nullopt;
  const EdgeSchema* e = schema.edges.find(edge_label);
  // An undeclared label, or one that lists no connections, leaves the endpoints free.
  if (e == nullptr || e->connections.empty()) return std::nullopt;
  for (const EdgeConnection& c : e->connections) {
    // Both ends must fit the same connection: with a->b and c->d declared, an edge a->d is
    // refused. "*" also accepts a vertex that has no labels.
    if ((c.from == "*" || has_label(source_labels, c.from)) && (c.to == "*" || has_label(target_labels, c.to))) {
      return std::nullopt;
    }
  }
  // The list of allowed patterns is built only once the edge is known to be refused, so accepted
  // edges do not pay for it.
  std::vector<std::string> allowed;
  allowed.reserve(e->connections.size());
  for (const EdgeConnection& c : e->connections) {
    allowed.push_back("(:" + c.from + ")-[:" + std::string(edge_label) + "]->(:" + c.to + ")");
  }
  return SchemaError(SchemaError::InvalidEdgeTopology{joined_labels(source_labels), std::string(edge_label),
                                                      joined_labels(target_labels), std::move(allowed)});
}

void SchemaValidator::record(ViolationKind kind, std::string_view element, std::string_view id,
                             std::string_view label, std::optional<std::string> field,
                             std::optional<std::string> detail) {
  std::optional<std::string> example;
  // A field path with an array index is rewritten before the key is built, and the exact path is
  // kept as the group's example. Text that does not parse as a path, or has no index, stays as it
  // is and gets no example.
  if (field && field->starts_with('$') && field->contains('[')) {
    if (auto path = value::parse_json_path(*field)) {
      const auto segs = path->segments();
      if (std::any_of(segs.begin(), segs.end(), [](const auto& s) { return s.is_index(); })) {
        example = std::move(field);
        field = value::fmt_json_path(segs, true);
      }
    }
  }
  // The zero bytes keep element and label from running together, and the \1 mark tells an absent
  // field from an empty one. The detail is not part of the key, so a group keeps the detail of its
  // first violation.
  std::string key;
  key.push_back(static_cast<char>(kind));
  key += element;
  key.push_back('\0');
  key += label;
  key.push_back('\0');
  if (field) {
    key.push_back('\1');
    key += *field;
  }
  Group* group = nullptr;
  if (const auto it = index_.find(key); it != index_.end()) {
    group = &groups_[it->second];
    // An element counts once per group: if two entries of one array map to the same field, the
    // second is dropped here. This relies on elements_checked_ having been raised before the
    // element's first record.
    if (group->last_element == elements_checked_) return;
  } else if (groups_.size() >= kMaxViolationGroups) {
    ++omitted_violations_;
    ++total_violations_;
    return;
  } else {
    // The index stores a position, not a pointer, because push_back may move the groups. It is
    // taken before the push, when size() is the position the new group will get.
    index_.emplace(std::move(key), groups_.size());
    Group g;
    g.group.kind = static_cast<std::uint8_t>(kind);
    // Points at a literal, so the report does not depend on the lifetime of the caller's text.
    g.group.element = element == "edge" ? std::string_view("edge") : std::string_view("vertex");
    g.group.label = std::string(label);
    g.group.field = std::move(field);
    g.group.example_field = std::move(example);
    g.group.detail = std::move(detail);
    groups_.push_back(std::move(g));
    group = &groups_.back();
  }
  ++total_violations_;
  ++group->group.count;
  group->last_element = elements_checked_;
  // Ids past the limit are not stored but still count, which lets finish work out how many were
  // left out.
  if (group->group.sample_ids.size() < kMaxSampleIds) {
    const auto [head, cut] = first_chars(id, kSampleIdChars);
    group->group.sample_ids.push_back(cut ? std::string(head) + "\u2026" : std::string(head));
  }
}

void SchemaValidator::record_nested(std::string_view element, std::string_view id, const SchemaError& e) {
  if (const auto* u = e.get_if<SchemaError::UndeclaredProperty>()) {
    record(ViolationKind::kUndeclaredProperty, element, id, u->label, u->property_name, std::nullopt);
  } else if (const auto* m = e.get_if<SchemaError::MissingRequiredProperty>()) {
    record(ViolationKind::kMissingRequired, element, id, m->label, m->property_name, std::nullopt);
  } else if (const auto* t = e.get_if<SchemaError::TypeMismatch>()) {
    record(ViolationKind::kTypeMismatch, element, id, t->label, t->property_name,
           "declared " + t->expected_type + ", found " + t->actual_type);
  } else if (const auto* c = e.get_if<SchemaError::ConstraintViolation>()) {
    record(ViolationKind::kConstraintViolation, element, id, c->label, c->property_name,
           c->constraint_rule + ", found " + c->actual_value);
  } else {
    // An error without a case of its own is grouped by the first 80 characters of its message, so
    // elements with the same message still fall together.
    const std::string message = e.message();
    record(ViolationKind::kOther, element, id, "", std::string(first_chars(message, kOtherFieldChars).first),
           std::nullopt);
  }
}

// Needs at least one matched label, since an undeclared key is reported under the first. A null
// property map means the element has none, so every required key is reported missing.
void SchemaValidator::check_properties(std::string_view element, std::string_view id,
                                       const Matched& matched, const PropertyMap* properties) {
  std::vector<SchemaError> nested;
  if (properties != nullptr) {
    for (const auto& entry : *properties) {
      const std::string_view key = entry.key().view();
      bool declared = false;
      // With several matched labels, a value must satisfy each one that declares the key, while a
      // single declaration is enough for the key to count as declared.
      for (const auto& [label, node] : matched) {
        const PropertySchema* member = node->properties.find(key);
        if (member == nullptr) continue;
        declared = true;
        const NodeCheckContext ctx{element, label, schema_.mode != SchemaMode::kClosed, true};
        ValuePath path;
        path.push_key(key);
        collect_value_violations(ctx, path, *member, entry.value(), nested);
      }
      if (!declared && undeclared_key_refused(schema_.mode, matched)) {
        nested.push_back(SchemaError::UndeclaredProperty{element, std::string(matched.front().first),
                                                         std::string(key)});
      }
    }
  }
  for (const SchemaError& e : nested) record_nested(element, id, e);
  // Required top-level keys are checked here because the loop above only sees keys that are
  // present. A key required by two labels is reported under both.
  for (const auto& [label, node] : matched) {
    for (const std::string& key : node->required) {
      if (properties == nullptr || !properties->contains(key)) {
        record(ViolationKind::kMissingRequired, element, id, label, key, std::nullopt);
      }
    }
  }
}

void SchemaValidator::validate_vertex(std::string_view id, std::span<const ShortString> labels,
                                      const PropertyMap& properties) {
  // Must come before any record call, which uses this number to recognise the current element.
  // With mode none the element is counted and nothing else is done.
  ++elements_checked_;
  const std::uint64_t before = total_violations_;
  if (schema_.mode == SchemaMode::kNone) return;
  const bool closed = schema_.mode == SchemaMode::kClosed;
  if (labels.empty() && closed) {
    record(ViolationKind::kUnknownLabel, "vertex", id, kUnlabeled, std::nullopt, std::nullopt);
  }
  Matched matched;
  for (const ShortString& label : labels) {
    // In closed mode an unknown label is reported, but the vertex's known labels still have their
    // properties checked.
    if (const VertexSchema* v = schema_.vertices.find(label.view())) {
      matched.emplace_back(label.view(), &v->schema);
    } else if (closed) {
      record(ViolationKind::kUnknownLabel, "vertex", id, label.view(), std::nullopt, std::nullopt);
    }
  }
  if (!matched.empty()) check_properties("vertex", id, matched, &properties);
  // Compares totals instead of setting a flag, so an element with several violations adds one.
  if (total_violations_ != before) ++violating_elements_;
}

void SchemaValidator::validate_edge(std::string_view id, std::span<const ShortString> label,
                                    std::span<const ShortString> source_labels,
                                    std::span<const ShortString> target_labels,
                                    const PropertyMap* properties) {
  ++elements_checked_;
  const std::uint64_t before = total_violations_;
  if (schema_.mode == SchemaMode::kNone) return;
  const bool closed = schema_.mode == SchemaMode::kClosed;
  // Only the first label of an edge is used; an empty list and an empty label both count as
  // unlabeled.
  const std::string_view text = label.empty() ? std::string_view() : label.front().view();
  if (text.empty()) {
    if (closed) record(ViolationKind::kUnknownLabel, "edge", id, kUnlabeled, std::nullopt, std::nullopt);
  } else if (const EdgeSchema* e = schema_.edges.find(text)) {
    // Only the presence of the error matters here. The endpoints go into the field, as
    // "(:A)-[:knows]->(:B)", so each combination of labels forms its own group. The properties are
    // checked even when the topology is wrong.
    if (closed && check_edge_connection(schema_, text, source_labels, target_labels)) {
      record(ViolationKind::kInvalidTopology, "edge", id, text,
             label_set_text(source_labels) + "-[:" + std::string(text) + "]->" + label_set_text(target_labels),
             std::nullopt);
    }
    check_properties("edge", id, Matched{{text, &e->schema}}, properties);
  } else if (closed) {
    record(ViolationKind::kUnknownLabel, "edge", id, text, std::nullopt, std::nullopt);
  }
  if (total_violations_ != before) ++violating_elements_;
}

// Moves the groups out, so it runs only on an expiring validator and only once.
error::SchemaViolationReport SchemaValidator::finish() && {
  error::SchemaViolationReport report;
  report.mode = schema_.mode;
  report.groups.reserve(groups_.size());
  for (Group& g : groups_) {
    // A count of 12 with 5 stored ids leaves 7 omitted.
    g.group.omitted_ids = g.group.count - g.group.sample_ids.size();
    report.groups.push_back(std::move(g.group));
  }
  std::stable_sort(report.groups.begin(), report.groups.end(),
                   [](const error::ViolationGroup& a, const error::ViolationGroup& b) {
                     // Largest groups first; the other fields only break ties, so equal counts
                     // still come out in a predictable order.
                     if (a.count != b.count) return a.count > b.count;
                     if (a.kind != b.kind) return a.kind < b.kind;
                     if (a.element != b.element) return a.element < b.element;
                     if (a.label != b.label) return a.label < b.label;
                     return a.field < b.field;  // an absent field sorts first
                   });
  report.omitted_violations = omitted_violations_;
  report.total_violations = total_violations_;
  report.violating_elements = violating_elements_;
  report.elements_checked = elements_checked_;
  return report;
}

error::SchemaViolationReport validate_graph_data(const TraversalGraph& graph, const GraphSchema& schema) {
  SchemaValidator validator(schema);
  for (const ElementRef ref : graph.vertices()) {
    const VertexRecord& v = *graph.vertex(ref);
    validator.validate_vertex(v.id.view(), v.labels, v.properties);
  }
  // Used for an endpoint that has no record; without labels it fits only a "*" connection and is
  // shown as "()".
  static const LabelList kNoLabels;
  for (const ElementRef ref : graph.edges()) {
    const EdgeRecord& e = *graph.edge(ref);
    const VertexRecord* source = graph.vertex(graph.edge_source(ref));
    const VertexRecord* target = graph.vertex(graph.edge_target(ref));
    const EdgeProperties props = graph.edge_properties(e);
    validator.validate_edge(e.id.view(), graph.edge_label_list(e), source ? source->labels : kNoLabels,
                            target ? target->labels : kNoLabels, props.get());
  }
  // The move is required because finish can only be called on an rvalue.
  return std::move(validator).finish();
}

value::Value violation_report_to_value(const error::SchemaViolationReport& report) {
  using value::Value;
  value::ValueList groups;
  groups.reserve(report.groups.size());
  for (const error::ViolationGroup& g : report.groups) {
    // Absent texts are inserted as null, so every group has the same 9 keys.
    value::PropertyMap m = value::new_object_map(9);
    m.insert("kind", value::string_value_from_text(violation_kind_name(static_cast<ViolationKind>(g.kind))));
    m.insert("element", value::string_value_from_text(g.element));
    m.insert("label", value::string_value_from_text(g.label));
    m.insert("field", optional_text(g.field));
    m.insert("example_field", optional_text(g.example_field));
    m.insert("detail", optional_text(g.detail));
    m.insert("count", saturated_count_value(g.count));
    value::ValueList ids;
    ids.reserve(g.sample_ids.size());
    for (const std::string& id : g.sample_ids) ids.push_back(value::string_value_from_text(id));
    m.insert("sample_ids", Value::list(std::move(ids)));
    m.insert("omitted_ids", saturated_count_value(g.omitted_ids));
    groups.push_back(Value::object(std::move(m)));
  }
  value::PropertyMap out = value::new_object_map(6);
  out.insert("mode", value::string_value_from_text(schema_mode_name(report.mode)));
  out.insert("elements_checked", saturated_count_value(report.elements_checked));
  out.insert("violating_elements", saturated_count_value(report.violating_elements));
  out.insert("total_violations", saturated_count_value(report.total_violations));
  out.insert("omitted_violations", saturated_count_value(report.omitted_violations));
  out.insert("groups", Value::list(std::move(groups)));
  return Value::object(std::move(out));
}

}  // namespace knotwarden::graph::schema

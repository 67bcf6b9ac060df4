/*
 * Compares, names and installs graph schemas. The equality functions build on one another:
 * graph_schema_eq walks the labels, schema_node_eq recurses through a label's property tree, and
 * the small helpers settle optional and boxed parts. The internal checks test data already in the
 * graph, either the edges around one vertex whose labels are about to change or the whole graph.
 * replace_schema runs the whole-graph check before it swaps the schema held in schema_, and inside
 * a unit it also logs the old one for undo.
 */
#include "knotwarden/graph/graph_schema.hpp"

#include <iterator>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/graph/internal/schema_checks.hpp"
#include "knotwarden/graph/schema/schema_validation.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

namespace {

// Indexed by the numeric value of SchemaType, so the order must match the enum: kInteger is 2 and
// reads "integer".
constexpr std::string_view kSchemaTypeNames[] = {"null",   "boolean", "integer", "number",
                                                 "string", "array",   "object"};

// An absent value equals only another absent one, so a present null value differs from no value at
// all.
bool optional_value_eq(const std::optional<value::Value>& a, const std::optional<value::Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;
}

bool optional_list_eq(const std::optional<value::ValueList>& a,
                      const std::optional<value::ValueList>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (!((*a)[i] == (*b)[i])) return false;
  }
  return true;
}

// A bound equals another only of the same kind: 5 and 5.0 are written apart.
bool bound_eq(const std::optional<NumericBound>& a, const std::optional<NumericBound>& b) {
  // Comparing bits is enough for floats because the reader stores negative zero as zero and admits
  // only finite numbers.
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || (a->kind == b->kind && a->bits == b->bits);
}

// The comparison is passed in so that schema_node_eq can hand itself over for `items` and recurse
// through the box. An empty box equals only another empty box.
template <typename T, typename Eq>
bool boxed_eq(const base::Boxed<T>& a, const base::Boxed<T>& b, Eq eq) {
  if (static_cast<bool>(a) != static_cast<bool>(b)) return false;
  return !a || eq(*a, *b);
}

}  // namespace

std::string_view schema_type_name(SchemaType t) noexcept {
  return kSchemaTypeNames[static_cast<std::size_t>(t)];
}

// The match is exact, case included, and the position found is the enum value: "array" at 5 gives
// kArray.
std::optional<SchemaType> schema_type_of_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kSchemaTypeNames); ++i) {
    if (kSchemaTypeNames[i] == name) return static_cast<SchemaType>(i);
  }
  return std::nullopt;
}

// The kind is lost in the text: integer 1 and float 1.0 both give "1", though bound_eq holds them
// different. Equal texts therefore do not prove equal bounds.
std::string numeric_bound_text(const NumericBound& b) {
  if (b.is_int()) return std::to_string(b.int_value());
  std::string out;
  base::append_float_plain(out, b.float_value());
  return out;
}

// A field added to Constraints must be added here and in constraints_eq too, or a node holding
// only that field would count as empty.
bool Constraints::empty() const noexcept {
  return !minimum && !maximum && !exclusive_minimum && !exclusive_maximum && !min_length &&
         !max_length && !pattern && !min_items && !max_items && !enum_values && !const_value;
}

bool Annotations::empty() const noexcept {
  // Presence counts, not content: `deprecated` set to false, or an empty title, still makes this
  // non-empty.
  return !title && !description && !comment && !examples && !deprecated && !default_value;
}

PropertySchema::PropertySchema() = default;
PropertySchema::PropertySchema(const PropertySchema&) = default;
PropertySchema::PropertySchema(PropertySchema&&) noexcept = default;
PropertySchema& PropertySchema::operator=(const PropertySchema&) = default;
PropertySchema& PropertySchema::operator=(PropertySchema&&) noexcept = default;
PropertySchema::~PropertySchema() = default;

PropertySchema PropertySchema::of_type(SchemaType t) {
  PropertySchema node;
  // Builds a list of one element, t; the 1 is the count.
  node.types.emplace(1, t);
  return node;
}

// Looks for the exact type only: a node of type number answers false for kInteger, and a node
// without types answers false for every type.
bool PropertySchema::has_type(SchemaType t) const noexcept {
  if (!types) return false;
  for (const SchemaType x : *types) {
    if (x == t) return true;
  }
  return false;
}

bool PropertySchema::is_uuid_string() const noexcept {
  return format == SchemaFormat::kUuid && has_type(SchemaType::kString);
}

bool constraints_eq(const Constraints& a, const Constraints& b) {
  // Two schemas read separately may hold distinct compiled objects for one pattern, so the source
  // text is compared. An absent pattern stays apart from an empty one.
  const auto pattern_text = [](const value::CompiledPatternRef& p) -> std::optional<std::string_view> {
    if (!p) return std::nullopt;
    return std::string_view(p->pattern());
  };
  return bound_eq(a.minimum, b.minimum) && bound_eq(a.maximum, b.maximum) &&
         bound_eq(a.exclusive_minimum, b.exclusive_minimum) &&
         bound_eq(a.exclusive_maximum, b.exclusive_maximum) && a.min_length == b.min_length &&
         a.max_length == b.max_length && pattern_text(a.pattern) == pattern_text(b.pattern) &&
         a.min_items == b.min_items && a.max_items == b.max_items &&
         optional_list_eq(a.enum_values, b.enum_values) &&
         optional_value_eq(a.const_value, b.const_value);
}

bool annotations_eq(const Annotations& a, const Annotations& b) {
  return a.title == b.title && a.description == b.description && a.comment == b.comment &&
         optional_list_eq(a.examples, b.examples) && a.deprecated == b.deprecated &&
         optional_value_eq(a.default_value, b.default_value);
}

bool schema_node_eq(const PropertySchema& a, const PropertySchema& b) {
  if (a.types != b.types || a.format != b.format || a.required != b.required ||
      a.additional_properties != b.additional_properties) {
    return false;
  }
  if (!boxed_eq(a.items, b.items, schema_node_eq)) return false;
  if (a.properties.size() != b.properties.size()) return false;
  // Keys are unique within a map, so equal sizes plus every key of a found in b mean equal key
  // sets. {x, y} equals {y, x}, while {x, y} against {x, z} fails when y is looked up.
  for (const auto& [key, node] : a.properties) {
    const PropertySchema* other = b.properties.find(key);
    if (other == nullptr || !schema_node_eq(node, *other)) return false;
  }
  if (a.any_of.has_value() != b.any_of.has_value()) return false;
  if (a.any_of) {
    if (a.any_of->size() != b.any_of->size()) return false;
    // Alternatives are compared by position, so the same ones in another order make the nodes
    // unequal.
    for (std::size_t i = 0; i < a.any_of->size(); ++i) {
      if (!schema_node_eq((*a.any_of)[i], (*b.any_of)[i])) return false;
    }
  }
  return boxed_eq(a.constraints, b.constraints, constraints_eq) &&
         boxed_eq(a.annotations, b.annotations, annotations_eq);
}

bool graph_schema_eq(const GraphSchema& a, const GraphSchema& b) {
  if (a.mode != b.mode || !optional_value_eq(a.meta, b.meta)) return false;
  if (a.vertices.size() != b.vertices.size() || a.edges.size() != b.edges.size()) return false;
  for (const auto& [label, v] : a.vertices) {
    const VertexSchema* other = b.vertices.find(label);
    if (other == nullptr || !schema_node_eq(v.schema, other->schema)) return false;
  }
  for (const auto& [label, e] : a.edges) {
    const EdgeSchema* other = b.edges.find(label);
    if (other == nullptr || e.connections != other->connections ||
        !schema_node_eq(e.schema, other->schema)) {
      return false;
    }
  }
  return true;
}

GraphSchema clone_schema(const GraphSchema& schema) { return schema; }

namespace internal {

// Runs before a label change is made: next_labels stands for the labels the vertex will have,
// while its record still holds the old ones. The label writes call it with the schema lock held
// shared, and the first refused edge ends it.
Status check_incident_edges_against_schema(const TraversalGraph& graph, const GraphSchema& schema,
                                           ElementRef vertex, const LabelList& next_labels) {
  if (schema.mode != SchemaMode::kClosed) return {};
  const auto labels_of = [&](ElementRef v) -> std::span<const ShortString> {
    // Applies to whichever end the vertex is, and to both ends of a loop.
    if (v == vertex) return next_labels;
    const VertexRecord* rec = graph.vertex(v);
    if (rec == nullptr) return {};
    return rec->labels;
  };
  for (const bool out : {true, false}) {
    for (const AdjacentEdge adjacent : out ? graph.out_edges(vertex) : graph.in_edges(vertex)) {
      const ElementRef e = adjacent.edge();
      const EdgeRecord& record = adjacent.record();
      const auto label = graph.edge_label_list(record);
      // An edge without a label has no schema entry to look its connections up in.
      if (label.empty()) continue;
      if (auto refused = schema::check_edge_connection(schema, label.front().view(),
                                                       labels_of(graph.edge_source(e)),
                                                       labels_of(graph.edge_target(e)))) {
        return fail(schema_refusal(std::move(*refused)));
      }
    }
  }
  return {};
}

Status validate_graph_against_schema(const TraversalGraph& graph, const GraphSchema& schema) {
  if (schema.mode == SchemaMode::kNone) return {};
  error::SchemaViolationReport report = schema::validate_graph_data(graph, schema);
  if (report.total_violations == 0) return {};
  return fail(schema_refusal(error::SchemaError::ExistingDataViolatesSchema{
      base::Boxed<error::SchemaViolationReport>(std::move(report))}));
}

}  // namespace internal

Status TraversalGraph::replace_schema(GraphSchema schema) {
  std::unique_ptr<GraphSchema> before;
  // Outside a unit there is nothing to roll back, so the copy is skipped and `before` stays null.
  if (depth_ > 0) {
    SharedGuard g(schema_->lock);
    before = std::make_unique<GraphSchema>(clone_schema(schema_->schema));
  }
  // Checks the candidate before it is installed, so a refusal leaves the old schema and the undo
  // log as they were. The scan reads the argument, not schema_, so the exclusive lock below is
  // held only for the move.
  KW_TRY(internal::validate_graph_against_schema(*this, schema));
  {
    ExclusiveGuard g(schema_->lock);
    schema_->schema = std::move(schema);
  }
  // Logged only after the swap, so a refused schema leaves no undo entry.
  if (before && depth_ > 0) {
    undo_log_.push_back(undo::SchemaReplaced{std::move(before)});
    has_writes_ = true;
  }
  return {};
}

}  // namespace knotwarden::graph

// Writes and removals at a JSON path inside a property. Under schema mode
// none the before image is recorded first and the write happens in place;
// under a schema the new whole value is built on a copy and checked first.
#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/internal/schema_checks.hpp"
#include "knotwarden/graph/label_rules.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {

namespace {

Error path_error(error::GraphError e) { return internal::graph_error(std::move(e)); }

// A path must begin with the property's name, so an empty path or one that begins with another
// kind of segment is refused. The size is tested first because path[0] needs a segment to exist.
// Callers rely on this check before they take path[0].name() and path.size() - 1.
Status check_first_segment(const value::JsonPath& path) {
  if (path.size() == 0 || !path[0].is_name()) {
    return fail(path_error(error::GraphError::InvalidPropertyPath{
        value::fmt_json_path(path.segments()), error::JsonPathError::FirstSegmentNotName{}}));
  }
  return {};
}

// Returns a copy of the mode and lets the lock go on return, so the callers hold nothing when they
// later take the same lock for their schema checks.
SchemaMode schema_mode(const SchemaState& state) {
  SharedGuard g(state.lock);
  return state.schema.mode;
}

}  // namespace

// Takes one of two roads by schema mode. Without a schema the value is set straight inside the
// stored property; with one, the whole new value is built beside the old, checked, and only then
// put in its place, so a refused write leaves the property untouched.
Status TraversalGraph::set_vertex_property_path(ElementRef ref, const value::JsonPath& path,
                                                Value value) {
  KW_TRY(check_first_segment(path));
  const std::string_view key = path[0].name();
  // The last argument is the number of segments below the property: 0 for a path that is only a
  // name, 2 for a path of three segments.
  KW_TRY(check_property_value(key, value, path.size() - 1));
  if (schema_mode(*schema_) == SchemaMode::kNone) {
    // Must come before the in-place set, which overwrites part of the old value; afterwards there
    // would be no before image left to record.
    record_vertex_property_undo(ref, key);
    if (!vertex_live(ref)) return fail(internal::element_removed(ElementKind::kVertex));
    auto r = value::set_property_at_json_path(vertex_mut(ref).properties, path, std::move(value));
    if (!r) return fail(path_error(std::move(r).error()));
    reencode_vertex_property(ref, key);
    return {};
  }
  if (!vertex_live(ref)) return fail(internal::element_removed(ElementKind::kVertex));
  VertexRecord& v = vertex_mut(ref);
  // Declared outside the locked block so that the checked pair outlives the guard: the schema lock
  // covers the checks and the building, not the write to the record.
  std::optional<std::pair<ShortString, Value>> next;
  {
    SharedGuard g(schema_->lock);
    // Two checks are made: this one looks at the new value at its place in the path and hands back
    // the value to store, and the later one looks at the whole property once that value is built
    // in.
    KW_ASSIGN_OR_RETURN(value, internal::check_nested_write_against_schema(
                                   schema_->schema, ElementKind::kVertex, v.labels, path,
                                   std::move(value)));
    auto built = value::property_value_after_json_path_set(v.properties.find(key), path,
                                                           std::move(value));
    if (!built) return fail(path_error(std::move(built).error()));
    KW_TRY(internal::check_value_write_against_schema(schema_->schema, ElementKind::kVertex,
                                                      v.labels, key, built->second));
    next = std::move(*built);
  }
  // Recorded only once every check has passed, so a write refused by the schema or the path adds
  // no undo entry.
  record_vertex_property_undo(ref, key);
  v.properties.insert(std::move(next->first), std::move(next->second));
  reencode_vertex_property(ref, key);
  return {};
}

Status TraversalGraph::set_edge_property_path(ElementRef ref, const value::JsonPath& path,
                                              Value value) {
  KW_TRY(check_first_segment(path));
  const std::string_view key = path[0].name();
  KW_TRY(check_property_value(key, value, path.size() - 1));
  if (schema_mode(*schema_) == SchemaMode::kNone) {
    record_edge_property_undo(ref, key);
    // edge_properties_mut takes only the slot, not the stamp, so this test must come first: the
    // slot of a removed edge may by now hold another one.
    if (!edge_live(ref)) return fail(internal::element_removed(ElementKind::kEdge));
    PropertyMap& props = edge_properties_mut(ref.slot);
    auto r = value::set_property_at_json_path(props, path, std::move(value));
    if (!r) return fail(path_error(std::move(r).error()));
    reencode_edge_property(ref, key);
    return {};
  }
  if (!edge_live(ref)) return fail(internal::element_removed(ElementKind::kEdge));
  EdgeRecord& e = edge_mut(ref);
  PropertyMap& props = edge_properties_mut(ref.slot);
  // Same order as for a vertex: build and check under the schema lock, release it, record the
  // undo, then insert.
  std::optional<std::pair<ShortString, Value>> next;
  {
    SharedGuard g(schema_->lock);
    KW_ASSIGN_OR_RETURN(value, internal::check_nested_write_against_schema(
                                   schema_->schema, ElementKind::kEdge, edge_label_list(e), path,
                                   std::move(value)));
    auto built = value::property_value_after_json_path_set(
        props.find(key), path, std::move(value));
    if (!built) return fail(path_error(std::move(built).error()));
    KW_TRY(internal::check_value_write_against_schema(schema_->schema, ElementKind::kEdge,
                                                      edge_label_list(e), key, built->second));
    next = std::move(*built);
  }
  record_edge_property_undo(ref, key);
  props.insert(std::move(next->first), std::move(next->second));
  reencode_edge_property(ref, key);
  return {};
}

// As for the name form, a removed owner makes the removal a no-op, whatever
// the path.
Status TraversalGraph::remove_vertex_property_path(ElementRef ref, const value::JsonPath& path) {
  if (!vertex_live(ref)) return {};
  // A path that is only a name removes the whole property, which is left to the name form; what
  // follows deals with paths that reach inside a value.
  if (path.size() == 1 && path[0].is_name()) return remove_vertex_property(ref, path[0].name());
  // Where the setters refuse such a path with an error, a removal succeeds without doing anything,
  // as it names no property.
  if (path.size() == 0 || !path[0].is_name()) return {};
  const std::string_view key = path[0].name();
  VertexRecord& v = vertex_mut(ref);
  // Unlike the setters, a removal does not look at the schema mode: it builds the remaining value
  // beside the old one and checks it in every mode.
  auto next = value::property_value_after_json_path_remove(v.properties.find(key), path);
  // No resulting value means there is nothing to change, so the call succeeds without an undo
  // entry or a write.
  if (!next) return {};
  {
    // What remains must still fit: a removed member may be required.
    SharedGuard g(schema_->lock);
    KW_TRY(internal::check_value_write_against_schema(schema_->schema, ElementKind::kVertex,
                                                      v.labels, key, next->second));
  }
  record_vertex_property_undo(ref, key);
  v.properties.insert(std::move(next->first), std::move(next->second));
  return {};
}

Status TraversalGraph::remove_edge_property_path(ElementRef ref, const value::JsonPath& path) {
  // Comes before edge_mut and the slot-only edge_properties_mut, so that a stale reference never
  // reaches the properties of an edge that took over its slot.
  if (!edge_live(ref)) return {};
  if (path.size() == 1 && path[0].is_name()) return remove_edge_property(ref, path[0].name());
  if (path.size() == 0 || !path[0].is_name()) return {};
  const std::string_view key = path[0].name();
  EdgeRecord& e = edge_mut(ref);
  PropertyMap& props = edge_properties_mut(ref.slot);
  auto next = value::property_value_after_json_path_remove(props.find(key), path);
  if (!next) return {};
  {
    SharedGuard g(schema_->lock);
    // A refusal here returns before the undo and the insert, so the edge keeps its old value
    // whole.
    KW_TRY(internal::check_value_write_against_schema(schema_->schema, ElementKind::kEdge,
                                                      edge_label_list(e), key, next->second));
  }
  record_edge_property_undo(ref, key);
  props.insert(std::move(next->first), std::move(next->second));
  return {};
}

}  // namespace knotwarden::graph

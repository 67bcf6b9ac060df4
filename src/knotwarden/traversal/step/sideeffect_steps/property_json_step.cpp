/*
 * Writes the members of a fixed JSON object onto the vertex that arrives. The constructor sorts
 * the members once, and display and mutate then both read that sorted document. mutate validates
 * the input and the depth of every member before it asks for write access, so a refused document
 * changes nothing.
 */
#include "knotwarden/traversal/step/sideeffect_steps/property_json_step.hpp"

#include <algorithm>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::traversal::step {

namespace {

// Keys compare as text, so "10" comes before "2". Anything but an object is returned unchanged,
// which lets mutate name its kind in the error. The pointers being sorted refer into `document`,
// which must stay intact until the copy is made.
value::Value members_in_key_order(value::Value document) {
  const value::PropertyMap* object = document.as_object();
  if (object == nullptr) return document;
  std::vector<const value::PropertyMap::Entry*> members;
  members.reserve(object->size());
  for (const value::PropertyMap::Entry& e : *object) members.push_back(&e);
  std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return a->key().view() < b->key().view();
  });
  value::PropertyMap sorted;
  for (const value::PropertyMap::Entry* e : members) sorted.insert(e->key(), e->value());
  return value::Value::object(std::move(sorted));
}

// The JSON kind of a document that is not an object.
std::string json_kind(const value::Value& v) {
  if (v.is_null()) return "null";
  if (v.as_bool().has_value()) return "boolean";
  if (v.as_number() != nullptr) return "number";
  if (v.as_string() != nullptr || v.as_compressed() != nullptr) return "string";
  if (v.as_list() != nullptr) return "array";
  return std::string(value::value_type_name(v));
}

}  // namespace

PropertyJsonStep::PropertyJsonStep(value::Value document)
    : document_(members_in_key_order(std::move(document))) {}

void PropertyJsonStep::display(std::string& out) const {
  out += "property_json(";
  append_json_string(out, value::value_to_json_text_lenient(document_));
  out += ")";
}

Result<TraverserBatch> PropertyJsonStep::mutate(TraversalContext& ctx, TraverserBatch input) const {
  if (input.empty()) return fail(error::type_mismatch_error({"vertex", "edge"}, "null"));
  const value::VertexRef* vertex = input.front().value.as_vertex();
  if (vertex == nullptr) {
    return fail(error::type_mismatch_error_for_kind({"vertex"}, input.front().value.kind()));
  }
  const value::PropertyMap* object = document_.as_object();
  if (object == nullptr) return fail(error::type_mismatch_error({"object"}, json_kind(document_)));
  // With no members there is nothing to write, so the vertex passes without write access being
  // requested.
  if (object->empty()) return input;
  const std::uint64_t limit = ctx.options.max_value_depth;
  // A separate pass, so that one member nested too deeply stops the step before any other member
  // is written.
  for (const value::PropertyMap::Entry& e : *object) {
    if (value::value_depth_exceeds(e.value(), limit)) return fail(value_depth_limit_error(limit));
  }
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
  const graph::ElementRef ref = graph::to_element_ref(*vertex);
  for (const value::PropertyMap::Entry& e : *object) {
    // The value is cloned because the step keeps its document for the next traverser.
    KW_TRY(g->set_vertex_property(ref, e.key(), value::clone_value(e.value())));
  }
  return input;
}

}  // namespace knotwarden::traversal::step

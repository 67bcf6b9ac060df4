/*
 * Keeps or drops an element by its id text, with listed() as the one place where ids are compared.
 * test() starts from a traverser's reference and has to look up the live record first; the two
 * record tests are handed the record and go straight to the comparison.
 */
#include "knotwarden/traversal/step/filter_steps/has_id_step.hpp"

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step {

void HasIdStep::display(std::string& out) const {
  out += "has_id(";
  out += value::render_str_list(ids_, ids_.size());
  out += ')';
}

bool HasIdStep::listed(std::string_view id) const {
  // A repeated id changes nothing, since the first match returns.
  for (const value::ShortString& want : ids_) {
    if (want.view() == id) return true;
  }
  return false;
}

Result<bool> HasIdStep::test(TraversalContext& ctx, const Traverser& t) const {
  const value::TraverserValue& v = t.value;
  if (const value::VertexRef* vr = v.as_vertex()) {
    const graph::VertexRecord* rec = live_vertex(ctx, *vr);
    // The null check has to come first: a removed vertex has no record to read an id from.
    return rec != nullptr && listed(rec->id.view());
  }
  if (const value::EdgeRef* er = v.as_edge()) {
    const graph::EdgeRecord* rec = live_edge(ctx, *er);
    return rec != nullptr && listed(rec->id.view());
  }
  return fail(kind_cast_error({"vertex", "edge"}, v));
}

Result<bool> HasIdStep::test_vertex_record(const graph::VertexRecord& rec) const { return listed(rec.id.view()); }

Result<bool> HasIdStep::test_edge_record(const graph::TraversalGraph&, const graph::EdgeRecord& rec) const { return listed(rec.id.view()); }

}  // namespace knotwarden::traversal::step

/*
 * Turns a traverser at an edge into traversers at the edge's end vertices. expand gets the edge
 * through edge_of, which fails for other kinds of value, and for other_v also searches the path
 * backwards with path_origin. Only then does it consult the graph, check that the edge is live and
 * emit the source, the target or both.
 */
#include "knotwarden/traversal/step/flatmap_steps/edge_end_steps.hpp"

#include <optional>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;

// The edge a traverser stands at, or the cast error naming its kind (a
// record is named "object", like an object map).
Result<value::EdgeRef> edge_of(const TraverserValue& v) {
  if (const value::EdgeRef* e = v.as_edge()) return *e;
  if (const value::EdgePropertyValue* p = v.as_edge_property()) return p->edge;
  const std::string_view kind = v.kind() == TraverserKind::kRecord
                                    ? std::string_view("object")
                                    : value::traverser_kind_name(v.kind());
  return fail(error::type_mismatch_error({"edge or edgeProperty"}, std::string(kind)));
}

// The newest vertex position on the path, or none.
std::optional<value::VertexRef> path_origin(const value::PathArena& arena, PathRef at) {
  // Follows previous from the newest entry back. The edge itself may be the newest entry and is
  // passed over, as it is no vertex. The loop ends at a reference the arena does not hold, such as
  // kNoPath.
  while (arena.contains(at)) {
    const value::PathEntry& e = arena.entry(at);
    if (const value::VertexRef* v = e.value.as_vertex()) return *v;
    at = e.previous;
  }
  return std::nullopt;
}

}  // namespace

StepId EdgeEndStep::step_id(EdgeEnd which) {
  switch (which) {
    case EdgeEnd::kOut:
      return StepId::kOutV;
    case EdgeEnd::kIn:
      return StepId::kInV;
    case EdgeEnd::kBoth:
      return StepId::kBothV;
    case EdgeEnd::kOther:
      return StepId::kOtherV;
  }
  // Reached only by a value outside the enumerators.
  return StepId::kOutV;
}

void EdgeEndStep::display(std::string& out) const {
  out += entry_name();
  out += "()";
}

PathRequirement EdgeEndStep::path_requirement() const {
  return which_ == EdgeEnd::kOther ? PathRequirement::whole() : PathRequirement::none();
}

Status EdgeEndStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  KW_ASSIGN_OR_RETURN(const value::EdgeRef edge, edge_of(t.value));
  std::optional<value::VertexRef> origin;
  if (which_ == EdgeEnd::kOther) {
    origin = path_origin(ctx.path_arena, t.path);
    if (!origin) {
      return fail(error::make_error(error::TraverserError::OtherVWithoutOrigin{value::element_ref_text(edge)}));
    }
  }
  // A context without a graph gives no output and no error.
  if (ctx.graph == nullptr) return {};
  const graph::TraversalGraph& g = *ctx.graph;
  const graph::ElementRef at = graph::to_element_ref(edge);
  if (!g.edge_live(at)) return {};
  const graph::ElementRef source = g.edge_source(at);
  const graph::ElementRef target = g.edge_target(at);
  const auto emit = [&](graph::ElementRef r) {
    out.push_back(Traverser{TraverserValue::vertex(graph::to_vertex_ref(r)), t.path, t.bulk, t.sack});
  };
  switch (which_) {
    case EdgeEnd::kOut:
      emit(source);
      break;
    case EdgeEnd::kIn:
      emit(target);
      break;
    case EdgeEnd::kBoth:
      emit(source);
      emit(target);
      break;
    case EdgeEnd::kOther:
      // The origin is compared with the source alone. On an edge from a to b, origin a gives b and
      // origin b gives a; an origin that is neither end also gives a. On a self-loop both answers
      // are the same vertex, emitted once.
      emit(graph::to_element_ref(*origin) == source ? target : source);
      break;
  }
  return {};
}

}  // namespace knotwarden::traversal::step

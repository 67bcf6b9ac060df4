#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/script_form.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;

enum class Direction : std::uint8_t { kOut, kIn };

// The vertex a traverser stands at, or the cast error naming its kind (a
// record is named "object", like an object map).
Result<value::VertexRef> start_vertex(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kVertex:
      return *v.as_vertex();
    case TraverserKind::kVertexProperty:
      return v.as_vertex_property()->vertex;
    case TraverserKind::kComputed:
      if (v.as_computed()->has_origin()) return v.as_computed()->origin;
      break;
    default:
      break;
  }
  const std::string_view kind = v.kind() == TraverserKind::kRecord
                                    ? std::string_view("object")
                                    : value::traverser_kind_name(v.kind());
  return fail(error::type_mismatch_error({"vertex", "vertexProperty", "computed (linked to vertex)"},
                                         std::string(kind)));
}

// Calls `visit(edge_slot, far_end)` for each edge of one incident list of a
// live vertex, newest first. The far end is read from the edge itself: no
// vertex is looked up.
template <typename Visit>
void walk(const graph::TraversalGraph& g, std::uint32_t vertex_slot, Direction d, Visit&& visit) {
  const std::span<const graph::EdgeSlot> edges = g.edge_slots();
  std::uint32_t e = d == Direction::kOut ? g.first_out_edge(vertex_slot)
                                         : g.first_in_edge(vertex_slot);
  while (e < edges.size()) {
    const graph::EdgeSlot& slot = edges[e];
    const graph::EdgeRecord& rec = *slot.record;
    const value::VertexRef far =
        d == Direction::kOut ? value::VertexRef{slot.target, rec.target_stamp}
                             : value::VertexRef{slot.source, rec.source_stamp};
    visit(e, rec, far);
    e = d == Direction::kOut ? slot.next_out : slot.next_in;
  }
}

// The lists an adjacency walks, in order, and whether it yields edges.
struct Plan {
  Direction first;
  std::optional<Direction> second;
  bool edges;
};

Plan plan_of(Adjacency a) {
  switch (a) {
    case Adjacency::kOut: return {Direction::kOut, std::nullopt, false};
    case Adjacency::kIn: return {Direction::kIn, std::nullopt, false};
    case Adjacency::kBoth: return {Direction::kOut, Direction::kIn, false};
    case Adjacency::kOutE: return {Direction::kOut, std::nullopt, true};
    case Adjacency::kInE: return {Direction::kIn, std::nullopt, true};
    case Adjacency::kBothE: return {Direction::kIn, Direction::kOut, true};
  }
  return {Direction::kOut, std::nullopt, false};
}

}  // namespace

std::string_view AdjacencyStep::entry_name(Adjacency which) {
  switch (which) {
    case Adjacency::kOut: return "out";
    case Adjacency::kIn: return "in";
    case Adjacency::kBoth: return "both";
    case Adjacency::kOutE: return "out_e";
    case Adjacency::kInE: return "in_e";
    case Adjacency::kBothE: return "both_e";
  }
  return "out";
}

void AdjacencyStep::display(std::string& out) const {
  out += entry_name();
  out += '(';
  if (labels_) {
    std::vector<std::string_view> views;
    views.reserve(labels_->size());
    for (const value::ShortString& l : *labels_) views.push_back(l.view());
    out += value::render_str_list(views, views.size());
  }
  out += ')';
}

bool AdjacencyStep::passes(const std::optional<value::ShortString>& edge_label) const {
  if (!labels_) return true;
  if (!edge_label) return false;
  const std::string_view text = edge_label->view();
  for (const value::ShortString& l : *labels_) {
    if (l.view() == text) return true;
  }
  return false;
}

Status AdjacencyStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  KW_ASSIGN_OR_RETURN(const value::VertexRef start, start_vertex(t.value));
  const graph::TraversalGraph& g = *ctx.graph;
  if (!g.vertex_live(graph::to_element_ref(start))) return {};
  const Plan plan = plan_of(which_);
  const auto emit = [&](std::uint32_t e, const graph::EdgeRecord& rec, value::VertexRef far) {
    if (!passes(rec.label)) return;
    TraverserValue v = plan.edges ? TraverserValue::edge({e, rec.stamp}) : TraverserValue::vertex(far);
    out.push_back(Traverser{std::move(v), t.path, t.bulk, t.sack});
  };
  walk(g, start.slot, plan.first, emit);
  if (plan.second) walk(g, start.slot, *plan.second, emit);
  return {};
}

Result<std::uint64_t> AdjacencyStep::count_one(TraversalContext& ctx, const Traverser& t) const {
  KW_ASSIGN_OR_RETURN(const value::VertexRef start, start_vertex(t.value));
  const graph::TraversalGraph& g = *ctx.graph;
  if (!g.vertex_live(graph::to_element_ref(start))) return std::uint64_t{0};
  const Plan plan = plan_of(which_);
  std::uint64_t n = 0;
  const auto count = [&](std::uint32_t, const graph::EdgeRecord& rec, value::VertexRef) {
    if (passes(rec.label)) ++n;
  };
  walk(g, start.slot, plan.first, count);
  if (plan.second) walk(g, start.slot, *plan.second, count);
  return checked_bulk_mul(n, t.bulk, entry_name());
}

}  // namespace knotwarden::traversal::step

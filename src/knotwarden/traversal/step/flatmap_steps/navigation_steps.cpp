/*
 * Expands a traverser into neighbouring vertices or incident edges by walking adjacency lists.
 * expand(), expand_part() and count_one() open alike: they resolve the start vertex, finish empty
 * when it is not live, turn the adjacency into a Plan and the labels into ids. expand() then emits
 * everything, expand_part() emits a bounded slice and returns where to go on, and count_one() only
 * counts. The three must agree on which edges pass, so they share plan_of(), wanted_labels() and
 * passes().
 */
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserKind;
using value::TraverserValue;

enum class Way : std::uint8_t { kOut, kIn };

// Calls `visit(edge)` for each edge of one direction of a live vertex,
// newest first. The far end and the label come from the adjacency itself:
// no edge record and no vertex is read.
template <typename Visit>
void walk(const graph::TraversalGraph& g, graph::ElementRef vertex, Way d, Visit&& visit) {
  const graph::EdgeDirection dir =
      d == Way::kOut ? graph::EdgeDirection::kOut : graph::EdgeDirection::kIn;
  for (const graph::AdjacentEdge e : g.edge_range(vertex, dir)) visit(e);
}

// The number of edges of one direction of a live vertex.
std::uint64_t degree(const graph::TraversalGraph& g, graph::ElementRef vertex, Way d) {
  // This length ignores labels, so callers may use it as a count only when no label filter
  // applies.
  return g.edge_range(vertex, d == Way::kOut ? graph::EdgeDirection::kOut : graph::EdgeDirection::kIn)
      .unfiltered_size();
}

// The interned numbers of the step's labels in this graph (labels no edge
// ever had are left out), or none when the step takes every label.
std::optional<std::vector<graph::EdgeLabelId>> wanted_labels(
    const graph::TraversalGraph& g, const std::optional<std::vector<value::ShortString>>& labels) {
  if (!labels) return std::nullopt;
  std::vector<graph::EdgeLabelId> ids;
  ids.reserve(labels->size());
  for (const value::ShortString& l : *labels) {
    // Looking labels up once per call lets the walk compare ids instead of texts. When no label is
    // known, the result is an empty list, which passes nothing; that differs from nullopt, which
    // passes everything.
    const graph::EdgeLabelId id = g.find_edge_label(l.view());
    if (id != graph::kNoEdgeLabel) ids.push_back(id);
  }
  return ids;
}

// Returns at the first match, so a label listed twice still lets an edge through once.
bool passes(const std::optional<std::vector<graph::EdgeLabelId>>& wanted, graph::EdgeLabelId label) {
  if (!wanted) return true;
  for (const graph::EdgeLabelId id : *wanted) {
    if (id == label) return true;
  }
  return false;
}

// The lists an adjacency walks, in order, and whether it yields edges.
struct Plan {
  Way first;
  std::optional<Way> second;
  bool edges;
};

// The order of the two lists matters beyond the output order: a resume position in expand_part()
// counts through first and then second, so both must come from the same plan on every call.
Plan plan_of(Adjacency a) {
  switch (a) {
    case Adjacency::kOut: return {Way::kOut, std::nullopt, false};
    case Adjacency::kIn: return {Way::kIn, std::nullopt, false};
    case Adjacency::kBoth: return {Way::kOut, Way::kIn, false};
    case Adjacency::kOutE: return {Way::kOut, std::nullopt, true};
    case Adjacency::kInE: return {Way::kIn, std::nullopt, true};
    case Adjacency::kBothE: return {Way::kIn, Way::kOut, true};
  }
  // Reached only by a value outside the enumerators; step_id() falls back to the outgoing case in
  // the same way.
  return {Way::kOut, std::nullopt, false};
}

}  // namespace

Result<value::VertexRef> navigation_start_vertex(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kVertex:
      return *v.as_vertex();
    case TraverserKind::kVertexProperty:
      return v.as_vertex_property()->vertex;
    case TraverserKind::kComputed:
      // A computed value without an origin leaves the switch and meets the same cast error as an
      // edge or a record.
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


StepId AdjacencyStep::step_id(Adjacency which) {
  switch (which) {
    case Adjacency::kOut:
      return StepId::kOut;
    case Adjacency::kIn:
      return StepId::kIn;
    case Adjacency::kBoth:
      return StepId::kBoth;
    case Adjacency::kOutE:
      return StepId::kOutE;
    case Adjacency::kInE:
      return StepId::kInE;
    case Adjacency::kBothE:
      return StepId::kBothE;
  }
  return StepId::kOut;
}

void AdjacencyStep::display(std::string& out) const {
  out += entry_name();
  out += '(';
  if (labels_) out += value::render_str_list(*labels_, labels_->size());
  out += ')';
}

Result<PathRef> AdjacencyStep::output_path(TraversalContext& ctx, const Traverser& t) const {
  // An existing path is never replaced. Only a traverser without one gets a fresh entry, with no
  // parent, holding a clone of the value it arrived with.
  if (!roots_origin_ || t.path != kNoPath) return t.path;
  return value::push_path_arena_entry(ctx.path_arena, kNoPath, value::clone_traverser_value(t.value), nullptr);
}

Status AdjacencyStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  KW_ASSIGN_OR_RETURN(const value::VertexRef start, navigation_start_vertex(t.value));
  const graph::TraversalGraph& g = *ctx.graph;
  const graph::ElementRef at = graph::to_element_ref(start);
  // The check comes before output_path(), so a vertex that is gone adds nothing to the path arena.
  if (!g.vertex_live(at)) return {};
  // Done once ahead of the walk, so all outputs refer to the same path entry however many edges
  // pass.
  KW_ASSIGN_OR_RETURN(t.path, output_path(ctx, t));
  const Plan plan = plan_of(which_);
  const auto wanted = wanted_labels(g, labels_);
  const auto emit = [&](const graph::AdjacentEdge e) {
    // The label is tested first, so an edge that fails the filter builds no value.
    if (!passes(wanted, e.label())) return;
    TraverserValue v;
    if (plan.edges) {
      const graph::ElementRef r = e.edge();
      v = TraverserValue::edge({r.slot, r.stamp});
    } else {
      const graph::ElementRef r = e.other();
      v = TraverserValue::vertex({r.slot, r.stamp});
    }
    out.push_back(Traverser{std::move(v), t.path, t.bulk, t.sack});
  };
  walk(g, at, plan.first, emit);
  if (plan.second) walk(g, at, *plan.second, emit);
  return {};
}

// Returns the position to resume from, or an empty optional when both lists are finished. Example
// without labels, lists of 3 and 2 entries and most = 2: resume 0 emits entries 0 and 1 and
// returns 2; resume 2 emits the last entry of the first list and the first of the second and
// returns 3 + 1 = 4; resume 4 skips the first list, emits the final entry and returns empty.
Result<std::optional<std::uint64_t>> AdjacencyStep::expand_part(TraversalContext& ctx, const Traverser& t,
                                                                std::uint64_t resume, std::size_t most,
                                                                TraverserBatch& out) const {
  KW_ASSIGN_OR_RETURN(const value::VertexRef start, navigation_start_vertex(t.value));
  const graph::TraversalGraph& g = *ctx.graph;
  const graph::ElementRef at = graph::to_element_ref(start);
  if (!g.vertex_live(at)) return std::optional<std::uint64_t>();
  KW_ASSIGN_OR_RETURN(const PathRef path, output_path(ctx, t));
  const Plan plan = plan_of(which_);
  const auto wanted = wanted_labels(g, labels_);
  // The limit covers what this call adds; `out` may already hold traversers from earlier inputs.
  const std::size_t before = out.size();
  std::uint64_t walked = 0;  // entries of the lists before the current one
  for (const std::optional<Way> way : {std::optional<Way>(plan.first), plan.second}) {
    if (!way) continue;
    const graph::EdgeRange range =
        g.edge_range(at, *way == Way::kOut ? graph::EdgeDirection::kOut : graph::EdgeDirection::kIn);
    const std::uint64_t size = range.unfiltered_size();
    // Equality also skips: a position at the end of a list belongs to the next one. An empty list
    // is passed over by the same test.
    if (resume >= walked + size) {
      walked += size;
      continue;
    }
    std::uint64_t k = resume - walked;
    for (auto it = range.from(static_cast<std::uint32_t>(k)); it != range.end(); ++it, ++k) {
      // Tested before the entry is read, so the position names the first entry not yet handled.
      // The entries left may all fail the filter, so a later call can add nothing and still finish
      // properly.
      if (out.size() - before >= most) return std::optional<std::uint64_t>(walked + k);
      const graph::AdjacentEdge e = *it;
      if (!passes(wanted, e.label())) continue;
      const graph::ElementRef r = plan.edges ? e.edge() : e.other();
      out.push_back(Traverser{plan.edges ? TraverserValue::edge({r.slot, r.stamp})
                                         : TraverserValue::vertex({r.slot, r.stamp}),
                              path, t.bulk, t.sack});
    }
    walked += size;
    // Makes the offset 0 for the second list, which is then read from its start.
    resume = walked;
  }
  return std::optional<std::uint64_t>();
}

Result<std::uint64_t> AdjacencyStep::count_one(TraversalContext& ctx, const Traverser& t) const {
  KW_ASSIGN_OR_RETURN(const value::VertexRef start, navigation_start_vertex(t.value));
  const graph::TraversalGraph& g = *ctx.graph;
  const graph::ElementRef at = graph::to_element_ref(start);
  if (!g.vertex_live(at)) return std::uint64_t{0};
  const Plan plan = plan_of(which_);
  const auto wanted = wanted_labels(g, labels_);
  std::uint64_t n = 0;
  if (!wanted) {
    // Every edge counts: the lengths of the lists, no entry read.
    n = degree(g, at, plan.first);
    if (plan.second) n += degree(g, at, *plan.second);
    // Fails with the step's name when the product is too large; 3 edges at bulk 4 give 12.
    return checked_bulk_mul(n, t.bulk, entry_name());
  }
  const auto count = [&](const graph::AdjacentEdge e) {
    if (passes(wanted, e.label())) ++n;
  };
  walk(g, at, plan.first, count);
  if (plan.second) walk(g, at, *plan.second, count);
  return checked_bulk_mul(n, t.bulk, entry_name());
}

std::optional<std::uint64_t> AdjacencyStep::records_of(const TraversalContext& ctx,
                                                     const TraverserBatch& batch) const {
  // List lengths cannot tell how many edges pass a label filter, so no number is given then.
  if (labels_ || ctx.graph == nullptr) return std::nullopt;
  const graph::TraversalGraph& g = *ctx.graph;
  const Plan plan = plan_of(which_);
  std::uint64_t n = 0;
  for (const Traverser& t : batch) {
    const value::VertexRef* v = t.value.as_vertex();
    // One traverser that is not a plain vertex withdraws the answer for the whole batch, even if
    // others were already summed.
    if (v == nullptr) return std::nullopt;
    const graph::ElementRef at = graph::to_element_ref(*v);
    if (!g.vertex_live(at)) continue;
    // Bulk is left out on purpose of the sum: vertices with 3 and 2 outgoing edges give 5 for
    // out(), whatever their bulks, because expand() would make 5 traversers.
    n += degree(g, at, plan.first);
    if (plan.second) n += degree(g, at, *plan.second);
  }
  return n;
}

}  // namespace knotwarden::traversal::step

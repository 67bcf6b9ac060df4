/*
 * Copies vertices, edges and schema from one graph into another, either for a chosen list of edges
 * or for a whole graph. The edge-list path may meet a target that already has content, so it looks
 * elements up by id and reuses what it finds. The whole-graph path starts from a new target and
 * maps vertices by slot instead. Both add an edge only once its two end vertices have refs in the
 * target, and both copy the schema last.
 */
#include "knotwarden/graph/subgraph.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {
namespace {

Error removed(ElementKind kind) {
  return error::box_graph_error(error::GraphError::ElementRemoved{kind});
}

struct RefHash {
  std::size_t operator()(const ElementRef& r) const noexcept {
    // With a 64-bit size_t, slot 3 and stamp 5 give 0x300000005, so the slot fills the high half
    // and small stamps leave it untouched.
    return (static_cast<std::size_t>(r.slot) << 32) ^ r.stamp;
  }
};
struct RefEq {
  bool operator()(const ElementRef& a, const ElementRef& b) const noexcept {
    return a.slot == b.slot && a.stamp == b.stamp;
  }
};

using VertexCopies = std::unordered_map<ElementRef, ElementRef, RefHash, RefEq>;

// Returns the target's ref for a source vertex, asking the map first so that a vertex shared by
// many edges is resolved once. A vertex already in the target under the same id is used as it
// stands: its labels and properties are not merged with the source's.
Result<ElementRef> copy_vertex(const TraversalGraph& source, TraversalGraph& target,
                               VertexCopies& copies, ElementRef ref) {
  if (auto it = copies.find(ref); it != copies.end()) return it->second;
  const VertexRecord* v = source.vertex(ref);
  if (v == nullptr) return fail(removed(ElementKind::kVertex));
  ElementRef copy{};
  if (std::optional<ElementRef> present = target.vertex_by_id(v->id.view())) {
    copy = *present;
  } else {
    KW_ASSIGN_OR_RETURN(copy, target.add_vertex(v->id, v->labels, v->properties));
  }
  copies.emplace(ref, copy);
  return copy;
}

// A target without a schema takes a copy of the source's, so the copied data
// stays under the rules it was written under; a target with its own keeps it.
Status copy_schema_into_bare(const TraversalGraph& source, TraversalGraph& target) {
  if (!target.schema_state()->schema.is_empty()) return {};
  GraphSchema copy;
  {
    // The clone is made under the source state's shared lock, and the block releases it before the
    // target's write unit begins.
    const SchemaState& state = *source.schema_state();
    SharedGuard guard(state.lock);
    if (state.schema.is_empty()) return {};
    copy = clone_schema(state.schema);
  }
  return target.with_write_unit(
      [&](TraversalGraph& g) -> Status { return g.replace_schema(std::move(copy)); });
}

}  // namespace

Status copy_subgraph_edges(const TraversalGraph& source, std::span<const ElementRef> edges,
                           TraversalGraph& target) {
  VertexCopies copies;
  for (const ElementRef& ref : edges) {
    const EdgeRecord* e = source.edge(ref);
    if (e == nullptr) return fail(removed(ElementKind::kEdge));
    // Tested before the ends are copied, so an edge already present, or listed twice, adds no
    // vertices either.
    if (target.edge_by_id(e->id.view())) continue;
    KW_ASSIGN_OR_RETURN(const ElementRef out, copy_vertex(source, target, copies, source.edge_source(ref)));
    KW_ASSIGN_OR_RETURN(const ElementRef in, copy_vertex(source, target, copies, source.edge_target(ref)));
    std::optional<value::ShortString> label;
    if (std::optional<std::string_view> text = source.edge_label_text(e->label)) label.emplace(*text);
    const EdgeProperties props = source.edge_properties(*e);
    KW_TRY(target.add_edge(e->id, std::move(label), out, in, *props));
  }
  return copy_schema_into_bare(source, target);
}

// An empty optional means the source has catalog definitions and nothing was copied; it is not an
// error.
Result<std::optional<TraversalGraph>> copy_plain_graph(const TraversalGraph& source) {
  if (!source.definition_catalog().empty()) return std::optional<TraversalGraph>();
  TraversalGraph target =
      TraversalGraph::with_execution_policy(TraversalGraph(), clone_graph_options(source.execution_policy()));
  {
    const BulkLoad load(target, source.live_vertex_count(), source.live_edge_count());
    // Indexed by source slot, hence sized by slots and not by live vertices: with slots 0 and 2
    // live, the count is 2 but copies[2] is needed.
    std::vector<ElementRef> copies(source.vertex_slot_count());
    for (std::uint32_t slot = 0; slot < source.vertex_slot_count(); ++slot) {
      const std::optional<ElementRef> ref = source.vertex_at(slot);
      if (!ref) continue;
      const VertexRecord& v = *source.vertex(*ref);
      KW_ASSIGN_OR_RETURN(copies[slot], target.add_vertex(v.id, v.labels, v.properties));
    }
    for (std::uint32_t slot = 0; slot < source.edge_slot_count(); ++slot) {
      const std::optional<ElementRef> ref = source.edge_at(slot);
      if (!ref) continue;
      const EdgeRecord& e = *source.edge(*ref);
      std::optional<value::ShortString> label;
      if (std::optional<std::string_view> text = source.edge_label_text(e.label)) label.emplace(*text);
      const EdgeProperties props = source.edge_properties(e);
      KW_TRY(target.add_edge(e.id, std::move(label), copies[source.edge_source(*ref).slot],
                             copies[source.edge_target(*ref).slot], *props));
    }
  }
  KW_TRY(copy_schema_into_bare(source, target));
  return std::optional<TraversalGraph>(std::move(target));
}

}  // namespace knotwarden::graph

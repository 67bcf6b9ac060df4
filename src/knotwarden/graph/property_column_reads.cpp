#include "knotwarden/graph/property_column_reads.hpp"

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::graph {

const PropertyColumn* ColumnReads::column(const TraversalGraph& g, ElementKind kind, std::string_view key) {
  const std::uint64_t epoch = g.record_epoch(kind);
  const auto matches = [&](const Held& h) {
    return h.graph == &g && h.kind == kind && h.key.view() == key;
  };
  Held* found = matches(held_[last_]) ? &held_[last_] : nullptr;
  for (std::size_t i = 0; found == nullptr && i < kHeld; ++i) {
    if (matches(held_[i])) {
      found = &held_[i];
      last_ = i;
    }
  }
  if (found != nullptr && found->epoch == epoch) {
    if (found->column || ++found->reads < g.column_reads_before_making()) return found->column.get();
    found->column = g.property_column(kind, key, true);
    return found->column.get();
  }
  if (found == nullptr) {
    last_ = next_;
    next_ = (next_ + 1) % kHeld;
    found = &held_[last_];
    found->graph = &g;
    found->kind = kind;
    found->key = value::ShortString(key);
    found->reads = 0;
  }
  // Let go first: the graph brings a column nobody else holds in line in
  // place, rather than copying it.
  found->column.reset();
  found->column = g.property_column(kind, key, found->reads >= g.column_reads_before_making());
  found->epoch = epoch;
  return found->column.get();
}

ColumnReads::Read ColumnReads::read_reference(const TraversalGraph& g, const value::TraverserValue& v) {
  if (const auto* p = v.as_vertex_property(); p != nullptr && !p->is_token() && g.vertex_live(to_element_ref(p->vertex))) {
    return read(g, ElementKind::kVertex, p->vertex.slot, p->key.view());
  }
  if (const auto* p = v.as_edge_property(); p != nullptr && !p->is_token() && g.edge_live(to_element_ref(p->edge))) {
    return read(g, ElementKind::kEdge, p->edge.slot, p->key.view());
  }
  return {};
}

ColumnReads::Read ColumnReads::read_element(const TraversalGraph& g, const value::TraverserValue& v,
                                            std::string_view key) {
  if (const value::VertexRef* r = v.as_vertex(); r != nullptr && g.vertex_live(to_element_ref(*r))) {
    return read(g, ElementKind::kVertex, r->slot, key);
  }
  if (const value::EdgeRef* r = v.as_edge(); r != nullptr && g.edge_live(to_element_ref(*r))) {
    return read(g, ElementKind::kEdge, r->slot, key);
  }
  return {};
}

}  // namespace knotwarden::graph

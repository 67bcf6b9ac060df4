/*
 * Answers property reads from typed columns held by graph, element kind and key, so that repeated
 * reads of one key ask the graph for its column once. read_reference and read_element reduce a
 * traverser value to an element and a key and pass them to read, which gets the column through
 * column() and answers only for a live element. Only column() changes the holds; prefetch looks
 * them up through held_column and leaves them as they are. An unanswered Read is no error: it
 * sends the caller to the record.
 */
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
    // Counts only calls that find the epoch unchanged and no column. With a threshold of 3 and a
    // graph that keeps no column, the first call leaves reads at 0, the next two count 1 and 2 and
    // return nullptr, and the fourth counts 3 and has the column made.
    if (found->column || ++found->reads < g.column_reads_before_making()) return found->column.get();
    found->column = g.property_column(kind, key, true);
    return found->column.get();
  }
  if (found == nullptr) {
    // Holds are replaced in turn, not by last use: with four of them, a fifth key takes the hold
    // of the first, even if that one was just read.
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
  // Reached for a new key or a stale epoch. A stale hold keeps its reads, so a key past the
  // threshold may have its column made at once after a write.
  found->column = g.property_column(kind, key, found->reads >= g.column_reads_before_making());
  found->epoch = epoch;
  return found->column.get();
}

ColumnReads::Read ColumnReads::read(const TraversalGraph& g, ElementKind kind, ElementRef ref, std::string_view key) {
  const PropertyColumn* c = column(g, kind, key);
  Read r;
  if (c == nullptr) return r;
  // An edge column without stamps cannot tell a live edge from a removed one, so it answers for
  // none.
  const bool live = kind == ElementKind::kVertex ? g.vertex_live(ref)
                                                 : c->has_stamps() && c->stamp_at(ref.slot) == ref.stamp;
  if (!live) return r;
  r.answered = true;
  r.cell = c->cell(ref.slot);
  // For kNone and kOther the number keeps its default although answered is true, so callers must
  // look at cell first.
  if (r.cell == PropertyColumn::Cell::kInt) {
    r.number = value::Number::from_int(c->int_at(ref.slot));
  } else if (r.cell == PropertyColumn::Cell::kFloat) {
    r.number = value::Number::from_float(c->float_at(ref.slot));
  }
  return r;
}

ColumnReads::Read ColumnReads::read_reference(const TraversalGraph& g, const value::TraverserValue& v) {
  if (const auto* p = v.as_vertex_property(); p != nullptr && !p->is_token()) {
    return read(g, ElementKind::kVertex, to_element_ref(p->vertex), p->key.view());
  }
  if (const auto* p = v.as_edge_property(); p != nullptr && !p->is_token()) {
    return read(g, ElementKind::kEdge, to_element_ref(p->edge), p->key.view());
  }
  return {};
}

ColumnReads::Read ColumnReads::read_element(const TraversalGraph& g, const value::TraverserValue& v,
                                            std::string_view key) {
  if (const value::VertexRef* r = v.as_vertex()) return read(g, ElementKind::kVertex, to_element_ref(*r), key);
  if (const value::EdgeRef* r = v.as_edge()) return read(g, ElementKind::kEdge, to_element_ref(*r), key);
  return {};
}

const PropertyColumn* ColumnReads::held_column(const TraversalGraph& g, ElementKind kind,
                                               const value::ShortString* key) const {
  const auto current = [&](const Held& h) {
    return h.column != nullptr && h.graph == &g && h.kind == kind && h.epoch == g.record_epoch(kind);
  };
  // Without a key only the last used hold counts: if it is of the other kind the result is
  // nullptr, even where another hold would fit.
  if (key == nullptr) return current(held_[last_]) ? held_[last_].column.get() : nullptr;
  for (std::size_t i = 0; i < kHeld; ++i) {
    // Starts at the last used hold and wraps round: with last_ at 2 the order is 2, 3, 0, 1.
    const Held& h = held_[(last_ + i) % kHeld];
    if (current(h) && h.key == *key) return h.column.get();
  }
  return nullptr;
}

void ColumnReads::prefetch(const TraversalGraph& g, const value::TraverserValue& v) const {
  // A step that meets an element reads its key's column where it reads a
  // property, and else its record (a label, an end of an edge): both are
  // asked for.
  if (const value::VertexRef* r = v.as_vertex()) {
    g.prefetch_vertex_live(to_element_ref(*r));
    g.prefetch_vertex_record(r->slot);
    if (const PropertyColumn* c = held_column(g, ElementKind::kVertex, nullptr)) c->prefetch(r->slot);
  } else if (const value::EdgeRef* e = v.as_edge()) {
    g.prefetch_edge_record(e->slot);
    if (const PropertyColumn* c = held_column(g, ElementKind::kEdge, nullptr)) c->prefetch(e->slot);
  } else if (const auto* p = v.as_vertex_property(); p != nullptr && !p->is_token()) {
    g.prefetch_vertex_live(to_element_ref(p->vertex));
    if (const PropertyColumn* c = held_column(g, ElementKind::kVertex, &p->key)) c->prefetch(p->vertex.slot);
  } else if (const auto* q = v.as_edge_property(); q != nullptr && !q->is_token()) {
    // read judges an edge live by its column's stamps, so no state table is asked for here, unlike
    // for a vertex property.
    if (const PropertyColumn* c = held_column(g, ElementKind::kEdge, &q->key)) c->prefetch(q->edge.slot);
  }
}

}  // namespace knotwarden::graph

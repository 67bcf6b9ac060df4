// Rollback: the undo log applied backwards, newest entry first. Elements are
// always found by id (a vertex restored earlier in the same rollback has a
// new reference). Rollback never fails: an entry that no longer fits the
// graph is skipped with a diagnostic event.
#include <algorithm>

#include "knotwarden/graph/internal/diag.hpp"
#include "knotwarden/graph/internal/property_ops.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

namespace {

void undo_diagnostic(std::string_view message, std::string_view id) {
  internal::graph_element_error_event("knotwarden::graph::undo", message, id);
}

// An added element is known by its slot alone.
void undo_slot_diagnostic(std::string_view message, std::uint32_t slot) {
  internal::graph_slot_error_event("knotwarden::graph::undo", message, slot);
}

// Compares label texts one by one, so its cost grows with the list's length.
bool contains(const LabelList& list, std::string_view label) {
  for (const auto& l : list) {
    if (l.view() == label) return true;
  }
  return false;
}

}  // namespace

// Entries below `start` stay in the log: with five entries and a start of 3, index 4 is undone,
// then index 3, and 0 to 2 remain.
void TraversalGraph::apply_undo_log(std::uint64_t start) {
  // Must come before the loop, while the entries from `start` on are still in the log.
  if (undo_log_.size() > start) mark_record_usage(start, true);
  while (undo_log_.size() > start) {
    // Taken out of the log before it is applied, so undo_one can move the payload out of an entry
    // that the log no longer holds.
    UndoEntry entry = std::move(undo_log_.back());
    undo_log_.pop_back();
    undo_one(entry);
  }
}

// The edge goes back into its slot and to its old place in both endpoints'
// adjacency, the id index and its label's members: undo runs strictly newest
// first, so each of those is exactly as the removal left it.
void TraversalGraph::undo_restore_edge(RemovedEdge edge) {
  const auto out = vertex_by_id(edge.out_id);
  const auto in = vertex_by_id(edge.in_id);
  if (!out || !in) {
    undo_diagnostic("undo: endpoint of a dropped edge not found", edge.id);
    return;
  }
  const ElementRef restored = restore_edge_record(edge.id, std::move(edge.label),
                                                 std::move(edge.properties), *out, *in, edge.places);
  // An undo puts back what was stored: a record that does not decode stays
  // as it was, as it does in the re-encodings below.
  mark_restored_usage(ElementKind::kEdge, restored.slot);
  (void)reencode_edge(restored, false);
}

// Leaves the entry spent, since branches move its payload into the graph. A `return` inside a
// branch ends only that entry, and the rollback goes on with the next older one.
void TraversalGraph::undo_one(UndoEntry& entry) {
  std::visit(
      [this](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, undo::VertexAdded>) {
          // Newest first within the run too: first_slot 10 with count 3 removes slots 12, 11, 10.
          // A missing slot is reported and the rest of the run is still undone.
          for (std::uint32_t i = e.count; i-- > 0;) {
            const std::uint32_t slot = e.first_slot + i;
            const auto r = vertex_at(slot);
            if (!r) {
              undo_slot_diagnostic("undo: added vertex not found", slot);
              continue;
            }
            remove_vertex_record(*r, false);
          }
          // With sequence_before 5, an explicit id that had raised the sequence to 1000 is
          // forgotten and it returns to 5; if auto ids up to 8 were drawn, it stays at 8 so that
          // none is handed out twice.
          vertex_seq_ = std::max(e.sequence_before, vertex_drawn_);
        } else if constexpr (std::is_same_v<E, undo::EdgeAdded>) {
          for (std::uint32_t i = e.count; i-- > 0;) {
            const std::uint32_t slot = e.first_slot + i;
            if (!edge_at(slot)) {
              undo_slot_diagnostic("undo: added edge not found", slot);
              continue;
            }
            remove_edge_slot(slot, false);
          }
          edge_seq_ = std::max(e.sequence_before, edge_drawn_);
        } else if constexpr (std::is_same_v<E, undo::VertexDropped>) {
          VertexDroppedPayload& p = *e.payload;
          // The vertex has to be back before its edges, because undo_restore_edge looks both
          // endpoints up by id and skips an edge that lacks one.
          const ElementRef restored = restore_vertex_record(std::move(p.vertex));
          mark_restored_usage(ElementKind::kVertex, restored.slot);
          (void)reencode_vertex(restored, false);
          // The edges are stored in removal order, so they return in reverse: removed a, b, c
          // means restored c, b, a, and each finds its old places as its own removal left them.
          for (auto it = p.edges.rbegin(); it != p.edges.rend(); ++it) {
            undo_restore_edge(std::move(*it));
          }
        } else if constexpr (std::is_same_v<E, undo::EdgeDropped>) {
          undo_restore_edge(std::move(*e.edge));
        } else if constexpr (std::is_same_v<E, undo::VertexPropertyWritten>) {
          VertexRecord* v = live_vertex_mut(e.id);
          if (v == nullptr) {
            undo_diagnostic("undo: vertex of a property write not found", e.id);
            return;
          }
          internal::restore_property(v->properties, e.key, e.position, std::move(e.before));
          // Without compression rules there is nothing to encode again, and the second lookup by
          // id is saved.
          if (!compression_.empty()) {
            if (const auto r = vertex_by_id(e.id)) reencode_vertex_property(*r, e.key.view());
          }
        } else if constexpr (std::is_same_v<E, undo::EdgePropertyWritten>) {
          EdgeRecord* ed = live_edge_mut(e.id);
          if (ed == nullptr) {
            undo_diagnostic("undo: edge of a property write not found", e.id);
            return;
          }
          PropertyMap& props = edge_properties_mut(edge_slot_of(*ed));
          if (e.created_map) {
            // Puts back an empty default map instead of taking out the one key, since the edge had
            // no property storage before this write; key, position and before are not needed here.
            props = PropertyMap();
            return;
          }
          internal::restore_property(props, e.key, e.position, std::move(e.before));
          if (!compression_.empty()) {
            if (const auto r = edge_by_id(e.id)) reencode_edge_property(*r, e.key.view());
          }
        } else if constexpr (std::is_same_v<E, undo::VertexLabelsChanged>) {
          const auto r = vertex_by_id(e.id);
          if (!r) {
            undo_diagnostic("undo: vertex of a label change not found", e.id);
            return;
          }
          const ElementRef ref = *r;
          VertexRecord& v = vertex_mut(ref);
          // From here `v.labels` is the restored list and `current` the one being undone. If {a,
          // b} had become {a, c}, then c is unlinked, b is linked again and a keeps its membership
          // untouched.
          LabelList current = std::exchange(v.labels, std::move(*e.labels));
          stats_.relabel(current, v.labels);
          for (const auto& l : current) {
            if (!contains(v.labels, l)) unlink_vertex_label(l, ref);
          }
          // A label the change took away goes back to the place it had.
          for (const auto& l : v.labels) {
            if (!contains(current, l)) link_vertex_label(l, ref, e.member_pos);
          }
          (void)reencode_vertex(ref, false);
        } else if constexpr (std::is_same_v<E, undo::EdgeLabelChanged>) {
          ElementRef ref;
          EdgeRecord* ed = live_edge_mut(e.id, &ref);
          if (ed == nullptr) {
            undo_diagnostic("undo: edge of a label change not found", e.id);
            return;
          }
          // The label being undone leaves the statistics and the member list first, while
          // ed->label still names it.
          if (ed->label != kNoEdgeLabel) {
            stats_.edge_labels.decrement(*edge_label_text(ed->label));
            unlink_edge_member(ed->label, ref.slot);
          }
          ed->label = e.label ? intern_edge_label(*e.label) : kNoEdgeLabel;
          // Runs after ed->label is set, as the call is given the slot but no label.
          relabel_adjacency(ref.slot);
          if (e.label) {
            stats_.edge_labels.increment(*e.label);
            // The place returned by the link is stored in the record along with the label, so the
            // two must change together.
            ed->label_pos = link_edge_member(ed->label, ref.slot, e.member_pos);
          }
          (void)reencode_edge(ref, false);
        } else if constexpr (std::is_same_v<E, undo::SchemaReplaced>) {
          // The schema has its own lock, held here for the swap so that whoever reads under it
          // sees one schema or the other whole.
          ExclusiveGuard g(schema_->lock);
          schema_->schema = std::move(*e.schema);
        } else if constexpr (std::is_same_v<E, undo::DefinitionChanged>) {
          // The image goes back whole, replacing what the change left.
          std::optional<Definition> displaced;
          // The earlier definition is shared with captured images, so a copy goes into the
          // catalog. With no earlier definition the name was new, and undoing means taking it out.
          if (e.before) {
            displaced = definitions_.insert_definition(Definition(*e.before));
          } else {
            displaced = definitions_.take_definition(e.kind, e.name.view());
          }
          // Runs once the catalog holds the restored state, and is handed the displaced rule, or
          // null if none stood there.
          if (is_compression_kind(e.kind)) {
            (void)rebuild_compression_rule(displaced ? &*displaced : nullptr, e.name.view(), e.dictionary_before);
          }
        }
      },
      entry);
}

// Has to be called before the property is written, because it reads the present value as the
// before image. Outside a unit there is nothing to roll back to, so nothing is recorded.
void TraversalGraph::record_vertex_property_undo(ElementRef ref, std::string_view key) {
  if (depth_ == 0 || !vertex_live(ref)) return;
  const VertexRecord& v = vertex_mut(ref);
  const auto pos = v.properties.index_of(key);
  std::optional<Value> before;
  if (pos) before = value::clone_value(v.properties.entry_at(*pos).value());
  // On a vertex with three properties, rewriting the second records position 1 and its old value,
  // while adding a new key records position 3 and no value.
  record_undo(undo::VertexPropertyWritten{v.id, ShortString(key),
                                          pos ? *pos : v.properties.size(), std::move(before)});
}

// The edge counterpart of record_vertex_property_undo, likewise called ahead of the write; it also
// notes whether the edge has a property map yet.
void TraversalGraph::record_edge_property_undo(ElementRef ref, std::string_view key) {
  if (depth_ == 0 || !edge_live(ref)) return;
  const EdgeRecord& e = edge_mut(ref);
  const EdgeProperties props = edge_properties(e);
  const std::optional<std::size_t> pos = props->index_of(key);
  std::optional<Value> before;
  if (pos) before = value::clone_value(props->entry_at(*pos).value());
  // Tests capacity, not size: a map that was emptied but kept its storage does not count as
  // created by this write, and its undo then goes through restore_property.
  record_undo(undo::EdgePropertyWritten{props->capacity() == 0, e.id, ShortString(key),
                                        pos ? *pos : props->size(), std::move(before)});
}

}  // namespace knotwarden::graph

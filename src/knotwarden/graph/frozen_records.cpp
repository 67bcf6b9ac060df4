/*
 * Serves reads of a graph's frozen state and saves the old contents of slots just before they
 * change. Each slot begins as frozen, and the first keep call that succeeds moves it to kept or
 * vacant for good. Reads branch on that state, going to the live graph for untouched slots and to
 * the copy for kept ones. The graph must therefore call its keep functions before the write, while
 * the slot still holds the old record.
 */
#include "knotwarden/graph/frozen_records.hpp"

#include <mutex>

#include "knotwarden/graph/internal/interior.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

FrozenRecords::FrozenRecords(std::uint64_t commit_seq, std::uint32_t vertex_slots, std::uint32_t edge_slots)
    : commit_seq_(commit_seq), vertex_state_(vertex_slots, State::kAsFrozen), edge_state_(edge_slots, State::kAsFrozen) {}

const VertexRecord* FrozenRecords::vertex(const TraversalGraph& g, std::uint32_t slot) const {
  // A freeze over 3 vertex slots tracks slots 0 to 2; a vertex added later in slot 3 stops here
  // and stays invisible to the reader.
  if (slot >= vertex_state_.size()) return nullptr;
  switch (vertex_state_[slot]) {
    case State::kAsFrozen: {
      const std::optional<ElementRef> r = g.vertex_at(slot);
      return r ? g.vertex(*r) : nullptr;
    }
    case State::kKept:
      // The lookup needs no end check, because a slot becomes kKept only after its copy is in the
      // map.
      return &kept_vertices_.find(slot)->second;
    case State::kVacant:
      return nullptr;
  }
  return nullptr;
}

bool FrozenRecords::edge(const TraversalGraph& g, std::uint32_t slot, FrozenEdge& out, EdgeProperties& view) const {
  if (slot >= edge_state_.size()) return false;
  switch (edge_state_[slot]) {
    case State::kAsFrozen: {
      const std::optional<ElementRef> r = g.edge_at(slot);
      if (!r) return false;
      const EdgeRecord& e = *g.edge(*r);
      out = FrozenEdge{e.id.view(), e.label, e.source, e.target};
      g.edge_properties_into(e, view);
      return true;
    }
    case State::kKept: {
      const KeptEdge& k = kept_edges_.find(slot)->second;
      out = FrozenEdge{k.id.view(), k.label, k.source, k.target};
      view.show(k.properties);
      return true;
    }
    case State::kVacant:
      return false;
  }
  return false;
}

std::optional<std::string_view> FrozenRecords::edge_id(const TraversalGraph& g, std::uint32_t slot) const {
  if (slot >= edge_state_.size()) return std::nullopt;
  switch (edge_state_[slot]) {
    case State::kAsFrozen: {
      const std::optional<ElementRef> r = g.edge_at(slot);
      if (!r) return std::nullopt;
      return g.edge(*r)->id.view();
    }
    case State::kKept:
      return kept_edges_.find(slot)->second.id.view();
    case State::kVacant:
      return std::nullopt;
  }
  return std::nullopt;
}

// A copy that fails leaves the slot as frozen: the graph goes on with its
// write, and the reader, told the state is lost, reads none of it.
void FrozenRecords::keep_vertex(std::uint32_t slot, const VertexRecord* record) noexcept {
  try {
    if (record != nullptr) {
      kept_vertices_.emplace(slot, VertexRecord{record->labels, record->properties, record->id, record->id_pos});
      vertex_state_[slot] = State::kKept;
    } else {
      vertex_state_[slot] = State::kVacant;
    }
  } catch (...) {
    // The flag is never cleared: the slot still counts as frozen, so a later write may succeed in
    // keeping a record that has already changed.
    lost_ = true;
  }
}

void FrozenRecords::keep_edge(std::uint32_t slot, const EdgeRecord* record, const PropertyMap* properties) noexcept {
  try {
    if (record != nullptr) {
      kept_edges_.emplace(slot, KeptEdge{record->id, record->label, record->source, record->target,
                                         properties != nullptr ? *properties : PropertyMap()});
      edge_state_[slot] = State::kKept;
    } else {
      edge_state_[slot] = State::kVacant;
    }
  } catch (...) {
    lost_ = true;
  }
}

// ---- The graph's side ----------------------------------------------------------

std::shared_ptr<const FrozenRecords> TraversalGraph::freeze() const {
  const std::lock_guard hold(interior_->freeze_lock);
  // One freeze at a time: the caller gets null while another is attached, and must be ready for
  // that.
  if (frozen_ != nullptr) return nullptr;
  frozen_ = std::make_shared<FrozenRecords>(last_commit_seq_, vertex_slot_count(), edge_slot_count());
  return frozen_;
}

void TraversalGraph::thaw(const FrozenRecords& frozen) const {
  const std::lock_guard hold(interior_->freeze_lock);
  // The identity check keeps a late thaw of an earlier freeze from detaching a newer one.
  if (frozen_.get() == &frozen) frozen_.reset();
}

void TraversalGraph::keep_frozen_vertex(std::uint32_t slot) {
  // Only the first change counts. If a slot is emptied and then refilled, the second call returns
  // here and the copy from before the removal stays.
  if (!frozen_->wants_vertex(slot)) return;
  const VertexSlot& s = vertices_[slot];
  frozen_->keep_vertex(slot, s.record ? &*s.record : nullptr);
}

void TraversalGraph::keep_frozen_edge(std::uint32_t slot) {
  if (!frozen_->wants_edge(slot)) return;
  const EdgeRecord& e = edges_[slot];
  if (!e.live()) {
    frozen_->keep_edge(slot, nullptr, nullptr);
    return;
  }
  // A numeric property may sit in the compact columns, so the record's own map is not enough. The
  // view has to live until keep_edge has copied from it.
  const EdgeProperties properties = edge_properties(e);
  frozen_->keep_edge(slot, &e, properties.get());
}

}  // namespace knotwarden::graph

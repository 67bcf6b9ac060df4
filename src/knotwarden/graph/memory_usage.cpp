// Label statistics listings and the memory estimate of a graph.
#include <algorithm>

#include "knotwarden/graph/internal/interior.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::graph {

std::vector<std::pair<value::ShortString, std::uint64_t>> LabelCountMap::sorted() const {
  std::vector<std::pair<value::ShortString, std::uint64_t>> out;
  out.reserve(map_.size());
  for (const auto& e : map_.entries()) out.emplace_back(e.key, e.value);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  return out;
}

namespace {

// The sizes of this implementation's layout, used in the estimate's
// formulas (capacities rather than live counts, heap data added).
constexpr std::uint64_t kVertexSlotBytes = sizeof(VertexSlot);
constexpr std::uint64_t kEdgeSlotBytes = sizeof(EdgeRecord);
constexpr std::uint64_t kAdjacencyEntryBytes = sizeof(internal::AdjacencyEntry);
constexpr std::uint64_t kVertexAdjacencyBytes = sizeof(internal::VertexAdjacency);
constexpr std::uint64_t kVertexStateBytes = sizeof(std::uint64_t);
constexpr std::uint64_t kShortStringBytes = sizeof(value::ShortString);
// An entry with its share of its block's header and of the heap's overhead
// (a one-entry map is one 64-byte heap block), as the value area counts it.
constexpr std::uint64_t kPropertyEntryBytes = 64;
static_assert(sizeof(value::PropertyMap::Entry) <= kPropertyEntryBytes);
constexpr std::uint64_t kLabelBucketBytes = sizeof(internal::StringIndex<internal::LabelSet>::Entry) + 8;
constexpr std::uint64_t kLabelMemberBytes = sizeof(ElementRef) + 8;
constexpr std::uint64_t kEdgeMemberBytes = sizeof(std::uint32_t);

std::uint64_t map_bytes(const value::PropertyMap& m) {
  std::uint64_t b = m.capacity() * kPropertyEntryBytes;
  for (const auto& e : m) b += e.key().heap_capacity() + value::value_heap_bytes(e.value());
  return b;
}

void count_compressed(const value::Value& v, MemoryUsage* u) {
  if (const value::CompressedText* c = v.as_compressed()) {
    ++u->compressed_values;
    u->compressed_plain_bytes += c->plain_length();
    u->compressed_stored_bytes += c->compressed_length();
  } else if (const value::PropertyMap* m = v.as_object()) {
    for (const auto& e : *m) count_compressed(e.value(), u);
  }
}

}  // namespace

MemoryUsage TraversalGraph::compute_memory_usage() const {
  MemoryUsage u = usage_without_columns();
  u.index_bytes += property_column_bytes();
  return u;
}

void TraversalGraph::add_record_usage(ElementKind kind, std::uint32_t from, std::uint32_t to, MemoryUsage& u) const {
  // Without a rule no stored value is compressed (the writes make every
  // value plain), so the walk for them is skipped.
  const bool has_rules = !compression_.empty();
  if (kind == ElementKind::kVertex) {
    for (std::uint32_t i = from; i < std::min<std::size_t>(to, vertices_.size()); ++i) {
      const VertexSlot& s = vertices_[i];
      if (!s.record) continue;
      const VertexRecord& v = *s.record;
      u.structure_bytes += v.id.heap_capacity() + v.labels.capacity() * kShortStringBytes;
      for (const auto& l : v.labels) u.structure_bytes += l.heap_capacity();
      u.property_bytes += map_bytes(v.properties);
      if (has_rules) {
        for (const auto& e : v.properties) count_compressed(e.value(), &u);
      }
    }
    return;
  }
  for (std::uint32_t i = from; i < std::min<std::size_t>(to, edges_.size()); ++i) {
    const EdgeRecord& e = edges_[i];
    if (!e.live()) continue;
    u.structure_bytes += e.id.heap_capacity();
    // The map lives in the slot, as a vertex's does.
    // A compact property (a number) is counted with its columns below.
    u.property_bytes += map_bytes(e.own_properties);
    if (has_rules) {
      for (const auto& p : e.own_properties) count_compressed(p.value(), &u);
    }
  }
}

std::uint64_t TraversalGraph::record_heap_bytes(ElementKind kind, std::uint32_t from, std::uint32_t to) const {
  MemoryUsage u;
  add_record_usage(kind, from, to, u);
  return u.total();
}

std::uint64_t TraversalGraph::memory_bytes_besides_records() const {
  return usage_without_columns(false).total() + property_column_bytes();
}

void TraversalGraph::add_adjacency_usage(std::uint32_t from, std::uint32_t to, MemoryUsage& u) const {
  for (std::uint32_t i = from; i < std::min<std::size_t>(to, adjacency_.size()); ++i) {
    const internal::VertexAdjacency& a = adjacency_[i];
    u.structure_bytes += (std::uint64_t{a.out.owned_capacity()} + a.in.owned_capacity()) *
                         kAdjacencyEntryBytes;
  }
}

MemoryUsage TraversalGraph::usage_without_columns(bool records, bool adjacency) const {
  // The estimate is of the graph as readers see it, held-back adds in place.
  settle_held_back();
  MemoryUsage u;
  u.structure_bytes = vertices_.capacity() * kVertexSlotBytes + edges_.capacity() * kEdgeSlotBytes;
  u.structure_bytes += adjacency_.capacity() * kVertexAdjacencyBytes;
  if (adjacency) add_adjacency_usage(0, static_cast<std::uint32_t>(adjacency_.size()), u);
  u.structure_bytes +=
      (packed_adjacency_.out_size + packed_adjacency_.in_size) * kAdjacencyEntryBytes;
  u.structure_bytes += pending_adjacency_.bytes();
  if (records) {
    add_record_usage(ElementKind::kVertex, 0, vertex_slot_count(), u);
    add_record_usage(ElementKind::kEdge, 0, edge_slot_count(), u);
  }
  u.property_bytes += compact_edges_.bytes();
  u.structure_bytes += vertex_state_.capacity() * kVertexStateBytes;
  u.structure_bytes += live_at_stamp_one_.capacity() * sizeof(std::uint64_t);
  // Edge labels are interned once for the graph.
  for (const auto& e : edge_label_ids_.entries()) {
    u.structure_bytes += kShortStringBytes + 16 + e.key.heap_capacity();
  }
  u.index_bytes = vertex_ids_.bytes() + edge_ids_.bytes();
  u.index_bytes += vertex_labels_.allowance() * kLabelBucketBytes;
  for (const auto& e : vertex_labels_.entries()) {
    u.index_bytes += e.key.heap_capacity() + e.value.allowance() * kLabelMemberBytes;
  }
  u.index_bytes += edge_label_members_.capacity() * sizeof(internal::LargeVector<std::uint32_t>);
  for (const auto& members : edge_label_members_) {
    u.index_bytes += members.capacity() * kEdgeMemberBytes;
  }
  // Dictionaries are told apart by identity: two rules sharing one count it once.
  std::vector<const value::CompressionDictionary*> seen;
  compression_.for_each([&](const CatalogRule& r) {
    if (r.dictionary == nullptr || std::find(seen.begin(), seen.end(), r.dictionary.get()) != seen.end()) return;
    seen.push_back(r.dictionary.get());
    u.compression_dictionary_bytes += r.dictionary->size();
  });
  return u;
}

std::array<std::uint64_t, 5> TraversalGraph::record_usage_key() const {
  return {last_commit_seq_, live_vertices_, live_edges_, std::max<std::uint64_t>(vertices_.size(), adjacency_.size()),
          edges_.size()};
}

std::uint64_t TraversalGraph::kept_record_bytes() const {
  using RecordUsage = Interior::RecordUsage;
  constexpr std::uint32_t kBlock = RecordUsage::kBlockSlots;
  Interior& in = *interior_;
  RecordUsage& r = in.record_usage;
  const std::array<std::uint64_t, 5> key = record_usage_key();
  const std::uint64_t slots[2] = {key[3], key[4]};
  const auto block_bytes = [this](std::size_t kind, std::uint32_t block) {
    const std::uint32_t from = block * kBlock;
    const std::uint32_t to = from + kBlock;
    MemoryUsage u;
    if (kind == 0) {
      add_record_usage(ElementKind::kVertex, from, to, u);
      add_adjacency_usage(from, to, u);
    } else {
      add_record_usage(ElementKind::kEdge, from, to, u);
    }
    return u.total();
  };
  in.lock_cache();
  if (!r.valid || r.key != key) {
    ++r.walks;
    r.total = 0;
    for (std::size_t kind = 0; kind < 2; ++kind) {
      r.dirty[kind].clear();
      r.blocks[kind].assign((slots[kind] + kBlock - 1) / kBlock, 0);
      for (std::uint32_t b = 0; b < r.blocks[kind].size(); ++b) {
        r.blocks[kind][b] = block_bytes(kind, b);
        r.total += r.blocks[kind][b];
      }
    }
    r.valid = true;
    r.key = key;
  } else {
    for (std::size_t kind = 0; kind < 2; ++kind) {
      std::vector<std::uint64_t>& blocks = r.blocks[kind];
      std::vector<std::uint32_t>& dirty = r.dirty[kind];
      const std::size_t count = (slots[kind] + kBlock - 1) / kBlock;
      for (std::size_t b = count; b < blocks.size(); ++b) r.total -= blocks[b];
      for (std::size_t b = blocks.size(); b < count; ++b) dirty.push_back(static_cast<std::uint32_t>(b));
      blocks.resize(count, 0);
      std::sort(dirty.begin(), dirty.end());
      dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
      for (const std::uint32_t b : dirty) {
        if (b >= count) break;
        r.total -= blocks[b];
        blocks[b] = block_bytes(kind, b);
        r.total += blocks[b];
      }
      dirty.clear();
    }
  }
  const std::uint64_t total = r.total;
  in.unlock_cache();
  return total;
}

void TraversalGraph::mark_record_usage(std::uint64_t from, bool undoing) const {
  constexpr std::uint32_t kBlock = Interior::RecordUsage::kBlockSlots;
  Interior::RecordUsage& r = interior_->record_usage;
  interior_->lock_cache();
  // Entries undone are logged again (unmarked) by the writes after them.
  if (undoing) r.logged = std::min(r.logged, from);
  const auto vertex = [&r](std::uint32_t slot) {
    if (slot != kNoSlot) r.mark(0, slot / kBlock);
  };
  const auto vertex_named = [&](const ShortString& id) {
    if (const auto ref = vertex_by_id(id.view())) vertex(ref->slot);
  };
  const auto edge = [&](std::uint32_t slot) {
    if (slot == kNoSlot) return;
    r.mark(1, slot / kBlock);
    // An edge's adds and drops change its endpoints' adjacency.
    if (slot < edges_.size() && edges_[slot].live()) {
      vertex(edges_[slot].source);
      vertex(edges_[slot].target);
    }
  };
  const auto edge_named = [&](const ShortString& id) {
    if (const auto ref = edge_by_id(id.view())) edge(ref->slot);
  };
  const auto removed = [&](const RemovedEdge& e, bool endpoints) {
    if (e.places.slot != kNoSlot) r.mark(1, e.places.slot / kBlock);
    if (!endpoints) return;
    vertex_named(e.out_id);
    vertex_named(e.in_id);
  };
  const auto runs = [&](std::size_t kind, std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t b = first / kBlock; r.valid && b <= (first + count - 1) / kBlock; ++b) r.mark(kind, b);
  };
  for (std::uint64_t i = from; r.valid && i < undo_log_.size(); ++i) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, undo::VertexAdded>) {
            runs(0, e.first_slot, e.count);
          } else if constexpr (std::is_same_v<E, undo::EdgeAdded>) {
            runs(1, e.first_slot, e.count);
            for (std::uint32_t s = e.first_slot; r.valid && s < e.first_slot + e.count; ++s) edge(s);
          } else if constexpr (std::is_same_v<E, undo::VertexDropped> || std::is_same_v<E, undo::EdgeDropped>) {
            // The slots the drops emptied; an undo puts the records back
            // where it finds room, which mark_restored_usage marks with the
            // endpoints whose adjacency takes the edges again.
            if constexpr (std::is_same_v<E, undo::VertexDropped>) {
              vertex(e.payload->vertex.slot);
              for (const RemovedEdge& d : e.payload->edges) removed(d, !undoing);
            } else {
              removed(*e.edge, !undoing);
            }
          } else if constexpr (std::is_same_v<E, undo::VertexPropertyWritten> ||
                               std::is_same_v<E, undo::VertexLabelsChanged>) {
            vertex_named(e.id);
          } else if constexpr (std::is_same_v<E, undo::EdgePropertyWritten> ||
                               std::is_same_v<E, undo::EdgeLabelChanged>) {
            edge_named(e.id);
          } else {
            // A schema or a catalog definition: a compression rule may have
            // encoded every value again.
            r.valid = false;
          }
        },
        undo_log_[i]);
  }
  if (!undoing && r.valid) r.key = record_usage_key();
  interior_->unlock_cache();
}

void TraversalGraph::mark_restored_usage(ElementKind kind, std::uint32_t slot) {
  constexpr std::uint32_t kBlock = Interior::RecordUsage::kBlockSlots;
  Interior::RecordUsage& r = interior_->record_usage;
  interior_->lock_cache();
  if (kind == ElementKind::kVertex) {
    r.mark(0, slot / kBlock);
  } else if (slot < edges_.size() && edges_[slot].live()) {
    r.mark(1, slot / kBlock);
    r.mark(0, edges_[slot].source / kBlock);
    r.mark(0, edges_[slot].target / kBlock);
  }
  interior_->unlock_cache();
}

void TraversalGraph::check_record_usage() {
  interior_->lock_cache();
  Interior::RecordUsage& r = interior_->record_usage;
  if (r.valid && r.key != record_usage_key()) r.valid = false;
  interior_->unlock_cache();
}

void TraversalGraph::drop_record_usage() const {
  interior_->lock_cache();
  interior_->record_usage.valid = false;
  interior_->unlock_cache();
}

std::uint64_t TraversalGraph::memory_walks_for_testing() const {
  interior_->lock_cache();
  const std::uint64_t walks = interior_->record_usage.walks;
  interior_->unlock_cache();
  return walks;
}

void TraversalGraph::mark_logged_usage(bool ending) const {
  interior_->lock_cache();
  Interior::RecordUsage& r = interior_->record_usage;
  const std::uint64_t marked = std::min<std::uint64_t>(r.logged, undo_log_.size());
  r.logged = ending ? 0 : undo_log_.size();
  interior_->unlock_cache();
  // Every record an entry before the newest marked one touched was marked
  // and has not changed since without an entry of its own.
  mark_record_usage(marked == 0 ? 0 : marked - 1, false);
}

std::uint64_t TraversalGraph::memory_total_bytes() const {
  // Inside a unit every change since its start is in the log, or was
  // marked as it was undone (a nested rollback may leave the log empty).
  if (depth_ > 0) mark_logged_usage(false);
  // The columns are made and dropped by readers between commits: they are
  // added as they stand now.
  const std::uint64_t rest = usage_without_columns(false, false).total();
  return rest + kept_record_bytes() + property_column_bytes();
}

}  // namespace knotwarden::graph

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

MemoryUsage TraversalGraph::usage_without_columns(bool records) const {
  // The estimate is of the graph as readers see it, held-back adds in place.
  settle_held_back();
  MemoryUsage u;
  u.structure_bytes = vertices_.capacity() * kVertexSlotBytes + edges_.capacity() * kEdgeSlotBytes;
  u.structure_bytes += adjacency_.capacity() * kVertexAdjacencyBytes;
  for (const internal::VertexAdjacency& a : adjacency_) {
    u.structure_bytes += (std::uint64_t{a.out.owned_capacity()} + a.in.owned_capacity()) *
                         kAdjacencyEntryBytes;
  }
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

std::uint64_t TraversalGraph::memory_total_bytes() const {
  if (!undo_log_.empty()) return compute_memory_usage().total();
  // The cache holds the total without the columns, which readers make and
  // drop between commits: they are added as they stand now.
  const std::uint64_t columns = property_column_bytes();
  Interior& in = *interior_;
  const std::uint64_t seq = last_commit_seq_;
  const std::uint64_t nv = live_vertices_;
  const std::uint64_t ne = live_edges_;
  in.lock_cache();
  if (in.cache_present && in.cache_seq == seq && in.cache_vertices == nv &&
      in.cache_edges == ne) {
    const std::uint64_t total = in.cache_total;
    in.unlock_cache();
    return total + columns;
  }
  in.unlock_cache();
  const std::uint64_t total = usage_without_columns().total();
  in.lock_cache();
  in.cache_present = true;
  in.cache_seq = seq;
  in.cache_vertices = nv;
  in.cache_edges = ne;
  in.cache_total = total;
  in.unlock_cache();
  return total + columns;
}

}  // namespace knotwarden::graph

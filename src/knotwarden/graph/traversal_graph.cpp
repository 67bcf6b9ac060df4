// The graph's tables and indexes: construction, the raw record operations,
// auto ids, label lookups and the lineage id.
#include "knotwarden/graph/traversal_graph.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>

#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/internal/interior.hpp"

namespace knotwarden::graph {

using internal::LabelSet;

// ---- ExecutionPolicy ---------------------------------------------------------

const Value* ExecutionPolicy::default_of(std::string_view key) const { return defaults.find(key); }

bool ExecutionPolicy::is_locked(std::string_view key) const {
  for (const auto& k : locked) {
    if (k.view() == key) return true;
  }
  return false;
}

ExecutionPolicy clone_graph_options(const ExecutionPolicy& policy) {
  ExecutionPolicy copy;
  copy.defaults = policy.defaults;
  copy.locked = policy.locked;
  return copy;
}

// ---- Construction ------------------------------------------------------------

TraversalGraph::TraversalGraph()
    : schema_(std::make_shared<SchemaState>()), interior_(std::make_unique<Interior>()) {}

TraversalGraph::~TraversalGraph() = default;
TraversalGraph::TraversalGraph(TraversalGraph&&) noexcept = default;
TraversalGraph& TraversalGraph::operator=(TraversalGraph&&) noexcept = default;

TraversalGraph TraversalGraph::with_execution_policy(TraversalGraph graph, ExecutionPolicy policy) {
  graph.policy_ = std::move(policy);
  return graph;
}

void TraversalGraph::reserve(std::size_t vertices, std::size_t edges) {
  vertices_.reserve(vertices);
  vertex_stamps_.reserve(vertices);
  vertex_ids_.reserve(vertices);
  edges_.reserve(edges);
  edge_stamps_.reserve(edges);
  edge_ids_.reserve(edges);
}

// ---- Reading -----------------------------------------------------------------

ElementRef TraversalGraph::edge_source(ElementRef edge_ref) const {
  const EdgeSlot& s = edges_[edge_ref.slot];
  return {s.source, s.record->source_stamp};
}

ElementRef TraversalGraph::edge_target(ElementRef edge_ref) const {
  const EdgeSlot& s = edges_[edge_ref.slot];
  return {s.target, s.record->target_stamp};
}

LabelMembers TraversalGraph::vertices_with_label(std::string_view label) const {
  if (vertex_labels_.empty()) return {};
  const LabelSet* set = vertex_labels_.find(label);
  return set ? LabelMembers(set->members()) : LabelMembers();
}

LabelMembers TraversalGraph::edges_with_label(std::string_view label) const {
  if (edge_labels_.empty()) return {};
  const LabelSet* set = edge_labels_.find(label);
  return set ? LabelMembers(set->members()) : LabelMembers();
}

VertexRecord* TraversalGraph::live_vertex_mut(std::string_view id) {
  const ElementRef* r = vertex_ids_.find(id);
  if (r == nullptr || !vertex_live(*r)) return nullptr;
  return &vertex_mut(*r);
}

EdgeRecord* TraversalGraph::live_edge_mut(std::string_view id, ElementRef* ref_out) {
  const ElementRef* r = edge_ids_.find(id);
  if (r == nullptr || !edge_live(*r)) return nullptr;
  if (ref_out) *ref_out = *r;
  return &edge_mut(*r);
}

// ---- Auto ids ----------------------------------------------------------------

std::optional<std::uint64_t> parse_sequence_number(std::string_view id) {
  std::string_view digits = id;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Result<ShortString> TraversalGraph::draw_auto_id(std::uint64_t* sequence, std::string_view name,
                                                 bool vertices) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  std::uint64_t c = *sequence;
  if (c == kMax) return fail(internal::sequence_overflow(name));
  for (;;) {
    const std::uint64_t n = c + 1;
    *sequence = n;
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    const std::string_view candidate(buf, static_cast<std::size_t>(end - buf));
    const bool taken = vertices ? live_vertex_by_id(candidate) != nullptr
                                : live_edge_by_id(candidate) != nullptr;
    if (!taken) return ShortString(candidate);
    if (n == kMax) return fail(internal::sequence_overflow(name));
    c = n;
  }
}

Result<ShortString> TraversalGraph::next_vertex_auto_id() {
  return draw_auto_id(&vertex_seq_, "vertex auto-id sequence", true);
}

Result<ShortString> TraversalGraph::next_edge_auto_id() {
  return draw_auto_id(&edge_seq_, "edge auto-id sequence", false);
}

// ---- Label index maintenance ---------------------------------------------------

void TraversalGraph::link_vertex_label(std::string_view label, ElementRef ref) {
  vertex_labels_.find_or_insert(label, [] { return LabelSet(); }).insert(ref);
}

void TraversalGraph::unlink_vertex_label(std::string_view label, ElementRef ref) {
  LabelSet* set = vertex_labels_.find(label);
  if (set == nullptr) return;
  set->erase(ref);
  if (set->empty()) vertex_labels_.erase(label);
}

void TraversalGraph::link_edge_label(std::string_view label, ElementRef ref) {
  edge_labels_.find_or_insert(label, [] { return LabelSet(); }).insert(ref);
}

void TraversalGraph::unlink_edge_label(std::string_view label, ElementRef ref) {
  LabelSet* set = edge_labels_.find(label);
  if (set == nullptr) return;
  set->erase(ref);
  if (set->empty()) edge_labels_.erase(label);
}

// ---- Raw records -----------------------------------------------------------------

namespace {

// The tables address slots with 32 bits and reserve 0xFFFFFFFF as "none".
// Running out is a limit no ordinary input reaches; failing loudly beats
// corrupting links.
[[noreturn]] void table_full() { throw std::length_error("graph slot table is full"); }

void ensure_stamp(std::vector<std::uint32_t>& stamps, std::uint32_t slot) {
  if (slot >= stamps.size()) stamps.resize(std::size_t{slot} + 1, 1u);
}

}  // namespace

ElementRef TraversalGraph::add_vertex_record(std::string_view id, LabelList labels,
                                             PropertyMap properties) {
  std::uint32_t slot;
  if (free_vertex_head_ != kNoSlot) {
    slot = free_vertex_head_;
    VertexSlot& s = vertices_[slot];
    const std::uint32_t next = s.first_out;
    const std::uint32_t prev = s.first_in;
    if (prev != kNoSlot) vertices_[prev].first_out = next;
    if (next != kNoSlot) vertices_[next].first_in = prev;
    free_vertex_head_ = next;
    s.first_out = kNoSlot;
    s.first_in = kNoSlot;
  } else {
    if (vertices_.size() >= kNoSlot) table_full();
    slot = static_cast<std::uint32_t>(vertices_.size());
    vertices_.emplace_back();
  }
  ++live_vertices_;
  ensure_stamp(vertex_stamps_, slot);
  const std::uint32_t stamp = vertex_stamps_[slot];
  const ElementRef ref{slot, stamp};

  bool inserted = false;
  ElementRef& indexed = vertex_ids_.find_or_insert(id, [ref] { return ref; }, &inserted);
  if (!inserted) indexed = ref;

  ++stats_.vertex_count;
  for (const auto& l : labels) stats_.vertex_labels.increment(l);
  if (!labels.empty()) stats_.primary_vertex_labels.increment(labels.front());
  for (const auto& l : labels) link_vertex_label(l, ref);

  vertices_[slot].record.emplace(
      VertexRecord{std::move(labels), std::move(properties), ShortString(id), stamp});
  return ref;
}

ElementRef TraversalGraph::add_edge_record(std::string_view id, std::optional<ShortString> label,
                                           std::unique_ptr<PropertyMap> properties,
                                           ElementRef source, ElementRef target) {
  if (!vertex_live(source) || !vertex_live(target)) {
    // Callers check endpoints first; reaching this is a broken invariant.
    throw std::logic_error("edge endpoint is not a live vertex");
  }
  std::uint32_t slot;
  if (free_edge_head_ != kNoSlot) {
    slot = free_edge_head_;
    free_edge_head_ = edges_[slot].next_out;
  } else {
    if (edges_.size() >= kNoSlot) table_full();
    slot = static_cast<std::uint32_t>(edges_.size());
    edges_.emplace_back();
  }
  EdgeSlot& s = edges_[slot];
  VertexSlot& src = vertices_[source.slot];
  if (source.slot == target.slot) {
    s.next_out = src.first_out;
    s.next_in = src.first_in;
    src.first_out = slot;
    src.first_in = slot;
  } else {
    VertexSlot& dst = vertices_[target.slot];
    s.next_out = src.first_out;
    s.next_in = dst.first_in;
    src.first_out = slot;
    dst.first_in = slot;
  }
  s.source = source.slot;
  s.target = target.slot;
  ++live_edges_;

  ensure_stamp(edge_stamps_, slot);
  const std::uint32_t stamp = edge_stamps_[slot];
  const ElementRef ref{slot, stamp};

  ++stats_.edge_count;
  if (label) stats_.edge_labels.increment(*label);

  bool inserted = false;
  ElementRef& indexed = edge_ids_.find_or_insert(id, [ref] { return ref; }, &inserted);
  if (!inserted) indexed = ref;
  if (label) link_edge_label(*label, ref);

  s.record.emplace(EdgeRecord{std::move(properties), ShortString(id), std::move(label), stamp,
                              source.stamp, target.stamp});
  return ref;
}

std::optional<RemovedEdge> TraversalGraph::remove_edge_slot(std::uint32_t slot, bool with_undo) {
  if (slot >= edges_.size() || !edges_[slot].record) return std::nullopt;
  EdgeSlot& s = edges_[slot];
  const std::uint32_t source = s.source;
  const std::uint32_t target = s.target;

  std::optional<ShortString> out_id;
  std::optional<ShortString> in_id;
  if (with_undo && source < vertices_.size() && target < vertices_.size() &&
      vertices_[source].record && vertices_[target].record) {
    out_id = vertices_[source].record->id;
    in_id = vertices_[target].record->id;
  }

  // Unlink from the source's outgoing list and the target's incoming list.
  if (source < vertices_.size()) {
    std::uint32_t* link = &vertices_[source].first_out;
    while (*link != kNoSlot && *link != slot) link = &edges_[*link].next_out;
    if (*link == slot) *link = s.next_out;
  }
  if (target < vertices_.size()) {
    std::uint32_t* link = &vertices_[target].first_in;
    while (*link != kNoSlot && *link != slot) link = &edges_[*link].next_in;
    if (*link == slot) *link = s.next_in;
  }

  EdgeRecord rec = std::move(*s.record);
  s.record.reset();
  s.next_out = free_edge_head_;
  s.next_in = kNoSlot;
  s.source = kNoSlot;
  s.target = kNoSlot;
  free_edge_head_ = slot;
  --live_edges_;

  if (stats_.edge_count > 0) --stats_.edge_count;
  const ElementRef ref{slot, rec.stamp};
  if (rec.label) {
    stats_.edge_labels.decrement(*rec.label);
    unlink_edge_label(*rec.label, ref);
  }
  edge_ids_.erase(rec.id);
  ensure_stamp(edge_stamps_, slot);
  edge_stamps_[slot] = next_stamp(edge_stamps_[slot]);

  if (!out_id || !in_id) return std::nullopt;
  return RemovedEdge{std::move(rec.properties), std::move(rec.id), std::move(rec.label),
                     std::move(*out_id), std::move(*in_id)};
}

std::optional<RemovedEdge> TraversalGraph::remove_edge_record(ElementRef ref, bool with_undo) {
  if (!edge_live(ref)) return std::nullopt;
  return remove_edge_slot(ref.slot, with_undo);
}

std::optional<VertexDroppedPayload> TraversalGraph::remove_vertex_record(ElementRef ref,
                                                                         bool with_undo) {
  if (!vertex_live(ref)) return std::nullopt;
  const std::uint32_t slot = ref.slot;

  std::vector<ElementRef> incident;
  for (std::uint32_t e = vertices_[slot].first_out; e != kNoSlot; e = edges_[e].next_out) {
    incident.push_back({e, edges_[e].record->stamp});
  }
  for (std::uint32_t e = vertices_[slot].first_in; e != kNoSlot; e = edges_[e].next_in) {
    if (edges_[e].source == slot) continue;  // self-loops are already in the list
    incident.push_back({e, edges_[e].record->stamp});
  }
  std::vector<RemovedEdge> removed;
  if (with_undo) removed.reserve(incident.size());
  for (const ElementRef e : incident) {
    auto r = remove_edge_slot(e.slot, with_undo);
    if (with_undo && r) removed.push_back(std::move(*r));
  }

  VertexSlot& s = vertices_[slot];
  VertexRecord rec = std::move(*s.record);
  s.record.reset();
  s.first_out = free_vertex_head_;
  s.first_in = kNoSlot;
  if (free_vertex_head_ != kNoSlot) vertices_[free_vertex_head_].first_in = slot;
  free_vertex_head_ = slot;
  --live_vertices_;

  if (stats_.vertex_count > 0) --stats_.vertex_count;
  for (const auto& l : rec.labels) stats_.vertex_labels.decrement(l);
  if (!rec.labels.empty()) stats_.primary_vertex_labels.decrement(rec.labels.front());
  vertex_ids_.erase(rec.id);
  for (const auto& l : rec.labels) unlink_vertex_label(l, ref);
  ensure_stamp(vertex_stamps_, slot);
  vertex_stamps_[slot] = next_stamp(vertex_stamps_[slot]);

  if (!with_undo) return std::nullopt;
  return VertexDroppedPayload{
      DroppedVertex{std::move(rec.labels), std::move(rec.properties), std::move(rec.id)},
      std::move(removed)};
}

UndoSummary TraversalGraph::undo_log_summary(std::uint64_t from) const {
  UndoSummary out;
  if (depth_ == 0 || from >= undo_log_.size()) return out;
  for (std::size_t i = from; i < undo_log_.size(); ++i) {
    const auto k = undo_log_[i].index();
    if (k <= 7) {
      out.data = true;
    } else if (k == 8) {
      out.schema = true;
    } else {
      out.definitions = true;
    }
    if (out.data && out.schema && out.definitions) break;
  }
  return out;
}

// ---- Lineage -----------------------------------------------------------------------

unsigned __int128 TraversalGraph::lineage_id() const {
  Interior& in = *interior_;
  std::call_once(in.lineage_once, [&in] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const std::uint64_t millis = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    std::random_device rd;
    const std::uint64_t r1 = (std::uint64_t{rd()} << 32) | rd();
    const std::uint64_t r2 = (std::uint64_t{rd()} << 32) | rd();
    // 48-bit time, version 7, 12 random bits; variant 10, 62 random bits.
    const std::uint64_t hi = ((millis & 0xFFFFFFFFFFFFull) << 16) | (0x7ull << 12) | (r1 & 0xFFF);
    const std::uint64_t lo = (0x2ull << 62) | (r2 & 0x3FFFFFFFFFFFFFFFull);
    in.lineage = (static_cast<unsigned __int128>(hi) << 64) | lo;
  });
  return in.lineage;
}

}  // namespace knotwarden::graph

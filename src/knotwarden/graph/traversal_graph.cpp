// The graph's tables and indexes: construction, the raw record operations,
// auto ids, label lookups and the lineage id.
#include "knotwarden/graph/traversal_graph.hpp"

#include <algorithm>
#include <mutex>

#include "knotwarden/graph/edge_column_along.hpp"
#include "knotwarden/graph/property_column.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/huge_pages.hpp"
#include "knotwarden/base/os/process_memory.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/internal/interior.hpp"
#include "knotwarden/graph/internal/on_threads.hpp"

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

namespace {

// A table reserved for a load is filled front to back and then read at
// random places: huge pages save a page fault per 4 KiB while it fills and
// a translation miss per read afterwards.
template <typename Table>
void reserve_table(Table& table, std::size_t more) {
  const std::size_t before = table.capacity();
  table.reserve(table.size() + more);
  if (table.capacity() != before) {
    base::os::advise_huge_pages(table.data(), table.capacity() * sizeof(table[0]));
  }
}

// Shrinks a table whose spare room is more than a sixteenth of what it
// holds: a loader that sized it from an estimate leaves a little over, and
// shrinking would copy the whole table into fresh memory for that little.
template <typename Table>
void shrink_loose_table(Table& table) {
  if (table.capacity() - table.size() > table.size() / 16) table.shrink_to_fit();
}

// Room for `more` records in a table a loader fills run after run: where
// the table must grow it at least doubles, so that each record moves about
// once in a load of many runs. Each table is judged by its own room: a
// mapped table's room is rounded to whole pages, so tables of records of
// different sizes have different room for the same count, and growing all
// by one table's verdict grew the others by each run, moving every record
// again at every run.
template <typename Table>
void grow_table_for(Table& table, std::size_t more) {
  if (table.capacity() - table.size() < more) reserve_table(table, std::max(more, table.capacity()));
}

}  // namespace

void TraversalGraph::grow_vertex_tables_for(std::size_t more) {
  grow_table_for(vertices_, more);
  grow_table_for(vertex_state_, more);
  live_at_stamp_one_.reserve((vertex_state_.capacity() + 63) / 64);
  grow_table_for(adjacency_, more);
  if (!vertex_ids_.has_room_for(more)) vertex_ids_.reserve(vertex_ids_.size() + std::max(more, vertex_ids_.size()));
}

void TraversalGraph::reserve(std::size_t vertices, std::size_t edges) {
  // Room for edges alone leaves the vertex tables untouched: a loader's
  // threads look vertices up while the edges of a run before go in.
  if (vertices > 0) {
    reserve_table(vertices_, vertices);
    reserve_table(vertex_state_, vertices);
    live_at_stamp_one_.reserve((vertex_state_.capacity() + 63) / 64);
    reserve_table(adjacency_, vertices);
    vertex_ids_.reserve(vertex_ids_.size() + vertices);
  }
  reserve_table(edges_, edges);
  edge_ids_.reserve(edge_ids_.size() + edges);
}

base::os::PagesAhead TraversalGraph::reserve_edges_backed(std::size_t edges) {
  reserve(0, edges);
  // Vacant slots are filled first, wherever they lie.
  if (free_edge_head_ != kNoSlot) return {};
  // The room of a large load's edges is hundreds of MiB, which one thread
  // backs more slowly than the loader fills it (the loader then waits on
  // the pages it reaches): the idle cores back it together.
  const unsigned cores = base::os::usable_cores();
  return base::os::PagesAhead(edges_.data() + edges_.size(),
                              std::min(edges, edges_.capacity() - edges_.size()) * sizeof(EdgeRecord),
                              cores > 2 ? std::min(cores - 1, 4u) : 1);
}

TraversalGraph::BackedVertexRoom TraversalGraph::reserve_vertices_backed(std::size_t vertices) {
  reserve(vertices, 0);
  BackedVertexRoom room;
  // Vacant slots are filled first, wherever they lie.
  if (free_vertex_head_ != kNoSlot) return room;
  room.slots = base::os::PagesAhead(vertices_.data() + vertices_.size(),
                                    std::min(vertices, vertices_.capacity() - vertices_.size()) * sizeof(VertexSlot));
  room.adjacency = base::os::PagesAhead(
      adjacency_.data() + adjacency_.size(),
      std::min(vertices, adjacency_.capacity() - adjacency_.size()) * sizeof(internal::VertexAdjacency));
  return room;
}

// ---- Bulk loading -------------------------------------------------------------

void TraversalGraph::begin_bulk_load(std::size_t vertices, std::size_t edges) {
  reserve(vertices, edges);
  elements_before_bulk_load_ = live_vertices_ + live_edges_;
}

void TraversalGraph::finish_bulk_load() {
  settle_label_counts();
  // The edge id table and the adjacency pack are each built from the edge
  // table alone into structures of their own, and after a large load each
  // is a pass of random stores over millions of edges: side by side they
  // take the time of the longer. A thread that cannot start leaves both
  // to this one.
  constexpr std::size_t kWorthAThread = std::size_t{1} << 16;
  if (!edge_ids_.settled() && pending_adjacency_.size() >= kWorthAThread) {
    // The pack keeps two cores busy: the ids take the others.
    const unsigned cores = base::os::usable_cores();
    std::exception_ptr pack_failed;
    internal::on_threads(2, [&](unsigned part) {
      if (part == 0) {
        try {
          pack_adjacency();
        } catch (...) {
          pack_failed = std::current_exception();
        }
        return;
      }
      try {
        settle_edge_ids_now(true, cores > 3 ? std::min(cores - 2, 16u) : 1);
      } catch (...) {
        // Out of memory before the table changed: settled again below.
      }
    });
    if (pack_failed) std::rethrow_exception(pack_failed);
  } else if (!adjacency_packed_whole()) {
    pack_adjacency();
  }
  settle_edge_ids(true);
  held_back_.clear();
  give_back_spare(elements_before_bulk_load_);
}

bool TraversalGraph::adjacency_packed_whole() const {
  // A loader that settles its edges before its end (a pass that reads the
  // graph as it goes) leaves nothing waiting: a pack then would only copy
  // every entry into a fresh block, hundreds of MiB on one thread after a
  // large load, with both blocks held meanwhile. Arrays of their own (edges
  // put in one by one) are packed still, so that the load leaves no spare.
  if (!pending_adjacency_.empty()) return false;
  for (std::size_t v = 0; v < adjacency_.size(); ++v) {
    const internal::VertexAdjacency& a = adjacency_[v];
    if ((!a.out.empty() && !a.out.packed()) || (!a.in.empty() && !a.in.packed())) return false;
  }
  return true;
}

void TraversalGraph::give_back_spare(std::uint64_t elements_before) {
  // A vertex table of some size gives back its spare by remapping, without
  // moving a record (base/os/growing_table.hpp); a small one copies bytes.
  shrink_loose_table(vertices_);
  shrink_loose_table(vertex_state_);
  live_at_stamp_one_.shrink_to_fit();
  shrink_loose_table(adjacency_);
  shrink_loose_table(edges_);
  if (compact_edges_.empty()) compact_edges_.shrink_to_fit();
  // The room left (a table a little loose, or the rest of its last huge
  // page) stays, for the writes after the load, but its pages go back: a
  // loader backs them ahead of its filling, and a huge page comes whole.
  vertices_.release_spare_pages();
  vertex_state_.release_spare_pages();
  adjacency_.release_spare_pages();
  edges_.release_spare_pages();
  compact_edges_.release_spare_pages();
  shrink_id_indexes_to_fit();
  for (auto& members : edge_label_members_) members.shrink_to_fit();
  // Worth its walk over the heap only after a load of some size.
  constexpr std::uint64_t kWorthTrimming = std::uint64_t{1} << 16;
  if (live_vertices_ + live_edges_ >= elements_before + kWorthTrimming) base::os::release_free_heap();
}

void TraversalGraph::shrink_id_indexes_to_fit() {
  settle_edge_ids(true);
  // An index sized from a loader's estimate is built again where the
  // estimate was well over: after a large load that is a pass of random
  // stores over millions of ids, on the machine's cores.
  constexpr std::size_t kWorthThreads = std::size_t{1} << 16;
  const unsigned cores = std::min(base::os::usable_cores(), 16u);
  const auto shrink = [cores](internal::IdIndex& index) {
    const unsigned threads = index.size() >= kWorthThreads ? cores : 1;
    index.shrink_to_fit_together(threads, [threads](auto&& work) { internal::on_threads(threads, work); });
  };
  shrink(vertex_ids_);
  shrink(edge_ids_);
}

// ---- Held-back adds ---------------------------------------------------------------

void TraversalGraph::settle_edge_ids_now(bool to_fit, unsigned threads) const {
  const auto hash_of = [this](std::uint32_t s) { return internal::IdIndex::hash(edges_[s].id.view()); };
  // Entering the ids is a pass of random stores into a table of many
  // megabytes: after a large load it goes faster on the machine's cores.
  constexpr std::size_t kWorthThreads = std::size_t{1} << 16;
  if (threads == 0) threads = std::min(base::os::usable_cores(), 16u);
  if (edge_ids_.unhashed() < kWorthThreads) threads = 1;
  if (threads < 2) {
    edge_ids_.settle(hash_of, to_fit);
    return;
  }
  edge_ids_.settle_together(hash_of, to_fit, threads,
                            [threads](auto&& work) { internal::on_threads(threads, work); });
}

void TraversalGraph::settle_held_back_under_lock() const {
  const std::lock_guard lock(interior_->settle_lock);
  // Another reader may have settled while this one waited.
  if (!held_back_.is_set()) return;
  settle_edge_ids();
  settle_adjacency();
  held_back_.clear();
}

void TraversalGraph::settle_adjacency() const {
  if (!held_back_label_counts_.empty()) settle_label_counts();
  if (pending_adjacency_.empty()) return;
  // Packing rewrites every array, which pays for itself when the waiting
  // edges are a fair share of the graph; a few edges at a time (a read
  // after each add) are appended, each to its array.
  if (pending_adjacency_.size() * 4 >= live_edges_ + adjacency_.size()) {
    pack_adjacency();
  } else {
    append_pending_adjacency();
  }
}

void TraversalGraph::append_pending_adjacency() const {
  pending_adjacency_.for_each([this](std::uint32_t slot) {
    const EdgeRecord& e = edges_[slot];
    const std::uint8_t code = internal::label_code(e.label);
    adjacency_[e.source].out.push_back({slot, e.target, code});
    adjacency_[e.target].in.push_back({slot, e.source, code});
  });
  pending_adjacency_.clear();
}

// A counting sort by vertex slot: each vertex's entries follow the previous
// vertex's, its existing entries first, then the waiting edges in the order
// they were added, which is the order appending them one by one makes.
// The two directions share nothing but the (read-only) edge table, and
// after a large load each is a pass of random stores over every edge: a
// large pack sorts the out-entries on a thread of their own meanwhile, and
// each side cuts its waiting edges into parts that helpers count and place
// (a part's entries for a vertex after the parts before it: the order
// stays that of the adds).
void TraversalGraph::pack_adjacency() const {
  const std::size_t n = adjacency_.size();
  constexpr std::size_t kWorthAPart = std::size_t{1} << 20;
  const std::size_t waiting = pending_adjacency_.size();
  // Each part counts into a table of its own of a word per vertex.
  const std::size_t parts =
      pack_parts_for_testing_ != 0
          ? pack_parts_for_testing_
          : std::clamp<std::size_t>(
                std::min<std::size_t>(waiting / kWorthAPart, std::max(base::os::usable_cores() / 2, 1u)), 1, 4);
  const auto part_range = [&](std::size_t p) {
    return std::pair<std::size_t, std::size_t>{waiting * p / parts, waiting * (p + 1) / parts};
  };
  // ends[v]: the end of v's stretch; counts[p * n + v]: first the entries
  // part p holds for v, then (as prefix sums) the place its next one goes.
  const auto pack_side = [&](bool out, std::vector<std::uint32_t>& ends,
                             std::unique_ptr<internal::AdjacencyEntry[]>& block, std::uint64_t& total) {
    const auto end_of = [&](std::uint32_t slot) { return out ? edges_[slot].source : edges_[slot].target; };
    std::vector<std::uint32_t> counts(parts * n);
    ends.resize(n);
    internal::on_threads(static_cast<unsigned>(parts), [&](unsigned p) {
      std::uint32_t* const mine = counts.data() + p * n;
      const auto [from, to] = part_range(p);
      pending_adjacency_.for_each_between(from, to, [&](std::uint32_t slot) { ++mine[end_of(slot)]; });
    });
    total = 0;
    for (std::size_t v = 0; v < n; ++v) total += (out ? adjacency_[v].out : adjacency_[v].in).size();
    total += waiting;
    block = std::make_unique_for_overwrite<internal::AdjacencyEntry[]>(total);
    base::os::advise_huge_pages(block.get(), total * sizeof(internal::AdjacencyEntry));
    std::uint64_t at = 0;
    for (std::size_t v = 0; v < n; ++v) {
      const internal::AdjacencyList& list = out ? adjacency_[v].out : adjacency_[v].in;
      if (!list.empty()) {
        std::memcpy(&block[at], list.data(), list.size() * sizeof(internal::AdjacencyEntry));
      }
      at += list.size();
      for (std::size_t p = 0; p < parts; ++p) {
        const std::uint32_t size = counts[p * n + v];
        counts[p * n + v] = static_cast<std::uint32_t>(at);  // the next free place
        at += size;
      }
      ends[v] = static_cast<std::uint32_t>(at);
    }
    internal::AdjacencyEntry* const to = block.get();
    internal::on_threads(static_cast<unsigned>(parts), [&](unsigned p) {
      std::uint32_t* const next = counts.data() + p * n;
      const auto [from, until] = part_range(p);
      pending_adjacency_.for_each_between(from, until, [&](std::uint32_t slot) {
        const EdgeRecord& e = edges_[slot];
        const std::uint8_t code = internal::label_code(e.label);
        if (out) {
          to[next[e.source]++] = {slot, e.target, code};
        } else {
          to[next[e.target]++] = {slot, e.source, code};
        }
      });
    });
  };
  std::vector<std::uint32_t> out_end;
  std::vector<std::uint32_t> in_end;
  internal::PackedAdjacency packed;
  {
    // Each side on a helper where one is free; both here otherwise.
    std::exception_ptr failed[2];
    constexpr std::size_t kWorthAThread = std::size_t{1} << 16;
    const unsigned sides = pending_adjacency_.size() >= kWorthAThread ? 2 : 1;
    const auto side = [&](unsigned part) {
      try {
        if (part == 0) {
          pack_side(false, in_end, packed.in, packed.in_size);
        } else {
          pack_side(true, out_end, packed.out, packed.out_size);
        }
      } catch (...) {
        failed[part] = std::current_exception();
      }
    };
    internal::on_threads(sides, side);
    if (sides == 1) side(1);
    for (const std::exception_ptr& f : failed) {
      if (f) std::rethrow_exception(f);
    }
  }
  std::uint64_t out_at = 0;
  std::uint64_t in_at = 0;
  for (std::size_t v = 0; v < n; ++v) {
    adjacency_[v].out.adopt_packed(packed.out.get() + out_at,
                                   static_cast<std::uint32_t>(out_end[v] - out_at));
    adjacency_[v].in.adopt_packed(packed.in.get() + in_at,
                                  static_cast<std::uint32_t>(in_end[v] - in_at));
    out_at = out_end[v];
    in_at = in_end[v];
  }
  // Every list now points into the new blocks: the old ones can go.
  packed_adjacency_ = std::move(packed);
  pending_adjacency_.clear();
}

// ---- Reading -----------------------------------------------------------------

LabelMembers TraversalGraph::vertices_with_label(std::string_view label) const {
  if (vertex_labels_.empty()) return {};
  const LabelSet* set = vertex_labels_.find(label);
  return set ? LabelMembers(set->members()) : LabelMembers();
}

LabelMembers TraversalGraph::edges_with_label(std::string_view label) const {
  const EdgeLabelId id = find_edge_label(label);
  if (id == kNoEdgeLabel || id >= edge_label_members_.size()) return {};
  return LabelMembers(edge_label_members_[id], edges_.data());
}

VertexRecord* TraversalGraph::live_vertex_mut(std::string_view id) {
  ++record_epochs_[0];
  const std::uint32_t s = find_vertex_slot(id);
  if (s == kNoSlot) return nullptr;
  before_vertex_change(s);
  return &*vertices_[s].record;
}

EdgeRecord* TraversalGraph::live_edge_mut(std::string_view id, ElementRef* ref_out) {
  ++record_epochs_[1];
  const std::uint32_t s = find_edge_slot_for_write(id);
  if (s == kNoSlot) return nullptr;
  before_edge_change(s);
  if (ref_out) *ref_out = {s, edges_[s].stamp};
  return &edges_[s];
}

// ---- Auto ids ----------------------------------------------------------------

std::optional<std::uint64_t> parse_sequence_number(std::string_view id) {
  std::string_view digits = id;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // One pass (every edge and vertex added parses its id).
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, d, &v)) {
      return std::nullopt;
    }
  }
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
    const std::uint64_t ceiling = vertices ? vertex_id_ceiling_ : edge_id_ceiling_;
    const bool taken = n <= ceiling && (vertices ? live_vertex_by_id(candidate) != nullptr
                                                 : find_edge_slot_for_write(candidate) != kNoSlot);
    if (!taken) {
      ShortString id(candidate);
      // A loader draws ids one after another, and each draw's check is a
      // miss in a large table: start loading the place the next draw will
      // check while this element is being added.
      // (Edge ids drawn while adds are held back wait outside the table:
      // nothing to load.)
      if (n != kMax && (vertices || !holds_back_adds())) {
        const auto [next_end, next_ec] = std::to_chars(buf, buf + sizeof buf, n + 1);
        (void)next_ec;
        const std::uint64_t h = internal::IdIndex::hash(
            std::string_view(buf, static_cast<std::size_t>(next_end - buf)));
        (vertices ? vertex_ids_ : edge_ids_).prefetch(h);
      }
      return id;
    }
    if (n == kMax) return fail(internal::sequence_overflow(name));
    c = n;
  }
}

Result<ShortString> TraversalGraph::next_vertex_auto_id() {
  auto id = draw_auto_id(&vertex_seq_, "vertex auto-id sequence", true);
  if (id) vertex_drawn_ = vertex_seq_;
  return id;
}

Result<ShortString> TraversalGraph::next_edge_auto_id() {
  auto id = draw_auto_id(&edge_seq_, "edge auto-id sequence", false);
  if (id) edge_drawn_ = edge_seq_;
  return id;
}

// ---- Label index maintenance ---------------------------------------------------

EdgeLabelId TraversalGraph::intern_edge_label(std::string_view label) {
  // Loaders add runs of edges with the same few labels: the last two
  // interned are compared before the table is hashed and probed (numbers
  // are never reused or removed, so a remembered one stays right).
  const auto& entries = edge_label_ids_.entries();
  for (const EdgeLabelId id : recent_edge_labels_) {
    if (id < entries.size() && entries[id].key.view() == label) return id;
  }
  const auto next = static_cast<EdgeLabelId>(edge_label_ids_.size());
  const EdgeLabelId id = edge_label_ids_.find_or_insert(label, [next] { return next; });
  recent_edge_labels_[1] = recent_edge_labels_[0];
  recent_edge_labels_[0] = id;
  return id;
}

void TraversalGraph::settle_label_counts() const {
  for (EdgeLabelId id = 0; id < held_back_label_counts_.size(); ++id) {
    if (held_back_label_counts_[id] != 0) {
      stats_.edge_labels.add(edge_label_ids_.entries()[id].key.view(),
                             held_back_label_counts_[id]);
    }
  }
  held_back_label_counts_.clear();
}

void TraversalGraph::link_vertex_label(std::string_view label, ElementRef ref,
                                       std::uint32_t pos) {
  vertex_labels_.find_or_insert(label, [] { return LabelSet(); }).insert_at(pos, ref);
}

std::uint32_t TraversalGraph::unlink_vertex_label(std::string_view label, ElementRef ref) {
  LabelSet* set = vertex_labels_.find(label);
  if (set == nullptr) return kNoSlot;
  const std::uint32_t pos = set->erase(ref);
  if (set->empty()) vertex_labels_.erase(label);
  return pos;
}

void TraversalGraph::make_edge_member_room(EdgeLabelId label) {
  if (label >= edge_label_members_.size()) edge_label_members_.resize(std::size_t{label} + 1);
  internal::LargeVector<std::uint32_t>& members = edge_label_members_[label];
  // Grown by half again, not doubled: the members of a label take four
  // bytes of every edge, and doubling leaves a third of the room unused.
  if (members.size() == members.capacity()) {
    members.reserve(members.size() + members.size() / 2 + 4);
  }
}

std::size_t TraversalGraph::make_edge_member_room(EdgeLabelId label, std::size_t added) {
  if (label >= edge_label_members_.size()) edge_label_members_.resize(std::size_t{label} + 1);
  internal::LargeVector<std::uint32_t>& members = edge_label_members_[label];
  const std::size_t size = members.size();
  if (size + added > members.capacity()) {
    // To the room the members one by one would grow it to, at once; the
    // new room's pages are backed on the helpers before the members are
    // copied in (a large label's list is tens of MiB).
    std::size_t room = members.capacity();
    while (room < size + added) room += room / 2 + 4;
    internal::LargeVector<std::uint32_t> grown;
    grown.reserve(room);
    base::os::populate_pages_on_helpers(grown.data(), grown.capacity() * sizeof(std::uint32_t));
    grown.assign(members.begin(), members.end());
    members.swap(grown);
  }
  members.resize(size + added);
  return size;
}

std::uint32_t TraversalGraph::link_edge_member(EdgeLabelId label, std::uint32_t slot,
                                               std::uint32_t pos) {
  make_edge_member_room(label);
  internal::LargeVector<std::uint32_t>& members = edge_label_members_[label];
  const auto end = static_cast<std::uint32_t>(members.size());
  if (pos >= end) {
    members.push_back(slot);
    return end;
  }
  // The inverse of a removal at `pos`: the member that filled the gap goes
  // back to the end.
  const std::uint32_t moved = members[pos];
  members.push_back(moved);
  edges_[moved].label_pos = end;
  members[pos] = slot;
  return pos;
}

std::uint32_t TraversalGraph::unlink_edge_member(EdgeLabelId label, std::uint32_t slot) {
  internal::LargeVector<std::uint32_t>& members = edge_label_members_[label];
  const std::uint32_t pos = edges_[slot].label_pos;
  const std::uint32_t last = members.back();
  members.pop_back();
  if (pos < members.size()) {
    members[pos] = last;
    edges_[last].label_pos = pos;
  }
  if (members.empty()) internal::LargeVector<std::uint32_t>().swap(members);
  return pos;
}

// ---- Raw records -----------------------------------------------------------------

namespace {

// The tables address slots with 32 bits and reserve 0xFFFFFFFF as "none".
// Running out is a limit no ordinary input reaches; failing loudly beats
// corrupting links.
[[noreturn]] void table_full() { throw std::length_error("graph slot table is full"); }

}  // namespace

bool TraversalGraph::may_be_indexed(std::optional<std::uint64_t> n, std::uint64_t* ceiling) {
  if (!n) return true;
  if (*n <= *ceiling) return true;
  *ceiling = *n;
  return false;
}

// The id index entry goes to `pos` (kNoSlot: the end). An id already
// indexed (a raw insertion over a live id) is taken over in place.
std::uint32_t TraversalGraph::index_vertex_id(std::string_view id, std::uint32_t slot,
                                              std::uint32_t pos, bool id_free, bool indexed) {
  // The ceiling rises to the id's number whatever the caller knows.
  const bool maybe = may_be_indexed(id, &vertex_id_ceiling_);
  if (indexed) return static_cast<std::uint32_t>(vertex_ids_.size() - 1);
  const std::uint64_t h = internal::IdIndex::hash(id);
  const std::uint32_t old = maybe && !id_free ? find_vertex_slot(id) : kNoSlot;
  if (old != kNoSlot) {
    const std::uint32_t at = vertices_[old].record->id_pos;
    vertex_ids_.repoint(h, old, slot, at);
    return at;
  }
  if (pos == kNoSlot) return vertex_ids_.append(h, slot);
  const std::uint32_t moved = vertex_ids_.insert_at(h, slot, pos);
  if (moved != internal::IdIndex::kNone) {
    vertices_[moved].record->id_pos = static_cast<std::uint32_t>(vertex_ids_.size() - 1);
  }
  return pos < vertex_ids_.size() ? pos : static_cast<std::uint32_t>(vertex_ids_.size() - 1);
}

std::uint32_t TraversalGraph::index_edge_id(std::string_view id, std::uint32_t slot, std::uint32_t pos,
                                            const EdgeIdFacts& facts, std::optional<std::uint64_t> number,
                                            bool waits) {
  // The ceiling rises to the id's number whatever the caller knows.
  const bool above = !may_be_indexed(number, &edge_id_ceiling_);
  if (facts.indexed) return static_cast<std::uint32_t>(edge_ids_.size() - 1);
  const bool known_new = above || facts.free;
  if (waits) {
    held_back_.set();
    return edge_ids_.append_unhashed(slot);
  }
  settle_edge_ids();
  const std::uint64_t h = internal::IdIndex::hash(id);
  const std::uint32_t old = known_new ? kNoSlot : find_settled_edge_slot(id);
  if (old != kNoSlot) {
    const std::uint32_t at = edges_[old].id_pos;
    edge_ids_.repoint(h, old, slot, at);
    return at;
  }
  if (pos == kNoSlot) return edge_ids_.append(h, slot);
  const std::uint32_t moved = edge_ids_.insert_at(h, slot, pos);
  if (moved != internal::IdIndex::kNone) {
    edges_[moved].id_pos = static_cast<std::uint32_t>(edge_ids_.size() - 1);
  }
  return pos < edge_ids_.size() ? pos : static_cast<std::uint32_t>(edge_ids_.size() - 1);
}

// Takes `wanted` out of the vacant list when it is vacant there, else the
// most recently vacated slot, else a new one at the end.
std::uint32_t TraversalGraph::take_vertex_slot(std::uint32_t wanted) {
  std::uint32_t slot = free_vertex_head_;
  if (wanted < vertices_.size() && !vertices_[wanted].record &&
      (wanted == free_vertex_head_ || vertices_[wanted].free_prev != kNoSlot)) {
    slot = wanted;
  }
  if (slot == kNoSlot) {
    if (vertices_.size() >= kNoSlot) table_full();
    slot = static_cast<std::uint32_t>(vertices_.size());
    // Either every table grows by the slot or none does.
    vertices_.emplace_back();
    try {
      adjacency_.emplace_back();
      if (slot >= vertex_state_.size()) vertex_state_.resize(std::size_t{slot} + 1, 1u);
    } catch (...) {
      if (adjacency_.size() > slot) adjacency_.resize(slot);
      vertices_.resize(slot);
      throw;
    }
    return slot;
  }
  VertexSlot& s = vertices_[slot];
  const std::uint32_t next = s.free_next;
  const std::uint32_t prev = s.free_prev;
  if (prev != kNoSlot) vertices_[prev].free_next = next;
  if (next != kNoSlot) vertices_[next].free_prev = prev;
  if (free_vertex_head_ == slot) free_vertex_head_ = next;
  s.free_next = kNoSlot;
  s.free_prev = kNoSlot;
  return slot;
}

std::uint32_t TraversalGraph::take_edge_slot(std::uint32_t wanted) {
  if (wanted < edges_.size() && !edges_[wanted].live() && free_edge_head_ != kNoSlot) {
    // Undo gives back the slot at the head; elsewhere in the list it is
    // looked for, which only a log that no longer fits the graph needs.
    if (wanted == free_edge_head_) {
      free_edge_head_ = edges_[wanted].target;
      return wanted;
    }
    for (std::uint32_t s = free_edge_head_; edges_[s].target != kNoSlot; s = edges_[s].target) {
      if (edges_[s].target == wanted) {
        edges_[s].target = edges_[wanted].target;
        return wanted;
      }
    }
  }
  if (free_edge_head_ != kNoSlot) {
    const std::uint32_t slot = free_edge_head_;
    free_edge_head_ = edges_[slot].target;
    return slot;
  }
  if (edges_.size() >= kNoSlot) table_full();
  edges_.emplace_back();
  return static_cast<std::uint32_t>(edges_.size() - 1);
}

ElementRef TraversalGraph::place_vertex(std::uint32_t slot, std::string_view id, LabelList labels,
                                        PropertyMap properties, std::uint32_t id_pos,
                                        const std::vector<std::uint32_t>* label_pos, bool id_free,
                                        bool id_indexed) {
  before_vertex_change(slot);
  // What can fail for memory comes first, each step given back if a later
  // one fails: the id's copy, the index's room, the label counts, the room
  // in each label's set (a set made anew for a vertex put back). Refused, a
  // new vertex, or one a rollback puts back, leaves the graph as it was.
  ShortString own_id(id);
  if (!id_indexed) vertex_ids_.make_room_for_one(true);
  std::size_t counted = 0;
  bool primary = false;
  try {
    for (; counted < labels.size(); ++counted) stats_.vertex_labels.increment(labels[counted]);
    if (!labels.empty()) {
      stats_.primary_vertex_labels.increment(labels.front());
      primary = true;
    }
    for (const ShortString& l : labels) {
      LabelSet& set = vertex_labels_.find_or_insert(l, [] { return LabelSet(); });
      if (label_pos == nullptr) {
        set.make_room_for_one();
      } else {
        set.make_room_for_insert();
      }
    }
  } catch (...) {
    for (std::size_t i = 0; i < counted; ++i) stats_.vertex_labels.decrement(labels[i]);
    if (primary) stats_.primary_vertex_labels.decrement(labels.front());
    // A set made here is still empty; no other set is.
    for (const ShortString& l : labels) {
      if (const LabelSet* set = vertex_labels_.find(l); set != nullptr && set->empty()) vertex_labels_.erase(l);
    }
    throw;
  }

  ++live_vertices_;
  ++record_epochs_[0];
  const std::uint32_t stamp = vertex_stamp(slot);
  set_vertex_state(slot, live_state(stamp));
  const ElementRef ref{slot, stamp};
  vertices_[slot].record.emplace(VertexRecord{std::move(labels), std::move(properties), std::move(own_id), 0});
  VertexRecord& rec = *vertices_[slot].record;
  rec.id_pos = index_vertex_id(id, slot, id_pos, id_free, id_indexed);

  ++stats_.vertex_count;
  for (std::size_t i = 0; i < rec.labels.size(); ++i) {
    // A label repeated in the list: the vertex is its member already.
    const auto before = rec.labels.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(rec.labels.begin(), before, rec.labels[i]) != before) continue;
    if (label_pos == nullptr) {
      // A vertex added anew is in no label's set yet (a slot's vertex left
      // every set when it was removed).
      vertex_labels_.find_or_insert(rec.labels[i], [] { return LabelSet(); }).append_new(ref);
    } else {
      link_vertex_label(rec.labels[i], ref, i < label_pos->size() ? (*label_pos)[i] : kNoSlot);
    }
  }
  return ref;
}

ElementRef TraversalGraph::add_vertex_record(std::string_view id, LabelList labels,
                                             PropertyMap properties) {
  const std::uint32_t slot = take_vertex_slot(kNoSlot);
  return place_vertex(slot, id, std::move(labels), std::move(properties), kNoSlot, nullptr);
}

ElementRef TraversalGraph::add_vertex_record_with_free_id(std::string_view id, LabelList labels,
                                                          PropertyMap properties) {
  const std::uint32_t slot = take_vertex_slot(kNoSlot);
  return place_vertex(slot, id, std::move(labels), std::move(properties), kNoSlot, nullptr, true);
}

TraversalGraph::VertexIdLookup TraversalGraph::vertex_id_lookup() const {
  VertexIdLookup l;
  l.ids_ = vertex_ids_.view();
  l.vertices_ = vertices_.data();
  l.state_ = vertex_state_.data();
  l.count_ = std::min(vertices_.size(), vertex_state_.size());
  return l;
}

void TraversalGraph::find_vertices_by_id(std::span<const std::string_view> ids,
                                         std::span<ElementRef> out) const {
  vertex_id_lookup().find(ids, out);
}

void TraversalGraph::VertexIdLookup::find(std::span<const std::string_view> ids,
                                          std::span<ElementRef> out) const {
  // Three stages over a ring of lookups: the index's place of lookup i is
  // loaded, kAhead lookups later the record its first candidate names, and
  // kAhead after that the lookup is done with both in the cache.
  constexpr std::size_t kAhead = 8;
  // Lookup i's hash is written before lookup i - 2 * kAhead's is read.
  constexpr std::size_t kRing = 4 * kAhead;
  std::uint64_t hashes[kRing];
  const std::size_t n = std::min(ids.size(), out.size());
  for (std::size_t i = 0; i < n + 2 * kAhead; ++i) {
    if (i < n) {
      hashes[i % kRing] = internal::IdIndex::hash(ids[i]);
      ids_.prefetch(hashes[i % kRing]);
    }
    if (i >= kAhead && i - kAhead < n) {
      const std::uint32_t s = ids_.first_candidate(hashes[(i - kAhead) % kRing]);
      if (s < count_) {
        // The record's id sits somewhere in its slot; testing whether the
        // slot holds a record would wait for the very load started here.
        const char* const at = reinterpret_cast<const char*>(&vertices_[s]);
        base::prefetch_for_read(at);
        if constexpr (sizeof(VertexSlot) > 64) base::prefetch_for_read(at + 64);
        base::prefetch_for_read(&state_[s]);
      }
    }
    if (i >= 2 * kAhead) {
      const std::size_t j = i - 2 * kAhead;
      const std::string_view id = ids[j];
      const std::uint32_t s = ids_.find(hashes[j % kRing], [&](std::uint32_t slot) {
        return vertices_[slot].record->id.view() == id;
      });
      out[j] = s == kNoSlot ? ElementRef{kNoSlot, 0} : ElementRef{s, static_cast<std::uint32_t>(state_[s])};
    }
  }
}

ElementRef TraversalGraph::restore_vertex_record(DroppedVertex v) {
  const std::uint32_t slot = take_vertex_slot(v.slot);
  return place_vertex(slot, v.id, std::move(v.labels), std::move(v.properties), v.id_pos,
                      &v.label_pos);
}

void TraversalGraph::expand_edge_properties(std::uint32_t slot) {
  if (!compact_edges_.holds(slot)) return;
  edges_[slot].own_properties = compact_edges_.release(slot);
  if (!interior_->pinned.empty()) interior_->pinned.erase(slot / Interior::kPinnedBlockSlots);
}

const Value* TraversalGraph::pinned_edge_value(std::uint32_t slot) const {
  const std::uint32_t block = slot / Interior::kPinnedBlockSlots;
  const std::lock_guard<std::mutex> hold(interior_->pinned_lock);
  std::unique_ptr<Value[]>& values = interior_->pinned[block];
  if (values == nullptr) {
    const std::uint32_t first = block * Interior::kPinnedBlockSlots;
    const std::uint32_t n = std::min<std::uint32_t>(Interior::kPinnedBlockSlots,
                                                    static_cast<std::uint32_t>(edges_.size()) - first);
    auto made = std::make_unique<Value[]>(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (compact_edges_.holds(first + i)) made[i] = compact_edges_.value(first + i);
    }
    values = std::move(made);
  }
  return &values[slot - block * Interior::kPinnedBlockSlots];
}

ElementRef TraversalGraph::place_edge(std::uint32_t slot, ShortString&& id,
                                      const std::optional<ShortString>& label,
                                      PropertyMap&& properties, ElementRef source,
                                      ElementRef target, const EdgePlaces* places,
                                      const EdgeIdFacts& facts, const EdgeNumber* number) {
  before_edge_change(slot);
  const EdgeLabelId label_id =
      !label ? kNoEdgeLabel : facts.label != kNoEdgeLabel ? facts.label : intern_edge_label(*label);
  const bool hold_back = places == nullptr && holds_back_adds();
  const std::optional<std::uint64_t> id_number = facts.parsed ? facts.number : parse_sequence_number(id.view());
  const bool id_waits = edge_id_waits_unhashed(hold_back, facts, id_number);
  // Everything that can fail for memory comes before the record changes:
  // the room of every table the edge joins, then its label's count and its
  // compact property, each given back if a later one fails. Refused, the
  // add leaves the graph as it was (a label it named stays known).
  make_edge_room(slot, label_id, source.slot, target.slot, hold_back, facts.indexed, id_waits);
  const bool counted = label && !hold_back;
  if (counted) {
    if (!held_back_label_counts_.empty()) settle_label_counts();
    stats_.edge_labels.increment(*label);
  }
  try {
    if (number != nullptr && number->key != nullptr) {
      // The number goes into the compact columns, or into a one-entry map
      // where they do not take it (its map is empty).
      if (!compact_edges_.put(slot, *number->key, number->number, edges_.capacity())) {
        PropertyMap m(1);
        m.insert(*number->key, Value::number(number->number));
        properties = std::move(m);
      }
    } else {
      compact_edges_.take(slot, properties, edges_.capacity());
    }
  } catch (...) {
    if (counted) stats_.edge_labels.decrement(*label);
    throw;
  }
  if (compact_edges_.holds(slot) && !interior_->pinned.empty()) {
    interior_->pinned.erase(slot / Interior::kPinnedBlockSlots);
  }

  EdgeRecord& r = edges_[slot];
  ++record_epochs_[1];
  r.own_properties = std::move(properties);
  r.id = std::move(id);
  r.label = label_id;
  r.source = source.slot;
  r.target = target.slot;
  ++live_edges_;
  const ElementRef ref{slot, r.stamp};

  // Newest last in each array (walks read backwards); undo puts an edge
  // back where it was.
  const std::uint8_t code = internal::label_code(label_id);
  const internal::AdjacencyEntry out{slot, target.slot, code};
  const internal::AdjacencyEntry in{slot, source.slot, code};
  if (hold_back) {
    pending_adjacency_.push(slot);
    held_back_.set();
  } else if (places != nullptr) {
    adjacency_[source.slot].out.insert_at(places->out_pos, out);
    adjacency_[target.slot].in.insert_at(places->in_pos, in);
  } else {
    adjacency_[source.slot].out.push_back(out);
    adjacency_[target.slot].in.push_back(in);
  }

  ++stats_.edge_count;
  r.id_pos =
      index_edge_id(r.id.view(), slot, places != nullptr ? places->id_pos : kNoSlot, facts, id_number, id_waits);
  if (label) {
    // Counted by number and added to the statistics when they are next
    // needed: counting each edge by its text costs a hash and a probe.
    if (hold_back) ++held_back_label_counts_[label_id];
    r.label_pos = link_edge_member(label_id, slot, places != nullptr ? places->label_pos : kNoSlot);
  }
  return ref;
}

void TraversalGraph::make_edge_room(std::uint32_t slot, EdgeLabelId label, std::uint32_t source,
                                    std::uint32_t target, bool hold_back, bool indexed, bool waits) {
  if (hold_back) {
    pending_adjacency_.make_room(slot);
  } else {
    adjacency_[source].out.make_room_for_one();
    adjacency_[target].in.make_room_for_one();
  }
  if (label != kNoEdgeLabel) {
    if (hold_back && label >= held_back_label_counts_.size()) {
      held_back_label_counts_.resize(std::size_t{label} + 1, 0);
    }
    make_edge_member_room(label);
  }
  if (!indexed) {
    // An id that waits takes room in the order only; any other goes into
    // the settled index.
    if (!waits) settle_edge_ids();
    edge_ids_.make_room_for_one(!waits);
  }
}

ElementRef TraversalGraph::add_edge_record(ShortString id, std::optional<ShortString> label,
                                           PropertyMap properties,
                                           ElementRef source, ElementRef target) {
  if (!vertex_live(source) || !vertex_live(target)) {
    // Callers check endpoints first; reaching this is a broken invariant.
    throw std::logic_error("edge endpoint is not a live vertex");
  }
  const std::uint32_t slot = take_edge_slot(kNoSlot);
  return place_edge(slot, std::move(id), std::move(label), std::move(properties), source, target,
                    nullptr);
}

ElementRef TraversalGraph::add_edge_record_with_free_id(ShortString id,
                                                        std::optional<ShortString> label,
                                                        PropertyMap properties, ElementRef source,
                                                        ElementRef target) {
  const std::optional<std::uint64_t> n = parse_sequence_number(id);
  return add_edge_record_with_free_id(std::move(id), std::move(label), std::move(properties), source,
                                      target, n, EdgeNumber{});
}

ElementRef TraversalGraph::add_edge_record_with_free_id(ShortString id,
                                                        std::optional<ShortString> label,
                                                        PropertyMap properties, ElementRef source,
                                                        ElementRef target,
                                                        std::optional<std::uint64_t> id_number,
                                                        const EdgeNumber& number) {
  if (!vertex_live(source) || !vertex_live(target)) {
    throw std::logic_error("edge endpoint is not a live vertex");
  }
#ifndef NDEBUG
  if (parse_sequence_number(id) != id_number) {
    throw std::logic_error("an edge id's number said to be known is not its own");
  }
#endif
  const std::uint32_t slot = take_edge_slot(kNoSlot);
  EdgeIdFacts facts;
  facts.free = true;
  facts.parsed = true;
  facts.number = id_number;
  return place_edge(slot, std::move(id), std::move(label), std::move(properties), source, target, nullptr, facts,
                    &number);
}

ElementRef TraversalGraph::restore_edge_record(std::string_view id,
                                               std::optional<ShortString> label,
                                               PropertyMap properties,
                                               ElementRef source, ElementRef target,
                                               const EdgePlaces& places) {
  if (!vertex_live(source) || !vertex_live(target)) {
    throw std::logic_error("edge endpoint is not a live vertex");
  }
  settle_adjacency();
  const std::uint32_t slot = take_edge_slot(places.slot);
  return place_edge(slot, ShortString(id), std::move(label), std::move(properties), source,
                    target, &places);
}

std::optional<RemovedEdge> TraversalGraph::remove_edge_slot(std::uint32_t slot, bool with_undo) {
  if (slot >= edges_.size() || !edges_[slot].live()) return std::nullopt;
  before_edge_change(slot);
  settle_adjacency();
  ++record_epochs_[1];
  EdgeRecord& r = edges_[slot];
  const std::uint32_t source = r.source;
  const std::uint32_t target = r.target;
  EdgePlaces places;
  places.slot = slot;

  std::optional<ShortString> out_id;
  std::optional<ShortString> in_id;
  if (with_undo && vertices_[source].record && vertices_[target].record) {
    out_id = vertices_[source].record->id;
    in_id = vertices_[target].record->id;
  }

  internal::AdjacencyList& out = adjacency_[source].out;
  places.out_pos = out.find(slot);
  if (places.out_pos < out.size()) out.erase_at(places.out_pos);
  internal::AdjacencyList& in = adjacency_[target].in;
  places.in_pos = in.find(slot);
  if (places.in_pos < in.size()) in.erase_at(places.in_pos);

  std::optional<ShortString> label;
  if (r.label != kNoEdgeLabel) {
    label = ShortString(*edge_label_text(r.label));
    stats_.edge_labels.decrement(*label);
    places.label_pos = unlink_edge_member(r.label, slot);
  }
  places.id_pos = r.id_pos;
  settle_edge_ids();
  const std::uint32_t moved = edge_ids_.erase(internal::IdIndex::hash(r.id.view()), slot, r.id_pos);
  if (moved != internal::IdIndex::kNone) edges_[moved].id_pos = r.id_pos;

  if (with_undo) {
    expand_edge_properties(slot);
  } else if (compact_edges_.holds(slot)) {
    // Nothing keeps the properties of an edge removed without undo (a
    // rollback's): the columns forget the number rather than build it a map
    // only to free it.
    compact_edges_.forget(slot);
    if (!interior_->pinned.empty()) interior_->pinned.erase(slot / Interior::kPinnedBlockSlots);
  }
  PropertyMap properties = std::move(r.own_properties);
  ShortString id = std::move(r.id);
  r.id = ShortString();
  r.label = kNoEdgeLabel;
  r.source = kNoSlot;
  r.target = free_edge_head_;
  r.stamp = next_stamp(r.stamp);
  free_edge_head_ = slot;
  --live_edges_;
  if (stats_.edge_count > 0) --stats_.edge_count;

  if (!out_id || !in_id) return std::nullopt;
  return RemovedEdge{std::move(properties), std::move(id), std::move(label), std::move(*out_id),
                     std::move(*in_id), places};
}

std::optional<RemovedEdge> TraversalGraph::remove_edge_record(ElementRef ref, bool with_undo) {
  if (!edge_live(ref)) return std::nullopt;
  return remove_edge_slot(ref.slot, with_undo);
}

std::optional<VertexDroppedPayload> TraversalGraph::remove_vertex_record(ElementRef ref,
                                                                         bool with_undo) {
  if (!vertex_live(ref)) return std::nullopt;
  before_vertex_change(ref.slot);
  settle_adjacency();
  const std::uint32_t slot = ref.slot;

  // Outgoing edges newest first, then incoming ones newest first (a
  // self-loop is in both and goes with the outgoing ones).
  std::vector<std::uint32_t> incident;
  {
    const internal::VertexAdjacency& s = adjacency_[slot];
    incident.reserve(std::size_t{s.out.size()} + s.in.size());
    // Entries are packed: their fields are read as values, never bound to
    // a reference (push_back takes one), which would be misaligned.
    for (std::uint32_t i = s.out.size(); i-- > 0;) {
      const std::uint32_t edge = s.out.data()[i].edge;
      incident.push_back(edge);
    }
    for (std::uint32_t i = s.in.size(); i-- > 0;) {
      const internal::AdjacencyEntry entry = s.in.data()[i];
      const std::uint32_t edge = entry.edge;
      if (entry.other != slot) incident.push_back(edge);
    }
  }
  std::vector<RemovedEdge> removed;
  if (with_undo) removed.reserve(incident.size());
  for (const std::uint32_t e : incident) {
    auto r = remove_edge_slot(e, with_undo);
    if (with_undo && r) removed.push_back(std::move(*r));
  }

  VertexSlot& s = vertices_[slot];
  VertexRecord rec = std::move(*s.record);
  s.record.reset();
  ++record_epochs_[0];
  adjacency_[slot].out.clear();
  adjacency_[slot].in.clear();
  s.free_next = free_vertex_head_;
  s.free_prev = kNoSlot;
  if (free_vertex_head_ != kNoSlot) vertices_[free_vertex_head_].free_prev = slot;
  free_vertex_head_ = slot;
  --live_vertices_;

  if (stats_.vertex_count > 0) --stats_.vertex_count;
  for (const auto& l : rec.labels) stats_.vertex_labels.decrement(l);
  if (!rec.labels.empty()) stats_.primary_vertex_labels.decrement(rec.labels.front());
  const std::uint32_t moved = vertex_ids_.erase(internal::IdIndex::hash(rec.id.view()), slot, rec.id_pos);
  if (moved != internal::IdIndex::kNone) vertices_[moved].record->id_pos = rec.id_pos;
  std::vector<std::uint32_t> label_pos;
  label_pos.reserve(rec.labels.size());
  for (const auto& l : rec.labels) label_pos.push_back(unlink_vertex_label(l, ref));
  set_vertex_state(slot, next_stamp(vertex_stamp(slot)));

  if (!with_undo) return std::nullopt;
  return VertexDroppedPayload{DroppedVertex{std::move(rec.labels), std::move(rec.properties),
                                            std::move(rec.id), slot, rec.id_pos,
                                            std::move(label_pos)},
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

void TraversalGraph::set_lineage_id(unsigned __int128 id) {
  Interior& in = *interior_;
  std::call_once(in.lineage_once, [] {});
  in.lineage = id;
}

}  // namespace knotwarden::graph

namespace knotwarden::graph {

std::shared_ptr<const PropertyColumn> TraversalGraph::property_column(ElementKind kind, std::string_view key,
                                                                     bool make) const {
  if (columns_off_for_testing_) return nullptr;
  const bool edges = kind == ElementKind::kEdge;
  const std::size_t k = edges ? 1 : 0;
  const std::uint64_t epoch = record_epochs_[k];
  Interior& in = *interior_;
  const std::lock_guard<std::mutex> hold(in.column_lock);
  ColumnChanges& changes = column_changes_[k];
  const std::uint64_t noted_end = changes.base + changes.slots.size();
  // Copies along the adjacency that an edge change left behind go.
  if (edges) std::erase_if(in.along, [epoch](const Interior::CachedAlong& c) { return c.epoch != epoch; });
  Interior::CachedColumn* found = nullptr;
  for (Interior::CachedColumn& c : in.columns) {
    if (c.edges == edges && c.key.view() == key) found = &c;
  }
  if (found != nullptr && found->epoch == epoch) {
    found->asked = ++in.column_asks;
    return found->column;
  }
  if (found == nullptr && !make) return nullptr;
  // The column is the graph's, kept for every later run: the run that asks
  // first is not charged for making it.
  const base::UnchargedAllocationScope uncharged;
  // Each value is read before the next is asked for.
  Value compact;
  const auto value_of = [&](std::uint32_t slot) -> const Value* {
    if (edges) {
      if (!edges_[slot].live()) return nullptr;
      if (!compact_edges_.holds(slot)) return edges_[slot].own_properties.find(key);
      if (compact_edges_.key(slot).view() != key) return nullptr;
      compact = compact_edges_.value(slot);
      return &compact;
    }
    const std::optional<VertexRecord>& rec = vertices_[slot].record;
    return rec ? rec->properties.find(key) : nullptr;
  };
  const auto stamp_of = [&](std::uint32_t slot) -> std::uint32_t { return edges_[slot].live() ? edges_[slot].stamp : 0; };
  const std::uint32_t slots = static_cast<std::uint32_t>(edges ? edges_.size() : vertices_.size());
  if (found != nullptr && found->synced >= changes.base) {
    // The slots written since it was last asked for, read again; a column
    // someone still holds stays as it is, and the cache takes a copy.
    if (found->column.use_count() > 1) found->column = std::make_shared<PropertyColumn>(*found->column);
    const std::span<const std::uint32_t> unread(changes.slots.data() + (found->synced - changes.base),
                                                static_cast<std::size_t>(noted_end - found->synced));
    found->column->update(slots, unread, value_of, stamp_of);
  } else {
    if (found == nullptr) {
      if (in.columns.size() >= Interior::kMaxColumns) {
        const auto oldest = std::min_element(in.columns.begin(), in.columns.end(),
                                             [](const auto& a, const auto& b) { return a.asked < b.asked; });
        in.columns.erase(oldest);
      }
      found = &in.columns.emplace_back();
      found->edges = edges;
      found->key = ShortString(key);
    }
    found->column = std::make_shared<PropertyColumn>(edges ? PropertyColumn::make_with_stamps(slots, value_of, stamp_of)
                                                           : PropertyColumn::make(slots, value_of));
  }
  found->epoch = epoch;
  found->synced = noted_end;
  found->asked = ++in.column_asks;
  changes.watched = true;
  // The notes every column of the kind has read are dropped.
  std::uint64_t oldest = noted_end;
  for (const Interior::CachedColumn& c : in.columns) {
    if (c.edges == edges) oldest = std::min(oldest, c.synced);
  }
  if (oldest > changes.base) {
    changes.slots.erase(changes.slots.begin(), changes.slots.begin() + static_cast<std::ptrdiff_t>(oldest - changes.base));
    changes.base = oldest;
  }
  return found->column;
}

std::shared_ptr<const EdgeColumnAlong> TraversalGraph::edge_column_along(std::string_view key, EdgeDirection dir,
                                                                         bool make) const {
  if (columns_off_for_testing_ || along_off_for_testing_) return nullptr;
  const std::uint64_t epoch = record_epochs_[1];
  Interior& in = *interior_;
  const auto find = [&]() -> Interior::CachedAlong* {
    for (Interior::CachedAlong& c : in.along) {
      if (c.dir == dir && c.key.view() == key) return &c;
    }
    return nullptr;
  };
  {
    const std::lock_guard<std::mutex> hold(in.column_lock);
    // Their places are those of lists an edge change may have moved.
    std::erase_if(in.along, [epoch](const Interior::CachedAlong& c) { return c.epoch != epoch; });
    if (Interior::CachedAlong* found = find()) {
      found->asked = ++in.column_asks;
      return found->column;
    }
    if (!make) return nullptr;
  }
  const std::shared_ptr<const PropertyColumn> by_slot = property_column(ElementKind::kEdge, key);
  if (by_slot == nullptr) return nullptr;
  settle_held_back();
  // Like the slot column, the graph's, kept for later runs.
  const base::UnchargedAllocationScope uncharged;
  // Gathering the cells is a pass of random reads of a table of many
  // megabytes: on a large graph it goes faster on the machine's cores.
  constexpr std::uint64_t kWorthThreads = std::uint64_t{1} << 16;
  const unsigned parts = live_edges_ >= kWorthThreads ? std::min(base::os::usable_cores(), 16u) : 1u;
  std::optional<EdgeColumnAlong> made = EdgeColumnAlong::make(
      *by_slot, vertex_slot_count(),
      [&](std::uint32_t v) -> std::span<const internal::AdjacencyEntry> {
        if (!vertex_at(v)) return {};
        const internal::VertexAdjacency& a = adjacency_[v];
        return (dir == EdgeDirection::kOut ? a.out : a.in).entries();
      },
      parts, [](unsigned n, auto&& work) { internal::on_threads(n, work); });
  const std::lock_guard<std::mutex> hold(in.column_lock);
  // Another reader may have made it meanwhile.
  if (Interior::CachedAlong* found = find()) {
    found->asked = ++in.column_asks;
    return found->column;
  }
  if (in.along.size() >= Interior::kMaxAlong) {
    in.along.erase(std::min_element(in.along.begin(), in.along.end(),
                                    [](const auto& a, const auto& b) { return a.asked < b.asked; }));
  }
  Interior::CachedAlong& c = in.along.emplace_back();
  c.key = ShortString(key);
  c.dir = dir;
  c.epoch = epoch;
  c.asked = ++in.column_asks;
  if (made) c.column = std::make_shared<const EdgeColumnAlong>(std::move(*made));
  return c.column;
}

void TraversalGraph::note_column_change(std::size_t kind, std::uint32_t slot) {
  ColumnChanges& changes = column_changes_[kind];
  // Past an eighth of the table, reading the table again costs less than
  // the notes: they are dropped, and a column that had not read them is
  // made again.
  const std::size_t table = kind == 1 ? edges_.size() : vertices_.size();
  if (changes.slots.size() >= std::max<std::size_t>(1024, table / 8)) {
    changes.base += changes.slots.size() + 1;
    changes.slots.clear();
    return;
  }
  changes.slots.push_back(slot);
}

std::uint64_t TraversalGraph::property_column_bytes() const {
  Interior& in = *interior_;
  const std::lock_guard<std::mutex> hold(in.column_lock);
  std::uint64_t bytes = 0;
  for (const Interior::CachedColumn& c : in.columns) {
    if (c.column) bytes += c.column->bytes();
  }
  for (const Interior::CachedAlong& c : in.along) {
    if (c.column) bytes += c.column->bytes();
  }
  return bytes;
}

}  // namespace knotwarden::graph

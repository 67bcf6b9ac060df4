// TraversalGraph: the in-memory property graph, and the one implementation
// of the storage interface GraphStorage. Vertices and edges live in
// index-stable slot tables addressed by ElementRef (slot + stamp); string
// ids, labels and insertion-ordered property maps; id and label indexes;
// label statistics; two auto-id sequences; and the unit state through which
// every change commits or rolls back as a whole.
//
// Sits in the graph area over the value model (ShortString, Value,
// PropertyMap) and the error model (GraphError inside a TraverserError).
//
// Ownership and threads: a plain value with one owner (a Python graph, a
// store, a script value). It has no lock around its tables: it is shared
// between threads only inside a SharedGraph (shared_graph.hpp), whose lock
// the caller holds shared for the const methods and exclusively for the
// others. Moves are O(1) (atomic and dry runs move a graph out and back).
// Four interior locks of its own: the schema state's lock, the memory-total
// cache's byte lock, the lineage id's once-only initialisation and the lock
// under which a reader puts held-back adds in place (settle_held_back).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/prefetch.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/compression.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/edge_properties.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/graph_statistics.hpp"
#include "knotwarden/graph/internal/adjacency_list.hpp"
#include "knotwarden/base/os/growing_table.hpp"
#include "knotwarden/base/os/pages_ahead.hpp"
#include "knotwarden/graph/internal/compact_edge_properties.hpp"
#include "knotwarden/graph/internal/id_index.hpp"
#include "knotwarden/graph/internal/held_back_edges.hpp"
#include "knotwarden/graph/internal/label_set.hpp"
#include "knotwarden/graph/internal/large_vector.hpp"
#include "knotwarden/graph/internal/string_index.hpp"
#include "knotwarden/graph/unit/undo_entry.hpp"

namespace knotwarden::value {
class JsonPath;
}

namespace knotwarden::graph {

// Capability flags of a storage. Commit hooks, dry runs and stores need both.
struct StorageCapabilities {
  bool atomic = false;          // a unit rolls back as a whole on veto or failure
  bool change_capture = false;  // a change set is built per commit; implies atomic
};

// The storage interface through which another storage could stand in for
// the in-memory graph. Only TraversalGraph implements it.
class GraphStorage {
 public:
  virtual ~GraphStorage() = default;
  virtual StorageCapabilities capabilities() const = 0;
  virtual std::string_view storage_type_name() const = 0;
};

// A graph's option defaults and the option keys that scripts may not change.
struct ExecutionPolicy {
  value::PropertyMap defaults;
  std::vector<ShortString> locked;

  const Value* default_of(std::string_view key) const;
  bool is_locked(std::string_view key) const;
};
ExecutionPolicy clone_graph_options(const ExecutionPolicy& policy);

// The memory budget of the open outermost unit.
struct UnitBudget {
  enum class Kind : std::uint8_t { kNone, kProcessTotal, kElementEstimate };
  Kind kind = Kind::kNone;
  std::uint64_t limit = 0;
  std::uint64_t usage_at_start = 0;
  std::uint64_t elements_at_start = 0;
  std::uint64_t bytes_per_element = 128;
  std::int64_t process_bytes_at_start = 0;
};

// Commit metadata given to the open unit (merge_commit_metadata).
struct CommitMetadata {
  std::optional<std::string> principal;
  value::PropertyMap attributes;
};

// What the entries of the undo log from a position onwards changed.
struct UndoSummary {
  bool data = false;
  bool schema = false;
  bool definitions = false;
  friend bool operator==(const UndoSummary&, const UndoSummary&) = default;
};

// A vertex slot: the record (or vacant). Its edges sit in the graph's
// adjacency table under the same slot number. Vacant slots form a doubly
// linked list through the two free links, headed by the most recently
// vacated slot.
struct VertexSlot {
  std::optional<VertexRecord> record;
  std::uint32_t free_next = kNoSlot;
  std::uint32_t free_prev = kNoSlot;
};

}  // namespace knotwarden::graph

// A record's labels, properties and id own their heap blocks through plain
// pointers (a vector, a property map's block pointer, a short string's
// inline bytes or heap pointer), and nothing keeps a slot's address: the
// vertex table grows by moving the slots' bytes.
template <>
inline constexpr bool knotwarden::base::os::kRelocatableByBytes<knotwarden::graph::VertexSlot> = true;
// An edge record's id and map the same way: the edge table too grows and
// shrinks by remapping, where a vector copied every record into fresh pages.
template <>
inline constexpr bool knotwarden::base::os::kRelocatableByBytes<knotwarden::graph::EdgeRecord> = true;

namespace knotwarden::graph {

// The members of one label, in the index's order, borrowed from the graph:
// the graph must not change while this is held. Knows its remaining length
// and skips in constant time.
class LabelMembers {
 public:
  LabelMembers() = default;
  explicit LabelMembers(std::span<const ElementRef> members) : refs_(members) {}
  // Edge members are kept as slots; the stamps come from the edge table.
  LabelMembers(std::span<const std::uint32_t> edge_slots, const EdgeRecord* edges)
      : slots_(edge_slots), edges_(edges) {}

  std::optional<ElementRef> next() {
    if (edges_ != nullptr) {
      if (slots_.empty()) return std::nullopt;
      const std::uint32_t s = slots_.front();
      slots_ = slots_.subspan(1);
      return ElementRef{s, edges_[s].stamp};
    }
    if (refs_.empty()) return std::nullopt;
    const ElementRef r = refs_.front();
    refs_ = refs_.subspan(1);
    return r;
  }
  void skip(std::size_t n) {
    if (edges_ != nullptr) {
      slots_ = slots_.subspan(n < slots_.size() ? n : slots_.size());
    } else {
      refs_ = refs_.subspan(n < refs_.size() ? n : refs_.size());
    }
  }
  std::size_t remaining() const { return edges_ != nullptr ? slots_.size() : refs_.size(); }

 private:
  std::span<const ElementRef> refs_;
  std::span<const std::uint32_t> slots_;
  const EdgeRecord* edges_ = nullptr;
};

enum class EdgeDirection : std::uint8_t { kOut, kIn };

class TraversalGraph;
class PropertyColumn;
class EdgeColumnAlong;
class FrozenRecords;

// What every forward iterator over the graph's tables shares: the derived
// class gives operator*, the pre-increment and position(), which tells two
// iterators of one range apart.
template <typename Derived, typename Value>
class TableIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  Derived operator++(int) {
    Derived& self = static_cast<Derived&>(*this);
    Derived before = self;
    ++self;
    return before;
  }
  friend bool operator==(const Derived& a, const Derived& b) {
    return a.position() == b.position();
  }
};

static_assert(internal::kNoLabelNumber == kNoEdgeLabel);

// One edge as seen from one of its endpoints during an adjacency walk. The
// other endpoint and the label come from the adjacency itself; only
// `record()` reads the edge record. Valid while the graph does not change.
class AdjacentEdge {
 public:
  ElementRef edge() const;
  // The far endpoint: the target of an outgoing edge, the source of an
  // incoming one (a self-loop's far endpoint is the vertex itself).
  ElementRef other() const;
  std::uint32_t other_slot() const { return entry_->other; }
  std::uint32_t edge_slot() const { return entry_->edge; }
  EdgeLabelId label() const;
  const EdgeRecord& record() const;

 private:
  friend class EdgeRange;
  AdjacentEdge(const TraversalGraph* g, const internal::AdjacencyEntry* entry)
      : g_(g), entry_(entry) {}
  const TraversalGraph* g_;
  const internal::AdjacencyEntry* entry_;
};

// A set of edge labels as the adjacency codes them, so that a walk tests
// an edge's label with one bit and never reads its record. Only for labels
// with a code of their own: of() gives none where a label shares its code
// with others (see adjacency_list.hpp).
class EdgeLabelCodes {
 public:
  static std::optional<EdgeLabelCodes> of(std::span<const EdgeLabelId> labels) {
    EdgeLabelCodes set;
    for (const EdgeLabelId l : labels) {
      const std::uint8_t code = internal::label_code(l);
      if (code >= internal::kUnlabelledCode) return std::nullopt;
      set.bits_[code >> 6] |= std::uint64_t{1} << (code & 63);
    }
    return set;
  }
  bool has(std::uint8_t code) const { return ((bits_[code >> 6] >> (code & 63)) & 1) != 0; }

 private:
  std::array<std::uint64_t, 4> bits_{};
};

// The outgoing or incoming edges of one vertex, newest first, optionally
// only those of one label: `for (AdjacentEdge e : g.out_edges(v)) ...`.
// Borrows the graph, which must not change while the range is walked.
class EdgeRange {
 public:
  // Walks the adjacency array backwards: `at_` is one past the entry it
  // stands on.
  class iterator : public TableIterator<iterator, AdjacentEdge> {
   public:
    AdjacentEdge operator*() const { return AdjacentEdge(g_, at_ - 1); }
    iterator& operator++() {
      --at_;
      settle();
      return *this;
    }
    using TableIterator::operator++;
    const internal::AdjacencyEntry* position() const { return at_; }

   private:
    friend class EdgeRange;
    iterator(const TraversalGraph* g, const internal::AdjacencyEntry* at,
             const internal::AdjacencyEntry* first, EdgeLabelId label, bool filtered)
        : g_(g), at_(at), first_(first), label_(label), filtered_(filtered) {}
    void settle() {
      if (!filtered_) return;
      const std::uint8_t code = internal::label_code(label_);
      while (at_ != first_ && !matches(at_ - 1, code)) --at_;
    }
    bool matches(const internal::AdjacencyEntry* e, std::uint8_t code) const;
    const TraversalGraph* g_;
    const internal::AdjacencyEntry* at_;
    const internal::AdjacencyEntry* first_;
    EdgeLabelId label_;
    bool filtered_;
  };

  EdgeRange() = default;
  iterator begin() const {
    iterator it(g_, first_ + size_, first_, label_, filtered_);
    it.settle();
    return it;
  }
  iterator end() const { return iterator(g_, first_, first_, label_, filtered_); }
  // The walk from `k` entries in (counted before any label filter), so that
  // a walk can stop and go on later where it stopped.
  iterator from(std::uint32_t k) const {
    iterator it(g_, first_ + (k < size_ ? size_ - k : 0), first_, label_, filtered_);
    it.settle();
    return it;
  }
  bool empty() const { return begin() == end(); }
  // The number of edges before any label filter.
  std::uint32_t unfiltered_size() const { return size_; }
  // How many entries into the list (oldest first) an edge of this range
  // sits: its place in an EdgeColumnAlong is its vertex's first() plus this.
  std::uint32_t place_of(const AdjacentEdge& e) const { return static_cast<std::uint32_t>(e.entry_ - first_); }

  // f(far endpoint slot) for each edge of the range in walk order (a
  // range filtered by label reads the records where the label is kept
  // there), without an AdjacentEdge per edge: the loops that only move
  // walkers along edges read the adjacency entries and nothing else.
  template <typename F>
  void for_each_far_slot(F&& f) const {
    if (filtered_) {
      for (const AdjacentEdge e : *this) f(e.other_slot());
      return;
    }
    for (const internal::AdjacencyEntry* at = first_ + size_; at != first_;) {
      --at;
      f(at->other);
    }
  }
  // The same for the edges whose label is in `labels` (the range itself
  // unfiltered).
  template <typename F>
  void for_each_far_slot(const EdgeLabelCodes& labels, F&& f) const {
    for (const internal::AdjacencyEntry* at = first_ + size_; at != first_;) {
      --at;
      if (labels.has(at->label)) f(at->other);
    }
  }

 private:
  friend class TraversalGraph;
  EdgeRange(const TraversalGraph* g, const internal::AdjacencyList& list, EdgeLabelId label,
            bool filtered)
      : g_(g), first_(list.data()), size_(list.size()), label_(label), filtered_(filtered) {}
  const TraversalGraph* g_ = nullptr;
  const internal::AdjacencyEntry* first_ = nullptr;
  std::uint32_t size_ = 0;
  EdgeLabelId label_ = kNoEdgeLabel;
  bool filtered_ = false;
};

// The live vertices or edges of a graph in slot order (the order of scans
// and exports), as references. Borrows the graph like EdgeRange.
class SlotRange {
 public:
  class iterator : public TableIterator<iterator, ElementRef> {
   public:
    ElementRef operator*() const;
    iterator& operator++() {
      ++slot_;
      settle();
      return *this;
    }
    using TableIterator::operator++;
    std::uint32_t position() const { return slot_; }

   private:
    friend class SlotRange;
    iterator(const TraversalGraph* g, std::uint32_t slot, bool edges)
        : g_(g), slot_(slot), edges_(edges) {}
    void settle();
    const TraversalGraph* g_;
    std::uint32_t slot_;
    bool edges_;
  };

  iterator begin() const {
    iterator it(g_, 0, edges_);
    it.settle();
    return it;
  }
  iterator end() const { return iterator(g_, end_, edges_); }

 private:
  friend class TraversalGraph;
  SlotRange(const TraversalGraph* g, std::uint32_t end, bool edges)
      : g_(g), end_(end), edges_(edges) {}
  const TraversalGraph* g_;
  std::uint32_t end_;
  bool edges_;
};

// A bulk load for its scope: begin_bulk_load on construction,
// finish_bulk_load when it ends. Holds the graph for writing meanwhile.
class BulkLoad {
 public:
  BulkLoad(TraversalGraph& graph, std::size_t vertices, std::size_t edges);
  ~BulkLoad();
  BulkLoad(const BulkLoad&) = delete;
  BulkLoad& operator=(const BulkLoad&) = delete;

 private:
  TraversalGraph& graph_;
};

// The one property of an edge whose only property is a number, handed to
// an add without a map of its own: the graph keeps such a property in its
// compact columns anyway, and a loader holding millions of edges would
// otherwise build (and free) a one-entry heap map for each.
struct EdgeNumber {
  const ShortString* key = nullptr;
  value::Number number;
};

// An edge whose only property is a number, as a bulk loader hands it to
// add_edge_with_number: filled in place and passed by reference, so that
// none of it is copied through the stack at each of the millions of adds,
// nor read back whole after being written in parts.
struct NumberedEdge {
  std::optional<ShortString> id;     // moved from by the add
  std::optional<ShortString> label;  // moved from by the add
  ElementRef out;
  ElementRef in;
  EdgeNumber number;
  // With `id_number_known`, parse_sequence_number(*id): the graph then
  // does not parse the text again.
  std::uint64_t id_number = 0;
  bool id_number_known = false;
  // The caller vouches that no live edge has `id` (add_edge_with_free_id).
  bool id_free = false;
  // If not kNoEdgeLabel, the number this graph interned `label` as (an
  // earlier edge's EdgeRecord::label).
  EdgeLabelId label_id = kNoEdgeLabel;
};

// An edge a loader adds with an id the graph draws (add_id_less_edges). A
// loader may hold millions of these until the run, so an edge takes 40
// bytes: its label and its number's key are numbers into the run's texts
// (IdLessEdgeTexts), and an only property that is a number waits here
// rather than in a map.
struct IdLessEdge {
  ElementRef out;
  ElementRef in;
  PropertyMap properties;  // empty where `number_key` is set
  std::uint64_t number_bits = 0;
  std::uint32_t label = 0;       // 0: none; else labels[label - 1]
  std::uint16_t number_key = 0;  // 0: none; else keys[number_key - 1], the edge's only property
  value::NumberKind number_kind = value::NumberKind::Int64;

  value::Number number() const { return value::Number{number_kind, number_bits}; }
};
static_assert(sizeof(IdLessEdge) == 40);

// An edge a loader adds with an id of its own that it vouches no live edge
// has (add_edge_records_with_free_ids): a snapshot's edges, whose ids come
// sorted and unique into a graph that held none. `id` is moved from;
// `id_number` is parse_sequence_number(id) where `id_is_number`, worked
// out by the loader (on its decoder threads) and trusted as the graph's own.
struct FreeIdEdge {
  IdLessEdge edge;
  ShortString id;
  std::uint64_t id_number = 0;
  bool id_is_number = false;
};

// An edge a loader adds with an id of its own that may be taken
// (add_edges_with_ids): `id` is moved from; `id_number` is
// parse_sequence_number(id) where `id_is_number`, and `id_hash` the id's
// id_hash, worked out by the loader (on its scanning threads) and trusted
// as the graph's own.
struct GivenIdEdge {
  IdLessEdge edge;
  ShortString id;
  std::uint64_t id_number = 0;
  std::uint64_t id_hash = 0;
  bool id_is_number = false;
};

// A vertex a loader adds with an id of its own (add_vertices). Its id,
// labels and map are moved from by the add.
struct NewVertex {
  ShortString id;
  LabelList labels;
  PropertyMap properties;
};

struct IdLessEdgeTexts {
  std::span<const ShortString> labels;
  std::span<const ShortString> keys;
};

// Accepts an optional "+" and one or more ASCII digits fitting in 64 bits.
std::optional<std::uint64_t> parse_sequence_number(std::string_view id);

namespace internal {
// What an add knows of its edge's id already, so that indexing it does not
// parse it again, and of its label, so that it is not interned again.
struct EdgeIdFacts {
  bool free = false;    // the caller vouches that no live edge has it
  // Entered just now into the settled id table, at the end of its order,
  // by the insert that found it absent there (the add's duplicate check).
  bool indexed = false;
  bool parsed = false;  // `number` is its parse_sequence_number
  std::optional<std::uint64_t> number;
  EdgeLabelId label = kNoEdgeLabel;  // where known, the label's interned number
};
}  // namespace internal

// The fixed text of a panic that unwinds through a unit.
inline constexpr std::string_view kPanicRollbackMessage =
    "a panic unwound through the unit (an engine bug); its changes were rolled back";

class TraversalGraph final : public GraphStorage {
 public:
  TraversalGraph();
  ~TraversalGraph() override;
  TraversalGraph(TraversalGraph&&) noexcept;
  TraversalGraph& operator=(TraversalGraph&&) noexcept;
  TraversalGraph(const TraversalGraph&) = delete;
  TraversalGraph& operator=(const TraversalGraph&) = delete;

  static TraversalGraph with_execution_policy(TraversalGraph graph, ExecutionPolicy policy);

  StorageCapabilities capabilities() const override { return {true, true}; }
  std::string_view storage_type_name() const override {
    return "knotwarden::graph::TraversalGraph";
  }

  // ---- Reading (shared access) -------------------------------------------

  // The record of a live element, or nullptr when the reference does not
  // match (slot out of range, vacant, or another stamp).
  const VertexRecord* vertex(ElementRef ref) const {
    return vertex_live(ref) ? &*vertices_[ref.slot].record : nullptr;
  }
  const EdgeRecord* edge(ElementRef ref) const {
    if (ref.slot >= edges_.size()) return nullptr;
    const EdgeRecord& rec = edges_[ref.slot];
    return (rec.live() && rec.stamp == ref.stamp) ? &rec : nullptr;
  }
  // Answered from the dense state table, without reading the record.
  bool vertex_live(ElementRef ref) const {
    if (ref.stamp == 1) {
      const std::size_t word = ref.slot >> 6;
      return word < live_at_stamp_one_.size() &&
             ((live_at_stamp_one_[word] >> (ref.slot & 63)) & 1) != 0;
    }
    return ref.slot < vertex_state_.size() && vertex_state_[ref.slot] == live_state(ref.stamp);
  }
  bool edge_live(ElementRef ref) const { return edge(ref) != nullptr; }
  // The properties of one of this graph's edge records (live or not), read
  // through a view that shows a property held in the compact columns as the
  // one-entry map it is. Keep the view while using what it gives, and drop
  // it before writing to the graph.
  EdgeProperties edge_properties(const EdgeRecord& e) const {
    const std::uint32_t slot = edge_slot_of(e);
    if (compact_edges_.holds(slot)) {
      return EdgeProperties(compact_edges_.key(slot), compact_edges_.value(slot));
    }
    return EdgeProperties(e.own_properties);
  }
  EdgeProperties edge_properties(ElementRef ref) const { return edge_properties(edges_[ref.slot]); }
  // Whether the edge's property is held in the compact columns (a number,
  // so a copy of it is cheap).
  bool edge_property_is_compact(const EdgeRecord& e) const { return compact_edges_.holds(edge_slot_of(e)); }
  // The same into a view declared earlier.
  void edge_properties_into(const EdgeRecord& e, EdgeProperties& view) const {
    const std::uint32_t slot = edge_slot_of(e);
    if (compact_edges_.holds(slot)) {
      view.show(compact_edges_.key(slot), compact_edges_.value(slot));
    } else {
      view.show(e.own_properties);
    }
  }
  // Answers use(v), v being the value an edge record holds under `key` or
  // nullptr: for tests of one value, whose address is valid during the
  // call only.
  template <typename Use>
  decltype(auto) with_edge_property(const EdgeRecord& e, std::string_view key, Use&& use) const {
    const std::uint32_t slot = edge_slot_of(e);
    if (!compact_edges_.holds(slot)) return use(e.own_properties.find(key));
    if (compact_edges_.key(slot).view() != key) return use(static_cast<const Value*>(nullptr));
    const Value v = compact_edges_.value(slot);
    return use(&v);
  }
  // The value an edge record holds under `key`, or nullptr, by an address
  // that stays valid until the graph is next written (a view's does not
  // outlive the view): for readers that hand the address on.
  const Value* edge_property_value(const EdgeRecord& e, std::string_view key) const {
    const std::uint32_t slot = edge_slot_of(e);
    if (!compact_edges_.holds(slot)) return e.own_properties.find(key);
    return compact_edges_.key(slot).view() == key ? pinned_edge_value(slot) : nullptr;
  }

  // Endpoints of a live edge, as full references.
  ElementRef edge_source(ElementRef edge_ref) const {
    const std::uint32_t s = edges_[edge_ref.slot].source;
    return {s, vertex_stamp(s)};
  }
  ElementRef edge_target(ElementRef edge_ref) const {
    const std::uint32_t s = edges_[edge_ref.slot].target;
    return {s, vertex_stamp(s)};
  }

  std::optional<ElementRef> vertex_by_id(std::string_view id) const { return vertex_by_id(id, id_hash(id)); }
  // The same for a loader that hashed the id ahead (`hash` is id_hash(id)).
  std::optional<ElementRef> vertex_by_id(std::string_view id, std::uint64_t hash) const {
    const std::uint32_t s = find_vertex_slot(id, hash);
    if (s == kNoSlot) return std::nullopt;
    return ElementRef{s, vertex_stamp(s)};
  }
  std::optional<ElementRef> edge_by_id(std::string_view id) const {
    const std::uint32_t s = find_edge_slot(id);
    if (s == kNoSlot) return std::nullopt;
    return ElementRef{s, edges_[s].stamp};
  }
  // (Exclusive access.) edge_by_id for a writer in the middle of a run of
  // adds: it settles the held-back ids only, not the adjacency, so that a
  // loader's lookup does not put the waiting edges in place one by one.
  std::optional<ElementRef> edge_by_id_for_write(std::string_view id) {
    const std::uint32_t s = find_edge_slot_for_write(id);
    if (s == kNoSlot) return std::nullopt;
    return ElementRef{s, edges_[s].stamp};
  }
  // The indexed element is always live: removals take ids out of the index.
  const VertexRecord* live_vertex_by_id(std::string_view id) const {
    const std::uint32_t s = find_vertex_slot(id);
    return s == kNoSlot ? nullptr : &*vertices_[s].record;
  }
  const EdgeRecord* live_edge_by_id(std::string_view id) const {
    const std::uint32_t s = find_edge_slot(id);
    return s == kNoSlot ? nullptr : &edges_[s];
  }

  // Read-ahead for loaders that look up many elements at random: each call
  // starts loading what a later lookup will read and returns at once, so
  // that a loader issuing them a few lookups early has the misses overlap
  // instead of following one another. Only hints: nothing is read, changed
  // or settled, and a slot out of range is ignored.
  // The fields of the record in an edge slot that edge_at and a comparison
  // of label and ends read.
  void prefetch_edge_record(std::uint32_t slot) const {
    if (slot >= edges_.size()) return;
    const EdgeRecord& rec = edges_[slot];
    // A record straddles two cache lines at most; these fields at most two.
    base::prefetch_for_read(&rec.label);
    base::prefetch_for_read(&rec.target);
  }
  // Where a walk of a vertex's list in `dir` reads first: the list's place
  // in the adjacency table, and (once that place is in the cache) its
  // entries, the newest first, which a walk takes first (a few cache lines
  // of them at most). A walker some places ahead asks for the first, fewer
  // places ahead for the second. Both settle the held-back entries first,
  // as edge_range does.
  void prefetch_adjacency(std::uint32_t slot) const {
    settle_held_back();
    if (slot < adjacency_.size()) base::prefetch_for_read(&adjacency_[slot]);
  }
  void prefetch_adjacent_edges(std::uint32_t slot, EdgeDirection dir) const {
    settle_held_back();
    if (slot >= adjacency_.size()) return;
    const internal::AdjacencyList& list = dir == EdgeDirection::kOut ? adjacency_[slot].out : adjacency_[slot].in;
    if (list.empty()) return;
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kLines = 4;
    const char* const first = reinterpret_cast<const char*>(list.data());
    const char* at = reinterpret_cast<const char*>(list.data() + (list.size() - 1));
    for (std::size_t n = 0; n < kLines; ++n, at -= kLine) {
      base::prefetch_for_read(at);
      if (at < first + kLine) break;
    }
  }
  // The start of a vertex's record, where its labels are.
  void prefetch_vertex_record(std::uint32_t slot) const {
    if (slot < vertices_.size()) base::prefetch_for_read(&vertices_[slot].record);
  }
  // What vertex_live reads for `ref`: adding an edge checks both its ends.
  void prefetch_vertex_live(ElementRef ref) const {
    if (ref.stamp == 1) {
      const std::size_t word = ref.slot >> 6;
      if (word < live_at_stamp_one_.size()) base::prefetch_for_read(&live_at_stamp_one_[word]);
    } else if (ref.slot < vertex_state_.size()) {
      base::prefetch_for_read(&vertex_state_[ref.slot]);
    }
  }
  // The place in the vertex id index where a lookup of the id hashed
  // `hash` looks first; and, once that place is in the cache, the record a
  // lookup would compare first. A loader that looks up many ids at random
  // starts the first a few lookups before the second.
  void prefetch_vertex_id(std::uint64_t hash) const { vertex_ids_.prefetch(hash); }
  void prefetch_vertex_id_candidate(std::uint64_t hash) const {
    const std::uint32_t s = vertex_ids_.first_candidate(hash);
    if (s >= vertices_.size()) return;
    const char* const at = reinterpret_cast<const char*>(&vertices_[s]);
    base::prefetch_for_read(at);
    if constexpr (sizeof(VertexSlot) > 64) base::prefetch_for_read(at + 64);
    // The found vertex's reference reads its stamp.
    if (s < vertex_state_.size()) base::prefetch_for_read(&vertex_state_[s]);
  }
  // The place in the edge id index where a lookup, or an add, of `id` looks
  // first.
  void prefetch_edge_id(std::string_view id) const { prefetch_edge_id(id_hash(id)); }
  // The same by the id's hash, which a loader's threads work out ahead.
  void prefetch_edge_id(std::uint64_t hash) const { edge_ids_.prefetch(hash); }
  // Once that place is in the cache, the record a lookup of the id hashed
  // `hash` would compare first, and the fields of it prefetch_edge_record
  // names. Only a hint, as those are; the held-back ids must be settled.
  void prefetch_edge_id_candidate(std::uint64_t hash) const {
    const std::uint32_t s = edge_ids_.first_candidate(hash);
    if (s >= edges_.size()) return;
    base::prefetch_for_read(&edges_[s].id);
    prefetch_edge_record(s);
  }
  // The hash the id indexes place an id by.
  static std::uint64_t id_hash(std::string_view id) { return internal::IdIndex::hash(id); }

  // The live element in a slot, if any.
  std::optional<ElementRef> vertex_at(std::uint32_t slot) const {
    if (slot >= vertex_state_.size() || (vertex_state_[slot] & kLiveBit) == 0) return std::nullopt;
    return ElementRef{slot, vertex_stamp(slot)};
  }
  std::optional<ElementRef> edge_at(std::uint32_t slot) const {
    if (slot >= edges_.size() || !edges_[slot].live()) return std::nullopt;
    return ElementRef{slot, edges_[slot].stamp};
  }

  // The id indexes in their order (insertion order, with the last entry
  // moved into the gap of each removal), as slots.
  std::span<const std::uint32_t> vertex_id_order() const { return vertex_ids_.order(); }
  std::span<const std::uint32_t> edge_id_order() const { return edge_ids_.order(); }

  // The live elements in slot order.
  SlotRange vertices() const {
    return SlotRange(this, static_cast<std::uint32_t>(vertices_.size()), false);
  }
  SlotRange edges() const {
    return SlotRange(this, static_cast<std::uint32_t>(edges_.size()), true);
  }
  std::uint64_t live_vertex_count() const { return live_vertices_; }
  std::uint64_t live_edge_count() const { return live_edges_; }
  // One past the largest vertex slot: a bound for tables indexed by slot.
  std::uint32_t vertex_slot_count() const { return static_cast<std::uint32_t>(vertices_.size()); }
  std::uint32_t edge_slot_count() const { return static_cast<std::uint32_t>(edges_.size()); }

  // Adjacency, newest edge first; a dead vertex has no edges. With a label,
  // only the edges of that label (none for a label no edge ever had).
  EdgeRange out_edges(ElementRef v) const { return edge_range(v, EdgeDirection::kOut); }
  EdgeRange in_edges(ElementRef v) const { return edge_range(v, EdgeDirection::kIn); }
  EdgeRange out_edges(ElementRef v, std::string_view label) const {
    return edge_range(v, EdgeDirection::kOut, label);
  }
  EdgeRange in_edges(ElementRef v, std::string_view label) const {
    return edge_range(v, EdgeDirection::kIn, label);
  }
  EdgeRange edge_range(ElementRef v, EdgeDirection dir) const {
    settle_held_back();
    if (!vertex_live(v)) return {};
    const internal::VertexAdjacency& a = adjacency_[v.slot];
    return EdgeRange(this, dir == EdgeDirection::kOut ? a.out : a.in, kNoEdgeLabel, false);
  }
  EdgeRange edge_range(ElementRef v, EdgeDirection dir, std::string_view label) const {
    return edge_range(v, dir, find_edge_label(label));
  }
  // By interned label; kNoEdgeLabel here matches nothing.
  EdgeRange edge_range(ElementRef v, EdgeDirection dir, EdgeLabelId label) const {
    settle_held_back();
    if (label == kNoEdgeLabel || !vertex_live(v)) return {};
    const internal::VertexAdjacency& a = adjacency_[v.slot];
    return EdgeRange(this, dir == EdgeDirection::kOut ? a.out : a.in, label, true);
  }

  // The interned edge labels: the number of a label text (kNoEdgeLabel when
  // no edge of this graph ever had it) and the text of a number.
  EdgeLabelId find_edge_label(std::string_view label) const {
    const EdgeLabelId* id = edge_label_ids_.find(label);
    return id ? *id : kNoEdgeLabel;
  }
  std::optional<std::string_view> edge_label_text(EdgeLabelId id) const {
    if (id >= edge_label_ids_.size()) return std::nullopt;
    return edge_label_ids_.entries()[id].key.view();
  }
  // An edge's label as a list of none or one, for the schema's checks.
  std::span<const ShortString> edge_label_list(const EdgeRecord& e) const {
    if (e.label >= edge_label_ids_.size()) return {};
    return {&edge_label_ids_.entries()[e.label].key, 1};
  }

  // Label lookups: members in the index's order; unknown labels give none.
  LabelMembers vertices_with_label(std::string_view label) const;
  LabelMembers edges_with_label(std::string_view label) const;

  const GraphStatistics& statistics() const {
    settle_held_back();
    return stats_;
  }
  MemoryUsage compute_memory_usage() const;

  // The typed column of property `key` over the vertex slots (the edge
  // slots for kEdge), for reads of that key on many elements. Made at the
  // first request and kept in line with the records: a write notes the
  // slot it changes (rollbacks included), and the next request reads the
  // noted slots again, or the whole table once the notes pass an eighth
  // of it. The graph keeps a few keys' columns, the least recently asked
  // for giving way. With `make` clear, a column the graph does not keep
  // yet is not made (none). None also while columns are switched off for
  // a test. May be asked under shared access by several readers at once.
  std::shared_ptr<const PropertyColumn> property_column(ElementKind kind, std::string_view key,
                                                        bool make = true) const;
  // The column of edge property `key` laid out along the `dir` lists
  // (EdgeColumnAlong), for a walk of many vertices' lists in that direction
  // that reads the key at each edge. Made from the slot column at a
  // request with `make` and kept while no edge changes; the first request
  // after a change to any edge drops it (and makes it again with `make`).
  // None where the slot column already meets that walk's order, where the
  // key has no column, and while columns or these copies are switched off
  // for a test. The graph keeps two at most, the least recently asked for
  // giving way. May be asked under shared access by several readers at
  // once.
  std::shared_ptr<const EdgeColumnAlong> edge_column_along(std::string_view key, EdgeDirection dir,
                                                           bool make = true) const;
  // Off: edge_column_along answers none, so walks read the slot columns.
  void set_columns_along_for_testing(bool on) { along_off_for_testing_ = !on; }
  // Moved on by every change to a record of that kind: a reader that keeps
  // a column between requests uses it while this stands still.
  std::uint64_t record_epoch(ElementKind kind) const { return record_epochs_[kind == ElementKind::kEdge ? 1 : 0]; }
  // Off: property_column answers none, so readers take the records (the
  // road the columns are tested against).
  void set_property_columns_for_testing(bool on) { columns_off_for_testing_ = !on; }
  // How many reads of a key one reader makes one at a time before it asks
  // for the key's column to be made (ColumnReads); a test of small graphs
  // sets it low so that their reads take the columns.
  std::uint32_t column_reads_before_making() const { return column_reads_before_making_; }
  void set_column_reads_before_making_for_testing(std::uint32_t reads) { column_reads_before_making_ = reads; }
  // How many parts each side of the held-back adjacency is packed in (0:
  // by its size); a test of small graphs sets several.
  void set_pack_parts_for_testing(unsigned parts) { pack_parts_for_testing_ = parts; }
  // What the typed columns the graph keeps take (made by readers, so not
  // part of the total cached between commits).
  std::uint64_t property_column_bytes() const;
  // The memory total (compute_memory_usage().total()). The records' share
  // comes from sums kept by blocks of slots, brought in line from the undo
  // log as units end and as a unit asks for the total, so it costs what was
  // written since the last total.
  std::uint64_t memory_total_bytes() const;
  // The same in parts, for a reader that walks the records slice by slice
  // rather than all at once under one lock: what the records in slots
  // [from, to) of one kind hold beyond their slots, and all the rest.
  std::uint64_t record_heap_bytes(ElementKind kind, std::uint32_t from, std::uint32_t to) const;
  std::uint64_t memory_bytes_besides_records() const;
  // How many times memory_total_bytes walked every record (for tests: a
  // commit walks only what it wrote).
  std::uint64_t memory_walks_for_testing() const;

  // ---- Frozen records (frozen_records.hpp) ---------------------------------

  // (Shared access.) The vertex and edge records as they stand now, kept
  // so for the caller while writers go on, until thaw(): a reader of the
  // state at one commit that lets the lock go between short slices. None
  // while another freeze is attached.
  std::shared_ptr<const FrozenRecords> freeze() const;
  // (Shared access.) Detaches the freeze; one no longer attached (the graph
  // was replaced meanwhile) is left alone.
  void thaw(const FrozenRecords& frozen) const;
  // (Shared access.) Whether `frozen` is attached to this graph: a graph
  // moved into this one's place since has another freeze or none.
  bool holds_freeze(const FrozenRecords& frozen) const { return frozen_.get() == &frozen; }

  const ExecutionPolicy& execution_policy() const { return policy_; }
  // The catalog of definitions, in catalog order.
  const DefinitionCatalog& definition_catalog() const { return definitions_; }
  const std::shared_ptr<SchemaState>& schema_state() const { return schema_; }

  // Created on first request (UUID version 7), then fixed for this graph.
  unsigned __int128 lineage_id() const;
  // (Exclusive access.) A loaded graph takes its snapshot's lineage id,
  // whether or not one was made before.
  void set_lineage_id(unsigned __int128 id);

  // ---- Auto ids -----------------------------------------------------------

  std::uint64_t vertex_sequence() const { return vertex_seq_; }
  std::uint64_t edge_sequence() const { return edge_seq_; }
  void set_vertex_sequence(std::uint64_t v) { vertex_seq_ = v; }
  void set_edge_sequence(std::uint64_t v) { edge_seq_ = v; }
  Result<ShortString> next_vertex_auto_id();
  Result<ShortString> next_edge_auto_id();

  // ---- Raw records (exclusive access; no checks, no undo) ------------------

  ElementRef add_vertex_record(std::string_view id, LabelList labels, PropertyMap properties);
  ElementRef add_edge_record(ShortString id, std::optional<ShortString> label,
                             PropertyMap properties, ElementRef source,
                             ElementRef target);
  // A loader's forms of the two above, for ids it has checked no live
  // element has (a snapshot's ids come sorted and unique, into an empty
  // graph): the id enters its index without the lookup for an earlier
  // holder, which in a large graph is a cache miss per element, and an
  // edge's id and adjacency wait with the other held-back adds.
  ElementRef add_vertex_record_with_free_id(std::string_view id, LabelList labels,
                                            PropertyMap properties);
  ElementRef add_edge_record_with_free_id(ShortString id, std::optional<ShortString> label,
                                          PropertyMap properties, ElementRef source,
                                          ElementRef target);
  // The same for a loader whose decoder threads worked out, off the graph's
  // thread, the id's parse_sequence_number (`id_number`, which must be it)
  // and an edge's only property where it is a number (`number`, with
  // `properties` empty), which goes in as with a one-entry map of it, and
  // no map is built on one thread to be freed on another.
  ElementRef add_edge_record_with_free_id(ShortString id, std::optional<ShortString> label,
                                          PropertyMap properties, ElementRef source,
                                          ElementRef target, std::optional<std::uint64_t> id_number,
                                          const EdgeNumber& number);
  // Looks up many vertex ids at once: out[i] is the live vertex with
  // ids[i], or a reference with slot kNoSlot. The lookups run a few ahead
  // of one another, loading the index's place and then the record's id
  // before each is needed, so that their misses overlap instead of
  // following one another. Shared access: several threads may call it at
  // once on a graph that does not change meanwhile.
  void find_vertices_by_id(std::span<const std::string_view> ids, std::span<ElementRef> out) const;
  // find_vertices_by_id for threads that look vertices up while the
  // graph's own thread adds edges (a loader resolving the ends of chunks
  // it has yet to insert): the places and sizes of the vertex tables and
  // the id index are copied into the lookup, so that its threads never
  // read the graph object, whose fields beside them (the edge table's end,
  // the counters) each add writes; sharing those cache lines would stall
  // every add and every lookup. Valid until a vertex is added or removed
  // or the vertex tables move; edges may come and go meanwhile. A plain
  // value: each thread may keep a copy of its own.
  class VertexIdLookup {
   public:
    VertexIdLookup() = default;
    void find(std::span<const std::string_view> ids, std::span<ElementRef> out) const;

   private:
    friend class TraversalGraph;
    internal::HashSlots::View ids_;
    const VertexSlot* vertices_ = nullptr;
    const std::uint64_t* state_ = nullptr;
    std::size_t count_ = 0;  // vertex slots
  };
  VertexIdLookup vertex_id_lookup() const;
  // Undo's forms: the element goes back into the slot and the places of
  // every order it left (a place no longer available falls back to the
  // ordinary choice).
  ElementRef restore_vertex_record(DroppedVertex vertex);
  ElementRef restore_edge_record(std::string_view id, std::optional<ShortString> label,
                                 PropertyMap properties, ElementRef source,
                                 ElementRef target, const EdgePlaces& places);
  std::optional<VertexDroppedPayload> remove_vertex_record(ElementRef ref, bool with_undo);
  std::optional<RemovedEdge> remove_edge_record(ElementRef ref, bool with_undo);
  // Removes whatever edge sits in the slot; the caller has checked the stamp.
  std::optional<RemovedEdge> remove_edge_slot(std::uint32_t slot, bool with_undo);
  // Validates the whole graph against the schema, then installs it (with an
  // undo entry when a unit is open).
  Status replace_schema(GraphSchema schema);
  UndoSummary undo_log_summary(std::uint64_t from) const;
  // A loader's path into the catalog: nothing is checked and the catalog's
  // limit does not apply; returns what the definition replaced.
  std::optional<Definition> insert_loaded_definition(Definition definition) {
    return definitions_.insert_definition(std::move(definition));
  }

  // ---- Compression (compression.cpp) --------------------------------------

  const CompressionCatalog& compression_catalog() const { return compression_; }
  // (Exclusive access.) After the definitions were replaced wholesale (a
  // load): the index afresh, every rule's dictionary sampled again from the
  // values, and every value of every rule's label encoded again.
  void rebuild_compression_catalog();
  // (Exclusive access.) After the compression rule `name` was set, removed
  // or put back by an undo; `previous` is the definition it displaced.
  // `restore` gives the rule the dictionary it had (undo) instead of a new
  // sample. The labels of both rules are encoded again.
  // The first stored record that had to be decoded and did not is the
  // answer (every other value was encoded; the damaged ones stay as they are).
  std::optional<Error> rebuild_compression_rule(const Definition* previous, std::string_view name,
                                                const std::optional<value::SharedDictionary>& restore = std::nullopt);
  // (Exclusive access.) A new dictionary from the current values, and
  // every value of the rule's label encoded again; false: no such rule.
  // `damaged`, when given, receives the first record that did not decode.
  bool recompress_rule(std::string_view name, std::optional<Error>* damaged = nullptr);
  std::optional<CompressionStats> compression_stats(std::string_view name) const;
  // The rule's current dictionary (possibly none), or none without a rule.
  std::optional<value::SharedDictionary> rule_dictionary(std::string_view name) const;

  // ---- Definitions (exclusive access; recorded while a unit is open) -------

  // Validates, refuses a second compression rule over the same element
  // kind, label and path, and the catalog's limit for a new name; a
  // definition equal to the stored one changes nothing. A refusal leaves the
  // catalog as it was.
  Status set_definition(Definition definition);
  // Whether a definition stood under (kind, name); any kind may be removed.
  Result<bool> remove_definition(std::uint8_t kind, std::string_view name);

  // ---- Checked writes (exclusive access; recorded while a unit is open) ----

  Result<ElementRef> add_vertex(std::optional<ShortString> id, LabelList labels,
                                PropertyMap properties);
  Result<ElementRef> add_edge(std::optional<ShortString> id, std::optional<ShortString> label,
                              ElementRef out, ElementRef in, PropertyMap properties);
  // add_edge for a loader that knows `id` is free (it keeps the ids of the
  // edges it added to a graph that held none): no live edge may have it.
  // The id index then takes it without a lookup, which in a large graph is
  // a probe of a nearly full table per edge; in a bulk unit or a bulk load
  // it waits with the other held-back ids. Builds without NDEBUG check the
  // promise, and a broken one throws std::logic_error.
  Result<ElementRef> add_edge_with_free_id(ShortString id, std::optional<ShortString> label,
                                           ElementRef out, ElementRef in, PropertyMap properties);
  // add_edge(std::nullopt, ...) for each of `edges` in order, for a loader
  // that adds a long run of edges without ids at once: the schema is held
  // once for the run instead of once per edge, and the endpoints' liveness
  // is loaded a few edges ahead. Ids, slots, orders and errors are those of
  // the one-by-one adds: on the first edge refused the edges before it are
  // in and the error is the one its add_edge gives; it and the edges after
  // it are not added. The edges' maps are moved from; an edge with a
  // number goes in as with a one-entry map of it.
  Status add_id_less_edges(std::span<IdLessEdge> edges, const IdLessEdgeTexts& texts);
  // The same for runs of such edges, one after the other as one run. Where
  // the graph takes a long stretch of them as they stand (no schema, no
  // compression rule, no vacant slot, no freeze, ids it draws by counting,
  // every edge of a shape it knows), the stretch is checked and placed on
  // up to `threads` threads (0: as many as the machine has, for stretches
  // long enough to pay for them; 1: none): slots, ids, orders, errors and
  // undo are those of the one-by-one adds.
  Status add_id_less_edges(std::span<const std::span<IdLessEdge>> runs, const IdLessEdgeTexts& texts,
                           unsigned threads);
  std::uint64_t edges_placed_together_for_testing() const { return edges_placed_together_; }
  // add_edge_record_with_free_id for each of `runs`' edges in order, one
  // run after the other (with the edge's number, where it has one, as the
  // EdgeNumber and its map empty): raw records, unchecked, without undo.
  // Where the graph takes a long stretch as it stands (the shape
  // add_id_less_edges takes, but for the ids, which are the edges' own),
  // the stretch is placed on up to `threads` threads (0 and 1 as there),
  // its ids waiting together to be hashed when the index next settles:
  // slots, ids, orders, the id ceiling and the sequence are those of the
  // one-by-one adds. As with those, every end must be a live vertex.
  void add_edge_records_with_free_ids(std::span<const std::span<FreeIdEdge>> runs, const IdLessEdgeTexts& texts,
                                      unsigned threads);
  // The part of add_edge_records_with_free_ids that goes in on several
  // threads, for a loader that adds the rest itself as add_edge would (so
  // that whatever the stretch does not take is checked and refused as
  // there): places the longest stretch from the first of `runs` that the
  // graph takes as it stands, each edge's ends and values checked as
  // add_edge checks them, and answers how many edges it placed. None
  // inside a unit, since it records no undo.
  std::size_t add_edge_records_together(std::span<const std::span<FreeIdEdge>> runs, const IdLessEdgeTexts& texts,
                                        unsigned threads);
  // add_edge(id, ...) for each of `runs`' edges in order, one run after
  // the other, for a loader that holds many edges with ids of their own
  // (with the edge's number, where it has one, as its only property). Ids,
  // slots, orders, sequences, errors and undo are those of the one-by-one
  // adds: on the first edge refused (a taken id among them) the edges
  // before it are in and the error is its add_edge's. Where the graph
  // takes a long stretch as it stands (the shape add_id_less_edges takes),
  // each id is checked by the index's insert in order on this thread, its
  // place loaded ahead by its hash, and the records are checked and filled
  // on up to `threads` threads (0 and 1 as there).
  Status add_edges_with_ids(std::span<const std::span<GivenIdEdge>> runs, const IdLessEdgeTexts& texts,
                            unsigned threads);
  // The same for a loader to which a taken id is no error: an edge whose
  // id a live edge (or an earlier edge of `edges`) has is not added, and
  // `taken(i, holder)` is called for it, in order, with its index in
  // `edges` and the edge that holds the id; an error it answers ends the
  // call there. Any other refusal ends the call with its add_edge's error,
  // the edges before it in. After a refused id the stretch is tried again
  // on the rest where the last one placed a good part of what it was given
  // (the rest goes in one by one otherwise, so that a file of many repeats
  // is not surveyed again for each).
  Status add_edges_with_ids(std::span<GivenIdEdge> edges, const IdLessEdgeTexts& texts, unsigned threads,
                            const std::function<Status(std::size_t, ElementRef)>& taken);
  // add_vertex for each of `vertices` in order, for a loader that holds a
  // long run of them: ids, slots, orders, sequences, errors and undo are
  // those of the one-by-one adds. On the first vertex refused the vertices
  // before it are in and the error is its add_vertex's. `refs`, where not
  // empty (as long as `vertices`), receives each added vertex's reference;
  // `added` how many went in. Where the graph takes a stretch as it stands
  // (no schema, no compression rule, no vacant slot, no freeze), the
  // stretch is checked and its records filled on up to `threads` threads
  // (0: as many as the machine has, for stretches long enough to pay; 1:
  // none), its tables grown once, and its ids entered into the index
  // together, each slot's place loaded ahead of its use.
  Status add_vertices(std::span<NewVertex> vertices, unsigned threads, std::span<ElementRef> refs,
                      std::size_t& added);
  std::uint64_t vertices_placed_together_for_testing() const { return vertices_placed_together_; }
  // add_edge (add_edge_with_free_id where `id_free`) of an edge whose only
  // property is `number`, as with a one-entry map of it. A loader that read
  // the id as a number may hand it in as `id_number`, which must be
  // parse_sequence_number(*id): the graph then does not parse the text
  // again. Likewise `label_id`, if not kNoEdgeLabel, must be the number
  // this graph interned `label` as (an earlier edge's EdgeRecord::label).
  // Builds without NDEBUG check both promises, and a broken one throws
  // std::logic_error.
  Result<ElementRef> add_edge_with_number(std::optional<ShortString> id, bool id_free,
                                          std::optional<ShortString> label, ElementRef out, ElementRef in,
                                          EdgeNumber number, std::optional<std::uint64_t> id_number = std::nullopt,
                                          EdgeLabelId label_id = kNoEdgeLabel);
  // The same add with its arguments in one record (see NumberedEdge),
  // whose id and label are moved from.
  Result<ElementRef> add_edge_with_number(NumberedEdge& edge);
  Status remove_edge(ElementRef ref);
  // Removes a live vertex with its edges (the drop step's path); a dead
  // reference removes nothing.
  Status remove_vertex(ElementRef ref);

  Status set_vertex_property(ElementRef ref, ShortString key, Value value);
  Status set_edge_property(ElementRef ref, ShortString key, Value value);
  // A dead owner or a missing key removes nothing and is no error.
  Status remove_vertex_property(ElementRef ref, std::string_view key);
  Status remove_edge_property(ElementRef ref, std::string_view key);
  // At a JSON path inside a property (the first segment names it). Removing
  // follows the name form: a dead owner or a missing path is no error.
  Status set_vertex_property_path(ElementRef ref, const value::JsonPath& path, Value value);
  Status set_edge_property_path(ElementRef ref, const value::JsonPath& path, Value value);
  Status remove_vertex_property_path(ElementRef ref, const value::JsonPath& path);
  Status remove_edge_property_path(ElementRef ref, const value::JsonPath& path);
  Result<bool> add_vertex_label(ElementRef ref, ShortString label);
  Result<bool> drop_vertex_label(ElementRef ref, std::string_view label);
  Result<bool> set_edge_label(ElementRef ref, ShortString label);

  // ---- Units ---------------------------------------------------------------

  // Opens a unit (nested when one is open); returns its start position.
  std::uint64_t begin_unit();
  // Opens a unit as begin_unit does; when it is the outermost one, its adds
  // are held back as adds outside a unit are (see "Held-back adds" below)
  // until a read, a nested unit, a removal or settle_held_back needs them.
  // For a loader that adds much at once (a file import as one unit): each
  // edge then costs no adjacency append and no id-table probe, and the
  // waiting edges go in packed. Undo is unchanged: a rollback removes the
  // adds newest first, and each removal settles what it needs first.
  std::uint64_t begin_bulk_unit();
  // Ends the unit begun at `start`; the outermost one commits.
  Status commit_unit(std::uint64_t start);
  // Reverts everything since `start` and ends the unit. Never fails.
  void rollback_unit(std::uint64_t start, const RollbackReason& reason);
  // Closes a unit without committing or reverting.
  void end_unit();
  // Reverts the undo log back to `start`, newest first. Never fails.
  void apply_undo_log(std::uint64_t start);
  // The mutations of the undo-log entries from `start`, oldest first.
  std::vector<Mutation> capture_changes(std::uint64_t start) const;
  // Ends a dry run: captures, reverts, closes; no hook, no sequence number.
  ChangeSet finish_dry_run(std::uint64_t start);

  // Runs `op` (returning Result<T>) as a unit of its own unless a unit is
  // open or a replay is filling the graph. An exception that escapes `op`
  // rolls the unit back and becomes an internal error.
  template <typename Op>
  auto with_write_unit(Op&& op) -> decltype(op(std::declval<TraversalGraph&>()));

  void record_undo(UndoEntry entry) {
    if (depth_ == 0) return;
    undo_log_.push_back(std::move(entry));
    has_writes_ = true;
  }
  // Room for one more undo entry inside a unit, made before an add changes
  // anything: recording the add then cannot fail once it is in the graph.
  void make_undo_room() {
    if (depth_ > 0 && undo_log_.size() == undo_log_.capacity()) {
      undo_log_.reserve(std::max<std::size_t>(16, undo_log_.size() * 2));
    }
  }
  // An add refused for memory after its id went into `ids` under `slot`
  // (the last entry of the order) and before the element was placed: the
  // entry goes again and the sequence is put back, so that no entry names
  // a slot without its element.
  static void give_back_refused_id(internal::IdIndex& ids, bool indexed, std::uint64_t hash, std::uint32_t slot,
                                   std::uint64_t& seq, std::uint64_t seq_before) noexcept {
    if (indexed) (void)ids.erase(hash, slot, static_cast<std::uint32_t>(ids.size() - 1));
    seq = seq_before;
  }
  // An add (undo::VertexAdded or undo::EdgeAdded) into `slot`: it joins the
  // newest entry when that is a run of the same kind ending just before the
  // slot and no unit began after it (a nested unit rolls back whole entries).
  template <typename Added>
  void record_added(std::uint32_t slot, std::uint64_t sequence_before) {
    if (depth_ == 0) return;
    has_writes_ = true;
    if (undo_log_.size() > run_floor_) {
      if (auto* run = std::get_if<Added>(&undo_log_.back());
          run != nullptr && std::uint64_t{run->first_slot} + run->count == slot) {
        ++run->count;
        return;
      }
    }
    undo_log_.push_back(Added{slot, 1, sequence_before});
  }
  void add_commit_hook(std::unique_ptr<CommitHook> hook) { hooks_.push_back(std::move(hook)); }
  Status register_journal(std::unique_ptr<CommitHook> journal);
  // What refuses a new journal before any file is touched: one attached
  // already, an open unit, or no commit number left to give.
  Status check_journal_start() const;
  // (Exclusive access, no unit open.) Empties the graph as a new one is,
  // keeping its commit hooks and its journal: a store loads its state again
  // into the graph it journals.
  void reset_keeping_hooks();
  void merge_commit_metadata(CommitMetadata metadata);
  Result<MarkRecord> mark_graph(std::string_view name);

  std::uint32_t depth() const { return depth_; }
  std::uint64_t undo_log_size() const { return undo_log_.size(); }
  std::span<const UndoEntry> undo_log() const { return undo_log_; }
  bool has_writes() const { return has_writes_; }
  std::uint64_t last_commit_seq() const { return last_commit_seq_; }
  std::int64_t last_commit_time() const { return last_commit_time_; }
  void set_last_commit(std::uint64_t seq, std::int64_t time) {
    last_commit_seq_ = seq;
    last_commit_time_ = time;
  }
  const UnitBudget& unit_budget() const { return budget_; }
  bool has_hooks() const { return !hooks_.empty() || journal_ != nullptr; }
  // A reader's wait for the commits it is about to see to be durable (see
  // CommitHook::wait_until_durable); nothing without a journal.
  void wait_until_journal_durable() const;

  void shrink_id_indexes_to_fit();
  // Room for this many more vertices and edges in the tables and id
  // indexes: a loader that knows its size calls it first, so that building
  // never moves a table.
  void reserve(std::size_t vertices, std::size_t edges);
  // Room for this many more vertices, each vertex table and the id index
  // at least doubling where it must grow: for a loader handing in runs.
  void grow_vertex_tables_for(std::size_t more);
  // reserve(0, edges), with a thread backing the room's pages ahead of the
  // adds that fill it while the result lives: for a loader adding a long
  // run one edge at a time. The result must go before the edge table can
  // grow (before more adds than `edges`).
  base::os::PagesAhead reserve_edges_backed(std::size_t edges);
  // reserve(vertices, 0), with threads backing the room of the vertex table
  // and of the adjacency table as reserve_edges_backed does for edges; the
  // result must go before more than `vertices` vertices are added.
  struct BackedVertexRoom {
    base::os::PagesAhead slots;
    base::os::PagesAhead adjacency;
    void reset() {
      slots.reset();
      adjacency.reset();
    }
  };
  BackedVertexRoom reserve_vertices_backed(std::size_t vertices);

  // ---- Held-back adds and bulk loading ---------------------------------------

  // An edge added outside a unit (no undo to keep) does not enter the
  // adjacency, the edge id table (for a number no id has had) or the label
  // counts at once: it waits until a read or a write needs them, and then
  // all the waiting edges go in together. A run of adds large beside the
  // graph packs every adjacency array into one block per direction, in slot
  // order, instead of growing one array at a time. Orders are those that
  // putting each edge in place at once makes.
  //
  // Readers find nothing missing: every const method that reads what waits
  // settles first, and since several readers may share the graph, the
  // first of them does the work under a lock of its own while the others
  // wait for it. Writers settle what they need before they change it, and
  // a unit starts by putting the waiting edges in place.
  void settle_held_back() const {
    if (held_back_.is_set()) settle_held_back_under_lock();
  }

  // (Exclusive access.) A loader fills the graph between these two
  // (BulkLoad does both): it reserves room for what it announces; at the
  // finish every adjacency array is packed as above (where every one lies
  // packed already and nothing waits, they stay where they are), and the
  // element tables and indexes shrink to what they hold. Never fails; a finish
  // without a load only packs and shrinks.
  void begin_bulk_load(std::size_t vertices, std::size_t edges);
  void finish_bulk_load();
  // The end of finish_bulk_load, for a load made otherwise (an import as
  // one unit, which builds the tables as they fill): the tables and indexes
  // shrink to what they hold where they are loose, and after a load of some
  // size (from `elements_before` vertices and edges) the heap gives back to
  // the system what the growth left free (copies of tables outgrown, a
  // unit's undo log). Nothing a lookup or a walk sees changes.
  void give_back_spare(std::uint64_t elements_before);

  // Sets the stamp a slot's next occupant gets (stamp wrap-around tests).
  void set_vertex_stamp_for_testing(std::uint32_t slot, std::uint32_t stamp) {
    if (slot >= vertex_state_.size()) vertex_state_.resize(std::size_t{slot} + 1, 1u);
    set_vertex_state(slot, (vertex_state_[slot] & kLiveBit) | stamp);
  }
  // Sets the stamp of a vacant edge slot (the slot's next occupant gets it).
  void set_edge_stamp_for_testing(std::uint32_t slot, std::uint32_t stamp) {
    if (slot < edges_.size() && !edges_[slot].live()) edges_[slot].stamp = stamp;
  }

 private:
  struct Interior;  // cache lock, kept record usage, lineage id: kept boxed so
                    // that the graph moves in O(1) despite its atomics.

  // Every write to a record goes through these (or adds or removes one),
  // which moves the records' epoch on: a property column is kept only
  // while it stands still.
  VertexRecord& vertex_mut(ElementRef ref) {
    ++record_epochs_[0];
    before_vertex_change(ref.slot);
    return *vertices_[ref.slot].record;
  }
  EdgeRecord& edge_mut(ElementRef ref) {
    ++record_epochs_[1];
    before_edge_change(ref.slot);
    return edges_[ref.slot];
  }
  // The map to write an edge's properties into: a property held in the
  // compact columns moves into it first, for good.
  PropertyMap& edge_properties_mut(std::uint32_t slot) {
    ++record_epochs_[1];
    before_edge_change(slot);
    expand_edge_properties(slot);
    return edges_[slot].own_properties;
  }
  // Called before the first change to a slot's record, its removal or the
  // filling of a vacant slot: an attached freeze keeps what stood there.
  // A property column of the kind notes the slot as well.
  void before_vertex_change(std::uint32_t slot) {
    if (frozen_ != nullptr) [[unlikely]] keep_frozen_vertex(slot);
    if (column_changes_[0].watched) note_column_change(0, slot);
  }
  void before_edge_change(std::uint32_t slot) {
    if (frozen_ != nullptr) [[unlikely]] keep_frozen_edge(slot);
    if (column_changes_[1].watched) note_column_change(1, slot);
  }
  void note_column_change(std::size_t kind, std::uint32_t slot);
  void keep_frozen_vertex(std::uint32_t slot);
  void keep_frozen_edge(std::uint32_t slot);
  const Value* pinned_edge_value(std::uint32_t slot) const;
  void expand_edge_properties(std::uint32_t slot);
  std::uint32_t edge_slot_of(const EdgeRecord& e) const {
    const auto slot = static_cast<std::uint32_t>(&e - edges_.data());
    return slot;
  }
  VertexRecord* live_vertex_mut(std::string_view id);
  EdgeRecord* live_edge_mut(std::string_view id, ElementRef* ref_out = nullptr);
  Result<ShortString> draw_auto_id(std::uint64_t* sequence, std::string_view name,
                                   bool vertices);
  // Whether `id` may be in the index whose ceiling is `ceiling`; the id is
  // about to enter it, so the ceiling rises to the number it denotes.
  static bool may_be_indexed(std::string_view id, std::uint64_t* ceiling) {
    return may_be_indexed(parse_sequence_number(id), ceiling);
  }
  // The same for an id whose parse_sequence_number is `n`.
  static bool may_be_indexed(std::optional<std::uint64_t> n, std::uint64_t* ceiling);
  // Label membership. Unlinking answers the position the member had;
  // linking at a position is its inverse (kNoSlot appends).
  void link_vertex_label(std::string_view label, ElementRef ref, std::uint32_t pos = kNoSlot);
  std::uint32_t unlink_vertex_label(std::string_view label, ElementRef ref);
  // Compression of stored values (compression.cpp).
  void encode_new_properties(ElementKind kind, std::span<const ShortString> labels,
                             PropertyMap& properties) const;
  void encode_written_value(ElementKind kind, std::span<const ShortString> labels,
                            std::string_view key, Value& v) const;
  void reencode_vertex_property(ElementRef ref, std::string_view key);
  void reencode_edge_property(ElementRef ref, std::string_view key);
  // These answer the first stored record they had to decode and could not.
  std::optional<Error> reencode_vertex(ElementRef ref, bool force);
  std::optional<Error> reencode_edge(ElementRef ref, bool force);
  std::optional<Error> reencode_label(ElementKind kind, std::string_view label);
  // An element's properties encoded for the labels it is about to have, or
  // none when it holds no compressed value (nothing can then fail); a record
  // that must be decoded and does not fails before anything changed.
  Result<std::optional<PropertyMap>> relabelled_properties(ElementKind kind, std::string_view id,
                                                           std::span<const ShortString> labels,
                                                           const PropertyMap& properties) const;
  // Puts what relabelled_properties gave in place (or encodes in place when it
  // gave nothing).
  void adopt_relabelled_vertex(ElementRef ref, std::optional<PropertyMap> encoded);
  std::vector<ElementRef> label_member_refs(ElementKind kind, std::string_view label) const;
  const PropertyMap* live_properties(ElementKind kind, ElementRef ref) const;
  // compute_memory_usage without property_column_bytes.
  // Without `records`, less what add_record_usage counts.
  // Without `adjacency`, less what add_adjacency_usage counts too.
  MemoryUsage usage_without_columns(bool records = true, bool adjacency = true) const;
  // What the adjacency of the vertices in slots [from, to) holds of its own.
  void add_adjacency_usage(std::uint32_t from, std::uint32_t to, MemoryUsage& u) const;
  // The records' share of memory_total_bytes, from the sums kept by blocks
  // of slots, walking again the blocks a unit marked (all of them when the
  // sums do not hold). Takes the cache lock.
  std::uint64_t kept_record_bytes() const;
  // (Exclusive access.) Marks the blocks of the records the undo-log entries
  // from `from` touched; `undoing` before they are undone (a drop's undo
  // marks where the record came back, by mark_restored_usage). Not undoing,
  // the sums then hold for the graph as it stands.
  void mark_record_usage(std::uint64_t from, bool undoing) const;
  // (Exclusive access.) mark_record_usage of the entries the open unit
  // logged since the last call (`ending`: the unit ends, the next one logs
  // from its first entry).
  void mark_logged_usage(bool ending) const;
  // (Exclusive access.) Marks the record an undo put back in `slot` (an
  // edge with its endpoints).
  void mark_restored_usage(ElementKind kind, std::uint32_t slot);
  // (Exclusive access, outermost unit begins.) Drops the kept sums when the
  // graph changed since they were last brought in line.
  void check_record_usage();
  // Drops the kept sums: the next total walks every record.
  void drop_record_usage() const;
  // What moves when the graph changes outside a unit: the last commit, the
  // live counts and the slot counts.
  std::array<std::uint64_t, 5> record_usage_key() const;
  // What the records in slots [from, to) of one kind hold beyond their slots.
  void add_record_usage(ElementKind kind, std::uint32_t from, std::uint32_t to, MemoryUsage& u) const;
  void build_rule_dictionary(std::string_view name);
  // The dictionary to record beside a change of the compression rule
  // `name` (none when no rule has the name).
  std::optional<value::SharedDictionary> dictionary_for_undo(std::uint8_t kind, std::string_view name) const;
  // Undoes a compression rule's change that met a damaged record: `before`
  // (or nothing) stands under the name again with its dictionary.
  void put_back_definition(std::uint8_t kind, std::string_view name, std::optional<Definition> before,
                           const std::optional<value::SharedDictionary>& dictionary);
  void undo_one(UndoEntry& entry);
  void undo_restore_edge(RemovedEdge edge);
  void record_vertex_property_undo(ElementRef ref, std::string_view key);
  void record_edge_property_undo(ElementRef ref, std::string_view key);
  Status check_commit_budget() const;
  void arm_budget();
  void call_after_rollback(const RollbackReason& reason);
  // A unit ends without a commit on a thread that acknowledges after the
  // lock: the commits it saw are waited for there.
  void acknowledge_seen_commits();
  void rollback_after_commit_fault(std::uint64_t start, std::string_view message);

  friend class AdjacentEdge;
  friend class EdgeRange;
  friend class SlotRange;

  static constexpr std::uint64_t kLiveBit = std::uint64_t{1} << 32;
  static constexpr std::uint64_t live_state(std::uint32_t stamp) { return kLiveBit | stamp; }
  std::uint32_t vertex_stamp(std::uint32_t slot) const {
    return static_cast<std::uint32_t>(vertex_state_[slot]);
  }
  // Every write of a slot's state word goes through here, which keeps the
  // bitmap of live_at_stamp_one_ in step.
  void set_vertex_state(std::uint32_t slot, std::uint64_t state) {
    vertex_state_[slot] = state;
    const std::size_t word = slot >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    if (state == live_state(1)) {
      if (word >= live_at_stamp_one_.size()) live_at_stamp_one_.resize(word + 1, 0);
      live_at_stamp_one_[word] |= bit;
    } else if (word < live_at_stamp_one_.size()) {
      live_at_stamp_one_[word] &= ~bit;
    }
  }

  EdgeLabelId intern_edge_label(std::string_view label);
  std::uint32_t find_vertex_slot(std::string_view id) const { return find_vertex_slot(id, internal::IdIndex::hash(id)); }
  std::uint32_t find_vertex_slot(std::string_view id, std::uint64_t hash) const {
    return vertex_ids_.find(hash, [&](std::uint32_t s) { return vertices_[s].record->id.view() == id; });
  }
  std::uint32_t find_edge_slot(std::string_view id) const {
    settle_held_back();
    return find_settled_edge_slot(id);
  }
  // For writers, which settle only the id table: the adjacency can wait on.
  std::uint32_t find_edge_slot_for_write(std::string_view id) {
    settle_edge_ids();
    return find_settled_edge_slot(id);
  }
  std::uint32_t find_settled_edge_slot(std::string_view id) const {
    return edge_ids_.find(internal::IdIndex::hash(id),
                          [&](std::uint32_t s) { return edges_[s].id.view() == id; });
  }
  [[gnu::noinline, gnu::cold]] void settle_held_back_under_lock() const;
  // The parts of settling. Logically const (lookups and walks answer the
  // same before and after), for settle_held_back; a const caller holds the
  // settle lock.
  // Enters the held-back ids into the edge id table (`to_fit`: at a
  // load's end, see IdIndex::settle).
  // Many ids go in on the machine's cores, or on `threads` of them.
  void settle_edge_ids(bool to_fit = false) const {
    if (!edge_ids_.settled()) settle_edge_ids_now(to_fit, 0);
  }
  void settle_edge_ids_now(bool to_fit, unsigned threads) const;
  // Whether nothing waits and every array lies in the packed block (or is
  // empty): a pack would only copy them.
  bool adjacency_packed_whole() const;
  // Puts the held-back adjacency entries in place, and the label counts.
  void settle_adjacency() const;
  // Adds the held-back label counts to the statistics.
  void settle_label_counts() const;
  void append_pending_adjacency() const;
  void pack_adjacency() const;
  // Whether an add now may hold back its edge's adjacency entries, id and
  // label count: outside a unit, and in the outermost unit of a bulk load.
  bool holds_back_adds() const { return depth_ == 0 || (bulk_unit_ && depth_ == 1); }
  std::uint32_t take_vertex_slot(std::uint32_t wanted);
  std::uint32_t take_edge_slot(std::uint32_t wanted);
  // A slot take_vertex_slot gave, still vacant, back at the head of the
  // free list.
  void give_back_vertex_slot(std::uint32_t slot) noexcept {
    VertexSlot& s = vertices_[slot];
    s.free_next = free_vertex_head_;
    s.free_prev = kNoSlot;
    if (free_vertex_head_ != kNoSlot) vertices_[free_vertex_head_].free_prev = slot;
    free_vertex_head_ = slot;
  }
  // A slot take_edge_slot gave, its record still vacant, back at the head
  // of the free list (where it came from, or newly grown).
  void give_back_edge_slot(std::uint32_t slot) noexcept {
    edges_[slot].target = free_edge_head_;
    free_edge_head_ = slot;
  }
  // `id_free`: the caller vouches that no live vertex has the id;
  // `id_indexed`: the caller's duplicate check entered it (for `slot`) at
  // the end of the index's order already.
  ElementRef place_vertex(std::uint32_t slot, std::string_view id, LabelList labels,
                          PropertyMap properties, std::uint32_t id_pos,
                          const std::vector<std::uint32_t>* label_pos, bool id_free = false,
                          bool id_indexed = false);
  // `id_free`: the caller vouches that no live edge has the id.
  Result<ElementRef> add_edge_checked(std::optional<ShortString> id, std::optional<ShortString> label,
                                      ElementRef out, ElementRef in, PropertyMap properties, bool id_free);
  // add_edge_checked's parts: what it checks before the schema, the
  // schema's check (the caller holds the schema's lock), and the add that
  // follows the checks.
  Status check_new_edge_arguments(ElementRef out, ElementRef in, const PropertyMap& properties) const;
  // The add_id_less_edges stretch from the first of `runs` that goes in on
  // several threads; answers how many edges it placed (none where the
  // graph or the edges are not of the shape it takes).
  // And that of add_edge_records_with_free_ids and add_edges_with_ids
  // (Edge is IdLessEdge, FreeIdEdge or GivenIdEdge): one placement for
  // all, defined beside their callers.
  template <typename Edge>
  std::size_t place_edges_together(std::span<const std::span<Edge>> runs, const IdLessEdgeTexts& texts,
                                   unsigned threads);
  // The add_vertices stretch from the first of `vertices` whose records
  // are filled on several threads; answers how many it placed.
  std::size_t place_vertices_together(std::span<NewVertex> vertices, unsigned threads, std::span<ElementRef> refs);
  // record_added for slots first, first + 1, ... (count of them).
  void record_added_edge_run(std::uint32_t first, std::uint32_t count, std::uint64_t sequence_before) {
    if (depth_ == 0 || count == 0) return;
    has_writes_ = true;
    if (undo_log_.size() > run_floor_) {
      if (auto* run = std::get_if<undo::EdgeAdded>(&undo_log_.back());
          run != nullptr && std::uint64_t{run->first_slot} + run->count == first) {
        run->count += count;
        return;
      }
    }
    undo_log_.push_back(undo::EdgeAdded{first, count, sequence_before});
  }
  Status check_new_edge_schema(const std::optional<ShortString>& label, ElementRef out, ElementRef in,
                               PropertyMap& properties) const;
  // With `id_number`, the caller's parse_sequence_number of `id`; with
  // `label_id`, the number `label` is interned as.
  // Its id and label are taken by reference and moved from, and its
  // facts read where they lie: a loader's add passes through here millions
  // of times, and arguments by value were copied through the stack.
  Result<ElementRef> place_new_edge(std::optional<ShortString>&& id, std::optional<ShortString>&& label,
                                    ElementRef out, ElementRef in, PropertyMap properties, bool id_free,
                                    const EdgeNumber& number = {}, const std::uint64_t* id_number = nullptr,
                                    EdgeLabelId label_id = kNoEdgeLabel);
  using EdgeIdFacts = internal::EdgeIdFacts;
  // place_new_edge's add once the id is settled: `seq_before` is the edge
  // sequence before the id was drawn (for undo).
  // With `number.key`, the edge's only property is that number and
  // `properties` is empty.
  // Like place_edge, it takes what it keeps by reference and moves from it.
  ElementRef place_checked_edge(ShortString&& id, std::optional<ShortString>&& label, ElementRef out, ElementRef in,
                                PropertyMap&& properties, const EdgeIdFacts& facts, std::uint64_t seq_before,
                                const EdgeNumber& number = {});
  // Whether an edge's only number may go in without a map: no schema and
  // no compression rule reads the map on the way in (the caller holds the
  // schema's lock).
  bool takes_edge_numbers_without_map() const {
    return schema_->schema.mode == SchemaMode::kNone && compression_.empty();
  }
  // `id` and `properties` are moved from (passed by reference: an add is
  // handed down several calls, and each by-value copy goes through the
  // stack).
  // `number`: the edge's one property, a number, where the map is empty.
  // Throws (for memory) only before the graph changes.
  ElementRef place_edge(std::uint32_t slot, ShortString&& id, const std::optional<ShortString>& label,
                        PropertyMap&& properties, ElementRef source,
                        ElementRef target, const EdgePlaces* places, const EdgeIdFacts& facts = {},
                        const EdgeNumber* number = nullptr);
  // The room place_edge's tables take for the edge, made before it changes
  // anything: the id table's only where the id is not `indexed` already,
  // and then hashed unless it `waits` (edge_id_waits_unhashed).
  void make_edge_room(std::uint32_t slot, EdgeLabelId label, std::uint32_t source, std::uint32_t target,
                      bool hold_back, bool indexed, bool waits);
  // Whether an added edge's id waits unhashed at the end of the id table,
  // settled later: while its add is `held_back`, an id not yet indexed and
  // known new (vouched free, or a `number` above every number an edge id
  // has had). Changes nothing: the add's room and its index entry both
  // follow this one answer.
  bool edge_id_waits_unhashed(bool held_back, const EdgeIdFacts& facts, std::optional<std::uint64_t> number) const {
    return held_back && !facts.indexed && (facts.free || (number && *number > edge_id_ceiling_));
  }
  std::uint32_t index_vertex_id(std::string_view id, std::uint32_t slot, std::uint32_t pos,
                                bool id_free = false, bool indexed = false);
  // `number`: the id's parse_sequence_number; `waits`: the add's
  // edge_id_waits_unhashed, asked before the ceiling rises to `number`.
  std::uint32_t index_edge_id(std::string_view id, std::uint32_t slot, std::uint32_t pos,
                              const EdgeIdFacts& facts, std::optional<std::uint64_t> number, bool waits);
  std::uint32_t link_edge_member(EdgeLabelId label, std::uint32_t slot, std::uint32_t pos);
  // Room for one more member of `label` (its list made where it is new).
  void make_edge_member_room(EdgeLabelId label);
  // Room for `added` more members of `label`, its list grown by them
  // (their places to be written by the caller): answers the first place.
  std::size_t make_edge_member_room(EdgeLabelId label, std::size_t added);
  // Gives the edge's two adjacency entries the code of its current label.
  void relabel_adjacency(std::uint32_t edge_slot) {
    const EdgeRecord& e = edges_[edge_slot];
    const std::uint8_t code = internal::label_code(e.label);
    internal::AdjacencyList& out = adjacency_[e.source].out;
    out[out.find(edge_slot)].label = code;
    internal::AdjacencyList& in = adjacency_[e.target].in;
    in[in.find(edge_slot)].label = code;
  }
  std::uint32_t unlink_edge_member(EdgeLabelId label, std::uint32_t slot);

  // Tables.
  base::os::GrowingTable<VertexSlot> vertices_;
  base::os::GrowingTable<EdgeRecord> edges_;
  // The one numeric property of the edges that have nothing else.
  internal::CompactEdgeProperties compact_edges_;
  std::uint64_t live_vertices_ = 0;
  std::uint64_t live_edges_ = 0;
  std::uint64_t elements_before_bulk_load_ = 0;  // live elements when the last bulk load began
  std::uint32_t free_vertex_head_ = kNoSlot;
  std::uint32_t free_edge_head_ = kNoSlot;
  // Per vertex slot, its stamp in the low half and kLiveBit while a vertex
  // lives there (an edge slot keeps its own stamp): liveness checks and
  // adjacency walks read the far endpoint's state here, not in its slot.
  // A vacant slot keeps the stamp its next occupant gets.
  base::os::GrowingTable<std::uint64_t> vertex_state_;
  // One bit per vertex slot: set while a vertex with stamp 1 lives there,
  // which is every vertex of a graph whose slots were never reused. It
  // answers vertex_live for such references from 1 bit instead of 8 bytes,
  // so that it stays in the cache where the state table does not: each
  // edge added checks both endpoints, and in a large graph each state word
  // read is a cache miss.
  std::vector<std::uint64_t> live_at_stamp_one_;
  // Per vertex slot, its edges (the slot numbers are the vertex table's).
  // The adjacency, the edge id table, the statistics and what waits for
  // them are mutable for settle_held_back.
  mutable base::os::GrowingTable<internal::VertexAdjacency> adjacency_;
  mutable internal::PackedAdjacency packed_adjacency_;
  // Edges added outside a unit whose adjacency entries wait, oldest first.
  mutable internal::HeldBackEdges pending_adjacency_;
  // Set while anything waits: adjacency entries, ids or label counts.
  mutable internal::HeldBackFlag held_back_;

  // Indexes and statistics.
  internal::IdIndex vertex_ids_;
  mutable internal::IdIndex edge_ids_;
  internal::StringIndex<internal::LabelSet> vertex_labels_;
  // Edge label members by interned label: edge slots, each edge keeping its
  // position (an edge has at most one label).
  std::vector<internal::LargeVector<std::uint32_t>> edge_label_members_;
  internal::StringIndex<EdgeLabelId> edge_label_ids_;  // only grows
  // Edge label counts wait in held_back_label_counts_, by label number.
  mutable GraphStatistics stats_;
  mutable std::vector<std::uint64_t> held_back_label_counts_;
  // The edge labels interned last (intern_edge_label), newest first.
  std::array<EdgeLabelId, 2> recent_edge_labels_ = {kNoEdgeLabel, kNoEdgeLabel};

  ExecutionPolicy policy_;
  std::shared_ptr<SchemaState> schema_;
  DefinitionCatalog definitions_;
  // Derived from the definitions; never stored.
  CompressionCatalog compression_;
  std::uint64_t vertex_seq_ = 0;
  std::uint64_t edge_seq_ = 0;
  // The highest auto id each sequence has handed out: a rollback lowers a
  // sequence no further, so a drawn id is never handed out twice.
  std::uint64_t vertex_drawn_ = 0;
  std::uint64_t edge_drawn_ = 0;
  // The edges add_id_less_edges placed on several threads, for tests.
  std::uint64_t edges_placed_together_ = 0;
  // The vertices add_vertices placed on several threads, for tests.
  std::uint64_t vertices_placed_together_ = 0;
  // The largest number an id of each kind denoted when it entered the id
  // index (0: none yet); never lowered. No live id denotes a number above
  // it, so a numeric id above it needs no probe of the index: for auto ids
  // that is every draw, and in a large index each probe is a cache miss.
  std::uint64_t vertex_id_ceiling_ = 0;
  std::uint64_t edge_id_ceiling_ = 0;

  // Unit state.
  std::vector<UndoEntry> undo_log_;
  // Entries below this index belong to an enclosing unit: no add joins them.
  std::size_t run_floor_ = 0;
  std::vector<std::unique_ptr<CommitHook>> hooks_;
  std::unique_ptr<CommitHook> journal_;
  value::PropertyMap pending_attributes_;
  std::optional<std::string> pending_principal_;
  UnitBudget budget_;
  std::uint64_t last_commit_seq_ = 0;
  std::int64_t last_commit_time_ = 0;
  std::uint32_t depth_ = 0;
  bool has_writes_ = false;
  // The open outermost unit was begun by begin_bulk_unit.
  bool bulk_unit_ = false;

  std::unique_ptr<Interior> interior_;
  // The attached freeze, if any: set and cleared under shared access (one
  // freezer at a time, under the interior's freeze lock), read by writers
  // under exclusive access.
  mutable std::shared_ptr<FrozenRecords> frozen_;
  // Moved on by every change to a vertex record ([0]) or an edge record
  // ([1]), see vertex_mut.
  std::array<std::uint64_t, 2> record_epochs_ = {0, 0};
  // The slots of vertex records ([0]) and edge records ([1]) changed since
  // the oldest column of that kind was brought in line, noted by writers
  // (exclusive access) while a column of the kind exists, and read and
  // trimmed by readers under the interior's column lock.
  struct ColumnChanges {
    bool watched = false;
    std::uint64_t base = 0;  // the position of slots[0] in every slot ever noted
    std::vector<std::uint32_t> slots;
  };
  mutable std::array<ColumnChanges, 2> column_changes_;
  bool columns_off_for_testing_ = false;
  bool along_off_for_testing_ = false;
  std::uint32_t column_reads_before_making_ = 256;
  unsigned pack_parts_for_testing_ = 0;
};

// The display text of an error (its message line), as handed to the hooks
// when a failed unit is rolled back.
std::string error_display_text(const Error& error);

// An internal error for a fault that escaped a unit (an exception); the unit
// has been rolled back when this is returned.
Error internal_unit_fault(std::string_view where);

inline BulkLoad::BulkLoad(TraversalGraph& graph, std::size_t vertices, std::size_t edges)
    : graph_(graph) {
  graph_.begin_bulk_load(vertices, edges);
}
inline BulkLoad::~BulkLoad() { graph_.finish_bulk_load(); }

inline ElementRef AdjacentEdge::edge() const {
  return {entry_->edge, g_->edges_[entry_->edge].stamp};
}
inline ElementRef AdjacentEdge::other() const {
  return {entry_->other, g_->vertex_stamp(entry_->other)};
}
inline const EdgeRecord& AdjacentEdge::record() const { return g_->edges_[entry_->edge]; }
inline EdgeLabelId AdjacentEdge::label() const {
  const std::uint8_t code = entry_->label;
  if (code < internal::kUnlabelledCode) return code;
  return code == internal::kUnlabelledCode ? kNoEdgeLabel : record().label;
}
inline bool EdgeRange::iterator::matches(const internal::AdjacencyEntry* e,
                                         std::uint8_t code) const {
  if (e->label != code) return false;
  return code != internal::kRecordLabelCode || g_->edges_[e->edge].label == label_;
}

inline ElementRef SlotRange::iterator::operator*() const {
  return {slot_, edges_ ? g_->edges_[slot_].stamp : g_->vertex_stamp(slot_)};
}
inline void SlotRange::iterator::settle() {
  if (edges_) {
    while (slot_ < g_->edges_.size() && !g_->edges_[slot_].live()) ++slot_;
  } else {
    while (slot_ < g_->vertices_.size() &&
           (g_->vertex_state_[slot_] & TraversalGraph::kLiveBit) == 0) {
      ++slot_;
    }
  }
}

template <typename Op>
auto TraversalGraph::with_write_unit(Op&& op) -> decltype(op(std::declval<TraversalGraph&>())) {
  using R = decltype(op(std::declval<TraversalGraph&>()));
  if (depth_ > 0) return op(*this);
  const std::uint64_t start = begin_unit();
  bool faulted = false;
  R result = [&]() -> R {
    try {
      return op(*this);
    } catch (...) {
      faulted = true;
      return std::unexpected(internal_unit_fault("a write unit"));
    }
  }();
  if (faulted) {
    rollback_unit(start, RollbackReason::failed(std::string(kPanicRollbackMessage)));
    return result;
  }
  if (!result.has_value()) {
    rollback_unit(start, RollbackReason::failed(error_display_text(result.error())));
    return result;
  }
  KW_TRY(commit_unit(start));
  return result;
}

}  // namespace knotwarden::graph

// Chains of vertex moves on a frontier. Between two moves the optimizer puts
// a lazy barrier; where it merges, a move's output is only ever read as "how
// many walkers stand at each vertex, in the order the vertices were first
// reached". A frontier holds exactly that, a bulk per vertex slot and the
// first-touch order, so each move adds bulks along the adjacency lists
// without making a traverser per edge. The chain turns back into traversers
// (or into a count) where a step needs them, in the order and with the bulks
// a run that merges at every barrier yields.
//
// A move is out(), in() or both(), or an edge step and the step to the
// edge's far end (out_e().in_v(), in_e().out_v()) with filters on the edge
// between them; filters on the vertices a move reaches may follow it. Two
// moves that no lazy barrier separates (filters between them, or no rule
// put one) are merged on the frontier as well: merging walkers earlier
// changes neither the bulks nor the first-touch order a later merge, a
// count or a dedup() sees, so the chain is cut for traversers only after a
// lazy barrier. Each vertex slot then also counts the traversers a run
// without that merge holds, which is what the limits see.
//
// It runs only where nothing else can tell: no path (every entry of the
// chain under the None requirement), no sack, merging allowed, no profile,
// and a batch of plain vertices large enough that a table per vertex slot
// pays. A chain that a count ends and a plain v() begins reads the vertex
// table itself: the order of its walkers does not matter there.
//
// The same holds for what a plain v() or e() at the top of the run feeds
// straight into steps that read each element's record alone: filters on
// it, then a count, a list (the elements that pass, in the table's order,
// which is the start's own), or values(key) and sum(), min(), max() or
// mean() (the values fed in that order, from the key's typed column where
// the graph keeps one). An edge step with filters on its edges at the end
// of a chain (an open move, or one to the far end that no count follows)
// counts the edges that pass, or hands them (or their far ends) on in the
// per-traverser order, or reduces values(key) over them, without a
// traverser for each edge that fails.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <iterator>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/large_block_cache.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/os/word_wait.hpp"
#include "knotwarden/base/prefetch.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/edge_column_along.hpp"
#include "knotwarden/graph/property_column.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/edges_per_thread.hpp"
#include "knotwarden/base/os/helper_threads.hpp"
#include "knotwarden/traversal/exec/internal/step_loop.hpp"
#include "knotwarden/traversal/internal/saturating.hpp"
#include "knotwarden/traversal/profile.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_projection.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/reducing_steps.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/dedup_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/order_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/edge_end_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/values_step.hpp"
#include "knotwarden/traversal/step/map_steps/select_step.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/shared/reduce_accumulator.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::internal {
namespace {

using graph::EdgeDirection;
using graph::ElementRef;
using step::PipelineEntry;
using base::os::HelperTask;
using base::os::run_with_helpers;

// Below one input traverser per this many vertex slots, per-traverser moves
// cost less than a table over every slot.
constexpr std::uint64_t kSlotsPerTraverser = 64;

constexpr std::string_view kLazyBarrierName = "lazy_barrier";

// Filters in a row that a frontier tests at most: a vertex keeps how many it
// passed in a byte.
constexpr std::size_t kMaxRecordFilters = 64;

// A filter whose test reads a vertex's or an edge's record alone
// (tests_vertex_record, tests_edge_record), under None: a frontier tests the
// vertices it reaches, or the edges it walks, without a traverser each.
struct RecordFilter {
  std::size_t index = 0;
  const step::FilterStep* step = nullptr;
};

// Whether no filter of `filters` can fail on an element: then the order the
// elements are tested in shows nowhere.
bool cannot_fail(std::span<const RecordFilter> filters) {
  return std::none_of(filters.begin(), filters.end(),
                      [](const RecordFilter& f) { return f.step->may_fail_on_elements(); });
}

Result<bool> test_record(const graph::TraversalGraph&, const step::FilterStep& f, const graph::VertexRecord& rec) {
  return f.test_vertex_record(rec);
}
Result<bool> test_record(const graph::TraversalGraph& g, const step::FilterStep& f, const graph::EdgeRecord& rec) {
  return f.test_edge_record(g, rec);
}
bool tests_record(const step::FilterStep& f, const graph::VertexRecord*) { return f.tests_vertex_record(); }
bool tests_record(const step::FilterStep& f, const graph::EdgeRecord*) { return f.tests_edge_record(); }

// The filters from entry `i` on that test a `Record` alone.
template <typename Record>
std::vector<RecordFilter> record_filters_at(std::span<const PipelineEntry> pipeline,
                                            std::span<const PathRequirement> reqs, std::size_t i,
                                            PathMode mode = PathMode::kNone) {
  std::vector<RecordFilter> out;
  for (; i < pipeline.size() && out.size() < kMaxRecordFilters && requirement_at(reqs, i).mode == mode;
       ++i) {
    const auto* f = pipeline[i].as<step::FilterStep>();
    if (f == nullptr || !tests_record(*f, static_cast<const Record*>(nullptr)) || f->check_modulators()) break;
    out.push_back({i, f});
  }
  return out;
}

// What ends a chain without a traverser per element: count(); values(key)
// and sum(), min(), max() or mean(); or a group_count() of a property
// (values(key).group_count() or group_count().by(key), an element without
// the key left out). Read over the elements a scan of v() or e() passes,
// or over the walkers a frontier leaves at a lazy barrier, with their bulks.
struct Terminal {
  enum class Kind { kCount, kReduce, kGroupCount };
  Kind kind = Kind::kCount;
  std::optional<std::size_t> values;  // values(key) before the reducer or the group
  std::size_t last = 0;               // count(), the reducer or the group
  value::ShortString key;
  step::ReducingStep::Kind reduce = step::ReducingStep::Kind::kSum;
  const step::ByProjection* by = nullptr;  // the group's by(key)
  std::string_view name;                   // the group's
};

std::optional<Terminal> terminal_at(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                                    std::size_t i) {
  if (i >= pipeline.size()) return std::nullopt;
  Terminal t;
  if (pipeline[i].family() == step::StepFamily::kCount) {
    t.last = i;
    return t;
  }
  std::size_t at = i;
  if (pipeline[at].id() == step::StepId::kValues) {
    if (requirement_at(reqs, at).mode != PathMode::kNone) return std::nullopt;
    const auto* values = dynamic_cast<const step::PropertyKeysStep*>(pipeline[at].as<step::FlatMapStep>());
    if (values == nullptr || !values->keys() || values->keys()->size() != 1) return std::nullopt;
    t.values = at;
    t.key = value::ShortString(values->keys()->front());
    ++at;
  }
  if (at >= pipeline.size() || requirement_at(reqs, at).mode != PathMode::kNone) return std::nullopt;
  t.last = at;
  if (const auto* reduce = dynamic_cast<const step::ReducingStep*>(pipeline[at].as<step::BarrierStep>())) {
    if (!t.values || reduce->kind() == step::ReducingStep::Kind::kMedian) return std::nullopt;
    t.kind = Terminal::Kind::kReduce;
    t.reduce = reduce->kind();
    return t;
  }
  const auto* group = dynamic_cast<const step::GroupStep*>(pipeline[at].as<step::BarrierStep>());
  if (group == nullptr || !group->is_count() || group->refusal_error() ||
      group->value_mode() != step::GroupStep::ValueMode::kCount) {
    return std::nullopt;
  }
  const step::ByProjection* by = group->key_by();
  if (t.values) {
    if (by != nullptr) return std::nullopt;
  } else {
    if (by == nullptr || by->kind() != step::ByProjection::Kind::kProperty) return std::nullopt;
    t.key = by->key();
    t.by = by;
  }
  t.kind = Terminal::Kind::kGroupCount;
  t.name = group->step_name();
  return t;
}

// Where a move's walk meets an edge: the side of the move its list is on
// (0: the move's first direction, 1: its second) and the entry's place in
// that list (graph::EdgeRange::place_of).
struct EdgePlace {
  unsigned side = 0;
  std::uint32_t place = 0;
};

// One move, resolved against the graph: the lists it walks in order (both()
// takes the outgoing list first), the labels that pass and, for an edge
// step and its far end, the filters on each edge between the two.
struct Move {
  const PipelineEntry* entry = nullptr;  // its first step
  std::size_t index = 0;                 // its first step
  std::size_t end = 0;                   // the entry after its last step
  EdgeDirection first = EdgeDirection::kOut;
  std::optional<EdgeDirection> second;
  std::optional<std::vector<graph::EdgeLabelId>> labels;  // none: every label
  // The labels as adjacency codes, where each has a code of its own.
  std::optional<graph::EdgeLabelCodes> codes;
  std::vector<RecordFilter> edge_filters;

  // An edge step whose walk ends on the edges (out_e(), in_e() or both_e()
  // with filters on the edges, and no step to the far end): only the edges
  // that pass the filters are counted or handed on.
  bool open = false;

  // The lists whose edges bring each walker back to its own vertex (bit 0
  // the first list, bit 1 the second): the end step after the edges names
  // the vertex each left from, as out_e().out_v() does, or both_e().in_v()
  // for the incoming list.
  std::uint8_t near = 0;

  // out_e().in_v() and the like: a traverser per edge at each step.
  bool via_edges() const { return end - index > 1 && !open; }

  // Where an edge of list `side` that a walker at `v` takes brings it: the
  // far end, or `v` itself on a near list. Every road that moves walkers
  // asks this (or walk_far(), which answers the same).
  bool near_on(unsigned side) const { return ((near >> side) & 1U) != 0; }
  std::uint32_t arrival_slot(const graph::AdjacentEdge& e, EdgePlace place, ElementRef v) const {
    return near_on(place.side) ? v.slot : e.other_slot();
  }
  ElementRef arrival(const graph::AdjacentEdge& e, EdgePlace place, ElementRef v) const {
    return near_on(place.side) ? v : e.other();
  }

  bool passes(const graph::AdjacentEdge& e) const {
    if (!labels) return true;
    const graph::EdgeLabelId id = e.label();
    for (const graph::EdgeLabelId l : *labels) {
      if (l == id) return true;
    }
    return false;
  }
  // Calls visit(edge) for each edge of a live vertex whose label passes, in
  // the order the step's own expansion yields them.
  template <typename Visit>
  void walk(const graph::TraversalGraph& g, ElementRef v, Visit&& visit) const {
    for (const graph::AdjacentEdge e : g.edge_range(v, first)) {
      if (passes(e)) visit(e);
    }
    if (second) {
      for (const graph::AdjacentEdge e : g.edge_range(v, *second)) {
        if (passes(e)) visit(e);
      }
    }
  }
  // walk(), telling visit(edge, place) where each edge sits.
  template <typename Visit>
  void walk_placed(const graph::TraversalGraph& g, ElementRef v, Visit&& visit) const {
    const auto along = [&](EdgeDirection d, unsigned side) {
      const graph::EdgeRange r = g.edge_range(v, d);
      for (const graph::AdjacentEdge e : r) {
        if (passes(e)) visit(e, EdgePlace{side, r.place_of(e)});
      }
    };
    along(first, 0);
    if (second) along(*second, 1);
  }
  // f(arrival's slot) for each edge walk() visits, in the same order,
  // reading the adjacency entries alone where the labels allow.
  template <typename F>
  void walk_far(const graph::TraversalGraph& g, ElementRef v, F&& f) const {
    if (labels && !codes) {
      walk_placed(g, v, [&](const graph::AdjacentEdge& e, EdgePlace place) { f(arrival_slot(e, place, v)); });
      return;
    }
    // `v` by value: a reference to it would keep it in memory, and the
    // call that takes it in a register would then wait on the stores of
    // its two halves before every vertex's walk.
    const auto along = [this, &g, &f, v](EdgeDirection d, unsigned side) {
      const graph::EdgeRange r = g.edge_range(v, d);
      if (near_on(side)) {
        const auto back = [&f, self = v.slot](std::uint32_t) { f(self); };
        if (codes) {
          r.for_each_far_slot(*codes, back);
        } else {
          r.for_each_far_slot(back);
        }
      } else if (codes) {
        r.for_each_far_slot(*codes, f);
      } else {
        r.for_each_far_slot(f);
      }
    };
    along(first, 0);
    if (second) along(*second, 1);
  }
  // The edges a walk from `v` may take whatever their labels: a bound for
  // degree().
  std::uint64_t degree_bound(const graph::TraversalGraph& g, ElementRef v) const {
    std::uint64_t n = g.edge_range(v, first).unfiltered_size();
    if (second) n += g.edge_range(v, *second).unfiltered_size();
    return n;
  }
  // The edges whose label passes: the lengths of the lists when every label
  // passes. The edge filters are not asked.
  [[gnu::always_inline]] std::uint64_t degree(const graph::TraversalGraph& g, ElementRef v) const {
    if (!labels) {
      std::uint64_t n = g.edge_range(v, first).unfiltered_size();
      if (second) n += g.edge_range(v, *second).unfiltered_size();
      return n;
    }
    std::uint64_t n = 0;
    walk_far(g, v, [&](std::uint32_t) { ++n; });
    return n;
  }
};

// The dedup() of values at `i`, if one stands there under None.
const step::DedupStep* dedup_at(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                                std::size_t i);

// Whether the entry at `i` is a both_e() whose edges an other_v() takes
// to the end other than the vertex each left from (path analysis roots
// the edges' paths at that vertex, and nothing else reads them): the pair
// is a move over the incoming list, then the outgoing one, to each edge's
// far end, with filters on the edges between. The edges' requirement is
// the whole path other_v() reads, the far ends' the move's own.
bool both_edges_to_other_end(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                             std::size_t i, PathMode mode) {
  if (i >= pipeline.size() || mode != PathMode::kNone) return false;
  const auto* f = pipeline[i].as<step::FlatMapStep>();
  const auto* a = f != nullptr ? dynamic_cast<const step::AdjacencyStep*>(f) : nullptr;
  return a != nullptr && a->adjacency() == step::Adjacency::kBothE && a->roots_origin() &&
         requirement_at(reqs, i).mode == PathMode::kWhole;
}

// The lists of an edge step whose edges `end` takes back to the vertex
// each left from (Move::near): 0 where `end` is no such end.
std::uint8_t near_lists(step::Adjacency edges, step::EdgeEnd end) {
  switch (edges) {
    case step::Adjacency::kOutE:
      return end == step::EdgeEnd::kOut ? 1 : 0;
    case step::Adjacency::kInE:
      return end == step::EdgeEnd::kIn ? 1 : 0;
    case step::Adjacency::kBothE:  // the incoming list, then the outgoing one
      return end == step::EdgeEnd::kIn ? 1 : end == step::EdgeEnd::kOut ? 2 : 0;
    default:
      return 0;
  }
}

// Whether an order() by property keys and a limit that a top-k answers
// (scan_top_at) stand at `i`.
bool top_stands_at(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs, std::size_t i);

// The entry at `i` as a frontier move under `mode`. The far end of a
// both_e() is other_v(), a move only where the edges' paths are rooted at
// the vertex they left (both_edges_to_other_end). With `open`, only an
// edge step with filters on its edges or a reducer of their values after
// it, a dedup() of the edges or a top-k of them (Move::open). With `near`, an edge step
// may also end at the vertex each edge left from, out_v() after out_e()
// or in_e()'s in_v(), and both_e()'s out_v() or in_v(), which go back on
// one of its lists and to the far end on the other (Move::near).
std::optional<Move> move_at(const graph::TraversalGraph& g, std::span<const PipelineEntry> pipeline,
                            std::span<const PathRequirement> reqs, std::size_t i,
                            PathMode mode = PathMode::kNone, bool open = false, bool near = false) {
  const bool to_other_end = !open && both_edges_to_other_end(pipeline, reqs, i, mode);
  if (i >= pipeline.size() || (!to_other_end && requirement_at(reqs, i).mode != mode)) return std::nullopt;
  const auto* f = pipeline[i].as<step::FlatMapStep>();
  if (f == nullptr || !f->is_navigation()) return std::nullopt;
  const auto* a = dynamic_cast<const step::AdjacencyStep*>(f);
  if (a == nullptr) return std::nullopt;
  Move m;
  m.entry = &pipeline[i];
  m.index = i;
  m.end = i + 1;
  bool edge_step = true;
  std::optional<step::EdgeEnd> far;  // the end step to the far ends
  switch (a->adjacency()) {
    case step::Adjacency::kOut:
      edge_step = false;
      break;
    case step::Adjacency::kIn:
      m.first = EdgeDirection::kIn;
      edge_step = false;
      break;
    case step::Adjacency::kBoth:
      m.second = EdgeDirection::kIn;
      edge_step = false;
      break;
    case step::Adjacency::kOutE:
      far = step::EdgeEnd::kIn;
      break;
    case step::Adjacency::kInE:
      m.first = EdgeDirection::kIn;
      far = step::EdgeEnd::kOut;
      break;
    case step::Adjacency::kBothE:
      if (!open && !to_other_end && !near) return std::nullopt;
      m.first = EdgeDirection::kIn;  // both_e() walks the incoming edges first
      m.second = EdgeDirection::kOut;
      if (open || to_other_end) far = open ? step::EdgeEnd::kOut : step::EdgeEnd::kOther;  // open: not walked
      break;
    default:
      return std::nullopt;
  }
  if (open && !edge_step) return std::nullopt;
  if (edge_step) {
    if (mode != PathMode::kNone) return std::nullopt;
    m.edge_filters = record_filters_at<graph::EdgeRecord>(pipeline, reqs, i + 1,
                                                          to_other_end ? PathMode::kWhole : PathMode::kNone);
    const std::size_t j = i + 1 + m.edge_filters.size();
    if (open) {
      if (m.edge_filters.empty() && dedup_at(pipeline, reqs, j) == nullptr && !top_stands_at(pipeline, reqs, j)) {
        const std::optional<Terminal> t = terminal_at(pipeline, reqs, j);
        if (!t || t->kind == Terminal::Kind::kCount) return std::nullopt;
      }
      m.open = true;
      m.end = j;
    } else {
      if (j >= pipeline.size() || requirement_at(reqs, j).mode != mode) return std::nullopt;
      const auto* to = pipeline[j].as<step::FlatMapStep>();
      const auto* end_step = to != nullptr ? dynamic_cast<const step::EdgeEndStep*>(to) : nullptr;
      if (end_step == nullptr) return std::nullopt;
      if (!far || end_step->which() != *far) {
        m.near = near && !to_other_end ? near_lists(a->adjacency(), end_step->which()) : 0;
        if (m.near == 0) return std::nullopt;
      }
      m.end = j + 1;
    }
  }
  if (std::optional<std::vector<value::ShortString>> names = a->edge_labels()) {
    // Labels no edge ever had pass nothing.
    m.labels.emplace();
    for (const value::ShortString& l : *names) {
      const graph::EdgeLabelId id = g.find_edge_label(l.view());
      if (id != graph::kNoEdgeLabel) m.labels->push_back(id);
    }
    m.codes = graph::EdgeLabelCodes::of(*m.labels);
  }
  return m;
}

template <typename Step>
bool entry_is(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
              std::size_t i, PathMode mode = PathMode::kNone) {
  if (i >= pipeline.size() || requirement_at(reqs, i).mode != mode) return false;
  const auto* b = pipeline[i].as<step::FlatBarrierStep>();
  return b != nullptr && dynamic_cast<const Step*>(b) != nullptr;
}

const step::DedupStep* dedup_at(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                                std::size_t i) {
  if (!entry_is<step::DedupStep>(pipeline, reqs, i)) return nullptr;
  const auto* d = dynamic_cast<const step::DedupStep*>(pipeline[i].as<step::FlatBarrierStep>());
  return d->keys_by_value() ? d : nullptr;
}

// One hop of a chain: a move and the filters on the vertices it reaches.
struct Hop {
  Move move;
  std::vector<RecordFilter> filters;
  std::size_t end = 0;   // the entry after the move and its filters
  bool barrier = false;  // a lazy barrier stands at `end`

  // Whether its walkers merge on the frontier before a lazy barrier would
  // merge them: there is none, or the filters stand before it (the
  // frontier merges at the move, the run once the filters have passed).
  bool merges_early() const { return !barrier || !filters.empty(); }
};

// The hops from entry `i` on. A hop that a lazy barrier or another move
// follows is joined to the next; the last may end at a lazy barrier in
// front of a step that is no move.
std::vector<Hop> hops_at(const graph::TraversalGraph& g, std::span<const PipelineEntry> pipeline,
                         std::span<const PathRequirement> reqs, std::size_t i) {
  std::vector<Hop> hops;
  while (std::optional<Move> m = move_at(g, pipeline, reqs, i, PathMode::kNone, false, true)) {
    Hop& h = hops.emplace_back();
    h.move = std::move(*m);
    h.filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, h.move.end);
    h.end = h.move.end + h.filters.size();
    h.barrier = entry_is<step::LazyBarrierStep>(pipeline, reqs, h.end);
    i = h.barrier ? h.end + 1 : h.end;
  }
  if (std::optional<Move> m = move_at(g, pipeline, reqs, i, PathMode::kNone, true)) {
    Hop& h = hops.emplace_back();
    h.move = std::move(*m);
    h.end = h.move.end;
  }
  return hops;
}

// Whether the last hop ends the chain on its edges for finish_edge_move:
// an edge step with filters on its edges, open or to the far end, or an
// open one that a reducer of its values follows, with no filter on the
// vertices it reaches, no lazy barrier, count() or dedup() after it, and
// every hop before it merged at a lazy barrier.
bool ends_on_edges(std::span<const Hop> hops, std::span<const PipelineEntry> pipeline,
                   std::span<const PathRequirement> reqs) {
  if (hops.empty()) return false;
  const Hop& last = hops.back();
  if ((last.move.edge_filters.empty() && !last.move.open) || !last.filters.empty() || last.barrier) return false;
  if (!last.move.open && !last.move.via_edges()) return false;
  if (last.end < pipeline.size() && pipeline[last.end].family() == step::StepFamily::kCount) return false;
  if (!last.move.open && entry_is<step::DedupStep>(pipeline, reqs, last.end)) return false;
  return hops.size() == 1 || hops[hops.size() - 2].barrier;
}

// Column slots a scan tests in the time a walk takes for one edge.
constexpr std::uint32_t kSlotsPerEdgeOfWork = 8;

// Walkers or slots one thread takes at a time: small, since in a skewed
// graph a few walkers at the front hold much of the work (taking a chunk
// is one atomic add).
constexpr std::size_t kParallelChunk = 64;
constexpr std::uint64_t kMaxTraversalThreads = 64;
// Destinations a pulled move takes at a time: a cache line of a bit table,
// so that no two threads write one line.
constexpr std::size_t kPullChunk = 512;

// The threads a run uses for `edges` of work: traversal.threads (or the
// cores the process may use, at most kDefaultTraversalThreads), as many as the work
// pays for.
unsigned threads_for(const TraversalContext& ctx, std::uint64_t edges) {
  std::uint64_t want = ctx.options.threads;
  if (want == 0) want = std::min<std::uint64_t>(base::os::usable_cores(), kDefaultTraversalThreads);
  want = std::min({want, kMaxTraversalThreads, std::max<std::uint64_t>(1, edges / edges_per_thread())});
  return static_cast<unsigned>(want);
}

// Runs work(begin, end, part) over [0, n) in chunks of `chunk` on up to `threads`
// threads, the calling thread among them and the process's helper threads
// (base/os/helper_threads.hpp) for the others, each thread adding into a `Part` of
// its own (the caller folds them). `work` answers the units of work it did;
// the calling thread ticks the run's interruption with those of every
// thread after each of its chunks, so a time-out or a cancel there stops
// every thread at its next chunk and is the answer, and the blocks the
// helpers allocate are charged to the calling thread, whose run they
// serve: a run on several threads is charged the work of all of them, and
// what a helper still holds at the end is handed over to the calling
// thread's bytes in use, which memory.limit measures.
// None where a thread failed (the caller then takes another road); helpers
// that are busy or that the system does not give leave their chunks to the
// others. `work` must only read what every thread shares, or write what no
// other thread reads until the end. `lead()`, where given, runs on the
// calling thread before it takes its first chunk, beside the helpers' first
// chunks (the fold of what an earlier call made, say).
struct NoLead {
  void operator()() const {}
};
// The part of an in_parallel() whose work adds nothing up.
struct NoPart {};
template <typename Part, typename Work, typename Lead = NoLead>
Result<std::optional<std::vector<Part>>> in_parallel(const StepLoop& loop, std::size_t n, unsigned threads,
                                                     Work&& work, std::size_t chunk = kParallelChunk,
                                                     Lead&& lead = Lead{}) {
  // A line of its own for each thread's part: the work adds into it at
  // every walker, and parts that shared a line kept the threads taking it
  // from each other (a run on three threads took longer than on one).
  struct alignas(64) OwnLine {
    Part part{};
    std::uint64_t allocations = 0;  // a helper's, for the run
    std::uint64_t bytes = 0;
    std::int64_t held = 0;  // in use on the helper at the end, beyond the start
  };
  std::vector<OwnLine> parts(std::max(1U, threads));
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> helper_units{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  const auto take = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= n) return std::nullopt;
    return std::pair(begin, std::min(n, begin + chunk));
  };
  const auto helper = [&](std::size_t t) noexcept {
    const base::ThreadAllocationCounters before = base::thread_allocation_counters();
    try {
      while (const std::optional<std::pair<std::size_t, std::size_t>> r = take()) {
        helper_units.fetch_add(work(r->first, r->second, parts[t].part), std::memory_order_relaxed);
      }
    } catch (...) {
      failed.store(true);
      stop.store(true);
    }
    const base::ThreadAllocationCounters after = base::thread_allocation_counters();
    parts[t].allocations = base::charged_allocations(after) - base::charged_allocations(before);
    parts[t].bytes = base::charged_bytes(after) - base::charged_bytes(before);
    parts[t].held = after.current_bytes - before.current_bytes;
    base::thread_allocation_hand_over(-parts[t].held);
  };
  using Helper = decltype(helper);
  const HelperTask task{[](void* context, std::size_t part) noexcept { (*static_cast<const Helper*>(context))(part); },
                        const_cast<void*>(static_cast<const void*>(&helper))};
  Status status;
  const auto tick = [&](std::uint64_t units) {
    if (!status) return;
    if (Status s = loop.tick_n(units + helper_units.exchange(0, std::memory_order_relaxed)); !s) {
      status = std::move(s);
      stop.store(true);
    }
  };
  run_with_helpers(task, parts.size() - 1, [&] {
    try {
      lead();
      while (const std::optional<std::pair<std::size_t, std::size_t>> r = take()) {
        tick(work(r->first, r->second, parts[0].part));
      }
    } catch (...) {
      failed.store(true);
      stop.store(true);
    }
  });
  tick(0);
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
  std::int64_t held = 0;
  for (const OwnLine& p : parts) {
    allocations += p.allocations;
    bytes += p.bytes;
    held += p.held;
  }
  base::thread_allocation_charge(allocations, bytes);
  base::thread_allocation_hand_over(held);
  KW_TRY(std::move(status));
  if (failed.load()) return std::optional<std::vector<Part>>();
  std::vector<Part> out;
  out.reserve(parts.size());
  for (OwnLine& p : parts) out.push_back(std::move(p.part));
  return std::optional<std::vector<Part>>(std::move(out));
}

// work(begin, end, part) over [0, n) on up to `threads` threads, as
// in_parallel() runs it, or all of it on this thread where a thread
// failed: work that writes each item's answer alone and adds nothing up.
template <typename Work>
Status on_threads_or_here(const StepLoop& loop, std::size_t n, unsigned threads, Work&& work,
                          std::size_t chunk = kParallelChunk) {
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> done, in_parallel<NoPart>(loop, n, threads, work, chunk));
  if (!done) {
    NoPart none;
    work(0, n, none);
  }
  return {};
}

// Walkers: `records` is the number of traversers a run that merges only at
// lazy barriers holds for it.
struct Walker {
  ElementRef vertex;
  std::uint64_t bulk;
  std::uint64_t records = 1;
};

// What a move's walkers carry, for the bound of the sums it can make.
struct WalkerBulks {
  std::uint64_t largest = 0;
  std::uint64_t smallest = 0;
  std::uint64_t total = 0;  // saturating
  bool distinct = false;    // each walker at a vertex of its own
  // No list is kept: a walker of bulk 1 stands at every live vertex, which
  // only a pulled move (Pull::kEvery) reads without one.
  bool every = false;

  static WalkerBulks of(std::span<const Walker> walkers, bool distinct) {
    WalkerBulks b;
    b.smallest = walkers.empty() ? 0 : kMaxBulk;
    b.distinct = distinct;
    for (const Walker& w : walkers) {
      b.largest = std::max(b.largest, w.bulk);
      b.smallest = std::min(b.smallest, w.bulk);
      b.total = sat_add(b.total, w.bulk);
    }
    return b;
  }
};

// Runs work(begin, end, part) over the vertex slots in blocks of kPullChunk
// on up to `threads` threads (in_parallel), each block's slots written by
// its thread alone; where a thread failed, every block again on this one,
// so `work` must give each slot what it gave it before.
template <typename Part, typename Work>
Result<std::vector<Part>> over_slots(const StepLoop& loop, unsigned threads, Work&& work) {
  const std::uint32_t slots = loop.ctx.graph->vertex_slot_count();
  KW_ASSIGN_OR_RETURN(std::optional<std::vector<Part>> parts, in_parallel<Part>(loop, slots, threads, work, kPullChunk));
  if (parts) return std::move(*parts);
  std::vector<Part> one(1);
  for (std::size_t begin = 0; begin < slots; begin += kPullChunk) {
    KW_TRY(loop.tick_n(work(begin, std::min<std::size_t>(slots, begin + kPullChunk), one.front())));
  }
  return one;
}

// `r` as one 64-bit value in a register, its halves read one by one and
// put together here (the slot in the low half, as the reference lays them
// out). Where the compiler keeps a reference half by half in memory, a
// call that takes it whole loads the eight bytes back, which waits until
// both stores have left the core, and with them every instruction before:
// a loop over vertices that passes each one to a call then runs a vertex
// at a time, the misses of one never overlapping those of the next.
[[gnu::always_inline]] inline ElementRef whole(ElementRef r) {
  std::uint64_t bits = std::uint64_t{r.slot} | std::uint64_t{r.stamp} << 32;
  asm("" : "+r"(bits));
  return std::bit_cast<ElementRef>(bits);
}
// The live vertex in `slot`, whole(), or a null reference. Inlined: a
// call per slot costs the tightest pulls (a count over two moves) a
// quarter of their time.
[[gnu::always_inline]] inline ElementRef live_vertex(const graph::TraversalGraph& g, std::uint32_t slot) {
  return whole(g.vertex_at(slot).value_or(ElementRef{}));
}

// For every vertex slot, on up to `threads` threads: out[slot] = the fold
// of add(sum, far end) along `move`'s lists from the slot, from 0, then
// kept(slot, sum). Answers the slots left non-zero. Each slot is written
// by its thread alone.
template <typename Add, typename Kept>
Result<std::uint64_t> fold_lists(const StepLoop& loop, unsigned threads, const Move& move, std::uint64_t* out,
                                 Add&& add, Kept&& kept) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const auto work = [&](std::size_t begin, std::size_t end, std::uint64_t& part) -> std::uint64_t {
    std::uint64_t units = end - begin;
    for (std::size_t slot = begin; slot < end; ++slot) {
      std::uint64_t n = 0;
      if (const ElementRef v = live_vertex(g, static_cast<std::uint32_t>(slot)); !v.is_null()) {
        move.walk_far(g, v, [&](std::uint32_t far) {
          ++units;
          n = add(n, far);
        });
      }
      out[slot] = n = kept(static_cast<std::uint32_t>(slot), n);
      part += n != 0 ? 1 : 0;
    }
    return units;
  };
  KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> parts, over_slots<std::uint64_t>(loop, threads, work));
  std::uint64_t non_zero = 0;
  for (const std::uint64_t p : parts) non_zero += p;
  return non_zero;
}

// A move answered per destination ("pulled"): each vertex sums what reaches
// it along the move's reversed lists, so each thread writes the entries of
// a block of destinations of its own and no add is atomic, where walkers
// scattering along their lists would share every entry. It reads every
// reversed list, so it pays where the walkers hold much of the move's edges;
// where a walker stands at every live vertex with bulk 1, the sum at a
// vertex is the number of its reversed edges, and no list is read at all
// where every label passes.
enum class Pull : std::uint8_t {
  kNone,   // the walkers walk their lists
  kEvery,  // every live vertex, bulk 1: the reversed degree
  kTable,  // the walkers' bulks by slot, summed along the reversed lists
};

// The move the other way: at a vertex, the lists of the edges by which the
// move reaches it, whose arrivals (walk_far) are the walkers that take
// them. A near list stays as it is: its edges bring the vertex's own
// walker back, once an edge.
Move reversed(const Move& m) {
  const auto flip = [](EdgeDirection d) { return d == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut; };
  Move r = m;
  if (!m.near_on(0)) r.first = flip(m.first);
  if (m.second && !m.near_on(1)) r.second = flip(*m.second);
  return r;
}

// How a move of `from` is pulled, if at all: the walkers stand at vertices
// of their own, none with bulk 0 (a table entry of 0 is "no walker") and
// each for one traverser, and the move has no edge filters. A table pays
// only where threads share the move and the walkers stand at half of the
// vertices or more (a pull reads every edge once, a walk only the walkers').
Pull pull_of(const graph::TraversalGraph& g, const Move& move, std::span<const Walker> from, const WalkerBulks& bulks,
             unsigned threads) {
  if (!bulks.distinct || bulks.smallest == 0 || !move.edge_filters.empty() || move.open) return Pull::kNone;
  if (bulks.every) return Pull::kEvery;
  for (const Walker& w : from) {
    if (w.records != 1) return Pull::kNone;
  }
  if (bulks.largest == 1 && from.size() == g.live_vertex_count()) return Pull::kEvery;
  if (threads <= 1) return Pull::kNone;
  return from.size() * 2 >= g.live_vertex_count() ? Pull::kTable : Pull::kNone;
}

// The threads a pull uses: a destination read for its degree alone costs
// about what a walk pays for an edge.
unsigned pull_threads(const TraversalContext& ctx, const graph::TraversalGraph& g, const Move& move, Pull kind) {
  if (kind == Pull::kEvery) return threads_for(ctx, g.vertex_slot_count());
  return threads_for(ctx, sat_add(g.vertex_slot_count(), sat_mul(g.live_edge_count(), move.second ? 2 : 1)));
}

// Pulls `move` of `from` on up to `threads` threads: at(slot, edges, sum,
// part) for each live vertex the move reaches, with the number of edges it
// is reached by and the sum of their walkers' bulks (which the caller has
// bounded: move_bound), adding into the thread's `Part`. With `reach_only`
// the sums are not asked for, and the walkers are a bit per slot: the
// table each edge reads at random then stays within a core's own cache far
// longer. Destinations are taken in blocks of kPullChunk slots, so a
// block's lines of a bit table (or of a table of bulks) are its own.
template <typename Part, typename At>
Result<std::optional<std::vector<Part>>> pull_move(const StepLoop& loop, const Move& move, Pull kind,
                                                   std::span<const Walker> from, const WalkerBulks& bulks,
                                                   unsigned threads, bool reach_only, At&& at) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::uint32_t slots = g.vertex_slot_count();
  const Move back = reversed(move);
  // Each destination: the edges it is reached by, and their bulks.
  // A thread that failed leaves the work to this one: the work allocates
  // nothing, and walkers without a list (WalkerBulks::every) have no other
  // road.
  const auto pull = [&](auto&& bulk_at) -> Result<std::optional<std::vector<Part>>> {
    const auto work = [&](std::size_t begin, std::size_t end, Part& part) {
      std::uint64_t units = end - begin;
      for (std::size_t slot = begin; slot < end; ++slot) {
        const ElementRef v = live_vertex(g, static_cast<std::uint32_t>(slot));
        if (v.is_null()) continue;
        std::uint64_t edges = 0;
        std::uint64_t sum = 0;
        if (kind == Pull::kEvery) {
          edges = back.degree(g, v);
          sum = edges;
        } else {
          back.walk_far(g, v, [&](std::uint32_t source) {
            ++units;
            const std::uint64_t b = bulk_at(source);
            edges += b != 0 ? 1 : 0;
            sum += b;
          });
        }
        if (edges != 0) at(static_cast<std::uint32_t>(slot), v, edges, sum, part);
      }
      return units;
    };
    KW_ASSIGN_OR_RETURN(std::vector<Part> parts, over_slots<Part>(loop, threads, work));
    return std::optional<std::vector<Part>>(std::move(parts));
  };
  if (kind == Pull::kEvery) return pull([](std::uint32_t) { return std::uint64_t{1}; });
  if (reach_only) {
    std::vector<std::uint64_t> bits((slots + 63) / 64, 0);
    for (const Walker& w : from) bits[w.vertex.slot >> 6] |= std::uint64_t{1} << (w.vertex.slot & 63);
    const std::uint64_t* const words = bits.data();
    return pull([words](std::uint32_t s) { return (words[s >> 6] >> (s & 63)) & 1; });
  }
  if (bulks.largest <= std::numeric_limits<std::uint32_t>::max()) {
    std::vector<std::uint32_t> table(slots, 0);
    for (const Walker& w : from) table[w.vertex.slot] = static_cast<std::uint32_t>(w.bulk);
    const std::uint32_t* const bulk = table.data();
    return pull([bulk](std::uint32_t s) { return std::uint64_t{bulk[s]}; });
  }
  std::vector<std::uint64_t> table(slots, 0);
  for (const Walker& w : from) table[w.vertex.slot] = w.bulk;
  const std::uint64_t* const bulk = table.data();
  return pull([bulk](std::uint32_t s) { return bulk[s]; });
}

// What a count after one more move of a frontier's walkers comes to.
struct DegreeSums {
  std::uint64_t count = 0;    // Σ bulk × degree
  std::uint64_t reached = 0;  // the walkers
  std::uint64_t bulk = 0;     // Σ bulk
  std::uint64_t made = 0;     // Σ degree: the traversers an edge step makes
  std::uint64_t walked = 0;   // the edges the move before walked, where it was pulled

  void add(std::uint64_t b, std::uint64_t degree) {
    count = sat_add(count, sat_mul(b, degree));
    bulk = sat_add(bulk, b);
    made = sat_add(made, degree);
    ++reached;
  }
  // The sums of threads' parts; none where the count may pass the ceiling.
  static std::optional<DegreeSums> of(std::span<const DegreeSums> parts) {
    DegreeSums sums;
    for (const DegreeSums& p : parts) {
      sums.count = sat_add(sums.count, p.count);
      sums.bulk = sat_add(sums.bulk, p.bulk);
      sums.made = sat_add(sums.made, p.made);
      sums.reached += p.reached;
      sums.walked += p.walked;
    }
    if (sums.count > kMaxBulk) return std::nullopt;
    return sums;
  }
};

// A count after `next` of where a pulled move of `from` leads, each
// destination taking its bulk times its degree along `next` as it is
// reached: no table of the walkers the move leaves. None where the move is
// not pulled or a sum may pass the ceiling.
Result<std::optional<DegreeSums>> pull_degree_sums(const StepLoop& loop, const Move& move, const Move& next,
                                                   std::span<const Walker> from, const WalkerBulks& bulks) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const Pull kind = pull_of(g, move, from, bulks, threads_for(loop.ctx, g.live_edge_count()));
  if (kind == Pull::kNone) return std::optional<DegreeSums>();
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<DegreeSums>> parts,
                      pull_move<DegreeSums>(loop, move, kind, from, bulks, pull_threads(loop.ctx, g, move, kind), false,
                                            [&](std::uint32_t, ElementRef v, std::uint64_t edges, std::uint64_t sum,
                                                DegreeSums& part) {
                                              part.add(sum, next.degree(g, v));
                                              part.walked += edges;
                                            }));
  if (!parts) return std::optional<DegreeSums>();
  return DegreeSums::of(*parts);
}

// The walkers one move reaches: a bulk per vertex slot, a bit per slot for
// "reached" (a walker of bulk 0 still reaches its vertex), when asked the
// traversers each slot stands for, and, when the order matters, the slots
// in first-touch order. drain() hands them over (in slot order when the
// order does not matter, which reads the tables and the adjacency front to
// back) and leaves the tables empty again.
// How many walkers ahead a walk asks for a vertex's place in the adjacency
// table, and for its list (which that place points to).
constexpr std::size_t kAdjacencyAhead = 8;
constexpr std::size_t kListsAhead = 4;

// How many edges ahead a walk along one list asks for what it reads at
// each far end.
constexpr std::size_t kFarAhead = 16;

// Items handed on N places after they came, the rest at flush(): a reader
// asks for an item's lines as it comes and reads them when it leaves, so
// that N misses are in flight rather than one after another.
template <typename T, std::size_t N>
class Delayed {
 public:
  template <typename Out>
  void push(T item, Out&& out) {
    if (held_ == N) {
      out(items_[at_]);
    } else {
      ++held_;
    }
    items_[at_] = item;
    at_ = (at_ + 1) % N;
  }
  template <typename Out>
  void flush(Out&& out) {
    for (std::size_t k = 0; k < held_; ++k) out(items_[(at_ + N - held_ + k) % N]);
    held_ = 0;
  }

 private:
  std::array<T, N> items_{};
  std::size_t at_ = 0;
  std::size_t held_ = 0;
};

// Items a window of walk_in_order() holds at most, unless one chunk of
// walkers makes more: two windows stand at a time, a few MiB the cache
// keeps.
constexpr std::uint64_t kWindowItems = std::uint64_t{1} << 19;

// What each walker makes along a walk (a number an edge reads, the vertex
// an edge reaches), on up to `threads` threads, handed to `take` on the
// calling thread walker after walker in the walkers' order, each walker's
// items in the order it made them: answers as one thread walking the
// walkers in order would, the threads doing the walk. In windows of whole
// chunks of walkers: the threads make a window's items, each chunk into a
// place of its own, while the calling thread hands on the window before,
// so no more than two windows of items stand.
// - bound(i): the items walker i makes at most, asked on the threads as
//   well, each chunk's walkers in order;
// - make(begin, end, out, made, part): walkers [begin, end), a chunk,
//   write their items from `out` on, in order, and the count of each
//   walker's into made[i - begin]; answers the units of work (ticked as
//   in_parallel ticks them);
// - take(i, items, n): walker i's items, in order; or, where it takes four
//   arguments, take(first, last, items, n): the items of walkers
//   [first, last) (a chunk) one walker's after another's, for a taker that
//   asks nothing of each walker.
// None where memory.limit leaves no room for the two windows or a thread
// failed; `take` may then have had some walkers.
template <typename Item, typename Part, typename Bound, typename Make, typename Take>
Result<std::optional<std::vector<Part>>> walk_in_order(const StepLoop& loop, std::size_t walkers, unsigned threads,
                                                       Bound&& bound, Make&& make, Take&& take) {
  // Each chunk's place in its window, and the windows: whole chunks, as
  // many as kWindowItems holds.
  const std::size_t chunks = (walkers + kParallelChunk - 1) / kParallelChunk;
  // The bounds of each chunk's walkers (a read of each one's lists, at
  // vertices all over the tables), on the threads; they charge no work.
  std::vector<std::uint64_t> chunk_bounds(chunks, 0);
  const auto bound_chunks = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
    std::uint64_t n = 0;
    for (std::size_t i = begin; i < end; ++i) n += bound(i);
    chunk_bounds[begin / kParallelChunk] = n;
    return 0;
  };
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> bounded,
                      in_parallel<NoPart>(loop, walkers, threads, bound_chunks));
  if (!bounded) {
    NoPart none;
    for (std::size_t k = 0; k < chunks; ++k) {
      bound_chunks(k * kParallelChunk, std::min(walkers, (k + 1) * kParallelChunk), none);
    }
  }
  std::vector<std::uint64_t> place(chunks + 1, 0);
  std::vector<std::size_t> window_starts{0};
  std::uint64_t widest = 0;
  std::uint64_t most_walkers = 0;
  for (std::size_t k = 0, from = 0; k < chunks; ++k) {
    const std::size_t end = std::min(walkers, (k + 1) * kParallelChunk);
    const std::uint64_t n = chunk_bounds[k];
    if (k > from && place[k] - place[from] + n > kWindowItems) {
      window_starts.push_back(k);
      from = k;
    }
    place[k + 1] = place[k] + n;
    widest = std::max(widest, place[k + 1] - place[from]);
    most_walkers = std::max<std::uint64_t>(most_walkers, end - from * kParallelChunk);
  }
  window_starts.push_back(chunks);
  const std::uint64_t window_bytes = sat_add(sat_mul(widest, sizeof(Item)), sat_mul(most_walkers, sizeof(std::uint32_t)));
  if (!check_limits(loop, 0, nullptr, sat_mul(window_bytes, 2))) return std::optional<std::vector<Part>>();
  // The items through the cache of large blocks: a fresh block per run
  // costs its page faults, and its release a flush of every thread's
  // mappings.
  struct Window {
    std::vector<Item, base::os::CachedBlockAllocator<Item>> items;
    std::vector<std::uint32_t> made;
  };
  std::array<Window, 2> windows;
  for (Window& w : windows) w.items.resize(widest);
  const auto walkers_of = [&](std::size_t k) {
    return std::pair(window_starts[k] * kParallelChunk, std::min(walkers, window_starts[k + 1] * kParallelChunk));
  };
  const auto hand_on = [&](std::size_t k) {
    const Window& w = windows[k % 2];
    const auto [first, last] = walkers_of(k);
    // A chunk's items stand at its place, one walker's after another's.
    if constexpr (std::is_invocable_v<Take&, std::size_t, std::size_t, const Item*, std::uint64_t>) {
      for (std::size_t c = first; c < last; c += kParallelChunk) {
        const std::size_t end = std::min(last, c + kParallelChunk);
        std::uint64_t n = 0;
        for (std::size_t i = c; i < end; ++i) n += w.made[i - first];
        take(c, end, w.items.data() + (place[c / kParallelChunk] - place[window_starts[k]]), n);
      }
    } else {
      std::size_t at = 0;
      for (std::size_t i = first; i < last; ++i) {
        if (i % kParallelChunk == 0) at = place[i / kParallelChunk] - place[window_starts[k]];
        const std::uint32_t n = w.made[i - first];
        take(i, w.items.data() + at, n);
        at += n;
      }
    }
  };
  std::vector<Part> parts;
  for (std::size_t k = 0; k + 1 < window_starts.size(); ++k) {
    Window& w = windows[k % 2];
    const auto [first, last] = walkers_of(k);
    w.made.assign(last - first, 0);
    const auto chunk = [&](std::size_t begin, std::size_t end, Part& part) -> std::uint64_t {
      Item* const out = w.items.data() + (place[(first + begin) / kParallelChunk] - place[window_starts[k]]);
      return make(first + begin, first + end, out, w.made.data() + begin, part);
    };
    KW_ASSIGN_OR_RETURN(std::optional<std::vector<Part>> made,
                        in_parallel<Part>(loop, last - first, threads, chunk, kParallelChunk, [&] {
                          if (k > 0) hand_on(k - 1);
                        }));
    if (!made) return std::optional<std::vector<Part>>();
    for (Part& p : *made) parts.push_back(std::move(p));
  }
  if (window_starts.size() > 1) hand_on(window_starts.size() - 2);
  return std::optional<std::vector<Part>>(std::move(parts));
}

// An array of trivial `T`s left unwritten (its writer writes only what it
// makes), through the cache of large blocks: a fresh block per run costs
// its page faults.
template <typename T>
class Unwritten {
 public:
  Unwritten() = default;
  explicit Unwritten(std::size_t n) : n_(n), p_(n == 0 ? nullptr : base::os::CachedBlockAllocator<T>().allocate(n)) {}
  Unwritten(Unwritten&& o) noexcept : n_(std::exchange(o.n_, 0)), p_(std::exchange(o.p_, nullptr)) {}
  Unwritten& operator=(Unwritten&& o) noexcept {
    if (this != &o) {
      release();
      n_ = std::exchange(o.n_, 0);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Unwritten() { release(); }
  T* data() const { return p_; }

 private:
  void release() {
    if (p_ != nullptr) base::os::CachedBlockAllocator<T>().deallocate(p_, n_);
  }
  std::size_t n_ = 0;
  T* p_ = nullptr;
};


// walk_in_order() with the threads' chunks handed to `take` as each is
// done, in the walkers' order, without windows: where the chunks take
// unlike times (walkers of skewed degrees), the threads of a window wait
// for its slowest chunk, here each thread takes the next chunk at once.
// Each chunk of walkers writes its items at a place of its own of one
// buffer, which chunk_bound(k) (the items chunk k makes at most) sizes;
// the calling thread hands the chunks on as they are done and, where the
// next is not and chunks are left, makes one itself (it never waits for a
// helper the system did not give). make and take as walk_in_order's, take
// the form of four arguments. None where memory.limit leaves no room for
// the buffer or a thread failed; `take` may then have had some chunks.
template <typename Item, typename Part, typename ChunkBound, typename Make, typename Take>
Result<std::optional<std::vector<Part>>> walk_as_done(const StepLoop& loop, std::size_t walkers, unsigned threads,
                                                      ChunkBound&& chunk_bound, Make&& make, Take&& take) {
  const std::size_t chunks = (walkers + kParallelChunk - 1) / kParallelChunk;
  std::vector<std::uint64_t> place(chunks + 1, 0);
  constexpr std::size_t kChunksAtATime = 256;
  KW_TRY(on_threads_or_here(loop, chunks, threads, [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
    for (std::size_t k = begin; k < end; ++k) place[k + 1] = chunk_bound(k);
    return 0;
  }, kChunksAtATime));
  for (std::size_t k = 0; k < chunks; ++k) place[k + 1] += place[k];
  const std::uint64_t bytes = sat_add(sat_mul(place[chunks], sizeof(Item)), sat_mul(chunks, sizeof(std::uint64_t) + 1));
  if (!check_limits(loop, 0, nullptr, bytes)) return std::optional<std::vector<Part>>();
  const Unwritten<Item> items(place[chunks]);
  std::vector<std::uint64_t> made_by(chunks, 0);
  std::vector<std::atomic<std::uint8_t>> done(chunks);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> broken{false};
  const auto chunk = [&](std::size_t k, Part& part) -> std::uint64_t {
    const std::size_t begin = k * kParallelChunk;
    const std::size_t end = std::min(walkers, begin + kParallelChunk);
    std::array<std::uint32_t, kParallelChunk> made{};
    const std::uint64_t units = make(begin, end, items.data() + place[k], made.data(), part);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < end - begin; ++i) n += made[i];
    made_by[k] = n;
    done[k].store(1, std::memory_order_release);
    return units;
  };
  // A thread that fails leaves its chunk undone: the others stop waiting.
  const auto guarded = [&](auto&& run) {
    try {
      run();
    } catch (...) {
      broken.store(true);
      throw;
    }
  };
  const auto work = [&](std::size_t, std::size_t, Part& part) -> std::uint64_t {
    std::uint64_t units = 0;
    guarded([&] {
      for (std::size_t k = next.fetch_add(1); k < chunks && !broken.load(); k = next.fetch_add(1)) {
        units += chunk(k, part);
      }
    });
    return units;
  };
  Part own{};
  std::uint64_t own_units = 0;
  const auto hand_on = [&] {
    guarded([&] {
      for (std::size_t k = 0; k < chunks; ++k) {
        while (done[k].load(std::memory_order_acquire) == 0) {
          if (broken.load()) return;
          if (const std::size_t mine = next.fetch_add(1); mine < chunks) {
            own_units += chunk(mine, own);
          } else {
            base::os::cpu_pause();
          }
        }
        take(k * kParallelChunk, std::min(walkers, (k + 1) * kParallelChunk), items.data() + place[k], made_by[k]);
      }
    });
  };
  KW_ASSIGN_OR_RETURN(std::optional<std::vector<Part>> parts,
                      in_parallel<Part>(loop, threads, threads, work, 1, hand_on));
  KW_TRY(loop.tick_n(own_units));
  if (!parts || broken.load()) return std::optional<std::vector<Part>>();
  parts->push_back(std::move(own));
  return parts;
}

// No walker at a slot, in a table of walkers' places.
constexpr std::uint32_t kNoWalker = std::numeric_limits<std::uint32_t>::max();

// What a walker is the first of, in an ordered pull: no destination, or
// more than one (else the one's slot).
constexpr std::uint32_t kOwnsNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kOwnsMore = kOwnsNone - 1;

// What an ordered pull does at each destination beyond summing its bulk
// (Frontier::pull_in_order): nothing.
struct NoDestinationWork {
  static constexpr bool kHandsOver = false;
  std::uint64_t operator()(std::uint32_t, ElementRef, std::uint64_t) const { return 0; }
  void pulled() const {}
};

// The walker at a vertex slot (its place in the walkers) and its bulk.
template <typename Bulk>
struct WalkerAt {
  std::uint32_t walker = kNoWalker;
  Bulk bulk = 0;
};

class Frontier {
 public:
  Frontier(std::uint32_t slots, bool ordered, bool records)
      : slots_(slots), records_(records ? slots : 0, 0), reached_((slots + 63) / 64, 0), ordered_(ordered) {}

  // The walker reaches `slot`; a bulk sum above the bulk ceiling fails as
  // the merge of `step`.
  Status add(std::uint32_t slot, const Walker& w, std::string_view step) {
    if (bulk_.empty()) bulk_.assign(slots_, 0);
    if (reach(slot, w.records)) {
      bulk_[slot] = w.bulk;
      return {};
    }
    std::uint64_t& into = bulk_[slot];
    if (into > kMaxBulk - w.bulk) return fail(error::bulk_overflow_error(step));
    into += w.bulk;
    return {};
  }

  // A walker reaches `slot` where only which vertices are reached counts
  // (dedup()): the bulk table is never read, which keeps the move within the
  // bit table.
  void mark(std::uint32_t slot, std::uint64_t records) { reach(slot, records); }

  std::size_t size() const { return size_; }
  bool merged() const { return merged_; }
  // The vertex slots an ordered flat move reached (scatter), in first-touch
  // order, and the flat table of their bulks: what drain_flat() makes the
  // walkers of, for a step that reads them in place.
  std::span<const std::uint32_t> order() const { return order_; }
  template <typename Bulk>
  const Bulk* flat_bulks() {
    return flat_table<Bulk>().data();
  }
  // The bulk the walkers stand for beyond one each.
  std::uint64_t extra_bulk() const {
    std::uint64_t n = 0;
    if (bulk_.empty()) return n;
    if (ordered_) {
      for (const std::uint32_t slot : order_) n = sat_add(n, bulk_[slot] - 1);
    } else {
      for_each_reached([&](std::uint32_t slot) { n = sat_add(n, bulk_[slot] - 1); });
    }
    return n;
  }

  // The walkers, in the order the frontier keeps: with the bulks added, or
  // bulk 1 after mark(); one traverser each after a lazy barrier, else the
  // traversers counted. Empties the tables.
  std::vector<Walker> drain(const graph::TraversalGraph& g, bool bulks, bool barrier) {
    std::vector<Walker> out;
    out.reserve(size_);
    const bool counted = !barrier && !records_.empty();
    // A vertex reached along an edge lives: removing it removes its edges.
    const auto take = [&](std::uint32_t slot) {
      if (const std::optional<ElementRef> v = g.vertex_at(slot)) {
        out.push_back({*v, bulks ? bulk_[slot] : 1, counted ? records_[slot] : 1});
      }
    };
    if (ordered_) {
      for (const std::uint32_t slot : order_) take(slot);
    } else {
      for_each_reached(take);
    }
    clear();
    return out;
  }

  // One move of `from` on the flat table of `Bulk`: each edge adds its
  // walker's bulk to the far end's entry with one store, and an entry above
  // 0 is a vertex reached. Only where no walker has bulk 0 and no sum can
  // pass what a `Bulk` holds (the caller bounds them once for the move).
  // With `arrivals`, each entry also counts the edges that reach it: the
  // traversers a filter after the move tests there, each walker standing
  // for one (no more than its bulk, so a `Bulk` holds them too). The
  // first-touch order is kept only when asked. Answers the edges walked;
  // ticks as the per-traverser move does.
  // `at`, where given, is handed each destination of an ordered pull
  // (pull_in_order).
  template <typename Bulk, typename AtDestination = NoDestinationWork>
  Result<std::uint64_t> scatter(const StepLoop& loop, const Move& move, std::span<const Walker> from,
                                const WalkerBulks& bulks, bool arrivals, AtDestination&& at = {}) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    std::vector<Bulk>& table = flat_table<Bulk>();
    if (table.empty()) table.assign(slots_, 0);
    Bulk* const bulk = table.data();
    std::vector<Bulk>& arrival_table = arrival_table_of<Bulk>();
    if (arrivals && arrival_table.empty()) arrival_table.assign(slots_, 0);
    Bulk* const arrived = arrivals ? arrival_table.data() : nullptr;
    arrivals_ = arrivals;
    const auto restart = [&] {
      std::fill(table.begin(), table.end(), Bulk{0});
      if (arrived != nullptr) std::fill(arrival_table.begin(), arrival_table.end(), Bulk{0});
    };
    // Unordered, the sums are the same whichever thread adds first, or
    // whether each destination sums its own.
    const unsigned threads = ordered_ ? 1 : threads_for(loop.ctx, g.live_edge_count());
    if (const Pull kind = ordered_ ? Pull::kNone : pull_of(g, move, from, bulks, threads); kind != Pull::kNone) {
      KW_ASSIGN_OR_RETURN(
          const std::optional<std::vector<std::uint64_t>> parts,
          pull_move<std::uint64_t>(loop, move, kind, from, bulks, pull_threads(loop.ctx, g, move, kind), false,
                                   [&](std::uint32_t slot, ElementRef, std::uint64_t edges, std::uint64_t sum,
                                       std::uint64_t& walked) {
                                     bulk[slot] = static_cast<Bulk>(sum);
                                     if (arrived != nullptr) arrived[slot] = static_cast<Bulk>(edges);
                                     walked += edges;
                                   }));
      if (parts) {
        std::uint64_t edges = 0;
        for (const std::uint64_t n : *parts) edges += n;
        return edges;
      }
      restart();
    } else if (threads > 1) {
      KW_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint64_t>> parts,
                          in_parallel<std::uint64_t>(loop, from.size(), threads,
                                                     [&](std::size_t begin, std::size_t end, std::uint64_t& walked) {
                                                       const std::uint64_t units =
                                                           add_along(g, move, from, begin, end, bulk, arrived);
                                                       walked += units;
                                                       return units + (end - begin);
                                                     }));
      if (parts) {
        std::uint64_t edges = 0;
        for (const std::uint64_t n : *parts) edges += n;
        return edges;
      }
      // A thread failed before the table was complete: start again alone.
      restart();
    }
    if (ordered_) {
      // Pulled where the walkers hold much of the move's edges; else the
      // threads list the walkers' far ends where the walkers stand all over
      // the tables, and this one adds them in order. Walkers in slot order
      // read the lists one after another, which one thread does as fast.
      // Walkers of which no list was made (WalkerBulks::every) stand at the
      // live vertices in slot order, and are never listed on either road:
      // a run takes the same memory on any number of threads (the order
      // too: it is given room for every vertex on both).
      const bool every = bulks.every && from.empty();
      if (every) order_.reserve(slots_);
      const unsigned walk_threads = threads_for(loop.ctx, g.live_edge_count());
      if (walk_threads > 1) {
        KW_ASSIGN_OR_RETURN(
            const std::optional<std::uint64_t> edges,
            pull_in_order(loop, move, from, every, bulk, arrived, pull_threads(loop.ctx, g, move, Pull::kTable), at));
        if (edges) return *edges;
      }
      if (every) {
        return arrived != nullptr ? scatter_every_alone<true>(loop, move, bulk, arrived)
                                  : scatter_every_alone<false>(loop, move, bulk, arrived);
      }
      const auto in_slot_order = [&] {
        return std::is_sorted(from.begin(), from.end(),
                              [](const Walker& a, const Walker& b) { return a.vertex.slot < b.vertex.slot; });
      };
      if (walk_threads > 1 && from.size() * kSlotsPerTraverser >= slots_ && !in_slot_order()) {
        KW_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> edges,
                            scatter_in_order(loop, move, from, bulk, arrived, walk_threads));
        if (edges) return *edges;
        restart();
        order_.clear();
      }
      return arrived != nullptr ? scatter_alone<true, true>(loop, move, from, bulk, arrived)
                                : scatter_alone<true, false>(loop, move, from, bulk, arrived);
    }
    return arrived != nullptr ? scatter_alone<false, true>(loop, move, from, bulk, arrived)
                              : scatter_alone<false, false>(loop, move, from, bulk, arrived);
  }

  // A walker of bulk 1 reaches `slot`, on the flat table of 32 bits kept
  // in first-touch order, where fewer than 2^32 walkers come; then
  // reached_flat() vertices stand, and drain_flat<std::uint32_t>() gives
  // them with their bulks.
  void reach_flat(std::uint32_t slot) {
    std::vector<std::uint32_t>& table = flat_table<std::uint32_t>();
    if (table.empty()) table.assign(slots_, 0);
    arrivals_ = false;
    if (table[slot]++ == 0) order_.push_back(slot);
  }
  std::size_t reached_flat() const { return order_.size(); }

  // scatter() in first-touch order, pulled on several threads, no add
  // shared: each destination sums the bulks of the walkers its reversed
  // lists reach and keeps the first of them in the walkers' order; then
  // each chunk of walkers walks its lists and lists the far ends whose
  // first walker is one of its own, each the first time that walker meets
  // it (a walker first at one end lists it without a walk, one first at
  // none lists nothing). A walker meets the ends it is first at in the
  // order of its list, so the chunks' lists one after another are the
  // first-touch order of the one-thread walk. Only where the walkers stand
  // at vertices of their own and at half of the vertices or more (a pull
  // reads every edge once, a walk only the walkers') and the move has no
  // edge filters; ticks as the unordered pull does. None where it does
  // not apply, memory.limit leaves no room for the tables or a thread
  // failed, the tables then as they came (what a failed pull wrote is
  // cleared here). at(slot, vertex, bulk) is asked, on the pulling thread,
  // for each destination once its bulk is summed, and answers the units
  // of work it did; at.pulled() once every destination was asked (a later
  // failure of the listing leaves what `at` made as it is: the bulks are
  // the same whichever road lists the order). With `every`, `from` is
  // empty and a walker of bulk 1 stands at every live vertex, in slot
  // order (WalkerBulks::every): no list of them is read or made.
  template <typename Bulk, typename AtDestination>
  Result<std::optional<std::uint64_t>> pull_in_order(const StepLoop& loop, const Move& move,
                                                     std::span<const Walker> from, bool every, Bulk* const bulk,
                                                     Bulk* const arrived, unsigned threads, AtDestination& at) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    // The walkers by their places: the slots themselves where `every`
    // (a dead slot has none, and is first of nothing).
    const std::size_t walkers = every ? std::size_t{slots_} : from.size();
    if (threads <= 1 || walkers >= kNoWalker || slots_ >= kOwnsMore ||
        (!every && from.size() * 2 < g.live_vertex_count()) || !move.edge_filters.empty() || move.open) {
      return std::optional<std::uint64_t>();
    }
    // The walker at each slot with its bulk, side by side (one line a
    // source); the first walker of each destination; the lists, the order
    // and a bit per slot for each thread.
    using At = WalkerAt<Bulk>;
    const std::uint64_t bytes = sat_add(sat_add(sat_mul(slots_, sizeof(At) + 3 * sizeof(std::uint32_t)),
                                                sat_mul(threads + 1, slots_ / 8 + 8)),
                                        sat_mul(std::max<std::size_t>(from.size(), slots_), sizeof(std::uint32_t)));
    if (!check_limits(loop, 0, nullptr, bytes)) return std::optional<std::uint64_t>();
    // Walkers of bulk 1 in slot order (a scan's) are known by their slots:
    // a destination's sum is the number of its edges from walkers, and its
    // first walker the one at the least slot of them, so an edge asks only
    // a bit per slot (a table a core's cache keeps) where it read a table
    // of walkers at random.
    // Where a walker stands at every live vertex, each edge's source is
    // one, and no bit is asked.
    const bool plain = every ||
                       (std::all_of(from.begin(), from.end(), [](const Walker& w) { return w.bulk == 1; }) &&
                        std::adjacent_find(from.begin(), from.end(), [](const Walker& a, const Walker& b) {
                          return a.vertex.slot >= b.vertex.slot;
                        }) == from.end());
    // A walker's name in first_at and owns: its slot, or its place.
    const auto slot_of = [&](std::size_t i) { return every ? static_cast<std::uint32_t>(i) : from[i].vertex.slot; };
    const auto name_of = [&](std::size_t i) { return plain ? slot_of(i) : static_cast<std::uint32_t>(i); };
    std::vector<At, base::os::CachedBlockAllocator<At>> walker_at(plain ? 0 : slots_);
    std::vector<std::uint64_t> standing(plain && !every ? (std::size_t{slots_} + 63) / 64 : 0, 0);
    std::vector<std::uint32_t, base::os::CachedBlockAllocator<std::uint32_t>> first_at(slots_, kNoWalker);
    // What each walker is the first of: no destination (kOwnsNone), one
    // (its slot), or more (kOwnsMore). Only a walker of more walks its lists
    // again; the others list nothing or that one. Made on this thread once
    // the pull is done: the first walkers are few and hot, and the threads
    // that marked them as they pulled took each other's lines at every
    // destination.
    std::vector<std::uint32_t, base::os::CachedBlockAllocator<std::uint32_t>> owns(plain ? slots_ : from.size(),
                                                                                   kOwnsNone);
    if (plain) {
      for (const Walker& w : from) standing[w.vertex.slot >> 6] |= std::uint64_t{1} << (w.vertex.slot & 63);
    } else {
      // Walkers at vertices of their own (those a merge left): a second one
      // at a vertex leaves the move to the walk.
      for (std::size_t i = 0; i < from.size(); ++i) {
        At& at = walker_at[from[i].vertex.slot];
        if (at.walker != kNoWalker) return std::optional<std::uint64_t>();
        at = At{static_cast<std::uint32_t>(i), static_cast<Bulk>(from[i].bulk)};
      }
    }
    const std::uint64_t* const stands = standing.data();
    const Move back = reversed(move);
    const auto pull = [&](std::size_t begin, std::size_t end, std::uint64_t& walked) -> std::uint64_t {
      std::uint64_t units = end - begin;
      for (std::size_t slot = begin; slot < end; ++slot) {
        const ElementRef v = live_vertex(g, static_cast<std::uint32_t>(slot));
        if (v.is_null()) continue;
        Bulk sum = 0;
        Bulk edges = 0;
        std::uint32_t first = kNoWalker;
        if (plain) {
          if (every) {
            back.walk_far(g, v, [&](std::uint32_t source) {
              ++units;
              ++edges;
              first = std::min(first, source);
            });
          } else {
            back.walk_far(g, v, [&](std::uint32_t source) {
              ++units;
              if (((stands[source >> 6] >> (source & 63)) & 1) == 0) return;
              ++edges;
              first = std::min(first, source);
            });
          }
          sum = edges;
        } else {
          back.walk_far(g, v, [&](std::uint32_t source) {
            ++units;
            const At at = walker_at[source];
            if (at.walker == kNoWalker) return;
            sum += at.bulk;
            ++edges;
            first = std::min(first, at.walker);
          });
        }
        if (edges == 0) continue;
        bulk[slot] = sum;
        if (arrived != nullptr) arrived[slot] = edges;
        first_at[slot] = first;
        units += at(static_cast<std::uint32_t>(slot), v, sum);
        walked += edges;
      }
      return units;
    };
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint64_t>> pulled,
                        in_parallel<std::uint64_t>(loop, slots_, threads, pull, kPullChunk));
    if (!pulled) {
      clear_flat<Bulk>();
      return std::optional<std::uint64_t>();
    }
    at.pulled();
    std::uint64_t edges = 0;
    for (const std::uint64_t n : *pulled) edges += n;
    // Where `at` folds what it made at each destination in first-touch
    // order, the items of the destinations each walker is first of are
    // summed as the owns are made: a walker's bound in the walk below.
    constexpr bool kHandsOver = std::remove_reference_t<AtDestination>::kHandsOver;
    bool hands_over = false;
    std::vector<std::uint32_t, base::os::CachedBlockAllocator<std::uint32_t>> owned;
    if constexpr (kHandsOver) {
      hands_over = at.hands_over() && check_limits(loop, 0, nullptr, sat_mul(owns.size(), sizeof(std::uint32_t)));
      if (hands_over) owned.assign(owns.size(), 0);
    }
    // Each thread makes those of a range of walkers, reading the first
    // walker of every slot in slot order: no two threads write one, and
    // none writes at random beyond its range.
    const std::size_t ranges = threads;
    const auto make_owns = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
      for (std::size_t r = begin; r < end; ++r) {
        const auto low = static_cast<std::uint32_t>(owns.size() * r / ranges);
        const auto width = static_cast<std::uint32_t>(owns.size() * (r + 1) / ranges) - low;
        for (std::uint32_t slot = 0; slot < slots_; ++slot) {
          const std::uint32_t f = first_at[slot];
          // kNoWalker is beyond every range.
          if (f - low >= width) continue;
          owns[f] = owns[f] == kOwnsNone ? slot : kOwnsMore;
          if constexpr (kHandsOver) {
            if (hands_over) owned[f] += at.items_at(slot);
          }
        }
      }
      return 0;
    };
    KW_TRY(on_threads_or_here(loop, ranges, threads, make_owns, 1));
    // A thread's lists, chunk after chunk: runs[k] is a chunk and where its
    // list ends in `slots`. The table of first walkers is only read here,
    // so its lines stay in every core's cache; a walker's second edge to
    // an end is seen in a bit per slot of the thread's own (an end is
    // listed once, by its first walker, so the bits are never cleared).
    // The tables are handed to the parts as they start, each part the one
    // after the table the part before took: no two threads share one, and
    // a thread's own part beside in_parallel()'s (walk_as_done) takes one
    // too.
    struct Lists {
      std::vector<std::uint32_t> slots;
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      std::uint64_t* listed = nullptr;
    };
    std::vector<std::vector<std::uint64_t>> bit_tables(threads);
    std::atomic<std::size_t> tables_taken{0};
    const auto bits_of = [&](Lists& lists) {
      if (lists.listed == nullptr) {
        std::vector<std::uint64_t>& t = bit_tables[tables_taken.fetch_add(1, std::memory_order_relaxed) % threads];
        if (t.empty()) t.assign((slots_ + 63) / 64, 0);
        lists.listed = t.data();
      }
      return lists.listed;
    };
    const std::uint32_t* const first = first_at.data();
    // Walker i's ends into lists.slots, each also handed to listed_one(o)
    // as it is listed.
    const auto list_walker = [&](std::size_t i, Lists& lists, std::uint64_t* const listed, auto&& listed_one) {
      if (i + kAdjacencyAhead < walkers && owns[name_of(i + kAdjacencyAhead)] == kOwnsMore) {
        g.prefetch_adjacency(slot_of(i + kAdjacencyAhead));
      }
      if (i + kListsAhead < walkers && owns[name_of(i + kListsAhead)] == kOwnsMore) {
        g.prefetch_adjacent_edges(slot_of(i + kListsAhead), move.first);
      }
      const std::uint32_t own = name_of(i);
      if (owns[own] != kOwnsMore) {
        if (owns[own] != kOwnsNone) {
          lists.slots.push_back(owns[own]);
          listed_one(owns[own]);
        }
        return;
      }
      const auto visit = [&](std::uint32_t o) {
        if (first[o] != own) return;
        std::uint64_t& word = listed[o >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (o & 63);
        if ((word & bit) != 0) return;
        word |= bit;
        lists.slots.push_back(o);
        listed_one(o);
      };
      // A long list reads the far ends' first walkers at random: each is
      // asked for some edges before it is read.
      Delayed<std::uint32_t, kFarAhead> ahead;
      // A walker first at an end stands at a live vertex.
      const ElementRef at_vertex = every ? live_vertex(g, static_cast<std::uint32_t>(i)) : whole(from[i].vertex);
      move.walk_far(g, at_vertex, [&](std::uint32_t o) {
        base::prefetch_for_read(first + o);
        ahead.push(o, visit);
      });
      ahead.flush(visit);
    };
    const std::size_t chunks = (walkers + kParallelChunk - 1) / kParallelChunk;
    if constexpr (kHandsOver) {
      // The listing hands each end's items on as it lists it, chunk after
      // chunk as each is done (walk_as_done), and this thread folds them
      // while the threads list the next: the order is the same, and no
      // pass gathers the items again from it. Where that gives up, the
      // tables are cleared and the ends listed alone, `at` left to fold
      // them later.
      if (hands_over) {
        using Item = typename std::remove_reference_t<AtDestination>::Item;
        const auto bound = [&](std::size_t k) -> std::uint64_t {
          std::uint64_t n = 0;
          const std::size_t end = std::min(walkers, (k + 1) * kParallelChunk);
          for (std::size_t i = k * kParallelChunk; i < end; ++i) n += owned[name_of(i)];
          return n;
        };
        // A chunk's ends listed first, then their items copied from the
        // list, whose next ends are asked for ahead: the items stand all
        // over the pull's buffer.
        const auto make = [&](std::size_t begin, std::size_t end, Item* out, std::uint32_t* made,
                              Lists& lists) -> std::uint64_t {
          std::uint64_t* const listed = bits_of(lists);
          const std::size_t from_end = lists.slots.size();
          for (std::size_t i = begin; i < end; ++i) {
            list_walker(i, lists, listed, [&](std::uint32_t o) { at.prefetch_items_at(o); });
            made[i - begin] = static_cast<std::uint32_t>(lists.slots.size());
          }
          const std::span<const std::uint32_t> ends(lists.slots.data() + from_end, lists.slots.size() - from_end);
          std::uint32_t put = 0;
          for (std::size_t i = begin, j = 0; i < end; ++i) {
            const std::uint32_t before = put;
            for (const std::size_t last = made[i - begin] - from_end; j < last; ++j) {
              put += at.hand_over(ends, j, out + put);
            }
            made[i - begin] = put - before;
          }
          lists.runs.emplace_back(begin / kParallelChunk, lists.slots.size());
          return 0;
        };
        KW_ASSIGN_OR_RETURN(std::optional<std::vector<Lists>> listed,
                            (walk_as_done<Item, Lists>(loop, walkers, threads, bound, make,
                                                        [&](std::size_t, std::size_t, const Item* items,
                                                            std::uint64_t n) { at.fold(items, n); })));
        if (listed) {
          at.folded();
          KW_TRY(put_in_chunk_order(loop, *listed, chunks, threads));
          return std::optional<std::uint64_t>(edges);
        }
        at.drop_fold();
        for (std::vector<std::uint64_t>& t : bit_tables) std::fill(t.begin(), t.end(), 0);
      }
    }
    const auto list = [&](std::size_t begin, std::size_t end, Lists& lists) -> std::uint64_t {
      std::uint64_t* const listed = bits_of(lists);
      for (std::size_t i = begin; i < end; ++i) list_walker(i, lists, listed, [](std::uint32_t) {});
      lists.runs.emplace_back(begin / kParallelChunk, lists.slots.size());
      return 0;
    };
    KW_ASSIGN_OR_RETURN(std::optional<std::vector<Lists>> listed,
                        in_parallel<Lists>(loop, walkers, threads, list));
    if (!listed) {
      clear_flat<Bulk>();
      return std::optional<std::uint64_t>();
    }
    KW_TRY(put_in_chunk_order(loop, *listed, chunks, threads));
    return std::optional<std::uint64_t>(edges);
  }

  // What reach_flat() of the ends of every edge in slot order leaves (the
  // sources where `sources`, the targets where `targets`), with the
  // vertices' part on several threads: each vertex counts the ends it is
  // in its lists and keeps the first of them in the scan's order (a
  // source before its target), a key of two per edge slot; then the
  // vertices are put in the order of their keys, counted into buckets of
  // keys and each bucket sorted. No edge record is read. Only where the
  // tables are empty and fewer than 2^31 edge slots stand; no ticks (the
  // caller ticks the scan). None where memory.limit leaves no room or a
  // thread failed, the tables then empty.
  Result<std::optional<std::uint64_t>> reach_ends_in_order(const StepLoop& loop, bool sources, bool targets,
                                                          unsigned threads) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    const std::uint64_t keys = std::uint64_t{g.edge_slot_count()} * 2;
    if (threads <= 1 || keys >= kNoWalker) return std::optional<std::uint64_t>();
    constexpr unsigned kBucketBits = 7;
    const std::size_t buckets = static_cast<std::size_t>((keys >> kBucketBits) + 1);
    const std::uint64_t bytes = sat_add(sat_mul(slots_, 3 * sizeof(std::uint32_t)), sat_mul(buckets, sizeof(std::uint32_t)));
    if (!check_limits(loop, 0, nullptr, bytes)) return std::optional<std::uint64_t>();
    std::vector<std::uint32_t>& table = flat_table<std::uint32_t>();
    if (table.empty()) table.assign(slots_, 0);
    arrivals_ = false;
    std::uint32_t* const bulk = table.data();
    std::vector<std::uint32_t, base::os::CachedBlockAllocator<std::uint32_t>> first_at(slots_, kNoWalker);
    std::uint32_t* const first = first_at.data();
    const auto count = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
      for (std::size_t slot = begin; slot < end; ++slot) {
        const std::optional<ElementRef> v = g.vertex_at(static_cast<std::uint32_t>(slot));
        if (!v) continue;
        std::uint32_t n = 0;
        std::uint32_t least = kNoWalker;
        const auto side = [&](EdgeDirection dir, std::uint32_t target) {
          for (const graph::AdjacentEdge e : g.edge_range(*v, dir)) {
            ++n;
            least = std::min(least, e.edge_slot() * 2 + target);
          }
        };
        if (sources) side(EdgeDirection::kOut, 0);
        if (targets) side(EdgeDirection::kIn, 1);
        bulk[slot] = n;
        first[slot] = least;
      }
      return 0;
    };
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> counted,
                        in_parallel<NoPart>(loop, slots_, threads, count, kPullChunk));
    if (!counted) {
      std::fill(table.begin(), table.end(), 0);
      return std::optional<std::uint64_t>();
    }
    // The vertices reached by their first keys: a count per bucket, the
    // buckets' places, each vertex at its bucket's place, each bucket
    // sorted by key.
    std::vector<std::uint32_t> place(buckets + 1, 0);
    for (std::uint32_t slot = 0; slot < slots_; ++slot) {
      if (first[slot] != kNoWalker) ++place[(first[slot] >> kBucketBits) + 1];
    }
    for (std::size_t k = 0; k < buckets; ++k) place[k + 1] += place[k];
    const std::size_t listed = order_.size();
    order_.resize(listed + place[buckets]);
    std::uint32_t* const out = order_.data() + listed;
    {
      std::vector<std::uint32_t> at(place.begin(), place.end() - 1);
      for (std::uint32_t slot = 0; slot < slots_; ++slot) {
        if (first[slot] != kNoWalker) out[at[first[slot] >> kBucketBits]++] = slot;
      }
    }
    const auto sort = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
      for (std::size_t k = begin; k < end; ++k) {
        std::sort(out + place[k], out + place[k + 1],
                  [first](std::uint32_t a, std::uint32_t b) { return first[a] < first[b]; });
      }
      return 0;
    };
    constexpr std::size_t kBucketsAtATime = 1024;
    KW_TRY(on_threads_or_here(loop, buckets, threads, sort, kBucketsAtATime));
    return std::optional<std::uint64_t>(order_.size());
  }

  // The lists of chunks that threads made (each thread's chunk after
  // chunk: runs[k] a chunk and where its list ends in `slots`) after
  // order_, in chunk order.
  template <typename Lists>
  Status put_in_chunk_order(const StepLoop& loop, const std::vector<Lists>& listed, std::size_t chunks,
                            unsigned threads) {
    std::vector<std::pair<const std::uint32_t*, std::size_t>> runs(chunks);
    for (const Lists& l : listed) {
      std::size_t at = 0;
      for (const auto& [chunk, end] : l.runs) {
        runs[chunk] = {l.slots.data() + at, end - at};
        at = end;
      }
    }
    std::vector<std::size_t> place(chunks + 1, order_.size());
    for (std::size_t k = 0; k < chunks; ++k) place[k + 1] = place[k] + runs[k].second;
    order_.resize(place[chunks]);
    const auto put = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
      for (std::size_t k = begin; k < end; ++k) std::copy_n(runs[k].first, runs[k].second, order_.data() + place[k]);
      return 0;
    };
    constexpr std::size_t kChunksAtATime = 64;
    return on_threads_or_here(loop, chunks, threads, put, kChunksAtATime);
  }

  // scatter() in first-touch order with the walk on several threads
  // (walk_in_order): the threads list each walker's far ends, and this one
  // adds the bulks and keeps the order from the lists, walker after walker.
  // None where that road is not taken (the tables may then want a restart).
  template <typename Bulk>
  Result<std::optional<std::uint64_t>> scatter_in_order(const StepLoop& loop, const Move& move,
                                                        std::span<const Walker> from, Bulk* const bulk,
                                                        Bulk* const arrived, unsigned threads) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    const auto make = [&](std::size_t begin, std::size_t end, std::uint32_t* out, std::uint32_t* made,
                          std::uint64_t& walked) {
      std::size_t put = 0;
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kAdjacencyAhead < from.size()) g.prefetch_adjacency(from[i + kAdjacencyAhead].vertex.slot);
        if (i + kListsAhead < from.size()) g.prefetch_adjacent_edges(from[i + kListsAhead].vertex.slot, move.first);
        const std::size_t before = put;
        move.walk_far(g, from[i].vertex, [&](std::uint32_t o) { out[put++] = o; });
        made[i - begin] = static_cast<std::uint32_t>(put - before);
      }
      walked += put;
      return static_cast<std::uint64_t>(put + (end - begin));
    };
    const auto take = [&](std::size_t i, const std::uint32_t* far, std::uint32_t n) {
      const Bulk b = static_cast<Bulk>(from[i].bulk);
      for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t o = far[k];
        if (bulk[o] == 0) order_.push_back(o);
        bulk[o] += b;
        if (arrived != nullptr) ++arrived[o];
      }
    };
    KW_ASSIGN_OR_RETURN(
        const std::optional<std::vector<std::uint64_t>> parts,
        (walk_in_order<std::uint32_t, std::uint64_t>(
            loop, from.size(), threads,
            [&](std::size_t i) {
              if (i + kAdjacencyAhead < from.size()) g.prefetch_adjacency(from[i + kAdjacencyAhead].vertex.slot);
              return move.degree_bound(g, from[i].vertex);
            },
            make, take)));
    if (!parts) return std::optional<std::uint64_t>();
    std::uint64_t edges = 0;
    for (const std::uint64_t n : *parts) edges += n;
    return std::optional<std::uint64_t>(edges);
  }

  // scatter() on one thread, each choice made once for the move.
  template <bool kOrdered, bool kCounted, typename Bulk>
  Result<std::uint64_t> scatter_alone(const StepLoop& loop, const Move& move, std::span<const Walker> from,
                                      Bulk* const bulk, Bulk* const arrived) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    std::uint64_t edges = 0;
    for (const Walker& w : from) {
      const Bulk b = static_cast<Bulk>(w.bulk);
      std::uint64_t n = 0;
      move.walk_far(g, w.vertex, [&](std::uint32_t o) {
        ++n;
        if constexpr (kOrdered) {
          if (bulk[o] == 0) order_.push_back(o);
        }
        bulk[o] += b;
        if constexpr (kCounted) ++arrived[o];
      });
      edges += n;
      KW_TRY(loop.tick_n(n + 1));
    }
    return edges;
  }

  // scatter_alone() in first-touch order of a walker of bulk 1 at every
  // live vertex, in slot order, of which no list was made.
  template <bool kCounted, typename Bulk>
  Result<std::uint64_t> scatter_every_alone(const StepLoop& loop, const Move& move, Bulk* const bulk,
                                            Bulk* const arrived) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    std::uint64_t edges = 0;
    for (std::uint32_t slot = 0; slot < slots_; ++slot) {
      const std::optional<ElementRef> v = g.vertex_at(slot);
      if (!v) continue;
      std::uint64_t n = 0;
      move.walk_far(g, *v, [&](std::uint32_t o) {
        ++n;
        if (bulk[o] == 0) order_.push_back(o);
        bulk[o] += 1;
        if constexpr (kCounted) ++arrived[o];
      });
      edges += n;
      KW_TRY(loop.tick_n(n + 1));
    }
    return edges;
  }

  // The walkers [begin, end) of `from` add their bulks along `move` with
  // atomic adds (and count their edges into `arrived`, where asked), as
  // threads that share the table do. Answers the edges walked.
  template <typename Bulk>
  static std::uint64_t add_along(const graph::TraversalGraph& g, const Move& move, std::span<const Walker> from,
                                 std::size_t begin, std::size_t end, Bulk* bulk, Bulk* arrived) {
    std::uint64_t edges = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const Bulk b = static_cast<Bulk>(from[i].bulk);
      move.walk_far(g, from[i].vertex, [&](std::uint32_t o) {
        ++edges;
        std::atomic_ref<Bulk>(bulk[o]).fetch_add(b, std::memory_order_relaxed);
        if (arrived != nullptr) std::atomic_ref<Bulk>(arrived[o]).fetch_add(1, std::memory_order_relaxed);
      });
    }
    return edges;
  }

  // mark() for every edge a move of `from` walks, where no traversers are
  // counted per slot and no edge is filtered, without a call per edge.
  // Answers the edges walked; ticks as the per-traverser move does.
  Result<std::uint64_t> mark_all(const StepLoop& loop, const Move& move, std::span<const Walker> from,
                                 const WalkerBulks& bulks) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    std::uint64_t* const reached = reached_.data();
    // Pulled, each destination block sets the words of its own; a vertex
    // reached by more edges than one is a merge.
    const Pull kind = ordered_ || size_ != 0 || !records_.empty()
                          ? Pull::kNone
                          : pull_of(g, move, from, bulks, threads_for(loop.ctx, g.live_edge_count()));
    if (kind != Pull::kNone) {
      struct Marked {
        std::uint64_t edges = 0;
        std::uint64_t reached = 0;
      };
      KW_ASSIGN_OR_RETURN(const std::optional<std::vector<Marked>> parts,
                          pull_move<Marked>(loop, move, kind, from, bulks, pull_threads(loop.ctx, g, move, kind), true,
                                            [&](std::uint32_t slot, ElementRef, std::uint64_t edges, std::uint64_t,
                                                Marked& m) {
                                              reached[slot >> 6] |= std::uint64_t{1} << (slot & 63);
                                              m.edges += edges;
                                              ++m.reached;
                                            }));
      if (parts) {
        std::uint64_t edges = 0;
        for (const Marked& m : *parts) {
          edges += m.edges;
          size_ += m.reached;
        }
        merged_ = edges > size_;
        return edges;
      }
      clear();
    }
    std::uint64_t edges = 0;
    for (const Walker& w : from) {
      std::uint64_t n = 0;
      move.walk_far(g, w.vertex, [&](std::uint32_t o) {
        ++n;
        std::uint64_t& word = reached[o >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (o & 63);
        if ((word & bit) != 0) {
          merged_ = true;
          return;
        }
        word |= bit;
        ++size_;
        if (ordered_) order_.push_back(o);
      });
      edges += n;
      KW_TRY(loop.tick_n(n + 1));
    }
    return edges;
  }

  // The walkers scatter<Bulk>() left, in the order the frontier keeps, one
  // traverser each, or the edges that reached each where it counted them;
  // empties the tables.
  template <typename Bulk>
  std::vector<Walker> drain_flat(const graph::TraversalGraph& g) {
    std::vector<Walker> out;
    if (ordered_) {
      out.resize(order_.size());
      if (take_flat<Bulk>(g, 0, order_.size(), out.data()) != out.size()) std::erase_if(out, is_gone);
      clear_order<Bulk>(0, order_.size());
      order_.clear();
    } else {
      for (std::uint32_t slot = 0; slot < slots_; ++slot) {
        if (flat_table<Bulk>()[slot] == 0) continue;
        if (const Walker w = take_slot<Bulk>(g, slot); !is_gone(w)) out.push_back(w);
      }
    }
    return out;
  }

  // drain_flat() with the walkers made on several threads where there are
  // many: in the order kept, each thread a stretch of it; in slot order,
  // each block of slots counted, then its walkers placed after those of
  // the blocks before it.
  template <typename Bulk>
  Result<std::vector<Walker>> drain_flat(const StepLoop& loop) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    const std::size_t n = ordered_ ? order_.size() : slots_;
    const unsigned threads = threads_for(loop.ctx, sat_mul(n, kSlotsPerEdgeOfWork));
    if (threads < 2) return drain_flat<Bulk>(g);
    std::vector<Walker> out;
    if (ordered_) {
      out.resize(n);
      const auto take = [&](std::size_t begin, std::size_t end, std::uint64_t& taken) -> std::uint64_t {
        taken += take_flat<Bulk>(g, begin, end, out.data() + begin);
        return 0;
      };
      KW_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint64_t>> parts,
                          in_parallel<std::uint64_t>(loop, n, threads, take, kPullChunk));
      std::uint64_t taken = 0;
      if (parts) {
        for (const std::uint64_t t : *parts) taken += t;
      } else {
        // Every walker again: a stretch taken before is taken alike (the
        // tables are read before they are cleared only at the end).
        taken = take_flat<Bulk>(g, 0, n, out.data());
      }
      if (taken != out.size()) std::erase_if(out, is_gone);
      const auto clear = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
        clear_order<Bulk>(begin, end);
        return 0;
      };
      KW_TRY(on_threads_or_here(loop, n, threads, clear, kPullChunk));
      order_.clear();
      return out;
    }
    const Bulk* const bulk = flat_table<Bulk>().data();
    const std::size_t blocks = (n + kPullChunk - 1) / kPullChunk;
    std::vector<std::size_t> place(blocks + 1, 0);
    const auto count = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
      for (std::size_t b = begin; b < end; ++b) {
        std::size_t k = 0;
        for (std::size_t slot = b * kPullChunk; slot < std::min(n, (b + 1) * kPullChunk); ++slot) {
          k += bulk[slot] != 0 ? 1 : 0;
        }
        place[b + 1] = k;
      }
      return 0;
    };
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> counted,
                        in_parallel<NoPart>(loop, blocks, threads, count, 1));
    if (!counted) return drain_flat<Bulk>(g);
    for (std::size_t b = 0; b < blocks; ++b) place[b + 1] += place[b];
    out.resize(place[blocks]);
    std::atomic<bool> gone{false};
    const auto take = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
      for (std::size_t b = begin; b < end; ++b) {
        Walker* at = out.data() + place[b];
        for (std::size_t slot = b * kPullChunk; slot < std::min(n, (b + 1) * kPullChunk); ++slot) {
          if (bulk[slot] == 0) continue;
          *at = take_walker<Bulk>(g, static_cast<std::uint32_t>(slot));
          if (is_gone(*at)) gone.store(true, std::memory_order_relaxed);
          ++at;
        }
      }
      return 0;
    };
    KW_TRY(on_threads_or_here(loop, blocks, threads, take, 1));
    if (gone.load()) std::erase_if(out, is_gone);
    clear_flat<Bulk>();
    return out;
  }

  // A count after one more move of the walkers a flat move left (scatter),
  // the order unkept: Σ bulk × degree over the table, shared among threads,
  // the walkers never listed. None where a thread failed or a sum may pass the
  // ceiling, the table then as it was: drain_flat() and a walk over the
  // walkers name the failure as the run meets it.
  template <typename Bulk>
  Result<std::optional<DegreeSums>> degree_sums(const StepLoop& loop, const Move& next) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    const Bulk* const bulk = flat_table<Bulk>().data();
    const auto work = [&](std::size_t begin, std::size_t end, DegreeSums& part) {
      for (std::size_t slot = begin; slot < end; ++slot) {
        if (bulk[slot] == 0) continue;
        if (const ElementRef v = live_vertex(g, static_cast<std::uint32_t>(slot)); !v.is_null()) {
          part.add(bulk[slot], next.degree(g, v));
        }
      }
      return static_cast<std::uint64_t>(end - begin);
    };
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<DegreeSums>> parts,
                        in_parallel<DegreeSums>(loop, slots_, threads_for(loop.ctx, g.live_edge_count()), work));
    if (!parts) return std::optional<DegreeSums>();
    return DegreeSums::of(*parts);
  }

  void clear() {
    if (ordered_ && order_.size() * 64 < reached_.size()) {
      for (const std::uint32_t slot : order_) reached_[slot >> 6] = 0;
    } else {
      std::fill(reached_.begin(), reached_.end(), 0);
    }
    order_.clear();
    size_ = 0;
    merged_ = false;
  }

 private:
  // Marks `slot` reached by a walker standing for `records` traversers:
  // whether it is the first.
  bool reach(std::uint32_t slot, std::uint64_t records) {
    std::uint64_t& word = reached_[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    if ((word & bit) == 0) {
      word |= bit;
      ++size_;
      if (ordered_) order_.push_back(slot);
      if (!records_.empty()) records_[slot] = records;
      return true;
    }
    merged_ = true;
    if (!records_.empty()) records_[slot] = sat_add(records_[slot], records);
    return false;
  }

  // The walker a flat table holds at `slot` (drain_flat), or one is_gone()
  // where the vertex was removed.
  template <typename Bulk>
  Walker take_walker(const graph::TraversalGraph& g, std::uint32_t slot) const {
    const Bulk* const bulk = of_width<Bulk>(flat32_, flat64_).data();
    const std::optional<ElementRef> v = g.vertex_at(slot);
    if (!v) return Walker{ElementRef{}, 0, 0};
    const std::uint64_t records = arrivals_ ? std::uint64_t{of_width<Bulk>(arrived32_, arrived64_)[slot]} : 1;
    return Walker{*v, bulk[slot], records};
  }
  // take_walker(), its entries cleared.
  template <typename Bulk>
  Walker take_slot(const graph::TraversalGraph& g, std::uint32_t slot) {
    const Walker w = take_walker<Bulk>(g, slot);
    flat_table<Bulk>()[slot] = 0;
    if (arrivals_) arrival_table_of<Bulk>()[slot] = 0;
    return w;
  }
  static bool is_gone(const Walker& w) { return w.vertex.is_null(); }
  // The walkers at order_[begin, end) into `out` (clear_order() clears
  // their entries); the count of those whose vertex lives.
  template <typename Bulk>
  std::size_t take_flat(const graph::TraversalGraph& g, std::size_t begin, std::size_t end, Walker* out) const {
    std::size_t live = 0;
    for (std::size_t k = begin; k < end; ++k) {
      out[k - begin] = take_walker<Bulk>(g, order_[k]);
      live += is_gone(out[k - begin]) ? 0 : 1;
    }
    return live;
  }
  // The entries of order_[begin, end) in the flat tables of `Bulk` 0 again.
  template <typename Bulk>
  void clear_order(std::size_t begin, std::size_t end) {
    Bulk* const bulk = flat_table<Bulk>().data();
    Bulk* const arrived = arrivals_ ? arrival_table_of<Bulk>().data() : nullptr;
    for (std::size_t k = begin; k < end; ++k) {
      bulk[order_[k]] = 0;
      if (arrived != nullptr) arrived[order_[k]] = 0;
    }
  }
  // Both flat tables of `Bulk` all 0 again.
  template <typename Bulk>
  void clear_flat() {
    std::vector<Bulk>& table = flat_table<Bulk>();
    std::fill(table.begin(), table.end(), Bulk{0});
    if (arrivals_) {
      std::vector<Bulk>& arrived = arrival_table_of<Bulk>();
      std::fill(arrived.begin(), arrived.end(), Bulk{0});
    }
  }

  template <typename Take>
  void for_each_reached(Take&& take) const {
    for (std::size_t w = 0; w < reached_.size(); ++w) {
      for (std::uint64_t bits = reached_[w]; bits != 0; bits &= bits - 1) {
        take(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
      }
    }
  }

  // Of a pair of tables, the one whose entries are a `Bulk`.
  template <typename Bulk, typename Narrow, typename Wide>
  static auto& of_width(Narrow& narrow, Wide& wide) {
    if constexpr (sizeof(Bulk) == sizeof(std::uint32_t)) {
      return narrow;
    } else {
      return wide;
    }
  }
  template <typename Bulk>
  std::vector<Bulk>& flat_table() {
    return of_width<Bulk>(flat32_, flat64_);
  }
  template <typename Bulk>
  std::vector<Bulk>& arrival_table_of() {
    return of_width<Bulk>(arrived32_, arrived64_);
  }

  std::uint32_t slots_;
  std::vector<std::uint64_t> bulk_;    // of add(), with the bit table
  std::vector<std::uint32_t> flat32_;  // of scatter(): 0 where not reached
  std::vector<std::uint64_t> flat64_;
  std::vector<std::uint32_t> arrived32_;  // of scatter() with arrivals
  std::vector<std::uint64_t> arrived64_;
  bool arrivals_ = false;                 // the last scatter() counted them
  std::vector<std::uint64_t> records_;
  std::vector<std::uint64_t> reached_;
  std::vector<std::uint32_t> order_;
  std::size_t size_ = 0;
  bool ordered_;
  bool merged_ = false;
};

// Points the loop at entry `i` as the main loop does before running it.
void enter(StepLoop& loop, std::span<const PathRequirement> reqs, std::size_t i) {
  loop.entry = &loop.pipeline[i];
  loop.index = i;
  loop.req = requirement_at(reqs, i);
  loop.previous_fused = loop.fused;
  loop.fused = false;
  loop.count_next = false;
  loop.ctx.path_requirement = loop.req;
}

}  // namespace

// A profiled run answers a chain on the frontier as an unprofiled one
// does, so that the profile shows what runs: each entry the frontier
// closes gets a call with the traversers the per-traverser run holds after
// it (those the limits see), and the time since the entry closed before it,
// where the frontier did that entry's share of the work.
class FrontierProfile {
 public:
  FrontierProfile(TraversalContext& ctx, std::uint64_t in) : ctx_(ctx), last_out_(in) { restart(); }

  void record(const StepLoop& loop, std::uint64_t out, std::uint64_t extra_bulk) {
    const PipelineEntry& e = *loop.entry;
    ctx_.profile.open_record(loop.scope.child_index, loop.scope.step_offset + loop.position,
                             [&] { return step::step_entry_name(e); }, loop.req);
    StepCall call;
    call.elapsed = StepDuration::from_nanos(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_).count()));
    call.in = last_out_;
    call.out = loop.fused ? loop.counted : out;
    call.extra_bulk = loop.fused ? 0 : extra_bulk;
    if (baseline_) call.memory = baseline_->sample();
    ctx_.profile.record_step_metrics(call);
    last_out_ = call.out;
    restart();
  }

 private:
  void restart() {
    if (ctx_.profile.memory) baseline_ = MemoryBaseline::now();
    started_ = std::chrono::steady_clock::now();
  }

  TraversalContext& ctx_;
  std::uint64_t last_out_;
  std::optional<MemoryBaseline> baseline_;
  std::chrono::steady_clock::time_point started_;
};

namespace {

// Closes the entry the loop stands at, as the main loop does after it ran,
// with `out` traversers after it standing for `extra_bulk` more.
void leave(StepLoop& loop, std::uint64_t out, std::uint64_t extra_bulk = 0) {
  if (loop.frontier_profile != nullptr) loop.frontier_profile->record(loop, out, extra_bulk);
  ++loop.position;
  loop.prev_none = loop.req.mode == PathMode::kNone;
}

Status check_interrupt(const StepLoop& loop) {
  if (loop.ctx.interrupt) {
    if (Status s = loop.ctx.interrupt->check(); !s) return fail(loop.wrap(std::move(s.error())));
  }
  return {};
}


// The elements of a table a start of labels selects: a bit per slot, and
// how many are set (each a live member of one of the labels).
struct Members {
  std::vector<std::uint64_t> bits;
  std::uint64_t count = 0;

  bool has(std::uint32_t slot) const { return (bits[slot / 64] >> (slot % 64)) & 1; }
  // has() of any slot, those past the table's end included.
  bool has_slot(std::uint32_t slot) const { return slot / 64 < bits.size() && has(slot); }
  std::uint64_t word(std::uint32_t base) const { return base / 64 < bits.size() ? bits[base / 64] : 0; }

  // The live edges of `labels`, none of which repeats.
  static Members of_edges(const graph::TraversalGraph& g, std::span<const value::ShortString> labels) {
    return of(g, labels, true);
  }
  // The live vertices of `labels`, each once (a vertex may hold several).
  static Members of_vertices(const graph::TraversalGraph& g, std::span<const value::ShortString> labels) {
    return of(g, labels, false);
  }

 private:
  static Members of(const graph::TraversalGraph& g, std::span<const value::ShortString> labels, bool edges) {
    Members m;
    m.bits.assign((std::size_t{edges ? g.edge_slot_count() : g.vertex_slot_count()} + 63) / 64, 0);
    // Each label once: a script may fold thousands.
    std::unordered_set<std::string_view> seen;
    for (const value::ShortString& label : labels) {
      if (!seen.insert(label.view()).second) continue;
      graph::LabelMembers in = edges ? g.edges_with_label(label.view()) : g.vertices_with_label(label.view());
      while (const std::optional<ElementRef> r = in.next()) {
        const bool live = edges ? g.edge(*r) != nullptr : g.vertex(*r) != nullptr;
        if (!live || m.has(r->slot)) continue;
        m.bits[r->slot / 64] |= std::uint64_t{1} << (r->slot % 64);
        ++m.count;
      }
    }
    return m;
  }
};

// The filters of one scan or move, each with the typed column of the key
// it tests where the graph keeps one (graph::PropertyColumn): a filter
// whose column answers for an element does not read the element's record.
// The columns describe the graph as it is while the scan runs.
template <typename Record>
class ColumnFilters {
 public:
  ColumnFilters(const graph::TraversalGraph& g, std::span<const RecordFilter> filters) : g_(&g), filters_(filters) {
    constexpr ElementKind kind = std::is_same_v<Record, graph::EdgeRecord> ? ElementKind::kEdge : ElementKind::kVertex;
    columns_.resize(filters.size());
    comparisons_.resize(filters.size());
    for (std::size_t k = 0; k < filters.size(); ++k) {
      if (const std::optional<std::string_view> key = filters[k].step->tested_property()) {
        columns_[k] = g.property_column(kind, *key);
        if (columns_[k]) comparisons_[k] = filters[k].step->number_comparison();
      }
    }
    // The first filter answers a whole run of slots from its column where
    // every cell is a number or empty and an element without the property
    // fails: an empty cell (a vacant slot among them) then never passes.
    if (!filters.empty() && columns_[0] && comparisons_[0] && columns_[0]->numbers_only()) {
      const Result<bool> absent = filters[0].step->test_property_value(nullptr);
      masks_first_ = absent.has_value() && !*absent;
    }
  }

  bool masks_first() const { return masks_first_; }
  // Answers each has_label() on vertices from the members of its labels (a
  // bit per vertex slot, Members) where the filters test about `tests`
  // vertices in an order of their own: a record read at random each costs
  // more than reading the labels' index in its order, once that index holds
  // no more than kMembersPerTest members a test.
  void answer_labels_from_members(std::uint64_t tests) {
    if constexpr (std::is_same_v<Record, graph::VertexRecord>) {
      for (std::size_t k = 0; k < filters_.size(); ++k) {
        const std::optional<std::vector<value::ShortString>> labels = filters_[k].step->filter_labels();
        if (!labels) continue;
        std::uint64_t members = 0;
        for (const value::ShortString& l : *labels) members += g_->vertices_with_label(l.view()).remaining();
        if (members > sat_mul(tests, kMembersPerTest)) continue;
        if (members_.empty()) members_.resize(filters_.size());
        members_[k] = Members::of_vertices(*g_, *labels);
      }
    }
  }
  // Answers the first filter for every slot at once, from its column, for
  // a walk that tests most elements of the table in an order of its own
  // (the edges of every vertex): a bit test each then. Only where
  // masks_first().
  void answer_first_for_every_slot() {
    first_bits_.resize((mask_slots() + 63) / 64);
    answer_first_for_words(0, first_bits_.size());
  }
  // The same on up to `threads` threads, each taking words of its own.
  Status answer_first_for_every_slot(const StepLoop& loop, unsigned threads);
  // Words [begin, end) of the table answer_first_for_every_slot() makes;
  // the table is sized.
  std::uint64_t answer_first_for_words(std::size_t begin, std::size_t end) {
    const std::uint32_t slots = mask_slots();
    for (std::size_t w = begin; w < end; ++w) {
      const auto base = static_cast<std::uint32_t>(w * 64);
      first_bits_[w] = first_mask(base, std::min<std::uint32_t>(64, slots - base));
    }
    return (end - begin) * 64;
  }
  bool answers_first_from_bits() const { return !first_bits_.empty(); }
  // Whether the element in `slot` passes the first filter, after
  // answer_first_for_every_slot().
  bool first_bit(std::uint32_t slot) const {
    return slot / 64 < first_bits_.size() && ((first_bits_[slot / 64] >> (slot % 64)) & 1) != 0;
  }
  // The slots masks of the first filter cover.
  std::uint32_t mask_slots() const { return columns_[0]->slots(); }
  // Bit j: the element in slot base + j (j < n <= 64) passes the first
  // filter; it is live then. Only where masks_first().
  std::uint64_t first_mask(std::uint32_t base, std::uint32_t n) const { return first_fold<kMask>(base, n); }
  // first_mask() of the cells [base, base + n) of `c`, a column of the
  // first filter's key in another order (graph::EdgeColumnAlong).
  std::uint64_t first_mask_in(const graph::PropertyColumn& c, std::uint32_t base, std::uint32_t n) const {
    return first_fold<kMask>(base, n, &c);
  }
  // The key the first filter tests, if a column answers it.
  std::optional<std::string_view> first_key() const {
    if (filters_.empty() || !columns_[0]) return std::nullopt;
    return filters_[0].step->tested_property();
  }
  // How many of the n slots from `base` pass the first filter (n of any
  // size). Only where masks_first().
  std::uint64_t first_count(std::uint32_t base, std::uint32_t n) const { return first_fold<kCount>(base, n); }

  // How far the element in `slot` gets through the filters: the number it
  // passes in order. record_of() gives its record where a column does not
  // answer. A failed test fails as its filter.
  template <typename RecordOf>
  Result<std::size_t> passed(StepLoop& loop, std::span<const PathRequirement> reqs, std::uint32_t slot,
                             RecordOf&& record_of, std::size_t first = 0) const {
    for (std::size_t k = first; k < filters_.size(); ++k) {
      if (k == 0 && !first_bits_.empty()) {
        if (!first_bit(slot)) return k;
        continue;
      }
      Result<bool> pass = test(k, slot, record_of);
      if (!pass.has_value()) {
        enter(loop, reqs, filters_[k].index);
        return fail(loop.wrap(std::move(pass.error())));
      }
      if (!*pass) return k;
    }
    return filters_.size();
  }
  // passed() on any thread: none where a test failed, the loop untouched
  // (passed() on the calling thread then names the failure).
  template <typename RecordOf>
  std::optional<std::size_t> passed_here(std::uint32_t slot, RecordOf&& record_of) const {
    for (std::size_t k = 0; k < filters_.size(); ++k) {
      if (k == 0 && !first_bits_.empty()) {
        if (!first_bit(slot)) return k;
        continue;
      }
      const Result<bool> pass = test(k, slot, record_of);
      if (!pass.has_value()) return std::nullopt;
      if (!*pass) return k;
    }
    return filters_.size();
  }

 private:
  static constexpr std::uint64_t kMembersPerTest = 8;

  template <typename RecordOf>
  Result<bool> test(std::size_t k, std::uint32_t slot, RecordOf& record_of) const {
    if (k < members_.size() && members_[k]) return members_[k]->has_slot(slot);
    const step::FilterStep& f = *filters_[k].step;
    if (const graph::PropertyColumn* c = columns_[k].get()) {
      switch (c->cell(slot)) {
        case graph::PropertyColumn::Cell::kNone:
          return f.test_property_value(nullptr);
        case graph::PropertyColumn::Cell::kInt:
        case graph::PropertyColumn::Cell::kFloat: {
          if (const std::optional<step::FilterStep::NumberComparison>& cmp = comparisons_[k]) {
            return c->cell(slot) == graph::PropertyColumn::Cell::kInt ? cmp->test_int(c->int_at(slot))
                                                                       : cmp->test_float(c->float_at(slot));
          }
          const value::Value v = c->number_at(slot);
          return f.test_property_value(&v);
        }
        case graph::PropertyColumn::Cell::kOther:
          break;
      }
    }
    return test_record(*g_, f, *record_of());
  }

  // One loop per comparison, kind of bound and shape of column, so that
  // the compiler sees a plain compare of two arrays. The comparisons order
  // the numbers as NumberComparison does (the value layer's order).
  // What first_fold folds the passes of a run of slots into: bit j of a
  // mask (at most 64 slots), or a count.
  static constexpr bool kMask = true;
  static constexpr bool kCount = false;

  template <bool kFold>
  std::uint64_t first_fold(std::uint32_t base, std::uint32_t n, const graph::PropertyColumn* in = nullptr) const {
    using Op = step::FilterStep::NumberComparison::Op;
    const graph::PropertyColumn& c = in != nullptr ? *in : *columns_[0];
    switch (comparisons_[0]->op) {
      case Op::kEq: return first_fold_for<kFold, Op::kEq>(c, base, n);
      case Op::kNeq: return first_fold_for<kFold, Op::kNeq>(c, base, n);
      case Op::kLt: return first_fold_for<kFold, Op::kLt>(c, base, n);
      case Op::kGt: return first_fold_for<kFold, Op::kGt>(c, base, n);
      case Op::kLte: return first_fold_for<kFold, Op::kLte>(c, base, n);
      case Op::kGte: return first_fold_for<kFold, Op::kGte>(c, base, n);
    }
    return 0;
  }

  template <bool kFold, step::FilterStep::NumberComparison::Op kOp>
  std::uint64_t first_fold_for(const graph::PropertyColumn& c, std::uint32_t base, std::uint32_t n) const {
    using Cmp = step::FilterStep::NumberComparison;
    const value::Number bound = comparisons_[0]->bound;
    if (bound.is_int()) {
      const std::int64_t b = bound.int_value();
      return fold<kFold>(c, base, n, [b](std::int64_t v) { return Cmp::holds(kOp, v, b); },
                         [d = bound.to_double()](double v) { return Cmp::holds(kOp, v, d); });
    }
    const double b = bound.float_value();
    return fold<kFold>(c, base, n, [b](std::int64_t v) { return Cmp::holds(kOp, static_cast<double>(v), b); },
                       [b](double v) { return Cmp::holds(kOp, v, b); });
  }

  // One loop per shape of column, so that the compiler sees a plain
  // compare of two arrays.
  template <bool kFold, typename IntTest, typename FloatTest>
  static std::uint64_t fold(const graph::PropertyColumn& c, std::uint32_t base, std::uint32_t n, IntTest int_test,
                            FloatTest float_test) {
    using Cell = graph::PropertyColumn::Cell;
    const Cell* cells = c.cells() + base;
    const std::uint64_t* bits = c.bits() != nullptr ? c.bits() + base : nullptr;
    std::uint64_t m = 0;
    const auto add = [&m](std::uint32_t j, bool pass) {
      if constexpr (kFold == kMask) {
        m |= std::uint64_t{pass} << j;
      } else {
        m += pass ? 1 : 0;
      }
    };
    if (const std::int32_t* narrow = c.narrow_ints()) {
      narrow += base;
      for (std::uint32_t j = 0; j < n; ++j) add(j, (cells[j] == Cell::kInt) & int_test(std::int64_t{narrow[j]}));
    } else if (c.int_only()) {
      for (std::uint32_t j = 0; j < n; ++j) {
        add(j, (cells[j] == Cell::kInt) & int_test(static_cast<std::int64_t>(bits[j])));
      }
    } else if (c.float_only()) {
      for (std::uint32_t j = 0; j < n; ++j) {
        add(j, (cells[j] == Cell::kFloat) & float_test(std::bit_cast<double>(bits[j])));
      }
    } else {
      for (std::uint32_t j = 0; j < n; ++j) {
        // Both tests run on every cell, without a branch.
        const unsigned as_int = (cells[j] == Cell::kInt) & int_test(static_cast<std::int64_t>(bits[j]));
        const unsigned as_float = (cells[j] == Cell::kFloat) & float_test(std::bit_cast<double>(bits[j]));
        add(j, (as_int | as_float) != 0);
      }
    }
    return m;
  }

  const graph::TraversalGraph* g_;
  std::span<const RecordFilter> filters_;
  std::vector<std::shared_ptr<const graph::PropertyColumn>> columns_;
  std::vector<std::optional<step::FilterStep::NumberComparison>> comparisons_;
  bool masks_first_ = false;
  std::vector<std::uint64_t> first_bits_;  // of answer_first_for_every_slot()
  std::vector<std::optional<Members>> members_;  // of answer_labels_from_members(), per filter
};

template <typename Record>
Status ColumnFilters<Record>::answer_first_for_every_slot(const StepLoop& loop, unsigned threads) {
  first_bits_.resize((mask_slots() + 63) / 64);
  if (threads > 1) {
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> parts,
                        in_parallel<NoPart>(loop, first_bits_.size(), threads,
                                            [&](std::size_t begin, std::size_t end, NoPart&) {
                                              return answer_first_for_words(begin, end);
                                            }));
    if (parts) return {};
  }
  answer_first_for_words(0, first_bits_.size());
  return {};
}

// kept[k]: the traversers that passed filter k, from the counts of how many
// filters each passed in order.
std::vector<std::uint64_t> kept_per_filter(std::span<const std::uint64_t> passed_up_to) {
  std::vector<std::uint64_t> kept(passed_up_to.size() - 1, 0);
  std::uint64_t beyond = 0;
  for (std::size_t k = kept.size(); k > 0; --k) {
    beyond = sat_add(beyond, passed_up_to[k]);
    kept[k - 1] = beyond;
  }
  return kept;
}

// The traversers one move of the walkers makes, step by step: its first
// step makes `made`, and passed_up_to[k] of them pass exactly the first k
// filters on the edge.
struct MoveTally {
  std::uint64_t made = 0;
  std::vector<std::uint64_t> passed_up_to;
};

// A MoveTally where one filter on the edges, answered by a bit per edge,
// is all that stands between the move and its far end: what a walker of
// `records` traversers adds for its `edges`, of which `passed` pass, and
// what threads' parts add up to.
struct BitTally {
  std::uint64_t made = 0;
  std::uint64_t failed = 0;
  std::uint64_t passed = 0;

  void add_walker(std::uint64_t edges, std::uint64_t passed_edges, std::uint64_t records) {
    made = sat_add(made, sat_mul(edges, records));
    failed = sat_add(failed, sat_mul(edges - passed_edges, records));
    passed = sat_add(passed, sat_mul(passed_edges, records));
  }
  void add(const BitTally& other) {
    made = sat_add(made, other.made);
    failed = sat_add(failed, other.failed);
    passed = sat_add(passed, other.passed);
  }
  // The tally of a move with `filters` (0 or 1) on its edges.
  MoveTally tally(std::size_t filters) const {
    MoveTally t;
    t.made = made;
    t.passed_up_to = filters != 0 ? std::vector<std::uint64_t>{failed, passed} : std::vector<std::uint64_t>{0};
    return t;
  }
};

// One move of every walker: reach(walker, edge) for each edge it walks that
// passes the edge filters, which answers a failure already named.
// reach(walker, edge, place) where it takes the edge's place (EdgePlace).
template <typename Reach>
Result<MoveTally> move_walkers(StepLoop& loop, std::span<const PathRequirement> reqs, const Move& move,
                               std::span<const Walker> from, Reach&& reach_at) {
  const auto reach = [&](const Walker& w, const graph::AdjacentEdge& e, EdgePlace place) {
    if constexpr (std::is_invocable_v<Reach&, const Walker&, const graph::AdjacentEdge&, EdgePlace>) {
      return reach_at(w, e, place);
    } else {
      return reach_at(w, e);
    }
  };
  const graph::TraversalGraph& g = *loop.ctx.graph;
  MoveTally tally;
  tally.passed_up_to.assign(move.edge_filters.size() + 1, 0);
  Status reached;
  ColumnFilters<graph::EdgeRecord> edge_tests(g, move.edge_filters);
  // Walkers at a good share of the vertices walk a good share of the
  // edges: the first filter is then answered for the whole table at once.
  if (edge_tests.masks_first() && from.size() * 8 >= g.live_vertex_count()) edge_tests.answer_first_for_every_slot();
  if (move.edge_filters.size() == 1 && edge_tests.answers_first_from_bits()) {
    // One filter, a bit per edge: no test to fail and no count per edge.
    BitTally bits;
    for (const Walker& w : from) {
      std::uint64_t edges = 0;
      std::uint64_t passed = 0;
      move.walk_placed(g, w.vertex, [&](const graph::AdjacentEdge& e, EdgePlace place) {
        ++edges;
        if (!reached || !edge_tests.first_bit(e.edge_slot())) return;
        ++passed;
        reached = reach(w, e, place);
      });
      KW_TRY(std::move(reached));
      bits.add_walker(edges, passed, w.records);
      KW_TRY(loop.tick());
      KW_TRY(loop.tick_n(edges));
    }
    return bits.tally(1);
  }
  for (const Walker& w : from) {
    std::uint64_t edges = 0;
    move.walk_placed(g, w.vertex, [&](const graph::AdjacentEdge& e, EdgePlace place) {
      ++edges;
      if (!reached) return;
      if (!move.edge_filters.empty()) {
        Result<std::size_t> passed = edge_tests.passed(loop, reqs, e.edge_slot(), [&] { return &e.record(); });
        if (!passed) {
          reached = fail(std::move(passed.error()));
          return;
        }
        std::uint64_t& n = tally.passed_up_to[*passed];
        n = sat_add(n, w.records);
        if (*passed < move.edge_filters.size()) return;
      }
      reached = reach(w, e, place);
    });
    KW_TRY(std::move(reached));
    tally.made = sat_add(tally.made, sat_mul(edges, w.records));
    KW_TRY(loop.tick());
    KW_TRY(loop.tick_n(edges));
  }
  return tally;
}

// What the last move of a chain into a count makes where it is an open
// move, or one to the far ends, with one filter on its edges: the tally,
// the count (each edge that passes has one far end), and whether the count
// passed the bulk ceiling.
struct OpenCount {
  MoveTally tally;
  std::uint64_t count = 0;
  bool overflow = false;
};

// The open move (or one to the edges' far ends) counted where its filter's
// column answers for every edge: from every vertex, the edge table's
// passing slots; else, on several threads where the graph is large, the
// filter answered for the whole edge table at once and each walker's edges
// tested by a bit. The sums are the one-thread walk's (each edge adds its
// walker's bulk, and the count passes the ceiling exactly where their
// total does). None where it does not pay or a thread failed.
Result<std::optional<OpenCount>> count_open_move(const StepLoop& loop, const Move& move,
                                                 std::span<const Walker> from, bool every) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  // Through edges to their far ends, each edge that passes reaches one end.
  if ((!move.open && !move.via_edges()) || move.edge_filters.size() != 1) return std::optional<OpenCount>();
  ColumnFilters<graph::EdgeRecord> edge_tests(g, move.edge_filters);
  if (!edge_tests.masks_first()) return std::optional<OpenCount>();
  const unsigned threads = threads_for(loop.ctx, g.live_edge_count());
  if (every && !move.labels) {
    // From every vertex, bulk 1 each, the move walks each live edge once
    // from each side it takes: the count is that of the edge table's
    // passing slots, read in slot order rather than list by list.
    const std::uint64_t sides = move.second ? 2 : 1;
    const std::uint32_t slots = edge_tests.mask_slots();
    const std::size_t words = (static_cast<std::size_t>(slots) + 63) / 64;
    struct Part {
      std::uint64_t passed = 0;
    };
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<Part>> parts,
                        in_parallel<Part>(loop, words, threads, [&](std::size_t begin, std::size_t end, Part& p) {
                          const auto base = static_cast<std::uint32_t>(begin * 64);
                          const auto stop = static_cast<std::uint32_t>(std::min<std::size_t>(end * 64, slots));
                          p.passed += edge_tests.first_count(base, stop - base);
                          return static_cast<std::uint64_t>(stop - base) / kSlotsPerEdgeOfWork + 1;
                        }));
    if (parts) {
      std::uint64_t passed = 0;
      for (const Part& p : *parts) passed += p.passed;
      BitTally bits;
      bits.add_walker(sides * g.live_edge_count(), sides * passed, 1);
      OpenCount out;
      out.tally = bits.tally(1);
      out.count = sides * passed;
      return std::optional<OpenCount>(std::move(out));
    }
  }
  if (threads < 2 || from.size() * 8 < g.live_vertex_count()) return std::optional<OpenCount>();
  KW_TRY(edge_tests.answer_first_for_every_slot(loop, threads));
  struct Part {
    BitTally bits;
    std::uint64_t count = 0;
  };
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<Part>> parts,
                      in_parallel<Part>(loop, from.size(), threads, [&](std::size_t begin, std::size_t end, Part& p) {
                        std::uint64_t units = 0;
                        for (std::size_t i = begin; i < end; ++i) {
                          const Walker& w = from[i];
                          std::uint64_t edges = 0;
                          std::uint64_t passed = 0;
                          move.walk(g, w.vertex, [&](const graph::AdjacentEdge& e) {
                            ++edges;
                            passed += edge_tests.first_bit(e.edge_slot()) ? 1 : 0;
                          });
                          p.bits.add_walker(edges, passed, w.records);
                          p.count = sat_add(p.count, sat_mul(passed, w.bulk));
                          units += edges + 1;
                        }
                        return units;
                      }));
  if (!parts) return std::optional<OpenCount>();
  OpenCount out;
  BitTally bits;
  for (const Part& p : *parts) {
    bits.add(p.bits);
    out.count = sat_add(out.count, p.count);
  }
  out.tally = bits.tally(1);
  out.overflow = out.count > kMaxBulk;
  if (out.overflow) out.count = 0;
  return std::optional<OpenCount>(std::move(out));
}

// What stands after the steps of a move whose output the frontier merges
// where it is made, rather than holding a traverser per record: its
// walkers carry no path, sack or label, so one record stands at each of
// the `vertices` it reaches, and at most one at each edge between an edge
// step and its far end. The limits see that; a profile still shows the
// traversers of the per-traverser run.
struct Standing {
  std::uint64_t vertices = 0;
  std::uint64_t edges = 0;

  // Where the vertices reached are not counted: at most every live one.
  static Standing at_most(const graph::TraversalGraph& g) { return {g.live_vertex_count(), g.live_edge_count()}; }
  static Standing reaching(const graph::TraversalGraph& g, std::uint64_t vertices) {
    return {vertices, g.live_edge_count()};
  }
};

// The limits the steps of a move meet, as the per-traverser run meets them
// once each ran, or, where the frontier merges the move's output
// (`standing`), as that merged frontier meets them. With `fuse_end` its
// last step is left to the caller: a count is fused with it. `made_bulk`,
// where known, is the bulk the traversers made stand for (a move without
// edge filters hands each step the same), which a profile shows; `held`
// the bytes the limits count as held beside what the run's thread holds.
Status check_move(StepLoop& loop, std::span<const PathRequirement> reqs, const Move& move, const MoveTally& tally,
                  bool fuse_end, std::uint64_t made_bulk = 0, std::optional<Standing> standing = std::nullopt,
                  std::uint64_t held = 0) {
  const std::uint64_t extra = move.edge_filters.empty() && made_bulk > tally.made ? made_bulk - tally.made : 0;
  const std::vector<std::uint64_t> kept = kept_per_filter(tally.passed_up_to);
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t vertices = standing ? standing->vertices : kAll;
  const std::uint64_t edges = standing ? standing->edges : kAll;
  struct Checked {
    std::size_t index;
    std::uint64_t traversers;
    std::uint64_t most;  // what stands of them once merged
  };
  std::vector<Checked> steps{{move.index, tally.made, move.via_edges() || move.open ? edges : vertices}};
  for (std::size_t k = 0; k < kept.size(); ++k) steps.push_back({move.edge_filters[k].index, kept[k], edges});
  if (move.via_edges()) steps.push_back({move.end - 1, kept.empty() ? tally.made : kept.back(), vertices});
  const std::size_t checked = fuse_end ? steps.size() - 1 : steps.size();
  for (std::size_t k = 0; k < checked; ++k) {
    enter(loop, reqs, steps[k].index);
    KW_TRY(check_limits(loop, std::min(steps[k].traversers, steps[k].most), nullptr, held));
    leave(loop, steps[k].traversers, extra);
  }
  return {};
}

// The limits each filter meets, as the per-traverser run meets them once
// it ran: `kept[k]` traversers passed filter k, standing for a bulk of
// `kept_bulk[k]` where given, and, where the frontier merged them,
// for `standing[k]` records, which the limits then see. The last filter of
// a count is fused with it and left to the caller.
Status check_filters(StepLoop& loop, std::span<const PathRequirement> reqs, std::span<const RecordFilter> filters,
                     std::span<const std::uint64_t> kept, std::size_t checked,
                     std::span<const std::uint64_t> kept_bulk = {}, std::span<const std::uint64_t> standing = {}) {
  for (std::size_t k = 0; k < checked; ++k) {
    enter(loop, reqs, filters[k].index);
    KW_TRY(check_limits(loop, k < standing.size() ? std::min(kept[k], standing[k]) : kept[k]));
    leave(loop, kept[k], k < kept_bulk.size() && kept_bulk[k] > kept[k] ? kept_bulk[k] - kept[k] : 0);
  }
  return {};
}

// The filters on the vertices a move reaches, tested once per vertex: a
// vertex's record answers the same for every walker that reaches it.
class ArrivalTests {
 public:
  // `arrivals`: about how many arrivals the filters meet.
  ArrivalTests(const graph::TraversalGraph& g, std::span<const RecordFilter> filters, std::uint32_t slots,
               std::uint64_t arrivals)
      : filters_(filters),
        tests_(g, filters),
        memo_(filters.empty() ? 0 : slots, 0),
        passed_up_to_(filters.size() + 1, 0),
        vertices_up_to_(filters.size() + 1, 0) {
    tests_.answer_labels_from_members(std::min<std::uint64_t>(arrivals, g.live_vertex_count()));
  }

  bool active() const { return !filters_.empty(); }

  // Whether the walker that arrives at vertex slot `to` (ref() its
  // reference), standing for `records` traversers, passes every filter.
  template <typename Ref>
  Result<bool> pass(StepLoop& loop, std::span<const PathRequirement> reqs, const graph::TraversalGraph& g,
                    std::uint32_t to, Ref&& ref, std::uint64_t records) {
    std::uint8_t& memo = memo_[to];
    if (memo == 0) {
      KW_ASSIGN_OR_RETURN(const std::size_t passed, tests_.passed(loop, reqs, to, [&] { return g.vertex(ref()); }));
      memo = static_cast<std::uint8_t>(passed + 1);
      ++vertices_up_to_[passed];
    }
    std::uint64_t& n = passed_up_to_[memo - 1U];
    n = sat_add(n, records);
    return memo - 1U == filters_.size();
  }

  // Whether vertex `v`, reached by `records` traversers, passes every
  // filter: tested once, where no walker reached it before.
  Result<bool> pass_once(StepLoop& loop, std::span<const PathRequirement> reqs, const graph::TraversalGraph& g,
                         ElementRef v, std::uint64_t records) {
    KW_ASSIGN_OR_RETURN(const std::size_t passed, tests_.passed(loop, reqs, v.slot, [&] { return g.vertex(v); }));
    std::uint64_t& n = passed_up_to_[passed];
    n = sat_add(n, records);
    ++vertices_up_to_[passed];
    return passed == filters_.size();
  }

  std::span<const RecordFilter> filters() const { return filters_; }
  std::vector<std::uint64_t> kept() const { return kept_per_filter(passed_up_to_); }
  // The vertices that passed each filter: what stands of kept() once merged.
  std::vector<std::uint64_t> kept_vertices() const { return kept_per_filter(vertices_up_to_); }

 private:
  std::span<const RecordFilter> filters_;
  ColumnFilters<graph::VertexRecord> tests_;
  std::vector<std::uint8_t> memo_;  // per slot: 1 + the filters passed, 0 untested
  std::vector<std::uint64_t> passed_up_to_;
  std::vector<std::uint64_t> vertices_up_to_;
};

// Keeps the walkers that pass every filter, in order, and meets the limits
// each filter meets in the per-traverser run.
Status filter_walkers(StepLoop& loop, std::span<const PathRequirement> reqs, std::span<const RecordFilter> filters,
                      std::vector<Walker>& walkers) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  std::vector<std::uint64_t> passed_up_to(filters.size() + 1, 0);
  std::vector<std::uint64_t> bulk_up_to(filters.size() + 1, 0);
  std::vector<std::uint64_t> walkers_up_to(filters.size() + 1, 0);
  enter(loop, reqs, filters.front().index);
  std::size_t kept = 0;
  ColumnFilters<graph::VertexRecord> tests(g, filters);
  tests.answer_labels_from_members(walkers.size());
  // On the threads, each chunk of walkers tested and counted, then its
  // kept walkers placed after those of the chunks before it: the same
  // walkers in the same order and the same counts. A chunk stops at its
  // first failure, and no chunk tests walkers past the first failure
  // known: the earliest is the one the loop below meets first, and this
  // thread tests that walker again to name it. The chunks tick nothing:
  // the walkers the loop below reaches are ticked after them, one by one
  // in order, up to the first failure, so that the checks ticks make (a
  // time-out, a cancel, a script's operation allowance) come where they
  // come there, not after walkers a chunk tested past the failure.
  if (const unsigned threads = threads_for(loop.ctx, sat_mul(walkers.size(), kSlotsPerEdgeOfWork)); threads > 1) {
    struct Counts {
      std::vector<std::uint64_t> passed_up_to, bulk_up_to, walkers_up_to;
    };
    const std::size_t chunks = (walkers.size() + kParallelChunk - 1) / kParallelChunk;
    std::vector<std::uint8_t> passes(walkers.size());
    std::vector<std::size_t> place(chunks + 1, 0);
    constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> first_failure{kNoFailure};
    const auto test = [&](std::size_t begin, std::size_t end, Counts& c) -> std::uint64_t {
      if (c.passed_up_to.empty()) {
        c.passed_up_to.assign(filters.size() + 1, 0);
        c.bulk_up_to.assign(filters.size() + 1, 0);
        c.walkers_up_to.assign(filters.size() + 1, 0);
      }
      std::size_t k = 0;
      for (std::size_t i = begin; i < end; ++i) {
        if (i > first_failure.load(std::memory_order_relaxed)) break;
        const Walker& w = walkers[i];
        const std::optional<std::size_t> passed = tests.passed_here(w.vertex.slot, [&] { return g.vertex(w.vertex); });
        if (!passed) {
          // The earliest failure of every chunk that found one.
          std::size_t known = first_failure.load(std::memory_order_relaxed);
          while (i < known && !first_failure.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
          }
          break;
        }
        const std::size_t p = *passed;
        c.passed_up_to[p] = sat_add(c.passed_up_to[p], w.records);
        c.bulk_up_to[p] = sat_add(c.bulk_up_to[p], w.bulk);
        ++c.walkers_up_to[p];
        passes[i] = p == filters.size() ? 1 : 0;
        k += passes[i];
      }
      place[begin / kParallelChunk + 1] = k;
      return std::uint64_t{0};
    };
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<Counts>> counted,
                        in_parallel<Counts>(loop, walkers.size(), threads, test));
    const std::size_t f = first_failure.load();
    if (counted) {
      for (std::size_t i = 0; i < walkers.size() && i <= f; ++i) KW_TRY(loop.tick_n(walkers[i].records));
    }
    if (counted && f != kNoFailure) {
      const Walker& w = walkers[f];
      KW_TRY(tests.passed(loop, reqs, w.vertex.slot, [&] { return g.vertex(w.vertex); }));
      // Passed here after all: the loop below answers.
    } else if (counted) {
      for (std::size_t c = 0; c < chunks; ++c) place[c + 1] += place[c];
      std::vector<Walker> out(place[chunks]);
      const auto put = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
        Walker* at = out.data() + place[begin / kParallelChunk];
        for (std::size_t i = begin; i < end; ++i) {
          if (passes[i] != 0) *at++ = walkers[i];
        }
        return 0;
      };
      KW_TRY(on_threads_or_here(loop, walkers.size(), threads, put));
      walkers = std::move(out);
      for (const Counts& c : *counted) {
        for (std::size_t k = 0; k < c.passed_up_to.size(); ++k) {
          passed_up_to[k] = sat_add(passed_up_to[k], c.passed_up_to[k]);
          bulk_up_to[k] = sat_add(bulk_up_to[k], c.bulk_up_to[k]);
          walkers_up_to[k] += c.walkers_up_to[k];
        }
      }
      return check_filters(loop, reqs, filters, kept_per_filter(passed_up_to), filters.size(),
                           kept_per_filter(bulk_up_to), kept_per_filter(walkers_up_to));
    }
  }
  for (const Walker& w : walkers) {
    KW_TRY(loop.tick_n(w.records));
    KW_ASSIGN_OR_RETURN(const std::size_t passed,
                        tests.passed(loop, reqs, w.vertex.slot, [&] { return g.vertex(w.vertex); }));
    passed_up_to[passed] = sat_add(passed_up_to[passed], w.records);
    bulk_up_to[passed] = sat_add(bulk_up_to[passed], w.bulk);
    ++walkers_up_to[passed];
    if (passed == filters.size()) walkers[kept++] = w;
  }
  walkers.resize(kept);
  return check_filters(loop, reqs, filters, kept_per_filter(passed_up_to), filters.size(), kept_per_filter(bulk_up_to),
                       kept_per_filter(walkers_up_to));
}

// The filters after a hop's move, on its walkers (each standing for the
// traversers of its `records`), then the lazy barrier after them where the
// hop has one: each vertex is tested once, merged, in the frontier's order
// (slot order reads the vertex table front to back), since a vertex's
// record answers the same for every walker there, and the traversers a run
// without the merge tests are the ones counted; past the barrier each
// walker is one traverser.
Status filter_and_merge(StepLoop& loop, std::span<const PathRequirement> reqs, const Hop& hop,
                        std::vector<Walker>& walkers) {
  KW_TRY(filter_walkers(loop, reqs, hop.filters, walkers));
  if (!hop.barrier) return {};
  std::uint64_t extra = 0;
  for (Walker& w : walkers) {
    w.records = 1;
    extra = sat_add(extra, w.bulk > 0 ? w.bulk - 1 : 0);
  }
  enter(loop, reqs, hop.end);
  KW_TRY(check_limits(loop, walkers.size()));
  leave(loop, walkers.size(), loop.frontier_profile != nullptr ? extra : 0);
  return {};
}

// Whether no merged bulk can pass the ceiling along `hops` from walkers
// whose largest bulk is `largest`: a move multiplies the largest bulk by at
// most the number of edges it can walk.
bool bulks_stay_in_range(const graph::TraversalGraph& g, std::span<const Hop> hops, std::uint64_t largest) {
  for (const Hop& h : hops) {
    const std::uint64_t edges = g.live_edge_count() * (h.move.second ? 2 : 1);
    if (edges != 0 && largest > kMaxBulk / edges) return false;
    largest *= std::max<std::uint64_t>(edges, 1);
  }
  return true;
}
// A bound on the traversers the walks along `hops` make (the sum of the
// bulks they leave), from walkers standing for `start` traversers, each
// live vertex once where `every`: a move multiplies them by at most the
// most edges it takes from one vertex. From every vertex once, the first
// move leaves at each vertex the edges by which it reaches it, and the
// second takes those times the vertex's own edges.
std::uint64_t paths_bound(const graph::TraversalGraph& g, std::span<const Hop> hops, std::uint64_t start, bool every) {
  std::uint64_t bound = start;
  for (std::size_t k = 0; k < hops.size(); ++k) {
    const Move& m = hops[k].move;
    if (k == 0 && every) {
      bound = sat_mul(g.live_edge_count(), m.second ? 2 : 1);
      continue;
    }
    if (k == 1 && every) {
      const Move back = reversed(hops[0].move);
      bound = 0;
      for (const ElementRef v : g.vertices()) bound = sat_add(bound, sat_mul(back.degree_bound(g, v), m.degree_bound(g, v)));
      continue;
    }
    std::uint64_t widest = 0;
    for (const ElementRef v : g.vertices()) widest = std::max(widest, m.degree_bound(g, v));
    bound = sat_mul(bound, widest);
  }
  return bound;
}

// Whether the integers of `c`, each taken for up to `traversers` in all,
// keep every partial sum below 2^53, where a double holds integers exactly.
bool sums_stay_exact(const graph::PropertyColumn& c, std::uint64_t traversers) {
  using Cell = graph::PropertyColumn::Cell;
  std::uint64_t widest = 0;
  for (std::uint32_t s = 0; s < c.slots(); ++s) {
    if (c.cells()[s] != Cell::kInt) continue;
    const std::int64_t v = c.int_at(s);
    widest = std::max(widest, v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
  }
  return sat_mul(widest, traversers) < (std::uint64_t{1} << 53);
}

// The hops from `k` on whose bulks meet on the frontier without a lazy
// barrier: through the next hop a lazy barrier ends, else to the last.
std::span<const Hop> unbarred_from(std::span<const Hop> hops, std::size_t k) {
  std::size_t e = k;
  while (e < hops.size() && !hops[e].barrier) ++e;
  return hops.subspan(k, std::min(e + 1, hops.size()) - k);
}

// The walkers of the incoming batch, or none when a traverser is anything
// but a vertex without a sack (its path is dropped by the first move).
std::optional<std::vector<Walker>> walkers_of(const TraverserBatch& batch) {
  std::vector<Walker> out;
  out.reserve(batch.size());
  for (const Traverser& t : batch) {
    const value::VertexRef* v = t.value.as_vertex();
    if (v == nullptr || t.sack != kNoSack) return std::nullopt;
    out.push_back({graph::to_element_ref(*v), t.bulk, 1});
  }
  return out;
}

// Whether no two walkers stand at one vertex: a batch a merge made (the
// ends of the edges, say) hands over one traverser a vertex, and a move of
// walkers apart may be pulled, which a list of them cannot tell.
bool stand_apart(std::span<const Walker> walkers, std::uint32_t slots) {
  std::vector<std::uint64_t> seen((std::size_t{slots} + 63) / 64, 0);
  for (const Walker& w : walkers) {
    std::uint64_t& word = seen[w.vertex.slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (w.vertex.slot & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
  }
  return true;
}

TraverserBatch traversers_of(std::span<const Walker> walkers) {
  TraverserBatch out;
  out.reserve(walkers.size());
  for (const Walker& w : walkers) {
    out.emplace_back(value::TraverserValue::vertex({w.vertex.slot, w.vertex.stamp}), kNoPath, w.bulk,
                     kNoSack);
  }
  return out;
}

// The bulk the traversers one move of `from` makes stand for: Σ bulk ×
// the edges each walker takes.
std::uint64_t bulk_made(const graph::TraversalGraph& g, const Move& move, std::span<const Walker> from) {
  std::uint64_t n = 0;
  for (const Walker& w : from) n = sat_add(n, sat_mul(w.bulk, move.degree(g, w.vertex)));
  return n;
}

// A bound on the sum of the bulks one move leaves at any vertex (at most
// their sum over every vertex), found once for the move: walkers at
// vertices of their own walk each edge from each end at most once, each
// carrying at most the largest bulk; otherwise Σ bulk × edges of the
// walker's lists.
std::uint64_t move_bound(const graph::TraversalGraph& g, const Move& move, std::span<const Walker> from,
                         const WalkerBulks& bulks) {
  const std::uint64_t lists = sat_mul(g.live_edge_count(), move.second ? 2 : 1);
  const std::uint64_t cheap = sat_mul(bulks.distinct ? bulks.largest : bulks.total, lists);
  if (cheap <= std::numeric_limits<std::uint32_t>::max() || bulks.every) return cheap;
  std::uint64_t n = 0;
  for (const Walker& w : from) n = sat_add(n, sat_mul(w.bulk, move.degree_bound(g, w.vertex)));
  return std::min(cheap, n);
}

// The width of the flat table a move of `from` can use (see
// Frontier::scatter), or 0 where it cannot: a walker of bulk 0 reaches its
// far ends without a bulk to show it, and a sum that may pass the ceiling
// must be checked edge by edge.
unsigned flat_width(const graph::TraversalGraph& g, const Move& move, std::span<const Walker> from,
                    const WalkerBulks& bulks) {
  if (!move.edge_filters.empty() || bulks.smallest == 0) return 0;
  const std::uint64_t bound = move_bound(g, move, from, bulks);
  if (bound <= std::numeric_limits<std::uint32_t>::max()) return 32;
  return bound <= kMaxBulk ? 64 : 0;
}

// The last move of a chain into filters on the vertices it reaches and a
// count, pulled (pull_of): each vertex reached takes the edges it is reached
// by and the bulks they carry, on several threads, and is then tested once,
// in slot order, its edges counted as the traversers the filters see and
// its bulks summed where it passes. Only where no filter can fail and the
// walkers' sums stay below the ceiling; none where the move is not pulled.
Result<std::optional<OpenCount>> count_pulled_arrivals(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                       const Move& move, std::span<const Walker> from,
                                                       const WalkerBulks& bulks, ArrivalTests& tests) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  if (!cannot_fail(tests.filters()) || move_bound(g, move, from, bulks) > kMaxBulk) return std::optional<OpenCount>();
  const Pull kind = pull_of(g, move, from, bulks, threads_for(loop.ctx, g.live_edge_count()));
  if (kind == Pull::kNone) return std::optional<OpenCount>();
  const std::uint32_t slots = g.vertex_slot_count();
  std::vector<std::uint64_t> edges_at(slots, 0);
  std::vector<std::uint64_t> sum_at(slots, 0);
  std::uint64_t* const edges = edges_at.data();
  std::uint64_t* const sums = sum_at.data();
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> parts,
                      pull_move<NoPart>(loop, move, kind, from, bulks, pull_threads(loop.ctx, g, move, kind), false,
                                        [&](std::uint32_t slot, ElementRef, std::uint64_t e, std::uint64_t sum, NoPart&) {
                                          edges[slot] = e;
                                          sums[slot] = sum;
                                        }));
  if (!parts) return std::optional<OpenCount>();
  OpenCount c;
  c.tally.passed_up_to.assign(1, 0);
  constexpr std::uint32_t kTickRun = 1024;
  std::uint64_t unticked = 0;
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    if (edges[slot] == 0) continue;
    const std::optional<ElementRef> v = g.vertex_at(slot);
    if (!v) continue;
    c.tally.made += edges[slot];
    unticked += edges[slot];
    if (unticked >= kTickRun) {
      KW_TRY(loop.tick_n(unticked));
      unticked = 0;
    }
    KW_ASSIGN_OR_RETURN(const bool pass, tests.pass_once(loop, reqs, g, *v, edges[slot]));
    if (pass && !c.overflow) {
      c.overflow = c.count > kMaxBulk - sums[slot];
      c.count += c.overflow ? 0 : sums[slot];
    }
  }
  KW_TRY(loop.tick_n(unticked));
  return std::optional<OpenCount>(std::move(c));
}

// Whether the loop stands at the top of a run at v() with nothing folded
// into it (no ids, labels, filters or counting), under None and without a
// sack: every live vertex, bulk 1.
bool seeds_from_graph(const StepLoop& loop, std::span<const PathRequirement> reqs,
                      const TraverserBatch& batch, step::StartKind kind = step::StartKind::kVertices,
                      bool labelled = false) {
  const auto* start = loop.entry->as<step::StartStep>();
  if (start == nullptr || start->start_kind() != kind) return false;
  const step::StartState& st = start->start_state();
  return batch.empty() && loop.index == 0 && !loop.scope.child_index &&
         requirement_at(reqs, loop.index).mode == PathMode::kNone && loop.ctx.initial_sack == kNoSack &&
         !st.ids && st.labels.has_value() == labelled && st.property_filters.empty() && !st.count_only &&
         !st.group_count_by_label;
}


// A move's far ends packed for walks that read each list many times: the
// far slot of every edge the move walks from each vertex, in the move's
// order, one vertex after the other (a vacant slot has none). Four bytes an
// edge against the nine of an adjacency entry, and a visit reads neither
// the vertex's state nor its list header: where the starts' walks revisit
// the same lists, those reads were most of their cache misses.
struct FarLists {
  std::vector<std::uint64_t> offsets;  // one past each slot's last, from offsets[0] == 0
  std::vector<std::uint32_t> far;

  template <typename F>
  void for_each(std::uint32_t slot, F&& f) const {
    for (std::uint64_t i = offsets[slot]; i < offsets[slot + 1]; ++i) f(far[i]);
  }
};

// None where a thread failed (in_parallel).
Result<std::optional<FarLists>> pack_far_lists(const StepLoop& loop, const Move& move, unsigned threads) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::uint32_t slots = g.vertex_slot_count();
  FarLists lists;
  lists.offsets.assign(std::size_t{slots} + 1, 0);
  std::uint64_t* const offsets = lists.offsets.data();
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> counted,
                      in_parallel<NoPart>(loop, slots, threads, [&](std::size_t begin, std::size_t end, NoPart&) {
                        for (std::size_t slot = begin; slot < end; ++slot) {
                          if (const std::optional<ElementRef> v = g.vertex_at(static_cast<std::uint32_t>(slot))) {
                            offsets[slot + 1] = move.degree(g, *v);
                          }
                        }
                        return static_cast<std::uint64_t>(end - begin);
                      }));
  if (!counted) return std::optional<FarLists>();
  for (std::uint32_t slot = 0; slot < slots; ++slot) offsets[slot + 1] += offsets[slot];
  lists.far.resize(offsets[slots]);
  std::uint32_t* const far = lists.far.data();
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> filled,
                      in_parallel<NoPart>(loop, slots, threads, [&](std::size_t begin, std::size_t end, NoPart&) {
                        std::uint64_t units = end - begin;
                        for (std::size_t slot = begin; slot < end; ++slot) {
                          const std::optional<ElementRef> v = g.vertex_at(static_cast<std::uint32_t>(slot));
                          if (!v) continue;
                          std::uint64_t at = offsets[slot];
                          move.walk_far(g, *v, [&](std::uint32_t o) { far[at++] = o; });
                          units += at - offsets[slot];
                        }
                        return units;
                      }));
  if (!filled) return std::optional<FarLists>();
  return std::optional<FarLists>(std::move(lists));
}

// What a scan of v() or e() reads of the graph's vertex or edge table.
template <typename Record>
struct Table;
template <>
struct Table<graph::VertexRecord> {
  static constexpr ElementKind kKind = ElementKind::kVertex;
  static std::uint64_t live(const graph::TraversalGraph& g) { return g.live_vertex_count(); }
  static graph::SlotRange all(const graph::TraversalGraph& g) { return g.vertices(); }
  static std::optional<ElementRef> at(const graph::TraversalGraph& g, std::uint32_t slot) { return g.vertex_at(slot); }
  static const graph::VertexRecord* record(const graph::TraversalGraph& g, ElementRef r) { return g.vertex(r); }
  template <typename Use>
  static decltype(auto) with_property(const graph::TraversalGraph&, const graph::VertexRecord& rec,
                                      std::string_view key, Use&& use) {
    return use(rec.properties.find(key));
  }
  static value::TraverserValue value_of(ElementRef r) { return value::TraverserValue::vertex({r.slot, r.stamp}); }
  static value::TraverserValue property(const value::ShortString& key, ElementRef r) {
    return value::TraverserValue::vertex_property(key, {r.slot, r.stamp}, value::PropertyRefForm::kValue);
  }
};
template <>
struct Table<graph::EdgeRecord> {
  static constexpr ElementKind kKind = ElementKind::kEdge;
  static std::uint64_t live(const graph::TraversalGraph& g) { return g.live_edge_count(); }
  static graph::SlotRange all(const graph::TraversalGraph& g) { return g.edges(); }
  static std::optional<ElementRef> at(const graph::TraversalGraph& g, std::uint32_t slot) { return g.edge_at(slot); }
  static const graph::EdgeRecord* record(const graph::TraversalGraph& g, ElementRef r) { return g.edge(r); }
  template <typename Use>
  static decltype(auto) with_property(const graph::TraversalGraph& g, const graph::EdgeRecord& rec,
                                      std::string_view key, Use&& use) {
    return g.with_edge_property(rec, key, std::forward<Use>(use));
  }
  static value::TraverserValue value_of(ElementRef r) { return value::TraverserValue::edge({r.slot, r.stamp}); }
  static value::TraverserValue property(const value::ShortString& key, ElementRef r) {
    return value::TraverserValue::edge_property(key, {r.slot, r.stamp}, value::PropertyRefForm::kValue);
  }
};

// A taker of a scan that only counts what passes.
struct CountOnly {
  void operator()(std::uint32_t, const auto&) const {}
};

// v() or e() at the top of the run and the filters after it, over the
// element table in slot order (the order of the start's own scan):
// take(slot, ref) for each element that passes them all, where ref() gives
// the element's reference (read from the table only when asked: a scan
// that the first filter's column answers reads no element but those a
// taker asks for). With `members`, only the elements a start of labels
// selects are scanned, in the same order. Answers how many passed each
// filter; the ticks and the start's limits are the per-traverser run's.
template <typename Record, typename Take>
Result<std::vector<std::uint64_t>> scan_table(StepLoop& loop, std::span<const PathRequirement> reqs,
                                              std::span<const RecordFilter> filters, Take&& take,
                                              const Members* members = nullptr) {
  using T = Table<Record>;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::uint64_t live = members != nullptr ? members->count : T::live(g);
  enter(loop, reqs, loop.index);
  KW_TRY(loop.tick_n(live));
  KW_TRY(check_limits(loop, live));
  leave(loop, live);
  if (filters.empty()) {
    // Counted alone, the table's live count is the answer: no element read.
    if constexpr (!std::is_same_v<std::remove_cvref_t<Take>, CountOnly>) {
      if (members != nullptr) {
        for (std::size_t w = 0; w < members->bits.size(); ++w) {
          for (std::uint64_t bits = members->bits[w]; bits != 0; bits &= bits - 1) {
            const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
            take(slot, [&g, slot] { return *T::at(g, slot); });
          }
        }
      } else {
        for (const ElementRef r : T::all(g)) take(r.slot, [r] { return r; });
      }
    }
    return std::vector<std::uint64_t>();
  }
  KW_TRY(check_interrupt(loop));
  // passed_up_to[k]: the elements that pass exactly the first k filters.
  std::vector<std::uint64_t> passed_up_to(filters.size() + 1, 0);
  enter(loop, reqs, filters.front().index);
  ColumnFilters<Record> tests(g, filters);
  tests.answer_labels_from_members(live);
  // A tick per element, given in runs: the clock is read as often.
  constexpr std::uint32_t kTickRun = 1024;
  if (tests.masks_first()) {
    // The first filter over 64 slots at a time from its column; only the
    // elements that pass it are visited.
    const std::uint32_t slots = tests.mask_slots();
    if (std::is_same_v<std::remove_cvref_t<Take>, CountOnly> && members == nullptr) {
      // Counted alone, a large table is shared among threads; a slot of a
      // column costs a small share of what an edge of a walk does, and a
      // thread that waits for a core costs more than it saves.
      const unsigned threads = threads_for(loop.ctx, slots / kSlotsPerEdgeOfWork);
      if (filters.size() == 1) {
        // Runs of slots, each ticked at once as the loop below ticks them.
        constexpr std::uint32_t kRun = kTickRun;
        const auto count_runs = [&](std::size_t begin, std::size_t end, std::uint64_t& passed) {
          for (std::size_t r = begin; r < end; ++r) {
            const auto base = static_cast<std::uint32_t>(r * kRun);
            passed += tests.first_count(base, std::min<std::uint32_t>(kRun, slots - base));
          }
          return static_cast<std::uint64_t>((end - begin) * kRun);
        };
        const std::size_t runs = (std::size_t{slots} + kRun - 1) / kRun;
        std::optional<std::vector<std::uint64_t>> parts;
        if (threads > 1) {
          KW_ASSIGN_OR_RETURN(parts, in_parallel<std::uint64_t>(loop, runs, threads, count_runs));
        }
        if (!parts) {
          parts.emplace(1, 0);
          for (std::size_t r = 0; r < runs; ++r) {
            KW_TRY(loop.tick_n(count_runs(r, r + 1, parts->front())));
          }
        }
        for (const std::uint64_t n : *parts) passed_up_to[1] += n;
        passed_up_to[0] = live - passed_up_to[1];
        return kept_per_filter(passed_up_to);
      }
    }
    std::uint64_t unticked = live;
    std::uint64_t first_passed = 0;
    for (std::uint32_t base = 0; base < slots; base += 64) {
      if (base % kTickRun == 0 && base != 0) {
        const std::uint64_t n = std::min<std::uint64_t>(unticked, kTickRun);
        KW_TRY(loop.tick_n(n));
        unticked -= n;
      }
      const std::uint64_t selected = members != nullptr ? members->word(base) : ~std::uint64_t{0};
      for (std::uint64_t m = tests.first_mask(base, std::min<std::uint32_t>(64, slots - base)) & selected; m != 0;
           m &= m - 1) {
        const std::uint32_t slot = base + static_cast<std::uint32_t>(std::countr_zero(m));
        const auto ref = [&g, slot] { return *T::at(g, slot); };
        ++first_passed;
        std::size_t passed = 1;
        if (filters.size() > 1) {
          KW_ASSIGN_OR_RETURN(passed, tests.passed(loop, reqs, slot, [&] { return T::record(g, ref()); }, 1));
        }
        ++passed_up_to[passed];
        if (passed == filters.size()) take(slot, ref);
      }
    }
    KW_TRY(loop.tick_n(unticked));
    passed_up_to[0] = live - first_passed;
    return kept_per_filter(passed_up_to);
  }
  std::uint64_t unticked = 0;
  for (const ElementRef r : T::all(g)) {
    if (members != nullptr && !members->has(r.slot)) continue;
    if (++unticked == kTickRun) {
      KW_TRY(loop.tick_n(unticked));
      unticked = 0;
    }
    KW_ASSIGN_OR_RETURN(const std::size_t passed, tests.passed(loop, reqs, r.slot, [&] { return T::record(g, r); }));
    ++passed_up_to[passed];
    if (passed == filters.size()) take(r.slot, [r] { return r; });
  }
  KW_TRY(loop.tick_n(unticked));
  return kept_per_filter(passed_up_to);
}

// The vertices of a start of listed labels alone (has_label folded into a
// v() at the top of the run: no ids, property filters or counting), under
// None and without a sack, where a navigation step follows that no count is
// fused into: the walkers of bulk 1 the move after it takes, in slot order
// (the start's own order), with the start's ticks, limits and profile, and
// no traverser each; record filters between are tested in the scan of the
// labels' vertices, and the walkers are those that pass them. The loop is
// left standing at the move. None, with nothing done, where it does not apply or
// the labels hold too few vertices for a frontier.
Result<std::optional<std::vector<Walker>>> label_start_walkers(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                               const TraverserBatch& batch) {
  const auto* start = loop.entry->as<step::StartStep>();
  if (start == nullptr || start->start_kind() != step::StartKind::kVertices) return std::nullopt;
  const step::StartState& st = start->start_state();
  if (!batch.empty() || loop.index != 0 || loop.scope.child_index ||
      requirement_at(reqs, loop.index).mode != PathMode::kNone || loop.ctx.initial_sack != kNoSack || st.ids ||
      !st.labels || !st.property_filters.empty() || st.count_only || st.group_count_by_label) {
    return std::nullopt;
  }
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  // Filters on the vertices' records may stand between: the start then
  // hands the move only the vertices that pass them.
  const std::vector<RecordFilter> filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, loop.index + 1);
  if (!cannot_fail(filters)) return std::nullopt;
  const std::size_t next = loop.index + 1 + filters.size();
  const auto* move = next < pipeline.size() ? pipeline[next].as<step::FlatMapStep>() : nullptr;
  if (move == nullptr || !move->is_navigation() ||
      (next + 1 < pipeline.size() &&
       (pipeline[next + 1].is_modulator() || pipeline[next + 1].family() == step::StepFamily::kCount))) {
    return std::nullopt;
  }
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::uint32_t slots = g.vertex_slot_count();
  std::uint64_t listed = 0;
  std::unordered_set<std::string_view> seen;
  for (const value::ShortString& label : *st.labels) {
    if (seen.insert(label.view()).second) listed = sat_add(listed, g.vertices_with_label(label.view()).remaining());
  }
  if (listed * kSlotsPerTraverser < slots) return std::nullopt;
  // A vertex under two of the labels is marked once.
  const Members members = Members::of_vertices(g, *st.labels);
  std::vector<Walker> walkers;
  walkers.reserve(members.count);
  KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                      scan_table<graph::VertexRecord>(
                          loop, reqs, filters, [&](std::uint32_t, const auto& r) { walkers.push_back({r(), 1, 1}); },
                          &members));
  KW_TRY(check_filters(loop, reqs, filters, kept, filters.size()));
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, next);
  return std::optional<std::vector<Walker>>(std::move(walkers));
}

// A dedup() of the elements a scan of v() or e() hands on (after filters
// or none), which keeps every one of them: the scan hands on each element
// once. Charged as the step, which passed them all: `n` traversers.
Status charge_kept_all(StepLoop& loop, std::span<const PathRequirement> reqs, std::size_t dedup, std::uint64_t n) {
  enter(loop, reqs, dedup);
  KW_TRY(loop.tick_n(n));
  KW_TRY(check_limits(loop, n));
  leave(loop, n);
  return {};
}

// v() or e() and filters that read each element's record, followed by a
// step that is no move: the traversers of the elements that pass, in the
// scan's order, without a traverser for each element that does not. With
// `kept_all`, a dedup() after them (charge_kept_all), which may follow no
// filter.
template <typename Record>
Result<std::optional<FrontierOutcome>> filter_table(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                    std::span<const RecordFilter> filters,
                                                    std::optional<std::size_t> kept_all = std::nullopt,
                                                    const Members* members = nullptr) {
  TraverserBatch out;
  KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept, scan_table<Record>(loop, reqs, filters, [&](std::uint32_t, const auto& r) {
                        out.push_back(Traverser{Table<Record>::value_of(r()), kNoPath, 1, loop.ctx.initial_sack});
                      }, members));
  KW_TRY(check_filters(loop, reqs, filters, kept, filters.size()));
  if (kept_all) KW_TRY(charge_kept_all(loop, reqs, *kept_all, out.size()));
  return std::optional<FrontierOutcome>(
      FrontierOutcome{std::move(out), kept_all ? *kept_all + 1 : filters.back().index + 1});
}

// The elements a terminal reads: those a scan of v() or e() passes, in the
// table's order with bulk 1; the walkers (vertices) a frontier left, in
// their order with their bulks; or, with `move`, the edges an open move of
// those walkers walks and its filters pass, walker after walker in the
// order the per-traverser run makes them, each with its walker's bulk (an
// edge reached from two walkers is fed twice, as two traversers are).
template <typename Record>
struct Source {
  std::span<const RecordFilter> filters;  // of a scan
  const std::vector<Walker>* walkers = nullptr;
  const Move* move = nullptr;  // open, of `walkers`; Record is then an edge's
  std::optional<std::size_t> kept_all;  // a dedup() after a scan's filters (charge_kept_all)
  const Members* members = nullptr;     // of a scan: the elements a start of labels selects

  bool whole_table() const { return walkers == nullptr && filters.empty() && members == nullptr; }
  // The elements a scan reads.
  std::uint64_t scanned(const graph::TraversalGraph& g) const {
    return members != nullptr ? members->count : Table<Record>::live(g);
  }
  // The start's charge where a whole table is read without a scan: the
  // start and the dedup() after it, each passing every element.
  Status charge_whole_table(StepLoop& loop, std::span<const PathRequirement> reqs) const {
    const std::uint64_t live = Table<Record>::live(*loop.ctx.graph);
    enter(loop, reqs, loop.index);
    KW_TRY(loop.tick_n(live));
    KW_TRY(check_limits(loop, live));
    leave(loop, live);
    if (kept_all) KW_TRY(charge_kept_all(loop, reqs, *kept_all, live));
    return {};
  }

  // take(slot, ref, bulk) for each element in order, ref() its reference;
  // the ticks and limits of the steps the source stands for are met.
  template <typename Take>
  Status feed(StepLoop& loop, std::span<const PathRequirement> reqs, Take&& take) const {
    if (move != nullptr) {
      KW_ASSIGN_OR_RETURN(const MoveTally tally,
                          move_walkers(loop, reqs, *move, *walkers, [&](const Walker& w, const graph::AdjacentEdge& e) {
                            take(e.edge_slot(), [&e] { return e.edge(); }, w.bulk);
                            return Status();
                          }));
      return check_move(loop, reqs, *move, tally, false, 0, Standing::at_most(*loop.ctx.graph));
    }
    if (walkers != nullptr) {
      for (const Walker& w : *walkers) take(w.vertex.slot, [&w] { return w.vertex; }, w.bulk);
      return {};
    }
    KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                        scan_table<Record>(loop, reqs, filters,
                                           [&](std::uint32_t slot, const auto& r) { take(slot, r, 1); }, members));
    KW_TRY(check_filters(loop, reqs, filters, kept, filters.size()));
    if (!kept_all) return {};
    return charge_kept_all(loop, reqs, *kept_all, filters.empty() ? scanned(*loop.ctx.graph) : kept.back());
  }
};

// A number a column holds, with its kind (kInt or kFloat), where the
// column holds both; a bare std::uint64_t is a number of a kind known
// for all.
struct TaggedNumber {
  std::uint64_t bits;
  graph::PropertyColumn::Cell cell;

  static std::uint64_t bits_of(std::uint64_t bits) { return bits; }
  static std::uint64_t bits_of(const TaggedNumber& t) { return t.bits; }
  static graph::PropertyColumn::Cell cell_of(std::uint64_t, graph::PropertyColumn::Cell all) { return all; }
  static graph::PropertyColumn::Cell cell_of(const TaggedNumber& t, graph::PropertyColumn::Cell) { return t.cell; }
};

// What sum(), min(), max() or mean() make of the numbers values(key) reads,
// fed in the order the per-traverser run feeds them, each with the bulk of
// its traverser. A number from a column is handed over as a number; anything else as the
// property reference values() makes, which the reducer resolves as usual.
class TableReducer {
 public:
  TableReducer(const graph::TraversalGraph& g, step::ReducingStep::Kind kind)
      : g_(g), kind_(kind), extreme_(kind == step::ReducingStep::Kind::kMax) {}

  bool failed() const { return error_.has_value(); }

  // `ref()` gives the property reference the number was read through,
  // asked for only where the number is refused; `bulk` the traversers it
  // stands for, a weight as the reducer step takes it.
  template <typename Ref>
  void add_number(value::Number n, Ref&& ref, std::uint64_t bulk = 1) {
    using K = step::ReducingStep::Kind;
    switch (kind_) {
      case K::kSum: {
        if (bulk == 1 && sum_.kind == step::NumericState::Kind::kFloat && n.is_float()) {
          sum_.f += n.float_value();
          return;
        }
        Result<value::Number> scaled = bulk == 1 ? Result<value::Number>(n) : step::scale_by_bulk(n, bulk, "sum");
        if (!scaled) {
          keep(fail(std::move(scaled.error())));
          return;
        }
        keep(step::add_to_numeric_accumulator(sum_, *scaled, step::Reducer::kSum, "sum"));
        return;
      }
      case K::kMean:
        if (__builtin_add_overflow(count_, bulk, &count_)) {
          keep(fail(error::bulk_overflow_error("mean")));
          return;
        }
        total_ += static_cast<double>(bulk) * n.to_double();
        return;
      case K::kMin:
      case K::kMax:
        if (Status s = extreme_.add_value(value::Value::number(n), nullptr); !s) {
          // The refused add changed nothing: again through the reference,
          // for the error that names where the value was read.
          keep(extreme_.add_traverser_value(&g_, ref()));
        }
        return;
      case K::kMedian:
        return;
    }
  }

  // `n` numbers in a row, each with the same bulk, as add_number takes
  // them one by one: their bits (an integer's or a float's), each of kind
  // `all` (kInt or kFloat), or TaggedNumbers of their own kinds. Only
  // numbers that are never refused (a fresh reducer's); floats of one kind
  // are summed in a register.
  template <typename Item>
  void add_numbers(const Item* items, std::size_t n, graph::PropertyColumn::Cell all, std::uint64_t bulk) {
    using Cell = graph::PropertyColumn::Cell;
    using K = step::ReducingStep::Kind;
    const auto number = [&](std::size_t i) {
      const std::uint64_t bits = TaggedNumber::bits_of(items[i]);
      return TaggedNumber::cell_of(items[i], all) == Cell::kInt ? value::Number::from_int(static_cast<std::int64_t>(bits))
                                                                : value::Number::from_float(std::bit_cast<double>(bits));
    };
    const auto no_ref = [] { return value::TraverserValue(); };
    std::size_t i = 0;
    if (std::is_same_v<Item, std::uint64_t> && all == Cell::kFloat && !failed()) {
      std::uint64_t count = 0;
      if (kind_ == K::kMean && !__builtin_mul_overflow(n, bulk, &count) && !__builtin_add_overflow(count_, count, &count)) {
        double total = total_;
        const double b = static_cast<double>(bulk);
        for (; i < n; ++i) total += b * std::bit_cast<double>(TaggedNumber::bits_of(items[i]));
        total_ = total;
        count_ = count;
        return;
      }
      if (kind_ == K::kMin || kind_ == K::kMax) {
        // A run's extreme first, then the extreme of that and the one
        // held: the floats the one-by-one fold keeps (the first of equal
        // extremes, a NaN passed over). A run comes from a column of
        // numbers alone, so no add fails.
        const bool is_max = kind_ == K::kMax;
        double r = std::numeric_limits<double>::quiet_NaN();
        for (; i < n; ++i) {
          const double x = std::bit_cast<double>(TaggedNumber::bits_of(items[i]));
          if (std::isnan(r) || (is_max ? x > r : x < r)) r = x;
        }
        if (n != 0) add_number(value::Number::from_float(r), no_ref);
        return;
      }
      if (kind_ == K::kSum && bulk == 1) {
        for (; i < n && !failed() && sum_.kind != step::NumericState::Kind::kFloat; ++i) add_number(number(i), no_ref);
        double total = sum_.f;
        for (; i < n && !failed(); ++i) total += std::bit_cast<double>(TaggedNumber::bits_of(items[i]));
        if (!failed()) sum_.f = total;
        return;
      }
    }
    for (; i < n && !failed(); ++i) add_number(number(i), no_ref, bulk);
  }

  // What add_numbers() makes of a fresh mean's numbers whose products
  // with their bulks were made elsewhere and added up in order into
  // `total`, their bulks adding up to `count` (none where the sum passes
  // 2^64, which fails as the first add past it does).
  void add_mean_products(double total, std::optional<std::uint64_t> count) {
    if (!count) {
      keep(fail(error::bulk_overflow_error("mean")));
      return;
    }
    total_ = total;
    count_ = *count;
  }

  void add_reference(const value::TraverserValue& ref, std::uint64_t bulk = 1) {
    using K = step::ReducingStep::Kind;
    if (kind_ == K::kMin || kind_ == K::kMax) {
      keep(extreme_.add_traverser_value(&g_, ref));
      return;
    }
    Result<std::optional<value::Number>> n = step::traverser_number(&g_, ref);
    if (!n) {
      keep(fail(std::move(n.error())));
      return;
    }
    if (*n) add_number(**n, [&] { return ref; }, bulk);
  }

  // Every number of a column that holds nothing but numbers, in slot
  // order, as add_number would take them one by one (the same promotion,
  // overflow, rounding and first failure), straight from its arrays; the
  // count of the numbers it holds.
  std::uint64_t add_column(const graph::PropertyColumn& c) {
    using Cell = graph::PropertyColumn::Cell;
    const Cell* cells = c.cells();
    const std::uint32_t slots = c.slots();
    std::uint64_t made = 0;
    for (std::uint32_t s = 0; s < slots; ++s) made += cells[s] != Cell::kNone ? 1 : 0;
    if (made == 0 || failed()) return made;
    using K = step::ReducingStep::Kind;
    if (const std::int32_t* narrow = c.narrow_ints()) {
      // Fewer than 2^32 integers of 32 bits each: their sum cannot leave
      // 64 bits, and an empty cell holds 0.
      if (kind_ == K::kSum && sum_.empty()) {
        std::int64_t total = 0;
        for (std::uint32_t s = 0; s < slots; ++s) total += narrow[s];
        add_number(value::Number::from_int(total), [] { return value::TraverserValue(); });
        return made;
      }
    }
    const auto number = [&](std::uint32_t s) {
      return cells[s] == Cell::kInt ? value::Number::from_int(c.int_at(s)) : value::Number::from_float(c.float_at(s));
    };
    switch (kind_) {
      case K::kSum: {
        // Integers until the first float; from there on a float sum, kept
        // in a register (each add waits for the one before: the order of
        // the adds is the result's rounding).
        std::uint32_t s = 0;
        for (; s < slots && !failed() && sum_.kind != step::NumericState::Kind::kFloat; ++s) {
          if (cells[s] != Cell::kNone) keep(step::add_to_numeric_accumulator(sum_, number(s), step::Reducer::kSum, "sum"));
        }
        if (failed() || s == slots) return made;
        sum_.f = float_sum(c, s, sum_.f);
        return made;
      }
      case K::kMean:
        total_ = float_sum(c, 0, total_);
        count_ += made;
        return made;
      case K::kMin:
      case K::kMax: {
        // Numbers only: the extreme of the column's numbers, then that one
        // number into the accumulator, is what they give one at a time.
        step::NumericState local;
        const step::Reducer op = kind_ == K::kMax ? step::Reducer::kMax : step::Reducer::kMin;
        if (c.int_only()) {
          std::int64_t m = kind_ == K::kMax ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
          for (std::uint32_t s = 0; s < slots; ++s) {
            if (cells[s] == Cell::kNone) continue;
            const std::int64_t v = c.int_at(s);
            m = kind_ == K::kMax ? std::max(m, v) : std::min(m, v);
          }
          local.kind = step::NumericState::Kind::kInt;
          local.i = m;
        } else {
          // Integers until the first float; from there on the floats'
          // extreme, a NaN giving way to any other number as it does in
          // the accumulator.
          std::uint32_t s = 0;
          for (; s < slots && local.kind != step::NumericState::Kind::kFloat; ++s) {
            if (cells[s] != Cell::kNone) (void)step::add_to_numeric_accumulator(local, number(s), op, "");
          }
          const bool is_max = kind_ == K::kMax;
          double m = local.f;
          for (; s < slots; ++s) {
            if (cells[s] == Cell::kNone) continue;
            const double b = cells[s] == Cell::kInt ? static_cast<double>(c.int_at(s)) : c.float_at(s);
            if (std::isnan(m)) {
              m = b;
            } else if (!std::isnan(b) && (is_max ? b > m : b < m)) {
              m = b;
            }
          }
          local.f = m;
        }
        const value::Number n = local.kind == step::NumericState::Kind::kInt ? value::Number::from_int(local.i)
                                                                             : value::Number::from_float(local.f);
        keep(extreme_.add_value(value::Value::number(n), nullptr));
        return made;
      }
      case K::kMedian: return made;
    }
    return made;
  }

  // `total` plus every number of the column from slot `from` on, one add
  // at a time in slot order, an integer as the nearest double.
  static double float_sum(const graph::PropertyColumn& c, std::uint32_t from, double total) {
    using Cell = graph::PropertyColumn::Cell;
    const Cell* cells = c.cells();
    for (std::uint32_t s = from; s < c.slots(); ++s) {
      if (cells[s] == Cell::kFloat) {
        total += c.float_at(s);
      } else if (cells[s] == Cell::kInt) {
        total += static_cast<double>(c.int_at(s));
      }
    }
    return total;
  }

  Result<std::optional<value::Value>> finish() && {
    if (error_) return fail(std::move(*error_));
    using K = step::ReducingStep::Kind;
    switch (kind_) {
      case K::kSum: return sum_.result();
      case K::kMin:
      case K::kMax: return std::move(extreme_).finish();
      case K::kMean:
        if (count_ == 0) return std::optional<value::Value>();
        return std::optional<value::Value>(value::Value::float64(step::positive_zero(total_ / static_cast<double>(count_))));
      case K::kMedian: break;
    }
    return std::optional<value::Value>();
  }

 private:
  void keep(Status s) {
    if (!s && !error_) error_ = std::move(s.error());
  }

  const graph::TraversalGraph& g_;
  step::ReducingStep::Kind kind_;
  step::NumericState sum_;
  step::ExtremeAccumulator extreme_;
  double total_ = 0.0;
  std::uint64_t count_ = 0;
  std::optional<Error> error_;
};

// values(key) of the elements a scan or a walk takes, fed to a reducer
// with the bulk of each: from the key's typed column where the graph keeps one
// and it answers, else from the element's record.
template <typename Record>
class ValueFeed {
 public:
  ValueFeed(const graph::TraversalGraph& g, const value::ShortString& key, TableReducer& reducer)
      : g_(g), key_(key), column_(g.property_column(Table<Record>::kKind, key.view())), reducer_(reducer) {}

  const graph::PropertyColumn* column() const { return column_.get(); }
  // The traversers values() makes.
  std::uint64_t made() const { return made_; }
  // The bulk they stand for.
  std::uint64_t bulk() const { return bulk_; }

  // The element in `slot`, `r()` its reference (asked for only where the
  // column does not answer or a number is refused, so that a scan of the
  // column alone reads no record).
  template <typename Ref>
  void take(std::uint32_t slot, Ref&& r, std::uint64_t bulk = 1) {
    if (column_) {
      take_from(*column_, slot, r, bulk);
    } else {
      take_record(r, bulk);
    }
  }
  // The same, read at `at` of `c`: the slot column or a copy of it laid
  // out along the adjacency (graph::EdgeColumnAlong), which holds the same
  // cell for the element at another place.
  template <typename Ref>
  void take_from(const graph::PropertyColumn& c, std::uint32_t at, Ref&& r, std::uint64_t bulk = 1) {
    using T = Table<Record>;
    const auto ref = [&] { return T::property(key_, r()); };
    switch (c.cell(at)) {
      case graph::PropertyColumn::Cell::kNone: return;
      case graph::PropertyColumn::Cell::kInt:
        ++made_;
        bulk_ = sat_add(bulk_, bulk);
        if (!reducer_.failed()) reducer_.add_number(value::Number::from_int(c.int_at(at)), ref, bulk);
        return;
      case graph::PropertyColumn::Cell::kFloat:
        ++made_;
        bulk_ = sat_add(bulk_, bulk);
        if (!reducer_.failed()) reducer_.add_number(value::Number::from_float(c.float_at(at)), ref, bulk);
        return;
      case graph::PropertyColumn::Cell::kOther: break;
    }
    take_record(r, bulk);
  }

 private:
  template <typename Ref>
  void take_record(Ref& r, std::uint64_t bulk) {
    using T = Table<Record>;
    const auto ref = [&] { return T::property(key_, r()); };
    T::with_property(g_, *T::record(g_, r()), key_.view(), [&](const value::Value* v) {
      if (v == nullptr) return;
      ++made_;
      bulk_ = sat_add(bulk_, bulk);
      if (reducer_.failed()) return;
      if (const std::optional<std::int64_t> i = v->as_int()) {
        reducer_.add_number(value::Number::from_int(*i), ref, bulk);
      } else if (const std::optional<double> d = v->as_float()) {
        reducer_.add_number(value::Number::from_float(*d), ref, bulk);
      } else {
        reducer_.add_reference(ref(), bulk);
      }
    });
  }

  const graph::TraversalGraph& g_;
  const value::ShortString& key_;
  std::shared_ptr<const graph::PropertyColumn> column_;
  TableReducer& reducer_;
  std::uint64_t made_ = 0;
  std::uint64_t bulk_ = 0;
};

// The values() and reducer entries of `t` once `made` values standing for
// `bulk` traversers were fed to `reducer`, of which no more than `standing`
// stand once merged (the values of one element are equal): their limits,
// then the reduction (or the reducer's failure, the first the
// per-traverser run meets).
Result<std::optional<FrontierOutcome>> finish_reduction(
    StepLoop& loop, std::span<const PathRequirement> reqs, const Terminal& t, TableReducer&& reducer,
    std::uint64_t made, std::uint64_t bulk, std::uint64_t standing = std::numeric_limits<std::uint64_t>::max()) {
  enter(loop, reqs, *t.values);
  KW_TRY(loop.tick_n(made));
  KW_TRY(check_limits(loop, std::min(made, standing)));
  leave(loop, made, bulk - made);
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, t.last);
  Result<std::optional<value::Value>> result = std::move(reducer).finish();
  if (!result) return fail(loop.wrap(std::move(result.error())));
  TraverserBatch out;
  if (*result) {
    out.push_back(Traverser{value::TraverserValue::computed(std::move(**result)), kNoPath, 1, loop.ctx.initial_sack});
  }
  KW_TRY(check_limits(loop, out.size()));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), t.last + 1});
}

// values(key) and a reducer over a source: the reduction of the key's
// values, read from the key's typed column where the graph keeps one,
// without a traverser per element or per value. The reducer's failure is
// the first the per-traverser run meets, reported after the limits of the
// steps before it, as there.
template <typename Record>
Result<std::optional<FrontierOutcome>> reduce_source(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                     const Source<Record>& src, const Terminal& t) {
  using T = Table<Record>;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  TableReducer reducer(g, t.reduce);
  ValueFeed<Record> feed(g, t.key, reducer);
  if (src.whole_table() && feed.column() != nullptr) {
    // Every element: the column alone, slot by slot (an empty cell is a
    // vacant slot or an element without the key).
    KW_TRY(src.charge_whole_table(loop, reqs));
    const graph::PropertyColumn& column = *feed.column();
    if (column.numbers_only()) {
      const std::uint64_t made = reducer.add_column(column);
      return finish_reduction(loop, reqs, t, std::move(reducer), made, made);
    }
    for (std::uint32_t slot = 0; slot < column.slots(); ++slot) {
      feed.take(slot, [&] { return *T::at(g, slot); });
    }
  } else {
    KW_TRY(src.feed(loop, reqs, [&](std::uint32_t slot, const auto& r, std::uint64_t bulk) { feed.take(slot, r, bulk); }));
  }
  return finish_reduction(loop, reqs, t, std::move(reducer), feed.made(), feed.bulk());
}

// Blocks and their bytes in all, as the operation limit counts what a run
// allocates.
struct Allocated {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;

  Allocated& operator+=(const Allocated& o) {
    blocks += o.blocks;
    bytes += o.bytes;
    return *this;
  }
  // What a std::vector of `n` items of `size` bytes allocated in all,
  // grown an item at a time: it doubles from one.
  static Allocated of_list(std::uint64_t n, std::uint64_t size) {
    if (n == 0) return {};
    const std::uint64_t capacity = std::bit_ceil(n);
    return {static_cast<std::uint64_t>(std::countr_zero(capacity)) + 1, (capacity * 2 - 1) * size};
  }
};

// An open table of cells keyed by a number of 64 bits (an integer, or a
// float's bits): open addressing over a flat array, probed in a line,
// grown at half full from 64 cells. A Cell has a `key` and says whether
// it is `empty()`, as a Cell{} is. A column of distinct numbers adds an
// entry per element, which a table of nodes allocated one by one made
// slower than the map it stands in front of.
template <typename Cell>
class OpenNumberTable {
 public:
  // The cell of `key`, made by `make()` the first time it is asked (then
  // `made` is set).
  template <typename Make>
  Cell& find_or_make(std::uint64_t key, Make&& make, bool& made) {
    make_room();
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      Cell& c = cells_[at];
      if (c.empty()) {
        c = make();
        ++size_;
        made = true;
        return c;
      }
      if (c.key == key) return c;
    }
  }
  // Asks for the line find_or_make(key) reads first.
  void prefetch(std::uint64_t key) const {
    if (!cells_.empty()) base::prefetch_for_read(&cells_[hash(key) & (cells_.size() - 1)]);
  }
  std::size_t size() const { return size_; }
  std::span<const Cell> cells() const { return cells_; }
  std::uint64_t bytes() const { return cells_.size() * sizeof(Cell); }
  // The bytes the table holds once `more` keys it lacks were made.
  std::uint64_t bytes_with(std::uint64_t more) const { return std::max(bytes(), bytes_for(size_ + more)); }
  void clear() {
    std::vector<Cell>().swap(cells_);
    size_ = 0;
  }
  // Grows the table where the next key it lacks would fill it past half.
  void make_room() {
    if (needs_room()) grow();
  }
  bool needs_room() const { return (size_ + 1) * 2 > cells_.size(); }
  // The bytes the table holds once `keys` distinct keys were made.
  static std::uint64_t bytes_for(std::uint64_t keys) {
    return keys == 0 ? 0 : std::max<std::uint64_t>(64, std::bit_ceil(keys * 2)) * sizeof(Cell);
  }
  // What the table allocated, in all, to make `keys` distinct keys a key at
  // a time: a block per size from 64 cells up.
  static Allocated grown_to(std::uint64_t keys) {
    if (keys == 0) return {};
    const std::uint64_t cells = bytes_for(keys) / sizeof(Cell);
    return {static_cast<std::uint64_t>(std::countr_zero(cells / 64)) + 1, (cells * 2 - 64) * sizeof(Cell)};
  }
  static std::uint64_t hash(std::uint64_t key) {
    const unsigned __int128 r = static_cast<unsigned __int128>(key ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }

 private:
  void grow() {
    std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(std::max<std::size_t>(64, cells_.size() * 2)));
    const std::size_t mask = cells_.size() - 1;
    for (const Cell& c : old) {
      if (c.empty()) continue;
      std::size_t at = hash(c.key) & mask;
      while (!cells_[at].empty()) at = (at + 1) & mask;
      cells_[at] = c;
    }
  }

  std::vector<Cell> cells_;
  std::size_t size_ = 0;
};

// The position in a group's map of each distinct number.
class NumberPositions {
 public:
  // The position of `key`, made by `make()` the first time it is asked.
  template <typename Make>
  std::size_t find_or_make(std::uint64_t key, Make&& make) {
    bool made = false;
    return table_.find_or_make(key, [&] { return Cell{key, make()}; }, made).position;
  }
  void prefetch(std::uint64_t key) const { table_.prefetch(key); }
  static std::uint64_t bytes_for(std::uint64_t keys) { return OpenNumberTable<Cell>::bytes_for(keys); }
  static Allocated grown_to(std::uint64_t keys) { return OpenNumberTable<Cell>::grown_to(keys); }
  static std::uint64_t hash(std::uint64_t key) { return OpenNumberTable<Cell>::hash(key); }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  struct Cell {
    std::uint64_t key = 0;
    std::size_t position = kEmpty;
    bool empty() const { return position == kEmpty; }
  };
  OpenNumberTable<Cell> table_;
};

// The distinct numbers a group_count() of a column of numbers alone
// gathers, in the order each first came (an integer, or a float's bits;
// each NaN apart, the map says later whether two are one key), with the
// bulk of the elements that hold it; `made` the elements that hold a
// number and `made_bulk` their bulk, `fed` the traversers the group takes.
// Gathered on the threads: the lists as large as the one-thread road grows
// them, and `positions_bytes` what its NumberPositions hold for these
// numbers, which the checks after count as held, so that memory.limit
// answers at the same step on every thread count; `one_thread` what the
// one-thread road allocates for them, which the run is charged instead of
// what the threads allocate, so that script.max_operations does the same.
struct GatheredNumbers {
  std::vector<value::Number> numbers;
  std::vector<std::uint64_t> counts;
  std::uint64_t made = 0;
  std::uint64_t made_bulk = 0;
  std::uint64_t fed = 0;
  std::uint64_t positions_bytes = 0;
  Allocated one_thread;
};

// The numbers of one share of the hashes, counted by the one thread that
// holds the share: each distinct number with its bulk and the place in the
// feed it first came at (an open table per kind, the bulk in the cell, so
// that a count is one line; each NaN apart). The caller bounds the bulks
// so that no sum passes the ceiling, and calls finish() before gather().
class NumberShare {
 public:
  static std::size_t of(value::Number n, std::size_t shares) {
    return static_cast<std::size_t>(((NumberPositions::hash(n.bits) >> 32) * shares) >> 32);
  }

  void prefetch(value::Number n) const { (n.is_int() ? ints_ : floats_).prefetch(n.bits); }

  void count(value::Number n, std::uint64_t bulk, std::uint64_t place) {
    ++made_;
    made_bulk_ += bulk;
    if (n.is_float() && std::isnan(n.float_value())) {
      const base::UnchargedAllocationScope apart;
      nans_.push_back(Entry{n.bits, bulk, place});
      return;
    }
    OpenNumberTable<Entry>& table = n.is_int() ? ints_ : floats_;
    if (table.needs_room()) {
      const base::UnchargedAllocationScope apart;
      table.make_room();
    }
    bool made = false;
    Entry& e = table.find_or_make(n.bits, [&] { return Entry{n.bits, bulk, place}; }, made);
    if (!made) e.bulk += bulk;
  }

  // The cells of a round a share counts: integers, floats but NaNs, NaNs.
  using Cells = std::array<std::uint64_t, 3>;
  // The bytes the share's tables hold, at most, beyond what they hold now,
  // once it counted `cells` (each a number it lacks, at worst).
  std::uint64_t growth_for(const Cells& cells) const {
    const std::uint64_t held_nans = nans_.capacity();
    const std::uint64_t nans =
        cells[2] == 0 ? held_nans : std::max<std::uint64_t>(held_nans, std::bit_ceil(nans_.size() + cells[2]));
    return ints_.bytes_with(cells[0]) - ints_.bytes() + floats_.bytes_with(cells[1]) - floats_.bytes() +
           (nans - held_nans) * sizeof(Entry);
  }
  // The bytes finish() takes for the share's list beside its tables.
  std::uint64_t finished_bytes() const { return (ints_.size() + floats_.size() + nans_.size()) * sizeof(Entry); }
  // The bytes gather() takes for its lists beside the shares'.
  static std::uint64_t gathered_bytes(std::span<const NumberShare> shares) {
    std::uint64_t total = 0;
    for (const NumberShare& s : shares) total += s.done_.size();
    return total == 0 ? 0 : std::bit_ceil(total) * (sizeof(value::Number) + sizeof(std::uint64_t));
  }

  // The share's numbers in the order they first came, the tables let go.
  // A float's place carries kFloatPlace.
  void finish() {
    if (!done_.empty() || (ints_.size() == 0 && floats_.size() == 0 && nans_.empty())) return;
    const base::UnchargedAllocationScope apart;
    held_ints_ = ints_.size();
    held_floats_ = floats_.size();
    done_.reserve(held_ints_ + held_floats_ + nans_.size());
    const auto take = [&](std::span<const Entry> cells, std::uint64_t kind) {
      for (const Entry& e : cells) {
        if (!e.empty()) done_.push_back(Entry{e.key, e.bulk, e.place | kind});
      }
    };
    take(ints_.cells(), 0);
    ints_.clear();
    take(floats_.cells(), kFloatPlace);
    floats_.clear();
    take(nans_, kFloatPlace);
    std::vector<Entry>().swap(nans_);
    std::sort(done_.begin(), done_.end(),
              [](const Entry& a, const Entry& b) { return (a.place & ~kFloatPlace) < (b.place & ~kFloatPlace); });
  }

  // The shares' numbers one after another in the order they first came
  // (no number is in two shares).
  static GatheredNumbers gather(std::span<const NumberShare> shares) {
    GatheredNumbers out;
    std::size_t total = 0;
    std::uint64_t ints = 0;
    std::uint64_t floats = 0;  // but NaNs
    for (const NumberShare& s : shares) {
      total += s.done_.size();
      ints += s.held_ints_;
      floats += s.held_floats_;
    }
    // Grown an entry at a time, a list doubles from one.
    const std::size_t grown = total == 0 ? 0 : std::bit_ceil(total);
    {
      const base::UnchargedAllocationScope apart;
      out.numbers.reserve(grown);
      out.counts.reserve(grown);
    }
    out.positions_bytes = NumberPositions::bytes_for(ints) + NumberPositions::bytes_for(floats);
    out.one_thread = NumberPositions::grown_to(ints);
    out.one_thread += NumberPositions::grown_to(floats);
    out.one_thread += Allocated::of_list(total, sizeof(value::Number));
    out.one_thread += Allocated::of_list(total, sizeof(std::uint64_t));
    std::vector<std::size_t> next(shares.size(), 0);
    for (;;) {
      const Entry* first = nullptr;
      std::size_t from = 0;
      for (std::size_t s = 0; s < shares.size(); ++s) {
        if (next[s] == shares[s].done_.size()) continue;
        const Entry& e = shares[s].done_[next[s]];
        if (first == nullptr || (e.place & ~kFloatPlace) < (first->place & ~kFloatPlace)) {
          first = &e;
          from = s;
        }
      }
      if (first == nullptr) break;
      ++next[from];
      const bool is_float = (first->place & kFloatPlace) != 0;
      out.numbers.push_back(value::Number{is_float ? value::NumberKind::Float64 : value::NumberKind::Int64, first->key});
      out.counts.push_back(first->bulk);
    }
    for (const NumberShare& s : shares) {
      out.made += s.made_;
      out.made_bulk += s.made_bulk_;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  struct Entry {
    std::uint64_t key = 0;  // the number's bits
    std::uint64_t bulk = 0;
    std::uint64_t place = kEmpty;
    bool empty() const { return place == kEmpty; }
  };
  // The bit of a finished entry's place that marks a float (a place is
  // below 2^63: the edges of a feed).
  static constexpr std::uint64_t kFloatPlace = std::uint64_t{1} << 63;

  OpenNumberTable<Entry> ints_;
  OpenNumberTable<Entry> floats_;
  std::vector<Entry> nans_;
  std::size_t held_ints_ = 0;  // the distinct numbers of each table, kept when they are let go
  std::size_t held_floats_ = 0;
  std::vector<Entry> done_;
  std::uint64_t made_ = 0;
  std::uint64_t made_bulk_ = 0;
};

// A group_count() of a column of numbers alone over walkers, or over the
// edges an open move of them walks, on up to as many threads as the work
// pays for, as the one-thread feed counts it. First the cells are read on
// the threads, a number and its kind each, every walker's at its place in
// the feed (over walkers, all at once, 9 bytes a walker; over an edge move,
// in rounds of walkers of edges_per_thread() edges or more, a walker's edges
// in the order of its lists with its bulk, 17 bytes an edge of the round,
// ticked and tallied as move_walkers does);
// then each thread takes a share of the numbers by their hash and reads
// the cells in order, so the numbers of a share come in the order of the
// feed, and the shares join by the place each number first came at. Only
// where no sum of bulks can pass the ceiling and the move has no edge
// filters. None where it does not apply, memory.limit leaves no room or a
// thread failed (the caller then feeds the one-thread road from the
// start); the ticks and limits of the steps the source stands for are met.
template <typename Record>
Result<std::optional<GatheredNumbers>> group_numbers_on_threads(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                                const Source<Record>& src,
                                                                const graph::PropertyColumn& column) {
  using Cell = graph::PropertyColumn::Cell;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::vector<Walker>& walkers = *src.walkers;
  const unsigned threads =
      threads_for(loop.ctx, src.move != nullptr ? g.live_edge_count() : sat_mul(walkers.size(), kSlotsPerEdgeOfWork));
  if (threads < 2) return std::optional<GatheredNumbers>();
  // What this road allocates to share the work out (the cells read, a
  // table and a list per share) is not the group's own: it is set apart,
  // and once the numbers are gathered the run is charged what the
  // one-thread road allocates for them instead (GatheredNumbers::
  // one_thread), so that script.max_operations stops the group as it
  // stops it on one thread. The large blocks are set apart where they are
  // made, so that no check on the way counts them either.
  std::optional<base::UnchargedAllocationScope> apart(std::in_place);
  // The cells read: each number's bits and a byte of its share, kFloat
  // added for a float; kNoNumber where the element holds none.
  constexpr std::uint8_t kFloat = 64;
  constexpr std::uint8_t kNoNumber = 0xff;
  static_assert(kMaxTraversalThreads <= kFloat);
  std::vector<std::uint64_t> bits;
  std::vector<std::uint8_t> codes;
  const auto read = [&](std::uint64_t at, std::uint32_t slot) {
    switch (column.cell(slot)) {
      case Cell::kInt: {
        const value::Number n = value::Number::from_int(column.int_at(slot));
        bits[at] = n.bits;
        codes[at] = static_cast<std::uint8_t>(NumberShare::of(n, threads));
        return;
      }
      case Cell::kFloat: {
        const value::Number n = value::Number::from_float(column.float_at(slot));
        bits[at] = n.bits;
        codes[at] = static_cast<std::uint8_t>(NumberShare::of(n, threads) + kFloat);
        return;
      }
      default: codes[at] = kNoNumber; return;
    }
  };
  std::vector<NumberShare> shares(threads);
  const auto mine = [&](std::uint64_t at, std::size_t s) {
    return codes[at] != kNoNumber && (codes[at] & (kFloat - 1)) == s;
  };
  const auto number_of = [&](std::uint64_t at) {
    return value::Number{codes[at] >= kFloat ? value::NumberKind::Float64 : value::NumberKind::Int64, bits[at]};
  };
  // What this road holds beside what the one-thread road holds is
  // measured before each part of it grows: the shares' tables before each
  // count, their lists before they are made. Where memory.limit leaves no
  // room, the one-thread road takes the group from the start, and meets
  // the limit as on one thread.
  const bool limited = loop.ctx.options.memory_budget.mode != BudgetMode::kOff;
  const auto room_for = [&](std::uint64_t bytes) {
    return !limited || static_cast<bool>(check_limits(loop, 0, nullptr, bytes));
  };
  // The bytes the shares' tables grow by, at most, counting the cells
  // [0, n).
  const auto growth_of = [&](std::uint64_t n) {
    std::vector<NumberShare::Cells> cells(threads, NumberShare::Cells{});
    for (std::uint64_t at = 0; at < n; ++at) {
      if (codes[at] == kNoNumber) continue;
      const value::Number number = number_of(at);
      ++cells[codes[at] & (kFloat - 1)][number.is_int() ? 0 : std::isnan(number.float_value()) ? 2 : 1];
    }
    std::uint64_t bytes = 0;
    for (unsigned s = 0; s < threads; ++s) bytes = sat_add(bytes, shares[s].growth_for(cells[s]));
    return bytes;
  };
  // Each share takes its numbers of the cells [0, n) in order, cell `at`
  // with the bulk bulk_of(at) at its place base + at, asking for the line
  // of a number some cells before it counts it; false where a thread
  // failed or memory.limit leaves no room for the tables.
  const auto count_shares = [&](std::uint64_t n, std::uint64_t base, const auto& bulk_of) -> Result<bool> {
    constexpr std::uint64_t kAhead = TraversalContext::kPrefetchDistance;
    if (limited && !room_for(growth_of(n))) return false;
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> counted,
                        in_parallel<NoPart>(
                            loop, threads, threads,
                            [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
                              for (std::size_t s = begin; s < end; ++s) {
                                NumberShare& share = shares[s];
                                for (std::uint64_t at = 0; at < n; ++at) {
                                  if (at + kAhead < n && mine(at + kAhead, s)) share.prefetch(number_of(at + kAhead));
                                  if (mine(at, s)) share.count(number_of(at), bulk_of(at), base + at);
                                }
                              }
                              return 0;
                            },
                            1));
    return counted.has_value();
  };
  // The shares' numbers in order, each on a thread; then what only this
  // road holds is let go, so that the checks after it measure what the
  // one-thread road holds there. None where memory.limit leaves no room
  // for the lists.
  const auto gather = [&]() -> Result<std::optional<GatheredNumbers>> {
    std::vector<std::uint64_t>().swap(bits);
    std::vector<std::uint8_t>().swap(codes);
    std::uint64_t finished = 0;
    for (const NumberShare& s : shares) finished = sat_add(finished, s.finished_bytes());
    if (!room_for(finished)) return std::optional<GatheredNumbers>();
    KW_TRY(on_threads_or_here(
        loop, threads, threads,
        [&](std::size_t begin, std::size_t end, NoPart&) {
          for (std::size_t s = begin; s < end; ++s) shares[s].finish();
          return std::uint64_t{0};
        },
        1));
    if (!room_for(NumberShare::gathered_bytes(shares))) return std::optional<GatheredNumbers>();
    GatheredNumbers out = NumberShare::gather(shares);
    std::vector<NumberShare>().swap(shares);
    apart.reset();
    base::thread_allocation_charge(out.one_thread.blocks, out.one_thread.bytes);
    return std::optional<GatheredNumbers>(std::move(out));
  };
  if (src.move == nullptr) {
    std::uint64_t total = 0;
    for (const Walker& w : walkers) total = sat_add(total, w.bulk);
    if (total > kMaxBulk) return std::optional<GatheredNumbers>();
    if (!check_limits(loop, 0, nullptr, sat_mul(walkers.size(), sizeof(std::uint64_t) + 1))) {
      return std::optional<GatheredNumbers>();
    }
    {
      const base::UnchargedAllocationScope made_apart;
      bits.resize(walkers.size());
      codes.resize(walkers.size());
    }
    KW_TRY(on_threads_or_here(loop, walkers.size(), threads, [&](std::size_t begin, std::size_t end, NoPart&) {
      for (std::size_t i = begin; i < end; ++i) read(i, walkers[i].vertex.slot);
      return std::uint64_t{0};
    }));
    KW_ASSIGN_OR_RETURN(const bool counted,
                        count_shares(walkers.size(), 0, [&](std::uint64_t at) { return walkers[at].bulk; }));
    if (!counted) return std::optional<GatheredNumbers>();
    KW_ASSIGN_OR_RETURN(std::optional<GatheredNumbers> out, gather());
    if (out) out->fed = walkers.size();
    return out;
  }
  const Move& move = *src.move;
  if (!move.edge_filters.empty()) return std::optional<GatheredNumbers>();
  // The edges each walker walks, on the threads; then, in order, the bound
  // on the bulks the move makes and the rounds.
  std::vector<std::uint32_t> degrees;
  {
    const base::UnchargedAllocationScope made_apart;
    degrees.resize(walkers.size());
  }
  std::atomic<bool> wide{false};  // a walker of 2^32 edges or more
  KW_TRY(on_threads_or_here(loop, walkers.size(), threads, [&](std::size_t begin, std::size_t end, NoPart&) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t d = move.degree(g, walkers[i].vertex);
      if (d > std::numeric_limits<std::uint32_t>::max()) wide.store(true, std::memory_order_relaxed);
      degrees[i] = static_cast<std::uint32_t>(d);
    }
    return std::uint64_t{0};
  }));
  if (wide.load()) return std::optional<GatheredNumbers>();
  std::vector<std::size_t> cuts{0};
  std::uint64_t bulk = 0;
  std::uint64_t widest = 0;  // the most edges a round walks
  std::uint64_t in_round = 0;
  for (std::size_t i = 0; i < walkers.size(); ++i) {
    bulk = sat_add(bulk, sat_mul(walkers[i].bulk, degrees[i]));
    in_round += degrees[i];
    if (in_round >= edges_per_thread() || i + 1 == walkers.size()) {
      cuts.push_back(i + 1);
      widest = std::max(widest, in_round);
      in_round = 0;
    }
  }
  if (bulk > kMaxBulk) return std::optional<GatheredNumbers>();
  if (!check_limits(loop, 0, nullptr,
                    sat_add(sat_mul(walkers.size(), sizeof(std::uint32_t)),
                            sat_mul(widest, sizeof(std::uint64_t) + 1 + sizeof(std::uint64_t))))) {
    return std::optional<GatheredNumbers>();
  }
  std::vector<std::uint64_t> offsets;  // of each walker's cells in the round
  std::vector<std::uint64_t> item_bulks;  // each cell's walker's bulk
  {
    const base::UnchargedAllocationScope made_apart;
    bits.resize(widest);
    codes.resize(widest);
    item_bulks.resize(widest);
  }
  MoveTally tally;
  tally.passed_up_to.assign(1, 0);
  std::uint64_t base = 0;  // the place in the feed of the round's first edge
  // A walk that met other edges than its degree counted leaves the group
  // to the one-thread road.
  std::atomic<bool> astray{false};
  for (std::size_t r = 0; r + 1 < cuts.size(); ++r) {
    const std::size_t first = cuts[r];
    const std::size_t last = cuts[r + 1];
    offsets.assign(last - first + 1, 0);
    for (std::size_t i = first; i < last; ++i) offsets[i - first + 1] = offsets[i - first] + degrees[i];
    // The round's edges, each walker's at its place, read on the threads
    // and ticked as move_walkers ticks them.
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint64_t>> walked,
                        in_parallel<std::uint64_t>(
                            loop, last - first, threads,
                            [&](std::size_t begin, std::size_t end, std::uint64_t& made) -> std::uint64_t {
                              std::uint64_t units = 0;
                              for (std::size_t k = begin; k < end; ++k) {
                                const Walker& w = walkers[first + k];
                                std::uint64_t at = offsets[k];
                                move.walk(g, w.vertex, [&](const graph::AdjacentEdge& e) {
                                  if (at == offsets[k + 1]) {
                                    astray.store(true, std::memory_order_relaxed);
                                    return;
                                  }
                                  item_bulks[at] = w.bulk;
                                  read(at++, e.edge_slot());
                                });
                                if (at != offsets[k + 1]) astray.store(true, std::memory_order_relaxed);
                                made = sat_add(made, sat_mul(degrees[first + k], w.records));
                                units += 1 + degrees[first + k];
                              }
                              return units;
                            }));
    if (!walked || astray.load()) return std::optional<GatheredNumbers>();
    for (const std::uint64_t m : *walked) tally.made = sat_add(tally.made, m);
    KW_ASSIGN_OR_RETURN(const bool counted,
                        count_shares(offsets.back(), base, [&](std::uint64_t at) { return item_bulks[at]; }));
    if (!counted) return std::optional<GatheredNumbers>();
    base += offsets.back();
  }
  std::vector<std::uint64_t>().swap(offsets);
  std::vector<std::uint64_t>().swap(item_bulks);
  std::vector<std::uint32_t>().swap(degrees);
  std::vector<std::size_t>().swap(cuts);
  KW_ASSIGN_OR_RETURN(std::optional<GatheredNumbers> out, gather());
  if (!out) return out;
  // The one-thread road meets its charge while it walks the move.
  KW_TRY(check_interrupt(loop));
  KW_TRY(check_move(loop, reqs, move, tally, false, 0, Standing::at_most(g), out->positions_bytes));
  out->fed = base;
  return out;
}

// A group_count() of a property over a source: the counts per value (each
// element's bulk), in the order the values first came, numbers read from
// the key's typed column where the graph keeps one (each distinct number
// looked up in the map once), anything else through the per-traverser road's own resolution. No
// traverser is made per element or per value; a failure is the first the
// per-traverser run meets, reported after the limits of the steps before
// the group, as there.
template <typename Record>
Result<std::optional<FrontierOutcome>> group_count_source(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                          const Source<Record>& src, const Terminal& terminal) {
  using T = Table<Record>;
  using Cell = graph::PropertyColumn::Cell;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::shared_ptr<const graph::PropertyColumn> column = g.property_column(T::kKind, terminal.key.view());
  value::TraverserValueMap map;
  std::vector<std::uint64_t> counts;
  // Where each distinct number of the column stands in the map. A NaN is
  // looked up every time: the map says whether two of them are one key.
  NumberPositions int_positions;
  NumberPositions float_positions;
  std::optional<Error> error;
  std::uint64_t made = 0;  // the elements that hold the key: values() makes a traverser each
  std::uint64_t made_bulk = 0;  // the bulk they stand for
  std::uint64_t fed = 0;   // the traversers the group takes
  std::uint64_t held = 0;  // what the one-thread road's positions hold, where the threads gathered
  // A sum past what a count holds fails as the group, at the first
  // traverser that passes it, as there.
  const auto add = [&](std::size_t position, std::uint64_t bulk) {
    if (__builtin_add_overflow(counts[position], bulk, &counts[position])) {
      error = error::bulk_overflow_error(terminal.name);
    }
  };
  const auto count = [&](value::TraverserValue key, std::uint64_t bulk) {
    bool added = false;
    const std::size_t position = step::group_position(map, std::move(key), added);
    if (added) counts.push_back(0);
    add(position, bulk);
    return position;
  };
  // As the per-traverser road makes a plain value its key; a number always
  // converts.
  const auto number_key = [](value::Number n) { return *value::traverser_value_from_value(value::Value::number(n)); };
  // Where the column holds numbers alone, every key is a number: the
  // distinct numbers and their counts are gathered first, in the order
  // they came, and the map is made once at its size (the numbers the map
  // takes for one key, an integer and an equal float, meet there), rather
  // than grown, copying its entries, a key at a time.
  const bool numbers_first = column != nullptr && column->numbers_only();
  std::vector<value::Number> numbers;
  const auto count_number = [&](value::Number n, std::uint64_t bulk) {
    if (!n.is_int() && std::isnan(n.float_value()) && !numbers_first) {
      count(number_key(n), bulk);
      return;
    }
    bool made = false;
    const auto make = [&] {
      made = true;
      if (numbers_first) {
        numbers.push_back(n);
        counts.push_back(bulk);
        return counts.size() - 1;
      }
      return count(number_key(n), bulk);
    };
    if (!n.is_int() && std::isnan(n.float_value())) {
      make();  // each NaN stands alone until the map says otherwise
      return;
    }
    const std::size_t position =
        n.is_int() ? int_positions.find_or_make(static_cast<std::uint64_t>(n.int_value()), make)
                   : float_positions.find_or_make(std::bit_cast<std::uint64_t>(n.float_value()), make);
    if (!made) add(position, bulk);
  };
  // Numbers alone, from elements all over the column (a frontier's, an
  // edge move's), in order: each cell is read some elements after its lines
  // were asked for, and each number looked up some numbers after the line
  // of its position was, so that the misses of both overlap. A scan reads
  // the column front to back and needs none of it.
  const bool scattered = numbers_first && src.walkers != nullptr;
  struct Counted {
    value::Number n;
    std::uint64_t bulk;
  };
  struct Read {
    std::uint32_t slot;
    std::uint64_t bulk;
  };
  Delayed<Counted, TraversalContext::kPrefetchDistance> lookups;
  Delayed<Read, TraversalContext::kPrefetchDistance> reads;
  const auto count_later = [&](value::Number n, std::uint64_t bulk) {
    if (n.is_int()) {
      int_positions.prefetch(static_cast<std::uint64_t>(n.int_value()));
    } else {
      float_positions.prefetch(std::bit_cast<std::uint64_t>(n.float_value()));
    }
    lookups.push(Counted{n, bulk}, [&](const Counted& c) { count_number(c.n, c.bulk); });
  };
  const auto read_number = [&](const Read& at) {
    const Cell cell = column->cell(at.slot);
    if (cell == Cell::kNone) return;
    ++made;
    made_bulk = sat_add(made_bulk, at.bulk);
    count_later(cell == Cell::kInt ? value::Number::from_int(column->int_at(at.slot))
                                   : value::Number::from_float(column->float_at(at.slot)),
                at.bulk);
  };
  const auto take = [&](std::uint32_t slot, const auto& r, std::uint64_t bulk) {
    if (!terminal.values) ++fed;
    if (error) return;
    if (scattered) {
      column->prefetch_number(slot);
      reads.push(Read{slot, bulk}, read_number);
      return;
    }
    if (column) {
      switch (column->cell(slot)) {
        case Cell::kNone: return;
        case Cell::kInt:
          ++made;
          made_bulk = sat_add(made_bulk, bulk);
          count_number(value::Number::from_int(column->int_at(slot)), bulk);
          return;
        case Cell::kFloat:
          ++made;
          made_bulk = sat_add(made_bulk, bulk);
          count_number(value::Number::from_float(column->float_at(slot)), bulk);
          return;
        case Cell::kOther: break;
      }
    }
    const ElementRef ref = r();
    bool held = false;
    T::with_property(g, *T::record(g, ref), terminal.key.view(), [&](const value::Value* v) { held = v != nullptr; });
    if (!held) return;
    ++made;
    made_bulk = sat_add(made_bulk, bulk);
    const Traverser t{terminal.values ? T::property(terminal.key, ref) : T::value_of(ref), kNoPath, bulk, kNoSack};
    Result<std::optional<value::TraverserValue>> key = step::group_key(loop.ctx, terminal.by, t);
    if (!key) {
      error = std::move(key.error());
    } else if (*key) {
      count(std::move(**key), bulk);
    }
  };
  if (src.whole_table() && column) {
    KW_TRY(src.charge_whole_table(loop, reqs));
    for (std::uint32_t slot = 0; slot < column->slots(); ++slot) {
      if (column->cell(slot) == Cell::kNone && !terminal.values) {
        if (T::at(g, slot)) ++fed;
        continue;
      }
      take(slot, [&] { return *T::at(g, slot); }, 1);
    }
  } else {
    std::optional<GatheredNumbers> gathered;
    if (scattered) {
      KW_ASSIGN_OR_RETURN(gathered, group_numbers_on_threads(loop, reqs, src, *column));
    }
    if (gathered) {
      numbers = std::move(gathered->numbers);
      counts = std::move(gathered->counts);
      made = gathered->made;
      made_bulk = gathered->made_bulk;
      held = gathered->positions_bytes;
      if (!terminal.values) fed = gathered->fed;
    } else {
      KW_TRY(src.feed(loop, reqs, take));
    }
  }
  reads.flush(read_number);
  lookups.flush([&](const Counted& c) { count_number(c.n, c.bulk); });
  if (terminal.values) {
    enter(loop, reqs, *terminal.values);
    KW_TRY(loop.tick_n(made));
    KW_TRY(check_limits(loop, made, nullptr, held));
    leave(loop, made, made_bulk - made);
    fed = made;
  }
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, terminal.last);
  KW_TRY(loop.tick_n(fed));
  if (numbers_first) {
    std::vector<std::uint64_t> gathered = std::exchange(counts, {});
    map.reserve(numbers.size());
    counts.reserve(numbers.size());
    for (std::size_t k = 0; k < numbers.size() && !error; ++k) {
      const std::size_t position = count(number_key(numbers[k]), 0);
      add(position, gathered[k]);
    }
  }
  for (std::size_t k = 0; k < counts.size() && !error; ++k) {
    if (counts[k] > kMaxBulk) error = error::bulk_overflow_error(terminal.name);
  }
  if (error) return fail(loop.wrap(std::move(*error)));
  for (std::size_t k = 0; k < counts.size(); ++k) {
    map.entry_at(k).value = value::TraverserValue::computed(value::Value::integer(static_cast<std::int64_t>(counts[k])));
  }
  TraverserBatch out;
  out.push_back(Traverser{value::TraverserValue::object(std::move(map)), kNoPath, 1, loop.ctx.initial_sack});
  KW_TRY(check_limits(loop, out.size(), nullptr, held));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), terminal.last + 1});
}

// A terminal over a source. A count reads a scan alone: the elements that
// pass, counted without a traverser each.
template <typename Record>
Result<std::optional<FrontierOutcome>> run_terminal(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                    const Source<Record>& src, const Terminal& t) {
  switch (t.kind) {
    case Terminal::Kind::kReduce: return reduce_source(loop, reqs, src, t);
    case Terminal::Kind::kGroupCount: return group_count_source(loop, reqs, src, t);
    case Terminal::Kind::kCount: break;
  }
  if (src.walkers != nullptr || (src.filters.empty() && !src.kept_all)) return std::nullopt;
  const std::span<const RecordFilter> filters = src.filters;
  KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                      scan_table<Record>(loop, reqs, filters, CountOnly{}, src.members));
  // The count is fused with the last step before it.
  const std::size_t fused = src.kept_all ? *src.kept_all : filters.back().index;
  KW_TRY(check_filters(loop, reqs, filters, kept, src.kept_all ? filters.size() : filters.size() - 1));
  enter(loop, reqs, fused);
  loop.count_next = true;
  KW_ASSIGN_OR_RETURN(TraverserBatch out,
                      loop.fused_count(filters.empty() ? src.scanned(*loop.ctx.graph) : kept.back(), true));
  KW_TRY(check_limits(loop, out.size()));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), fused + 1});
}

// order() by property keys, ascending or descending, then a limit or a
// range: what a scan of v() or e() passes needs only the first records of
// the stable sort, which the scan keeps as it goes.
struct ScanTop {
  const step::OrderClauses* clauses = nullptr;
  std::size_t order_index = 0;
  std::size_t taken_index = 0;
  std::uint64_t wanted = 0;
};

// The most records a top-k of a scan keeps; a larger limit leaves the
// order() to the per-traverser run.
constexpr std::uint64_t kMostKeptByTop = std::uint64_t{1} << 20;
// ... and keeps at most this share of the elements the scan reads.
constexpr std::uint64_t kMostShareKeptByTop = 4;

std::optional<ScanTop> scan_top_at(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                                   std::size_t i) {
  if (!entry_is<step::OrderStep>(pipeline, reqs, i)) return std::nullopt;
  ScanTop top;
  top.clauses = &dynamic_cast<const step::OrderStep*>(pipeline[i].as<step::FlatBarrierStep>())->clauses();
  if (top.clauses->refusal() || top.clauses->clauses().empty()) return std::nullopt;
  for (const step::OrderClause& c : top.clauses->clauses()) {
    if (c.order == Order::kShuffle || !c.key || c.key->kind() != step::ByProjection::Kind::kProperty) {
      return std::nullopt;
    }
  }
  top.order_index = i++;
  while (i < pipeline.size() && pipeline[i].is_modulator()) ++i;
  if (i >= pipeline.size() || requirement_at(reqs, i).mode != PathMode::kNone) return std::nullopt;
  const std::optional<std::uint64_t> wanted = step::records_taken(pipeline[i]);
  if (!wanted || *wanted == 0 || *wanted > kMostKeptByTop) return std::nullopt;
  top.taken_index = i;
  top.wanted = *wanted;
  return top;
}

bool top_stands_at(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs, std::size_t i) {
  return scan_top_at(pipeline, reqs, i).has_value();
}

// A move's top-k reads the keys of every edge it feeds, where the edges lie
// in the keys' columns (their slots) in no order the walk follows. Where
// the walkers feed a good share of the edges, one pass over the edge table
// in slot order finds the first key that the best `wanted` edges fed reach,
// each edge counted once (it is fed once at least, so as many records
// reach that key) and only where it holds every key of the order (an edge
// without one is dropped by the order); no record whose first key falls
// short of it can stand among the first of the sort, whatever the later
// keys say. A bit an edge then marks those that reach it, and a bit a
// vertex the vertices whose lists of the move hold one: the walk reads the
// keys of those edges alone, and walks the lists of those vertices alone
// (another walker's edges are only counted). The first key is compared as
// a double where its column mixes integers and floats: rounding keeps the
// order (a key the double puts strictly before another sorts strictly
// before it), and ties at the bound are kept. None where that does not
// hold: a first key other than a column of numbers (a NaN found among them
// too), a later key no column answers, filters on the move's edges, few
// edges fed. Each pass over the table ticks for the slots it read, so that
// a time-out or an interruption stops it at once on the largest graphs.

// Slots a pass over a table reads between two interruption ticks.
constexpr std::uint32_t kSlotsPerTick = 1U << 14;

struct InReach {
  std::vector<std::uint64_t> edges;     // a bit per edge slot
  std::vector<std::uint64_t> vertices;  // a bit per vertex slot

  bool empty() const { return edges.empty(); }
  static bool has(const std::vector<std::uint64_t>& bits, std::uint32_t slot) {
    return ((bits[slot >> 6] >> (slot & 63)) & 1) != 0;
  }
  static void set(std::vector<std::uint64_t>& bits, std::uint32_t slot) {
    bits[slot >> 6] |= std::uint64_t{1} << (slot & 63);
  }
};

template <typename Number, typename Read>
Result<InReach> edges_in_reach_of(const StepLoop& loop, const Move& move, const std::vector<Walker>& walkers,
                                  const graph::PropertyColumn& col,
                                  std::span<const graph::PropertyColumn* const> later, bool descending,
                                  std::uint64_t wanted, const Read& read) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::uint32_t vertex_slots = g.vertex_slot_count();
  std::vector<std::uint64_t> walked((std::size_t{vertex_slots} + 63) / 64, 0);
  for (const Walker& w : walkers) {
    if (w.bulk != 0) InReach::set(walked, w.vertex.slot);
  }
  const auto is_walked = [&](std::uint32_t v) { return v < vertex_slots && InReach::has(walked, v); };
  const bool out = move.first == EdgeDirection::kOut || move.second == EdgeDirection::kOut;
  const bool in = move.first == EdgeDirection::kIn || move.second == EdgeDirection::kIn;
  const auto label_fed = [&](graph::EdgeLabelId label) {
    return !move.labels || std::find(move.labels->begin(), move.labels->end(), label) != move.labels->end();
  };
  const auto keyed_later = [&](std::uint32_t slot) {
    return std::all_of(later.begin(), later.end(), [slot](const graph::PropertyColumn* c) {
      return c->cell(slot) != graph::PropertyColumn::Cell::kNone;
    });
  };
  const auto better = [descending](Number a, Number b) { return descending ? a > b : a < b; };
  // The best keys so far, the worst of them first.
  std::vector<Number> best;
  best.reserve(static_cast<std::size_t>(wanted));
  const std::uint32_t cells = col.slots();
  const graph::PropertyColumn::Cell* cell = col.cells();
  std::uint32_t unticked = 0;
  for (const ElementRef r : g.edges()) {
    if (++unticked == kSlotsPerTick) {
      KW_TRY(loop.tick_n(unticked));
      unticked = 0;
    }
    if (r.slot >= cells || cell[r.slot] == graph::PropertyColumn::Cell::kNone) continue;
    const graph::EdgeRecord& e = *g.edge(r);
    if (!(out && is_walked(e.source)) && !(in && is_walked(e.target))) continue;
    if (!label_fed(e.label) || !keyed_later(r.slot)) continue;
    const Number x = read(r.slot);
    if constexpr (std::is_floating_point_v<Number>) {
      if (std::isnan(x)) return InReach{};
    }
    if (best.size() < wanted) {
      best.push_back(x);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(x, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = x;
      std::push_heap(best.begin(), best.end(), better);
    }
  }
  if (best.size() < wanted) return InReach{};
  const Number bound = best.front();
  InReach reach;
  reach.edges.assign((std::size_t{g.edge_slot_count()} + 63) / 64, 0);
  reach.vertices.assign(walked.size(), 0);
  for (std::uint32_t slot = 0; slot < cells && slot < g.edge_slot_count(); ++slot) {
    if (++unticked == kSlotsPerTick) {
      KW_TRY(loop.tick_n(unticked));
      unticked = 0;
    }
    if (cell[slot] == graph::PropertyColumn::Cell::kNone || better(bound, read(slot))) continue;
    const std::optional<ElementRef> r = g.edge_at(slot);
    if (!r) continue;
    InReach::set(reach.edges, slot);
    const graph::EdgeRecord& e = *g.edge(*r);
    if (out && e.source < vertex_slots) InReach::set(reach.vertices, e.source);
    if (in && e.target < vertex_slots) InReach::set(reach.vertices, e.target);
  }
  KW_TRY(loop.tick_n(unticked));
  return reach;
}

Result<InReach> edges_in_reach(const StepLoop& loop, const Move& move, const std::vector<Walker>& walkers,
                               std::span<const std::shared_ptr<const graph::PropertyColumn>> columns,
                               const step::OrderClause& first, std::uint64_t wanted, std::uint64_t fed) {
  const graph::PropertyColumn* col = columns.front().get();
  if (col == nullptr || !col->numbers_only() || !move.edge_filters.empty() ||
      fed < loop.ctx.graph->live_edge_count() / 4) {
    return InReach{};
  }
  std::vector<const graph::PropertyColumn*> later;
  for (std::size_t c = 1; c < columns.size(); ++c) {
    if (columns[c] == nullptr) return InReach{};
    later.push_back(columns[c].get());
  }
  const bool descending = first.order == Order::kDesc;
  if (col->float_only()) {
    return edges_in_reach_of<double>(loop, move, walkers, *col, later, descending, wanted,
                                     [col](std::uint32_t slot) { return col->float_at(slot); });
  }
  if (col->int_only()) {
    return edges_in_reach_of<std::int64_t>(loop, move, walkers, *col, later, descending, wanted,
                                           [col](std::uint32_t slot) { return col->int_at(slot); });
  }
  return edges_in_reach_of<double>(loop, move, walkers, *col, later, descending, wanted, [col](std::uint32_t slot) {
    return col->cell(slot) == graph::PropertyColumn::Cell::kInt ? static_cast<double>(col->int_at(slot))
                                                                 : col->float_at(slot);
  });
}

// The top-k of a source (scan_top_at): the elements a scan passes, or the
// edges an open move of walkers hands on, keyed as order() keys them (a
// number from the key's column where its cell holds one, else as order()
// reads the element; an element a key does not answer is dropped), the
// best `wanted` kept in a heap whose worst goes first, ties kept in the
// feed's order, so the records handed to the limit are the first of the
// stable sort of every element, each with the bulk of the traverser it
// stands for (order() keeps `wanted` traversers, which hold at least as
// many records). The order() is charged a tick per element it keys and the
// limits of what it keeps.
template <typename Record>
Result<std::optional<FrontierOutcome>> top_of_scan(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                   const Source<Record>& src, const ScanTop& top) {
  using T = Table<Record>;
  TraversalContext& ctx = loop.ctx;
  const graph::TraversalGraph& g = *ctx.graph;
  // The elements the source feeds: a move's edges, else what the scan reads.
  std::uint64_t fed = src.scanned(g);
  if (src.walkers != nullptr) {
    fed = 0;
    for (const Walker& w : *src.walkers) {
      // A traverser of bulk 0 stands for no record: order() sorts them all.
      if (w.bulk == 0) return std::nullopt;
      fed = sat_add(fed, src.move != nullptr ? src.move->degree(g, w.vertex) : 1);
    }
  }
  // First records that are a good share of what the scan reads are as
  // cheap to sort whole, and the records the heap keeps for them could
  // hold more than the traversers of the whole order: the order() takes
  // them on its own road.
  if (top.wanted > fed / kMostShareKeptByTop) return std::nullopt;
  const std::vector<step::OrderClause>& clauses = top.clauses->clauses();
  const std::size_t width = clauses.size();
  std::vector<std::shared_ptr<const graph::PropertyColumn>> columns(width);
  for (std::size_t c = 0; c < width; ++c) columns[c] = g.property_column(T::kKind, clauses[c].key->key().view());
  // The edges whose key may stand among the first, where a pass finds them.
  InReach in_reach;
  if constexpr (std::is_same_v<Record, graph::EdgeRecord>) {
    if (src.move != nullptr) {
      KW_ASSIGN_OR_RETURN(in_reach, edges_in_reach(loop, *src.move, *src.walkers, columns, clauses.front(), top.wanted,
                                                   fed));
    }
  }
  // Each kept record's keys stand in one array, `width` values apiece,
  // where its place names them: a record then costs its keys and two
  // words, with no block of its own.
  struct Kept {
    std::uint64_t seen;  // its place in the feed
    ElementRef ref;
    std::uint64_t bulk;
    std::uint32_t keys;  // its keys' place in `stored`
  };
  std::vector<value::Value> stored;
  const auto keys_of = [&](const Kept& k) { return std::span<const value::Value>(stored).subspan(std::size_t{k.keys} * width, width); };
  // Whether `a` sorts before `b`.
  const auto before = [&](std::span<const value::Value> a, std::uint64_t at_a, std::span<const value::Value> b,
                          std::uint64_t at_b) {
    for (std::size_t c = 0; c < width; ++c) {
      const std::weak_ordering o = value::total_order_values(a[c], b[c]);
      if (o == 0) continue;
      return clauses[c].order == Order::kDesc ? o > 0 : o < 0;
    }
    return at_a < at_b;
  };
  const auto heap_order = [&](const Kept& a, const Kept& b) { return before(keys_of(a), a.seen, keys_of(b), b.seen); };
  std::vector<Kept> heap;
  std::vector<value::Value> keys;
  std::uint64_t seen = 0;
  std::optional<Error> failed;
  // What the heap holds counts towards memory.limit as it grows (a
  // counting budget sees its blocks already).
  const bool counted = ctx.options.memory_budget.mode == BudgetMode::kCounting;
  const auto held_bytes = [&]() -> std::uint64_t {
    return counted ? 0 : heap.capacity() * sizeof(Kept) + stored.capacity() * sizeof(value::Value);
  };
  std::size_t checked = 0;
  Status refused;
  const auto take = [&](std::uint32_t slot, const auto& ref, std::uint64_t bulk) {
    if (failed || !refused.has_value()) return;
    if (!in_reach.empty() && !InReach::has(in_reach.edges, slot)) {
      ++seen;
      return;
    }
    keys.clear();
    bool keyed = true;
    for (std::size_t c = 0; c < width && keyed; ++c) {
      const graph::PropertyColumn* col = columns[c].get();
      const graph::PropertyColumn::Cell cell = col != nullptr ? col->cell(slot) : graph::PropertyColumn::Cell::kOther;
      if (cell == graph::PropertyColumn::Cell::kInt || cell == graph::PropertyColumn::Cell::kFloat) {
        keys.push_back(col->number_at(slot));
      } else if (cell == graph::PropertyColumn::Cell::kNone) {
        keyed = false;
      } else {
        keys.clear();
        const Traverser t(T::value_of(ref()), kNoPath, 1, kNoSack);
        Result<bool> read = top.clauses->append_keys(ctx, t, keys);
        if (!read.has_value()) {
          failed = std::move(read.error());
          return;
        }
        keyed = *read;
        break;
      }
    }
    const std::uint64_t at = seen++;
    if (!keyed) return;
    if (heap.size() == top.wanted) {
      if (!before(keys, at, keys_of(heap.front()), heap.front().seen)) return;
      std::pop_heap(heap.begin(), heap.end(), heap_order);
      Kept& k = heap.back();
      std::move(keys.begin(), keys.end(), stored.begin() + static_cast<std::ptrdiff_t>(std::size_t{k.keys} * width));
      k.seen = at;
      k.ref = ref();
      k.bulk = bulk;
    } else {
      if (heap.size() - checked >= kGrowthCheckRecords) {
        checked = heap.size();
        // Refused again below, at the order()'s place.
        refused = check_memory(loop, 0, nullptr, held_bytes());
        if (!refused.has_value()) return;
      }
      std::move(keys.begin(), keys.end(), std::back_inserter(stored));
      heap.push_back(Kept{at, ref(), bulk, static_cast<std::uint32_t>(heap.size())});
    }
    std::push_heap(heap.begin(), heap.end(), heap_order);
  };
  if constexpr (std::is_same_v<Record, graph::EdgeRecord>) {
    if (!in_reach.empty()) {
      // The move's walk as Source::feed makes it (its ticks, its tally),
      // the lists of a vertex without an edge in reach counted, not walked.
      const Move& move = *src.move;
      MoveTally tally;
      tally.passed_up_to.assign(1, 0);
      for (const Walker& w : *src.walkers) {
        std::uint64_t edges = 0;
        if (InReach::has(in_reach.vertices, w.vertex.slot)) {
          move.walk_placed(g, w.vertex, [&](const graph::AdjacentEdge& e, EdgePlace) {
            ++edges;
            take(e.edge_slot(), [&e] { return e.edge(); }, w.bulk);
          });
        } else {
          edges = move.degree(g, w.vertex);
          seen += edges;
        }
        tally.made = sat_add(tally.made, sat_mul(edges, w.records));
        KW_TRY(loop.tick());
        KW_TRY(loop.tick_n(edges));
      }
      KW_TRY(check_move(loop, reqs, move, tally, false, 0, Standing::at_most(g)));
    } else {
      KW_TRY(src.feed(loop, reqs, take));
    }
  } else {
    KW_TRY(src.feed(loop, reqs, take));
  }
  enter(loop, reqs, top.order_index);
  if (failed) return fail(loop.wrap(std::move(*failed)));
  if (!refused.has_value()) {
    KW_TRY(check_memory(loop, 0, nullptr, held_bytes()));
    return fail(std::move(refused.error()));
  }
  KW_TRY(loop.tick_n(seen));
  std::sort_heap(heap.begin(), heap.end(), heap_order);
  // The keys are done with before the records handed on are made.
  decltype(stored)().swap(stored);
  TraverserBatch out;
  KW_TRY(reserve_checked(loop, out, heap.size()));
  for (const Kept& k : heap) out.push_back(Traverser{T::value_of(k.ref), kNoPath, k.bulk, ctx.initial_sack});
  decltype(heap)().swap(heap);
  KW_TRY(check_limits(loop, out.size(), &out));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), top.taken_index});
}

// Where the values of one edge key are read during a move's walk: per side
// of the move, the key's column laid out along that side's lists where the
// graph keeps or makes one (graph::EdgeColumnAlong), else the slot column.
// Along the lists, a walk of a vertex's edges reads its cells front to
// back where the slot column has them all over (the incoming edges of a
// vertex were added at any time). A copy is asked to be made only for a
// walk from enough walkers to read a good share of the edges, as making it
// reads every edge once.
class EdgeKeyReads {
 public:
  EdgeKeyReads(const graph::TraversalGraph& g, const Move& move, std::string_view key, std::size_t walkers,
               std::shared_ptr<const graph::PropertyColumn> by_slot)
      : by_slot_(std::move(by_slot)) {
    if (by_slot_ == nullptr) return;
    const bool many = walkers * kSlotsPerTraverser >= g.vertex_slot_count();
    along_[0] = g.edge_column_along(key, move.first, many);
    if (move.second) along_[1] = g.edge_column_along(key, *move.second, many);
  }

  // The slot column (none where the graph keeps none for the key).
  const graph::PropertyColumn* by_slot() const { return by_slot_.get(); }
  // The copy along the lists of a side of the move, if one stands.
  const std::shared_ptr<const graph::EdgeColumnAlong>& copy(std::size_t side) const { return along_[side]; }
  // The column an edge met at `p` by the walk from vertex slot `from` is
  // read in, and where: at(). Only where by_slot().
  const graph::PropertyColumn& column(EdgePlace p) const {
    return along_[p.side] ? along_[p.side]->column() : *by_slot_;
  }
  std::uint32_t at(std::uint32_t from, EdgePlace p, std::uint32_t edge_slot) const {
    return along_[p.side] ? along_[p.side]->first(from) + p.place : edge_slot;
  }
  // For a walker some places ahead (graph::EdgeColumnAlong::prefetch_first
  // and prefetch_cells).
  void prefetch_first(std::uint32_t from) const {
    for (const auto& a : along_) {
      if (a) a->prefetch_first(from);
    }
  }
  void prefetch_cells(std::uint32_t from) const {
    for (const auto& a : along_) {
      if (a) a->prefetch_cells(from);
    }
  }

 private:
  std::shared_ptr<const graph::PropertyColumn> by_slot_;
  std::array<std::shared_ptr<const graph::EdgeColumnAlong>, 2> along_;
};

// The first edge filter of a move answered for every cell of the copies
// along the lists of its key (graph::EdgeColumnAlong), a bit per cell of
// each side: a walk of a vertex's edges then reads its bits front to back,
// where a bit per edge slot is read at random. The copies are those `reads`
// holds where the filter tests the key read, else those the graph keeps
// for the filter's key (none is made for the bits alone).
class AlongTests {
 public:
  // None where a side has no copy.
  static Result<std::optional<AlongTests>> of(const StepLoop& loop, const Move& move, const EdgeKeyReads& reads,
                                              std::string_view read_key,
                                              const ColumnFilters<graph::EdgeRecord>& tests, unsigned threads) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    const std::optional<std::string_view> key = tests.first_key();
    if (!key) return std::optional<AlongTests>();
    AlongTests made;
    for (std::size_t side = 0; side < (move.second ? 2U : 1U); ++side) {
      std::shared_ptr<const graph::EdgeColumnAlong>& copy = made.copies_[side];
      copy = *key == read_key ? reads.copy(side)
                              : g.edge_column_along(*key, side == 0 ? move.first : *move.second, false);
      if (copy == nullptr) return std::optional<AlongTests>();
      const graph::PropertyColumn& c = copy->column();
      std::vector<std::uint64_t>& bits = made.bits_[side];
      bits.resize((std::size_t{c.slots()} + 63) / 64);
      const auto fill = [&](std::size_t begin, std::size_t end, NoPart&) -> std::uint64_t {
        for (std::size_t w = begin; w < end; ++w) {
          const auto base = static_cast<std::uint32_t>(w * 64);
          bits[w] = tests.first_mask_in(c, base, std::min<std::uint32_t>(64, c.slots() - base));
        }
        return 0;
      };
      KW_TRY(on_threads_or_here(loop, bits.size(), threads, fill));
    }
    return std::optional<AlongTests>(std::move(made));
  }

  // Whether the edge met at `p` by the walk from vertex slot `from` passes.
  bool passes(std::uint32_t from, EdgePlace p) const {
    const std::uint32_t cell = copies_[p.side]->first(from) + p.place;
    return ((bits_[p.side][cell >> 6] >> (cell & 63)) & 1) != 0;
  }
  // A side's bits, one per cell of its copy.
  const std::uint64_t* bits(unsigned side) const { return bits_[side].data(); }

 private:
  std::array<std::shared_ptr<const graph::EdgeColumnAlong>, 2> copies_;
  std::array<std::vector<std::uint64_t>, 2> bits_;
};

// What a thread of an edge reduction adds up: its tally, the numbers its
// walkers made and the bulks they stand for (saturating, as a bulk), and
// those bulks exactly while they stay below 2^64 (a mean's count).
struct EdgeReduction {
  BitTally tally;
  std::uint64_t made = 0;
  std::uint64_t bulk = 0;
  std::uint64_t count = 0;
  bool counted = true;

  void add_made(std::uint64_t n, std::uint64_t walker_bulk) {
    made += n;
    bulk = sat_add(bulk, sat_mul(n, walker_bulk));
    std::uint64_t c = 0;
    counted = counted && !__builtin_mul_overflow(n, walker_bulk, &c) && !__builtin_add_overflow(count, c, &count);
  }
  void add(const EdgeReduction& other) {
    tally.add(other.tally);
    made += other.made;
    bulk = sat_add(bulk, other.bulk);
    counted = counted && other.counted && !__builtin_add_overflow(count, other.count, &count);
  }
};

// The items an edge reduction's walkers make (walk_in_order's bound and
// make over `walkers` walkers), folded into `reducer` on the calling
// thread walker after walker, as the per-traverser run feeds them. Where
// `products`, each item is a number's product with its walker's bulk,
// made as the reducer makes it, and a mean only adds them up into
// `mean_total`, in order (the same rounding). Where no bulk weighs them
// (min() and max() take none, a sum's products carry theirs, and the
// integers of a sum whose walkers all have bulk 1 stand as they are) a
// chunk's items go in as one run; else each walker's with bulk_of(i).
// None where walk_in_order gives up.
template <typename Item, typename Part, typename Bound, typename Make, typename BulkOf>
Result<std::optional<std::vector<Part>>> fold_edge_items(const StepLoop& loop, std::size_t walkers, unsigned threads,
                                                         Bound&& bound, Make&& make, BulkOf&& bulk_of,
                                                         bool bulks_all_one, step::ReducingStep::Kind kind,
                                                         graph::PropertyColumn::Cell all, bool products,
                                                         TableReducer& reducer, double& mean_total) {
  using K = step::ReducingStep::Kind;
  if (products && kind == K::kMean) {
    return walk_in_order<Item, Part>(loop, walkers, threads, bound, make,
                                     [&](std::size_t, std::size_t, const Item* items, std::uint64_t n) {
                                       double t = mean_total;
                                       for (std::uint64_t k = 0; k < n; ++k) {
                                         t += std::bit_cast<double>(TaggedNumber::bits_of(items[k]));
                                       }
                                       mean_total = t;
                                     });
  }
  if (products || kind == K::kMin || kind == K::kMax || (kind == K::kSum && bulks_all_one)) {
    return walk_in_order<Item, Part>(loop, walkers, threads, bound, make,
                                     [&](std::size_t, std::size_t, const Item* items, std::uint64_t n) {
                                       reducer.add_numbers(items, n, all, 1);
                                     });
  }
  return walk_in_order<Item, Part>(loop, walkers, threads, bound, make,
                                   [&](std::size_t i, const Item* items, std::uint32_t n) {
                                     reducer.add_numbers(items, n, all, bulk_of(i));
                                   });
}

// What an edge reduction's threads added up (`sums`) made into its answer:
// a mean's products summed in `mean_total` (where `mean_products`), the
// limits of the open move, then the reduction's.
Result<std::optional<FrontierOutcome>> finish_edge_items(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                         const Move& move, const Terminal& terminal,
                                                         TableReducer&& reducer, bool mean_products,
                                                         double mean_total, const EdgeReduction& sums) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  if (mean_products) {
    reducer.add_mean_products(mean_total, sums.counted ? std::optional<std::uint64_t>(sums.count) : std::nullopt);
  }
  const MoveTally tally = sums.tally.tally(move.edge_filters.size());
  KW_TRY(check_move(loop, reqs, move, tally, false, 0, Standing::at_most(g)));
  return finish_reduction(loop, reqs, terminal, std::move(reducer), sums.made, sums.bulk, g.live_edge_count());
}

// A reduction whose answer the order of its numbers does not show, of the
// numbers an edge reduction's walkers make, each of one kind (`all`): min()
// or max(), or the sum() of integers that 32 bits hold, each of bulk 1 (no
// sum of fewer than 2^32 of them leaves 64 bits, so each add is exact and
// none fails). Each chunk of walkers keeps its own extreme or sum as it
// walks, the extreme as a run of the numbers gives it
// (TableReducer::add_numbers: the first of equal extremes, a NaN passed
// over), and this thread takes the chunks' answers in chunk order, which is
// what the run of every number in walk order gives. No number is held:
// make(begin, end, put, made, part) hands each to put() as it walks, on the
// threads, in any order of the chunks. None where a thread failed.
template <typename Make>
Result<std::optional<FrontierOutcome>> reduce_edges_by_chunks(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                              const Move& move, std::span<const Walker> walkers,
                                                              const Terminal& terminal, unsigned threads,
                                                              graph::PropertyColumn::Cell all, TableReducer&& reducer,
                                                              Make&& make) {
  using Cell = graph::PropertyColumn::Cell;
  using K = step::ReducingStep::Kind;
  const bool is_max = terminal.reduce == K::kMax;
  const bool sum = terminal.reduce == K::kSum;
  struct Answer {
    std::uint64_t bits = 0;
    bool any = false;
  };
  std::vector<Answer> answers((walkers.size() + kParallelChunk - 1) / kParallelChunk);
  const auto chunk = [&](std::size_t begin, std::size_t end, EdgeReduction& p) -> std::uint64_t {
    std::array<std::uint32_t, kParallelChunk> made{};
    std::uint64_t units = 0;
    Answer a;
    if (all == Cell::kFloat) {
      double r = std::numeric_limits<double>::quiet_NaN();
      units = make(begin, end, [&](std::uint64_t bits) {
        const double x = std::bit_cast<double>(bits);
        if (std::isnan(r) || (is_max ? x > r : x < r)) r = x;
        a.any = true;
      }, made.data(), p);
      a.bits = std::bit_cast<std::uint64_t>(r);
    } else if (sum) {
      std::int64_t t = 0;
      units = make(begin, end, [&](std::uint64_t bits) {
        t += static_cast<std::int64_t>(bits);
        a.any = true;
      }, made.data(), p);
      a.bits = static_cast<std::uint64_t>(t);
    } else {
      std::int64_t r = is_max ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      units = make(begin, end, [&](std::uint64_t bits) {
        const auto x = static_cast<std::int64_t>(bits);
        r = is_max ? std::max(r, x) : std::min(r, x);
        a.any = true;
      }, made.data(), p);
      a.bits = static_cast<std::uint64_t>(r);
    }
    for (std::size_t i = begin; i < end; ++i) p.add_made(made[i - begin], walkers[i].bulk);
    answers[begin / kParallelChunk] = a;
    return units;
  };
  EdgeReduction sums;
  {
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<EdgeReduction>> parts,
                        in_parallel<EdgeReduction>(loop, walkers.size(), threads, chunk));
    if (!parts) return std::optional<FrontierOutcome>();
    for (const Answer& a : answers) {
      if (a.any) reducer.add_numbers(&a.bits, 1, all, 1);
    }
    for (const EdgeReduction& p : *parts) sums.add(p);
  }
  // The limits then see what the walk of one thread holds at its end.
  std::vector<Answer>().swap(answers);
  return finish_edge_items(loop, reqs, move, terminal, std::move(reducer), false, 0.0, sums);
}

// reduce_edges_in_parallel's walk, its numbers held as `Item`s.
template <typename Item>
Result<std::optional<FrontierOutcome>> reduce_edges_in_order(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                            const Move& move, std::span<const Walker> walkers,
                                                            const Terminal& terminal, const EdgeKeyReads& reads,
                                                            const ColumnFilters<graph::EdgeRecord>& edge_tests,
                                                            const AlongTests* along_tests, unsigned threads) {
  using Cell = graph::PropertyColumn::Cell;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const bool tested = !move.edge_filters.empty();
  const Cell all = reads.by_slot()->int_only() ? Cell::kInt : Cell::kFloat;
  // Where every label passes and each side's values (and filter bits)
  // stand along its lists, the walk reads the copies alone, by place: a
  // list's length is its copy's, and no adjacency entry is read.
  const bool by_places = !move.labels && reads.copy(0) != nullptr &&
                         (!move.second || reads.copy(1) != nullptr) && (!tested || along_tests != nullptr);
  // The length of a side's list from vertex slot `from`, from its copy (a
  // vertex added since it was made has no edges yet).
  const auto places = [&](std::uint32_t from, unsigned side) -> std::uint32_t {
    const graph::EdgeColumnAlong& copy = *reads.copy(side);
    return from < copy.vertex_slots() ? copy.first(from + 1) - copy.first(from) : 0;
  };
  // A mean, or a sum of floats: the threads make each number's product with
  // its walker's bulk, as the reducer would (a sum takes a number of bulk 1
  // as it stands), and the fold on this thread only adds them up, in walk
  // order (the same rounding).
  using K = step::ReducingStep::Kind;
  const bool mean = terminal.reduce == K::kMean;
  const bool products = std::is_same_v<Item, std::uint64_t> && (mean || (terminal.reduce == K::kSum && all == Cell::kFloat));
  // By places, a walker's cells stand side by side in each copy: the walk
  // reads each list's run front to back (newest edge last in the copy, so
  // from its end), the runs of the walkers some places ahead asked for
  // before, and each number handed to put(item) as it is read.
  const auto make_placed = [&](std::size_t begin, std::size_t end, auto&& put, std::uint32_t* made,
                               EdgeReduction& p) {
    std::uint64_t units = 0;
    const unsigned sides = move.second ? 2U : 1U;
    const auto run_of = [&](std::uint32_t from, unsigned side) -> std::pair<std::uint32_t, std::uint32_t> {
      const graph::EdgeColumnAlong& copy = *reads.copy(side);
      if (from >= copy.vertex_slots()) return {0, 0};
      const std::uint32_t first = copy.first(from);
      return {first, copy.first(from + 1) - first};
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kAdjacencyAhead < walkers.size()) reads.prefetch_first(walkers[i + kAdjacencyAhead].vertex.slot);
      if (i + kListsAhead < walkers.size()) {
        const std::uint32_t ahead = walkers[i + kListsAhead].vertex.slot;
        for (unsigned side = 0; side < sides; ++side) {
          const auto [first, n] = run_of(ahead, side);
          if (n == 0) continue;
          const graph::PropertyColumn& c = reads.copy(side)->column();
          c.prefetch_number(first);
          c.prefetch_number(first + n - 1);
          if (tested) base::prefetch_for_read(along_tests->bits(side) + (first >> 6));
        }
      }
      const Walker& w = walkers[i];
      const auto walker = static_cast<std::uint32_t>(i - begin);
      const double bulk = static_cast<double>(w.bulk);
      std::uint64_t edges = 0;
      std::uint64_t passed = 0;
      for (unsigned side = 0; side < sides; ++side) {
        const auto [first, n] = run_of(w.vertex.slot, side);
        const graph::PropertyColumn& c = reads.copy(side)->column();
        const std::uint64_t* const pass = tested ? along_tests->bits(side) : nullptr;
        edges += n;
        for (std::uint32_t cell = first + n; cell-- > first;) {
          if (pass != nullptr && ((pass[cell >> 6] >> (cell & 63)) & 1) == 0) continue;
          ++passed;
          const Cell kind = c.cell(cell);
          if (kind != Cell::kInt && kind != Cell::kFloat) continue;
          if constexpr (std::is_same_v<Item, TaggedNumber>) {
            put(TaggedNumber{kind == Cell::kInt ? static_cast<std::uint64_t>(c.int_at(cell))
                                                : std::bit_cast<std::uint64_t>(c.float_at(cell)),
                             kind});
          } else if (products && (mean || w.bulk != 1)) {
            const double x = kind == Cell::kInt ? static_cast<double>(c.int_at(cell)) : c.float_at(cell);
            put(std::bit_cast<std::uint64_t>(bulk * x));
          } else {
            put(kind == Cell::kInt ? static_cast<std::uint64_t>(c.int_at(cell))
                                   : std::bit_cast<std::uint64_t>(c.float_at(cell)));
          }
          ++made[walker];
        }
      }
      p.tally.add_walker(edges, passed, w.records);
      units += edges + 1;
    }
    return units;
  };
  const auto make_walked = [&](std::size_t begin, std::size_t end, auto&& put, std::uint32_t* made,
                               EdgeReduction& p) {
    std::uint64_t units = 0;
    // The column lines of the edge some places ahead are asked for before
    // the edge is read, so that the misses overlap; `owner` is the walker
    // each held edge is of, `from` the column it is read in.
    std::array<std::uint32_t, TraversalContext::kPrefetchDistance> ahead{};
    std::array<std::uint32_t, TraversalContext::kPrefetchDistance> owner{};
    std::array<const graph::PropertyColumn*, TraversalContext::kPrefetchDistance> from{};
    std::size_t held = 0;
    std::size_t at = 0;
    const auto read = [&](const graph::PropertyColumn& c, std::uint32_t slot, std::uint32_t walker) {
      const Cell cell = c.cell(slot);
      std::uint64_t bits = 0;
      if (cell == Cell::kInt) {
        bits = static_cast<std::uint64_t>(c.int_at(slot));
      } else if (cell == Cell::kFloat) {
        bits = std::bit_cast<std::uint64_t>(c.float_at(slot));
      } else {
        return;
      }
      if constexpr (std::is_same_v<Item, TaggedNumber>) {
        put(TaggedNumber{bits, cell});
      } else if (products && (mean || walkers[begin + walker].bulk != 1)) {
        const double x = cell == Cell::kInt ? static_cast<double>(c.int_at(slot)) : c.float_at(slot);
        put(std::bit_cast<std::uint64_t>(static_cast<double>(walkers[begin + walker].bulk) * x));
      } else {
        put(bits);
      }
      ++made[walker];
    };
    for (std::size_t i = begin; i < end; ++i) {
      const Walker& w = walkers[i];
      // The walkers stand in first-touch order, at vertices all over the
      // tables: the lists of the next ones are asked for ahead.
      if (i + kAdjacencyAhead < walkers.size()) {
        if (!by_places) g.prefetch_adjacency(walkers[i + kAdjacencyAhead].vertex.slot);
        reads.prefetch_first(walkers[i + kAdjacencyAhead].vertex.slot);
      }
      if (i + kListsAhead < walkers.size()) {
        if (!by_places) g.prefetch_adjacent_edges(walkers[i + kListsAhead].vertex.slot, move.first);
        reads.prefetch_cells(walkers[i + kListsAhead].vertex.slot);
      }
      std::uint64_t edges = 0;
      std::uint64_t passed = 0;
      // An edge at `place`; its slot is read only where no copy serves.
      const auto visit = [&](EdgePlace place, std::uint32_t edge_slot) {
        ++edges;
        const std::uint32_t cell_at = reads.at(w.vertex.slot, place, edge_slot);
        if (tested && !(along_tests != nullptr ? along_tests->passes(w.vertex.slot, place)
                                               : edge_tests.first_bit(edge_slot))) {
          return;
        }
        ++passed;
        const graph::PropertyColumn& c = reads.column(place);
        c.prefetch_number(cell_at);
        if (held == ahead.size()) read(*from[at], ahead[at], owner[at]);
        ahead[at] = cell_at;
        owner[at] = static_cast<std::uint32_t>(i - begin);
        from[at] = &c;
        at = (at + 1) % ahead.size();
        held = std::min(held + 1, ahead.size());
      };
      if (by_places) {
        // The places of each list, newest first as the walk meets them.
        for (unsigned side = 0; side < (move.second ? 2U : 1U); ++side) {
          for (std::uint32_t k = places(w.vertex.slot, side); k-- > 0;) visit(EdgePlace{side, k}, 0);
        }
      } else {
        move.walk_placed(g, w.vertex,
                         [&](const graph::AdjacentEdge& e, EdgePlace place) { visit(place, e.edge_slot()); });
      }
      p.tally.add_walker(edges, passed, w.records);
      units += edges + 1;
    }
    // The edges still held, oldest first.
    for (std::size_t h = 0; h < held; ++h) {
      const std::size_t j = (at + ahead.size() - held + h) % ahead.size();
      read(*from[j], ahead[j], owner[j]);
    }
    return units;
  };
  // Each chunk's walkers also count what they made, on its thread.
  const auto make = [&](std::size_t begin, std::size_t end, Item* out, std::uint32_t* made, EdgeReduction& p) {
    const auto to_out = [&out](const Item& item) { *out++ = item; };
    const std::uint64_t units =
        by_places ? make_placed(begin, end, to_out, made, p) : make_walked(begin, end, to_out, made, p);
    for (std::size_t i = begin; i < end; ++i) p.add_made(made[i - begin], walkers[i].bulk);
    return units;
  };
  const auto bound = [&](std::size_t i) -> std::uint64_t {
    const std::uint32_t from = walkers[i].vertex.slot;
    if (by_places) return places(from, 0) + (move.second ? places(from, 1) : 0);
    if (i + kAdjacencyAhead < walkers.size()) g.prefetch_adjacency(walkers[i + kAdjacencyAhead].vertex.slot);
    return move.degree_bound(g, walkers[i].vertex);
  };
  TableReducer reducer(g, terminal.reduce);
  const bool bulks_all_one = std::all_of(walkers.begin(), walkers.end(), [](const Walker& w) { return w.bulk == 1; });
  if constexpr (std::is_same_v<Item, std::uint64_t>) {
    if (terminal.reduce == K::kMin || terminal.reduce == K::kMax ||
        (terminal.reduce == K::kSum && all == Cell::kInt && bulks_all_one &&
         reads.by_slot()->narrow_ints() != nullptr)) {
      return reduce_edges_by_chunks(loop, reqs, move, walkers, terminal, threads, all, std::move(reducer),
                                    [&](std::size_t begin, std::size_t end, auto&& put, std::uint32_t* made,
                                        EdgeReduction& p) {
                                      return by_places ? make_placed(begin, end, put, made, p)
                                                       : make_walked(begin, end, put, made, p);
                                    });
    }
  }
  double total = 0.0;  // of the products
  KW_ASSIGN_OR_RETURN(
      const std::optional<std::vector<EdgeReduction>> parts,
      (fold_edge_items<Item, EdgeReduction>(
          loop, walkers.size(), threads, bound, make, [&](std::size_t i) { return walkers[i].bulk; },
          bulks_all_one, terminal.reduce, all, products, reducer, total)));
  if (!parts) return std::optional<FrontierOutcome>();
  EdgeReduction sums;
  for (const EdgeReduction& p : *parts) sums.add(p);
  return finish_edge_items(loop, reqs, move, terminal, std::move(reducer), products && mean, total, sums);
}

// values(key) of the edges an open move of `walkers` walks, and a reducer,
// on several threads: the threads read the numbers of the edges that pass
// (the column reads at random, most of the work), and the reducer takes
// them walker after walker, each with its walker's bulk, in the order of
// the one-thread walk (walk_in_order): the same sums, rounding and first
// failure. Only where the key's column holds numbers alone (a number read
// is never refused there) and the edge filters are none or one that the
// column answers for every edge (no test can fail). None where it does not
// pay or a thread failed.
Result<std::optional<FrontierOutcome>> reduce_edges_in_parallel(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                                const Move& move, std::span<const Walker> walkers,
                                                                const Terminal& terminal) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const unsigned threads = threads_for(loop.ctx, g.live_edge_count());
  const std::shared_ptr<const graph::PropertyColumn> column = g.property_column(ElementKind::kEdge, terminal.key.view());
  if (threads < 2 || column == nullptr || !column->numbers_only() || move.edge_filters.size() > 1 ||
      walkers.size() * kSlotsPerTraverser < g.vertex_slot_count()) {
    return std::optional<FrontierOutcome>();
  }
  ColumnFilters<graph::EdgeRecord> edge_tests(g, move.edge_filters);
  if (!move.edge_filters.empty() && !edge_tests.masks_first()) return std::optional<FrontierOutcome>();
  const graph::PropertyColumn& c = *column;
  const EdgeKeyReads reads(g, move, terminal.key.view(), walkers.size(), column);
  // The filter is answered along the lists where copies of its key stand,
  // else by edge slot.
  std::optional<AlongTests> along;
  if (!move.edge_filters.empty()) {
    KW_ASSIGN_OR_RETURN(along, AlongTests::of(loop, move, reads, terminal.key.view(), edge_tests, threads));
    if (!along) KW_TRY(edge_tests.answer_first_for_every_slot(loop, threads));
  }
  const AlongTests* const along_tests = along ? &*along : nullptr;
  return c.int_only() || c.float_only()
             ? reduce_edges_in_order<std::uint64_t>(loop, reqs, move, walkers, terminal, reads, edge_tests,
                                                    along_tests, threads)
             : reduce_edges_in_order<TaggedNumber>(loop, reqs, move, walkers, terminal, reads, edge_tests,
                                                   along_tests, threads);
}

// The numbers values(key) reads over the edges an open move walks from
// each vertex the ordered pull before it reaches (Frontier::pull_in_order),
// made where the pull has just summed the vertex's bulk: the pull takes the
// vertices in slot order, so each list's cells along its copy
// (graph::EdgeColumnAlong) are read front to back across the table, where
// the walkers' first-touch order reads them at random. The items are those
// reduce_edges_in_order makes for a walker standing there with that bulk,
// each block of kPullChunk vertex slots writing its own stretch of one
// buffer (a block is pulled by one thread alone, and the cells of its
// lists bound its items), and each vertex slot keeping where its items
// begin; reduce_pulled_edge_items() then takes them in first-touch order.
// Only where every label of the move passes, the key's column holds
// integers alone or floats alone, and each side's values (and cells of
// the one filter on the edges, if any) stand along its lists.
// Owned by the run; the pull writes it from several threads, a block each,
// and the fold reads it once the pull is done.
class PulledEdgeItems {
 public:
  using Item = std::uint64_t;

  // None where it does not apply or memory.limit leaves no room for the
  // buffer (a cell of each list) and a place per vertex slot.
  static std::optional<PulledEdgeItems> of(const StepLoop& loop, const Move& move, const Terminal& terminal,
                                           std::size_t walkers) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    using K = step::ReducingStep::Kind;
    std::shared_ptr<const graph::PropertyColumn> column = g.property_column(ElementKind::kEdge, terminal.key.view());
    if (move.labels || column == nullptr || !column->numbers_only() || !(column->int_only() || column->float_only()) ||
        move.edge_filters.size() > 1 || threads_for(loop.ctx, g.live_edge_count()) < 2) {
      return std::nullopt;
    }
    PulledEdgeItems made(g, move, terminal, walkers, std::move(column));
    if (!made.tests_.masks_first() && !move.edge_filters.empty()) return std::nullopt;
    const std::optional<std::string_view> tested_key = made.tests_.first_key();
    std::uint64_t cells = 0;
    for (unsigned side = 0; side < made.sides_; ++side) {
      const std::shared_ptr<const graph::EdgeColumnAlong>& copy = made.reads_.copy(side);
      // A copy holds a cell for each entry of its lists.
      if (copy == nullptr || copy->first(copy->vertex_slots()) > copy->column().slots()) return std::nullopt;
      if (!move.edge_filters.empty()) {
        std::shared_ptr<const graph::EdgeColumnAlong>& tested = made.tested_[side];
        tested = *tested_key == terminal.key.view()
                     ? copy
                     : g.edge_column_along(*tested_key, side == 0 ? move.first : *move.second, false);
        if (tested == nullptr || tested->vertex_slots() != copy->vertex_slots()) return std::nullopt;
      }
      cells += copy->first(copy->vertex_slots());
    }
    if (cells >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const std::uint64_t bytes = sat_add(sat_mul(cells, sizeof(Item)), sat_mul(g.vertex_slot_count(), sizeof(Place)));
    if (!check_limits(loop, 0, nullptr, bytes)) return std::nullopt;
    const K kind = terminal.reduce;
    made.all_ = made.column_->int_only() ? graph::PropertyColumn::Cell::kInt : graph::PropertyColumn::Cell::kFloat;
    made.mean_ = kind == K::kMean;
    made.products_ = made.mean_ || (kind == K::kSum && made.all_ == graph::PropertyColumn::Cell::kFloat);
    made.items_ = Unwritten<Item>(cells);
    made.places_ = Unwritten<Place>(g.vertex_slot_count());
    return made;
  }

  // The items of the walker at vertex slot `slot` with bulk `bulk`; answers
  // the units of work, as reduce_edges_in_order's walk ticks them.
  std::uint64_t operator()(std::uint32_t slot, ElementRef, std::uint64_t bulk) {
    Block& block = blocks_[slot / kPullChunk];
    if (!block.started) {
      block.started = true;
      const std::uint32_t begin = slot / kPullChunk * kPullChunk;
      for (unsigned side = 0; side < sides_; ++side) {
        const graph::EdgeColumnAlong& copy = *reads_.copy(side);
        block.put += copy.first(std::min(begin, copy.vertex_slots()));
      }
    }
    Item* const out = items_.data() + block.put;
    std::uint32_t put = 0;
    std::uint64_t edges = 0;
    std::uint64_t passed = 0;
    const double weight = static_cast<double>(bulk);
    for (unsigned side = 0; side < sides_; ++side) {
      const graph::EdgeColumnAlong& copy = *reads_.copy(side);
      if (slot >= copy.vertex_slots()) continue;
      const std::uint32_t first = copy.first(slot);
      const std::uint32_t n = copy.first(slot + 1) - first;
      edges += n;
      const graph::PropertyColumn& c = copy.column();
      const graph::EdgeColumnAlong* const tested = tested_[side].get();
      // A cell that passed the filter on the key read holds a number (an
      // empty one fails it), of the column's one kind; else the kinds of
      // the cells that passed are asked.
      const bool numbers_passed = tested == &copy;
      // The walk meets the newest edge first, which its copy holds last:
      // the cells from the end, 64 of the filter's answers at a time. Each
      // cell's item is written, and kept only where its bit stands (the
      // next one goes over it): the filter's answers come in no order a
      // branch could learn. A write beyond the items kept stays below the
      // cells of the vertex's lists, which bound its place in the buffer.
      for (std::uint32_t word = (n + 63) / 64; word-- > 0;) {
        const std::uint32_t base = word * 64;
        const std::uint32_t count = std::min<std::uint32_t>(64, n - base);
        std::uint64_t keep = tested != nullptr ? tests_.first_mask_in(tested->column(), tested->first(slot) + base, count)
                             : count == 64     ? ~std::uint64_t{0}
                                               : (std::uint64_t{1} << count) - 1;
        // Where every cell that passed is kept, what passed is counted as
        // the items kept: this build's popcount is a call.
        if (!numbers_passed) {
          passed += static_cast<std::uint64_t>(std::popcount(keep));
          keep &= numbers_in(c, first + base, count);
        }
        const std::uint32_t before = put;
        put = write_items(c, first + base, count, keep, weight, products_ && (mean_ || bulk != 1), out, put);
        if (numbers_passed) passed += put - before;
      }
    }
    places_.data()[slot] = Place{block.put, put};
    block.put += put;
    block.sums.tally.add_walker(edges, passed, 1);
    block.sums.add_made(put, bulk);
    block.bulk_above_one = block.bulk_above_one || bulk != 1;
    return edges + 1;
  }
  void pulled() { pulled_ = true; }

  // Whether every destination of the pull was handed over.
  bool ready() const { return pulled_; }

  // The fold in first-touch order as the pull's listing meets each
  // destination (Frontier::pull_in_order): hands_over() asks whether it
  // may take them (where each number weighs the same, or carries its
  // bulk), items_at(slot) answers how many items the destination at
  // `slot` made (its place asked for ahead by prefetch_items_at(slot)),
  // hand_over(ends, j, out) copies those of ends[j] to `out` (on the
  // listing's threads, the items of the ends some places on asked for
  // ahead) and fold(items, n) takes them in order (on the calling
  // thread); folded() once every destination went in, or drop_fold()
  // where the listing gave up, which leaves the fold to reduce().
  static constexpr bool kHandsOver = true;
  bool hands_over() {
    if (!pulled_) return false;
    bool bulk_above_one = false;
    for (const Block& b : blocks_) bulk_above_one = bulk_above_one || b.bulk_above_one;
    if (!products_ && terminal_->reduce == step::ReducingStep::Kind::kSum && bulk_above_one) return false;
    reducer_.emplace(*g_, terminal_->reduce);
    total_ = 0.0;
    return true;
  }
  std::uint32_t items_at(std::uint32_t slot) const { return places_.data()[slot].made; }
  void prefetch_items_at(std::uint32_t slot) const { base::prefetch_for_read(places_.data() + slot); }
  std::uint32_t hand_over(std::span<const std::uint32_t> ends, std::size_t j, Item* out) const {
    const Place* const places = places_.data();
    if (j + kAdjacencyAhead < ends.size()) {
      base::prefetch_for_read(items_.data() + places[ends[j + kAdjacencyAhead]].begin);
    }
    const Place p = places[ends[j]];
    // A few items a vertex: a loop, not a call.
    const Item* const from = items_.data() + p.begin;
    for (std::uint32_t k = 0; k < p.made; ++k) out[k] = from[k];
    return p.made;
  }
  void fold(const Item* items, std::uint64_t n) {
    if (products_ && mean_) {
      double t = total_;
      for (std::uint64_t k = 0; k < n; ++k) t += std::bit_cast<double>(items[k]);
      total_ = t;
      return;
    }
    reducer_->add_numbers(items, n, all_, 1);
  }
  void folded() { folded_ = true; }
  void drop_fold() {
    reducer_.reset();
    folded_ = false;
  }

  // The reduction over the vertices of `order` (first-touch order, each
  // one the pull handed over) with their bulks in `bulk`, as
  // reduce_edges_in_order folds the walkers drain_flat() would make of
  // them: the items of a window's vertices are copied side by side on the
  // threads while this one folds the window before. None where
  // walk_in_order gives up.
  template <typename Bulk>
  Result<std::optional<FrontierOutcome>> reduce(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                std::span<const std::uint32_t> order, const Bulk* bulk) {
    const graph::TraversalGraph& g = *loop.ctx.graph;
    KW_TRY(check_interrupt(loop));
    enter(loop, reqs, move_->index);
    if (folded_) {
      EdgeReduction sums;
      for (const Block& b : blocks_) sums.add(b.sums);
      return finish_edge_items(loop, reqs, *move_, *terminal_, std::move(*reducer_), products_ && mean_, total_, sums);
    }
    const Place* const places = places_.data();
    const auto bound = [&](std::size_t i) -> std::uint64_t {
      if (i + kAdjacencyAhead < order.size()) base::prefetch_for_read(places + order[i + kAdjacencyAhead]);
      return places[order[i]].made;
    };
    const auto make = [&](std::size_t begin, std::size_t end, Item* out, std::uint32_t* made, NoPart&) {
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kListsAhead < order.size()) {
          const Place ahead = places[order[i + kListsAhead]];
          base::prefetch_for_read(items_.data() + ahead.begin);
        }
        const Place p = places[order[i]];
        // A few items a vertex: a loop, not a call.
        const Item* const from = items_.data() + p.begin;
        for (std::uint32_t k = 0; k < p.made; ++k) out[k] = from[k];
        out += p.made;
        made[i - begin] = p.made;
      }
      return std::uint64_t{0};
    };
    EdgeReduction sums;
    bool bulk_above_one = false;
    for (const Block& b : blocks_) {
      sums.add(b.sums);
      bulk_above_one = bulk_above_one || b.bulk_above_one;
    }
    TableReducer reducer(g, terminal_->reduce);
    double total = 0.0;
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<NoPart>> parts,
                        (fold_edge_items<Item, NoPart>(
                            loop, order.size(), threads_for(loop.ctx, g.live_edge_count()), bound, make,
                            [&](std::size_t i) { return std::uint64_t{bulk[order[i]]}; }, !bulk_above_one,
                            terminal_->reduce, all_, products_, reducer, total)));
    if (!parts) return std::optional<FrontierOutcome>();
    return finish_edge_items(loop, reqs, *move_, *terminal_, std::move(reducer), products_ && mean_, total, sums);
  }

 private:
  // Bit j: cell base + j (j < n <= 64) of `c` holds a number of the
  // column's kind (all_).
  std::uint64_t numbers_in(const graph::PropertyColumn& c, std::uint32_t base, std::uint32_t n) const {
    const graph::PropertyColumn::Cell* const cells = c.cells() + base;
    std::uint64_t m = 0;
    for (std::uint32_t j = 0; j < n; ++j) m |= std::uint64_t{cells[j] == all_} << j;
    return m;
  }
  // The items of cells [base, base + n) of `c` from the last one down,
  // each written at out[put] and kept where its bit of `keep` stands
  // (`scaled`: the number times `weight`, else as it stands); answers
  // where the next item goes. One loop per kind and store of the column.
  std::uint32_t write_items(const graph::PropertyColumn& c, std::uint32_t base, std::uint32_t n, std::uint64_t keep,
                            double weight, bool scaled, Item* out, std::uint32_t put) const {
    const auto run = [&](auto number_of) {
      for (std::uint32_t j = n; j-- > 0;) {
        out[put] = number_of(base + j);
        put += static_cast<std::uint32_t>((keep >> j) & 1);
      }
      return put;
    };
    const std::uint64_t* const wide = c.bits();
    if (all_ == graph::PropertyColumn::Cell::kFloat) {
      if (!scaled) return run([wide](std::uint32_t cell) { return wide[cell]; });
      return run([wide, weight](std::uint32_t cell) {
        return std::bit_cast<std::uint64_t>(weight * std::bit_cast<double>(wide[cell]));
      });
    }
    if (const std::int32_t* const narrow = c.narrow_ints()) {
      if (!scaled) return run([narrow](std::uint32_t cell) { return static_cast<std::uint64_t>(std::int64_t{narrow[cell]}); });
      return run([narrow, weight](std::uint32_t cell) {
        return std::bit_cast<std::uint64_t>(weight * static_cast<double>(narrow[cell]));
      });
    }
    if (!scaled) return run([wide](std::uint32_t cell) { return wide[cell]; });
    return run([wide, weight](std::uint32_t cell) {
      return std::bit_cast<std::uint64_t>(weight * static_cast<double>(static_cast<std::int64_t>(wide[cell])));
    });
  }

  // Where a vertex slot's items begin in the buffer, and how many.
  struct Place {
    std::uint32_t begin;
    std::uint32_t made;
  };
  // What the pull of a block of vertex slots adds up, on a line of its own.
  struct alignas(64) Block {
    bool started = false;
    bool bulk_above_one = false;
    std::uint32_t put = 0;  // where its next item goes
    EdgeReduction sums;
  };
  PulledEdgeItems(const graph::TraversalGraph& g, const Move& move, const Terminal& terminal, std::size_t walkers,
                  std::shared_ptr<const graph::PropertyColumn> column)
      : g_(&g),
        move_(&move),
        terminal_(&terminal),
        sides_(move.second ? 2U : 1U),
        column_(column),
        reads_(g, move, terminal.key.view(), walkers, std::move(column)),
        tests_(g, move.edge_filters),
        blocks_((std::size_t{g.vertex_slot_count()} + kPullChunk - 1) / kPullChunk) {}

  const graph::TraversalGraph* g_;
  const Move* move_;
  const Terminal* terminal_;
  unsigned sides_;
  std::shared_ptr<const graph::PropertyColumn> column_;
  EdgeKeyReads reads_;
  ColumnFilters<graph::EdgeRecord> tests_;
  std::array<std::shared_ptr<const graph::EdgeColumnAlong>, 2> tested_;
  graph::PropertyColumn::Cell all_ = graph::PropertyColumn::Cell::kFloat;
  bool mean_ = false;
  bool products_ = false;
  bool pulled_ = false;
  bool folded_ = false;
  std::optional<TableReducer> reducer_;  // of the fold as the listing goes
  double total_ = 0.0;                   // of a mean's products, likewise
  std::vector<Block> blocks_;
  Unwritten<Item> items_;
  Unwritten<Place> places_;
};

// An open move's edges that pass its filters and the dedup() after them:
// each edge once, bulk 1, in the order the walk first reaches it (a bit per
// edge slot); a count after the dedup() counts them, without a traverser.
Result<std::optional<FrontierOutcome>> dedup_edges(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                   const Move& move, std::span<const Walker> walkers) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::size_t at = move.end;
  const bool counted = at + 1 < loop.pipeline.size() && loop.pipeline[at + 1].family() == step::StepFamily::kCount;
  std::vector<std::uint64_t> seen((g.edge_slot_count() + 63) / 64, 0);
  std::uint64_t distinct = 0;
  TraverserBatch out;
  std::size_t checked = 0;
  KW_ASSIGN_OR_RETURN(const MoveTally tally,
                      move_walkers(loop, reqs, move, walkers, [&](const Walker&, const graph::AdjacentEdge& e) {
                        const std::uint32_t slot = e.edge_slot();
                        std::uint64_t& word = seen[slot >> 6];
                        const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
                        if ((word & bit) != 0) return Status();
                        word |= bit;
                        ++distinct;
                        if (counted) return Status();
                        out.push_back(Traverser{Table<graph::EdgeRecord>::value_of(e.edge()), kNoPath, 1, kNoSack});
                        return check_growth(loop, out, out.size(), checked);
                      }));
  KW_TRY(check_move(loop, reqs, move, tally, false, 0, Standing::at_most(g)));
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, at);
  loop.count_next = counted;
  if (counted) {
    KW_ASSIGN_OR_RETURN(out, loop.fused_count(distinct, true));
  }
  KW_TRY(check_limits(loop, out.size()));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), at + 1});
}

// The last hop of a chain, an edge step and filters on its edges that no
// count follows, one walker at a time in order: a traverser for each edge
// that passes (or for its far end, after out_e().in_v() and the like) with
// its walker's bulk, in the order the per-traverser run makes them, without
// a traverser for each edge that fails; or, where values(key) and a
// reducer or a group_count() of a property follow the edges, the reduction
// or the counts of the key's values over them, in the same order, each
// with its walker's bulk.
Result<std::optional<FrontierOutcome>> finish_edge_move(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                        const Move& move, const std::vector<Walker>& walkers) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, move.index);
  const std::optional<Terminal> terminal = move.open ? terminal_at(loop.pipeline, reqs, move.end) : std::nullopt;
  if (terminal && terminal->kind == Terminal::Kind::kReduce) {
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> reduced,
                        reduce_edges_in_parallel(loop, reqs, move, walkers, *terminal));
    if (reduced) return reduced;
    TableReducer reducer(g, terminal->reduce);
    ValueFeed<graph::EdgeRecord> feed(g, terminal->key, reducer);
    const EdgeKeyReads reads(g, move, terminal->key.view(), walkers.size(),
                             g.property_column(ElementKind::kEdge, terminal->key.view()));
    // The edges' slots come in no order of the slot column: each is fed
    // some edges after its lines were asked for, in the walk's order, so
    // that the misses overlap.
    struct Held {
      graph::AdjacentEdge edge;
      std::uint64_t bulk;
      const graph::PropertyColumn* column;  // none: read from the record
      std::uint32_t at;
    };
    std::array<std::optional<Held>, TraversalContext::kPrefetchDistance> ahead;
    std::size_t at = 0;
    const auto feed_held = [&] {
      if (!ahead[at]) return;
      const Held& h = *ahead[at];
      const auto ref = [&h] { return h.edge.edge(); };
      if (h.column != nullptr) {
        feed.take_from(*h.column, h.at, ref, h.bulk);
      } else {
        feed.take(h.edge.edge_slot(), ref, h.bulk);
      }
    };
    KW_ASSIGN_OR_RETURN(
        const MoveTally tally,
        move_walkers(loop, reqs, move, walkers, [&](const Walker& w, const graph::AdjacentEdge& e, EdgePlace place) {
          Held h{e, w.bulk, nullptr, e.edge_slot()};
          if (reads.by_slot() != nullptr) {
            h.column = &reads.column(place);
            h.at = reads.at(w.vertex.slot, place, e.edge_slot());
            h.column->prefetch(h.at);
          }
          feed_held();
          ahead[at] = h;
          at = (at + 1) % ahead.size();
          return Status();
        }));
    for (std::size_t k = 0; k < ahead.size(); ++k, at = (at + 1) % ahead.size()) feed_held();
    KW_TRY(check_move(loop, reqs, move, tally, false, 0, Standing::at_most(g)));
    return finish_reduction(loop, reqs, *terminal, std::move(reducer), feed.made(), feed.bulk(), g.live_edge_count());
  }
  const bool in_loop = loop.ctx.in_repeat_body && !loop.ctx.loop_stack.empty();
  if (terminal && terminal->kind == Terminal::Kind::kGroupCount && !in_loop) {
    return group_count_source(loop, reqs, Source<graph::EdgeRecord>{{}, &walkers, &move, std::nullopt, nullptr}, *terminal);
  }
  // Inside a repeat() body a dedup() keeps what earlier passes saw.
  if (move.open && dedup_at(loop.pipeline, reqs, move.end) != nullptr && !in_loop) {
    return dedup_edges(loop, reqs, move, walkers);
  }
  // A top-k of the edges keeps its records in a heap as they are walked.
  if (const std::optional<ScanTop> top = move.open && !in_loop ? scan_top_at(loop.pipeline, reqs, move.end)
                                                               : std::nullopt) {
    const Source<graph::EdgeRecord> edges{{}, &walkers, &move, std::nullopt, nullptr};
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> kept, top_of_scan(loop, reqs, edges, *top));
    if (kept) return kept;
  }
  // The edges that pass can be many times the walkers: the batch checks
  // the limits as it grows, so that memory.limit stops it near the limit.
  TraverserBatch out;
  std::size_t checked = 0;
  KW_ASSIGN_OR_RETURN(const MoveTally tally,
                      move_walkers(loop, reqs, move, walkers, [&](const Walker& w, const graph::AdjacentEdge& e,
                                                                  EdgePlace place) {
                        out.push_back(Traverser{move.open ? Table<graph::EdgeRecord>::value_of(e.edge())
                                                          : Table<graph::VertexRecord>::value_of(
                                                                move.arrival(e, place, w.vertex)),
                                                kNoPath, w.bulk, kNoSack});
                        return check_growth(loop, out, out.size(), checked);
                      }));
  KW_TRY(check_move(loop, reqs, move, tally, false));
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), move.end});
}

// e() at the top of the run and what follows it that a scan of the edge
// table answers: filters that read each edge's record, then a count, a
// reduced property or any other step. With `labels`, the start names them
// and only their edges are scanned (none taken where no step after the
// start is answered).
Result<std::optional<FrontierOutcome>> run_edge_table(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                      const std::vector<value::ShortString>* labels = nullptr) {
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  const std::vector<RecordFilter> filters = record_filters_at<graph::EdgeRecord>(pipeline, reqs, loop.index + 1);
  std::size_t i = loop.index + 1 + filters.size();
  // A dedup() there keeps every edge: the scan hands each on once.
  std::optional<std::size_t> kept_all;
  if (dedup_at(pipeline, reqs, i) != nullptr && !(loop.ctx.in_repeat_body && !loop.ctx.loop_stack.empty())) {
    kept_all = i++;
  }
  const std::optional<Terminal> terminal = terminal_at(pipeline, reqs, i);
  const bool answered = terminal && (terminal->kind != Terminal::Kind::kCount || !filters.empty() || kept_all);
  const std::optional<ScanTop> top = terminal ? std::nullopt : scan_top_at(pipeline, reqs, i);
  if (!answered && !top && filters.empty() && !kept_all) return std::nullopt;
  std::optional<Members> members;
  if (labels != nullptr) members = Members::of_edges(*loop.ctx.graph, *labels);
  const Members* const selected = members ? &*members : nullptr;
  if (top) return top_of_scan(loop, reqs, Source<graph::EdgeRecord>{filters, nullptr, nullptr, kept_all, selected}, *top);
  if (answered) {
    return run_terminal(loop, reqs, Source<graph::EdgeRecord>{filters, nullptr, nullptr, kept_all, selected}, *terminal);
  }
  return filter_table<graph::EdgeRecord>(loop, reqs, filters, kept_all, selected);
}

// v() of some labels at the top of the run, the filters that read each
// vertex's record after it, and a terminal or a top-k: the labels' vertices
// scanned in slot order, as the start lists them. None where another step
// follows the filters.
Result<std::optional<FrontierOutcome>> run_vertex_labels(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                         const std::vector<value::ShortString>& labels) {
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  const std::vector<RecordFilter> filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, loop.index + 1);
  const std::size_t i = loop.index + 1 + filters.size();
  const std::optional<Terminal> terminal = terminal_at(pipeline, reqs, i);
  const std::optional<ScanTop> top = terminal ? std::nullopt : scan_top_at(pipeline, reqs, i);
  if (!top && !(terminal && (terminal->kind != Terminal::Kind::kCount || !filters.empty()))) return std::nullopt;
  const Members members = Members::of_vertices(*loop.ctx.graph, labels);
  const Source<graph::VertexRecord> src{filters, nullptr, nullptr, std::nullopt, &members};
  if (top) return top_of_scan(loop, reqs, src, *top);
  return run_terminal(loop, reqs, src, *terminal);
}

// The edge's end out_v(), in_v() or both_v() right after e() at the loop's
// entry, under None, where the edges are enough for a table per vertex
// slot to pay; none for any other step.
const step::EdgeEndStep* ends_after_edges(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                          std::size_t at) {
  if (at >= loop.pipeline.size() || requirement_at(reqs, at).mode != PathMode::kNone) return nullptr;
  const auto* f = loop.pipeline[at].as<step::FlatMapStep>();
  const auto* ends = f != nullptr ? dynamic_cast<const step::EdgeEndStep*>(f) : nullptr;
  if (ends == nullptr || ends->which() == step::EdgeEnd::kOther) return nullptr;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  return g.live_edge_count() * kSlotsPerTraverser < g.vertex_slot_count() ? nullptr : ends;
}

// The scan of e() and the ticks of a traverser per edge and per end of
// `ends`, the loop left at the end step: the ends made.
Result<std::uint64_t> scan_edge_ends(StepLoop& loop, std::span<const PathRequirement> reqs,
                                     const step::EdgeEndStep& ends, std::size_t at) {
  const std::uint64_t edges = loop.ctx.graph->live_edge_count();
  const std::uint64_t made = ends.which() == step::EdgeEnd::kBoth ? 2 * edges : edges;
  KW_TRY(scan_table<graph::EdgeRecord>(loop, reqs, {}, CountOnly{}));
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, at);
  KW_TRY(loop.tick_n(edges + made));
  return made;
}

// Whether the ends made at `at` may merge at their vertices where the step
// after them is not a lazy barrier: filters that cannot fail on the
// vertices' records, then a count, a dedup() or a lazy barrier, none of
// which tells a vertex's ends apart.
bool ends_merge_before(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                       std::size_t at) {
  const std::vector<RecordFilter> filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, at + 1);
  if (!cannot_fail(filters)) return false;
  const std::size_t next = at + 1 + filters.size();
  if (next >= pipeline.size() || requirement_at(reqs, next).mode != PathMode::kNone) return false;
  return pipeline[next].family() == step::StepFamily::kCount || entry_is<step::DedupStep>(pipeline, reqs, next) ||
         entry_is<step::LazyBarrierStep>(pipeline, reqs, next);
}

// e() at the top of the run, filters on its edges that read each edge's
// record, out_v(), in_v() or both_v() and the lazy barrier after it: one
// pass over the edge table leaves a walker at each vertex an end of an edge
// that passes reaches, in first-touch order, its bulk the number of ends
// that reach it (a self-loop twice under both_v()), which are the
// traversers the barrier holds. The steps after the barrier receive them,
// so that a move there runs on the frontier. Where ends_merge_before()
// holds instead, the steps after the ends receive the walkers: a count,
// a dedup() or a barrier after filters answers the same for the ends
// merged, and neither the filters nor the count see a traverser per end.
// The ticks are those of a traverser per edge, per edge that passes and
// per end; the limits see the ends merged. A filter that fails does so at
// the first edge in the table's order that fails it, before any end, as
// the per-traverser run's whole batch of edges meets it. With `labels`,
// the start names them and only their edges are scanned.
Result<std::optional<FrontierOutcome>> run_edge_ends(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                     const std::vector<value::ShortString>* labels = nullptr) {
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  const std::vector<RecordFilter> filters = record_filters_at<graph::EdgeRecord>(pipeline, reqs, loop.index + 1);
  const std::size_t at = loop.index + 1 + filters.size();
  const step::EdgeEndStep* ends = ends_after_edges(loop, reqs, at);
  if (ends == nullptr) return std::nullopt;
  const bool barrier = entry_is<step::LazyBarrierStep>(pipeline, reqs, at + 1);
  if (!barrier && !ends_merge_before(pipeline, reqs, at)) return std::nullopt;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const step::EdgeEnd which = ends->which();
  Frontier frontier(g.vertex_slot_count(), true, false);
  const Walker one{{}, 1, 1};
  std::uint64_t made = 0;
  bool flat = true;
  std::optional<std::uint64_t> threaded;
  if (filters.empty() && labels == nullptr) {
    KW_ASSIGN_OR_RETURN(made, scan_edge_ends(loop, reqs, *ends, at));
    // Fewer ends than 2^32: a vertex's bulk, their number, fits the flat
    // table of 32 bits, one store an end.
    flat = made < (std::uint64_t{1} << 32);
    if (flat) {
      KW_ASSIGN_OR_RETURN(threaded, frontier.reach_ends_in_order(loop, which != step::EdgeEnd::kIn,
                                                                  which != step::EdgeEnd::kOut,
                                                                  threads_for(loop.ctx, g.live_edge_count())));
    }
    for (const ElementRef r : g.edges()) {
      if (threaded) break;
      const graph::EdgeRecord& e = *g.edge(r);
      if (flat) {
        if (which != step::EdgeEnd::kIn) frontier.reach_flat(e.source);
        if (which != step::EdgeEnd::kOut) frontier.reach_flat(e.target);
        continue;
      }
      if (which != step::EdgeEnd::kIn) KW_TRY(frontier.add(e.source, one, kLazyBarrierName));
      if (which != step::EdgeEnd::kOut) KW_TRY(frontier.add(e.target, one, kLazyBarrierName));
    }
  } else {
    // The ends of the edges that pass, in the scan's order: the flat table
    // holds a bulk below 2^32 an end.
    flat = (which == step::EdgeEnd::kBoth ? 2 * g.live_edge_count() : g.live_edge_count()) <
           (std::uint64_t{1} << 32);
    Status reached;
    std::optional<Members> members;
    if (labels != nullptr) members = Members::of_edges(g, *labels);
    KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                        scan_table<graph::EdgeRecord>(loop, reqs, filters, [&](std::uint32_t, const auto& ref) {
                          const graph::EdgeRecord& e = *g.edge(ref());
                          const auto reach = [&](auto end) {
                            if (flat) {
                              frontier.reach_flat(end);
                            } else if (reached) {
                              reached = frontier.add(end, one, kLazyBarrierName);
                            }
                          };
                          if (which != step::EdgeEnd::kIn) reach(e.source);
                          if (which != step::EdgeEnd::kOut) reach(e.target);
                        }, members ? &*members : nullptr));
    KW_TRY(std::move(reached));
    KW_TRY(check_filters(loop, reqs, filters, kept, filters.size()));
    KW_TRY(check_interrupt(loop));
    const std::uint64_t passed = filters.empty() ? members->count : kept.back();
    made = which == step::EdgeEnd::kBoth ? 2 * passed : passed;
    enter(loop, reqs, at);
    KW_TRY(loop.tick_n(passed + made));
  }
  const std::uint64_t reached = flat ? frontier.reached_flat() : frontier.size();
  // The ends merge where they are made: the limits see the vertices.
  KW_TRY(check_limits(loop, reached));
  leave(loop, made);
  KW_TRY(check_interrupt(loop));
  if (reached < made) loop.ctx.bulk_above_one = true;
  if (barrier) {
    enter(loop, reqs, at + 1);
    KW_TRY(check_limits(loop, reached));
    leave(loop, reached, loop.frontier_profile != nullptr ? made - reached : 0);
  }
  std::vector<Walker> walkers;
  if (flat) {
    KW_ASSIGN_OR_RETURN(walkers, frontier.drain_flat<std::uint32_t>(loop));
  } else {
    walkers = frontier.drain(g, true, true);
  }
  return std::optional<FrontierOutcome>(FrontierOutcome{traversers_of(walkers), barrier ? at + 2 : at + 1});
}

// Per hop, how many of its filters (which cannot fail) each vertex slot
// passes: every live vertex tested once, up front, so that walks in any
// order read the answer. A hop without filters has no table.
Result<std::vector<std::vector<std::uint8_t>>> filters_passed(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                               std::span<const Hop> hops) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  std::vector<std::vector<std::uint8_t>> passes(hops.size());
  for (std::size_t k = 0; k < hops.size(); ++k) {
    const std::vector<RecordFilter>& filters = hops[k].filters;
    if (filters.empty()) continue;
    passes[k].assign(g.vertex_slot_count(), 0);
    ColumnFilters<graph::VertexRecord> tests(g, filters);
    tests.answer_labels_from_members(g.live_vertex_count());
    KW_TRY(loop.tick_n(g.live_vertex_count()));
    for (const ElementRef v : g.vertices()) {
      KW_ASSIGN_OR_RETURN(const std::size_t passed, tests.passed(loop, reqs, v.slot, [&] { return g.vertex(v); }));
      passes[k][v.slot] = static_cast<std::uint8_t>(passed);
    }
  }
  return passes;
}

// A chain whose walkers carry the vertex they started at: v() and filters
// on its vertices, as(a), moves under the Labels requirement, each with
// filters that cannot fail on the vertices it reaches and, but for the
// last, a lazy barrier after them. The per-traverser run holds one labelled
// path per start, so the barriers merge the walkers of one start at one
// vertex, and every step hands on the walkers of one start before those of
// the next: a start's walk is a frontier of its own, a set of vertices with
// their bulks in first-touch order. What reads the walk's ends:
// - as(c), select(a, c), dedup(), count(): the distinct (a, c) pairs;
// - [as(c) [select(a, c)]] count(): the paths, Σ bulk over the last move;
// - as(c), select(a, c), dedup() and any step: the pairs themselves, a
//   start's in the first-touch order of its last move, as few as a limit
//   or range after the dedup() takes;
// - as(c), select(a, c) and a limit or range: the paths' pairs, a walker's
//   in the order of its edges, each with the walker's bulk, as many as
//   the step takes.
// The starts are the vertices of a plain v() (and the filters after it),
// or a batch of distinct vertices that reaches as(a).
struct StartChain {
  enum class End { kPairCount, kPathCount, kPairs, kPaths };
  std::vector<RecordFilter> seed_filters;
  const step::AsStep* as_a = nullptr;
  std::size_t as_a_index = 0;
  std::vector<Hop> hops;
  const step::AsStep* as_c = nullptr;
  std::size_t as_c_index = 0;
  const step::SelectStep* select = nullptr;
  std::size_t select_index = 0;
  End end = End::kPairCount;
  // The count, or the step after the dedup() (kPairs) or the select()
  // (kPaths).
  std::size_t tail = 0;
  // kPairs, kPaths: the most records (kPaths: walkers) the step after
  // takes.
  std::optional<std::uint64_t> wanted;
};

const step::AsStep* single_label(std::span<const PipelineEntry> pipeline, std::span<const PathRequirement> reqs,
                                 std::size_t i, value::ShortString& label) {
  if (i >= pipeline.size() || requirement_at(reqs, i).mode != PathMode::kLabels) return nullptr;
  const auto* as = pipeline[i].as<step::AsStep>();
  if (as == nullptr) return nullptr;
  const step::LabelList labels = as->path_labels();
  if (!labels || labels->size() != 1) return nullptr;
  label = labels->front();
  return as;
}

// From v() (`seeded`) or from as(a) at the loop's entry.
std::optional<StartChain> start_chain_at(StepLoop& loop, std::span<const PathRequirement> reqs, bool seeded) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  StartChain chain;
  std::size_t i = seeded ? loop.index + 1 : loop.index;
  if (seeded && i < pipeline.size()) {
    chain.seed_filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, i, requirement_at(reqs, i).mode);
    i += chain.seed_filters.size();
  }
  value::ShortString a;
  value::ShortString c;
  chain.as_a = single_label(pipeline, reqs, i, a);
  if (chain.as_a == nullptr) return std::nullopt;
  chain.as_a_index = i++;
  while (std::optional<Move> m = move_at(g, pipeline, reqs, i, PathMode::kLabels)) {
    Hop& h = chain.hops.emplace_back();
    h.move = std::move(*m);
    h.filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, h.move.end, PathMode::kLabels);
    if (!cannot_fail(h.filters)) return std::nullopt;
    h.end = h.move.end + h.filters.size();
    h.barrier = entry_is<step::LazyBarrierStep>(pipeline, reqs, h.end, PathMode::kLabels);
    i = h.barrier ? h.end + 1 : h.end;
  }
  if (chain.hops.empty() || chain.hops.back().barrier) return std::nullopt;
  // Moves with no barrier between them hand on every path (only a list of
  // the paths takes that; the rules put barriers where nothing can tell).
  const bool merged = std::all_of(chain.hops.begin(), chain.hops.end() - 1, [](const Hop& h) { return h.barrier; });
  chain.as_c = single_label(pipeline, reqs, i, c);
  if (chain.as_c != nullptr) {
    if (c == a) return std::nullopt;
    chain.as_c_index = i++;
    chain.select = i < pipeline.size() ? dynamic_cast<const step::SelectStep*>(pipeline[i].as<step::MapStep>())
                                       : nullptr;
  }
  if (chain.select != nullptr) {
    if (!chain.select->selects_plain()) return std::nullopt;
    const std::optional<std::vector<value::ShortString>> keys = chain.select->selected_labels();
    if (!keys || keys->size() != 2 ||
        !((keys->front() == a && keys->back() == c) || (keys->front() == c && keys->back() == a))) {
      return std::nullopt;
    }
    // A side effect of that name would be selected instead of the label.
    const SideEffectTable* effects = loop.ctx.side_effects;
    if (effects != nullptr && (effects->contains(a.view()) || effects->contains(c.view()))) return std::nullopt;
    chain.select_index = i++;
  }
  if (!merged && !(chain.select != nullptr && i < pipeline.size() && step::records_taken(pipeline[i]))) {
    return std::nullopt;
  }
  if (i < pipeline.size() && pipeline[i].family() == step::StepFamily::kCount) {
    // A start's bulks meet at its barriers: where they could pass the
    // ceiling there, the per-traverser run fails at the barrier.
    if (!bulks_stay_in_range(g, chain.hops, 1)) return std::nullopt;
    chain.end = StartChain::End::kPathCount;
    chain.tail = i;
    return chain;
  }
  if (chain.select != nullptr && i < pipeline.size() && step::records_taken(pipeline[i])) {
    chain.end = StartChain::End::kPaths;
    chain.tail = i;
    chain.wanted = step::records_taken(pipeline[i]);
    return chain;
  }
  if (chain.select == nullptr || !entry_is<step::DedupStep>(pipeline, reqs, i) ||
      !dynamic_cast<const step::DedupStep*>(pipeline[i].as<step::FlatBarrierStep>())->keys_by_value()) {
    return std::nullopt;
  }
  chain.tail = i + 1;
  if (chain.tail < pipeline.size() && pipeline[chain.tail].family() == step::StepFamily::kCount) {
    chain.end = StartChain::End::kPairCount;
  } else {
    chain.end = StartChain::End::kPairs;
    if (chain.tail < pipeline.size()) chain.wanted = step::records_taken(pipeline[chain.tail]);
  }
  return chain;
}

// One start's walk along the chain, and what the walks of many starts add
// up to: per hop the traversers its move makes, how many of them pass
// exactly the first k filters, and the walkers the barrier after it holds;
// beside those sums, the most any one start's walk made of each, which is
// what a run holds that takes the starts one at a time through the chain.
// A table per vertex slot stamps what the start at hand reached; the bulks
// are kept only where the paths are counted.
class StartWalks {
 public:
  StartWalks(const graph::TraversalGraph& g, const StartChain& chain,
             std::span<const std::optional<FarLists>> packed, std::span<const std::vector<std::uint8_t>> passes)
      : g_(&g), chain_(&chain), packed_(packed), passes_(passes) {}

  // What one walk's tables take, a slot each for the vertices seen (and
  // their bulks where paths are counted), beside its lists, which the
  // walkers they hold bound.
  static std::uint64_t table_bytes(const graph::TraversalGraph& g, const StartChain& chain) {
    const bool paths = chain.end == StartChain::End::kPathCount || chain.end == StartChain::End::kPaths;
    return sat_mul(g.vertex_slot_count(), sizeof(std::uint32_t) + (paths ? sizeof(std::uint64_t) : 0));
  }

  // The walk of the start at `slot`, standing for `bulk` walkers: the
  // last move's distinct ends are in ends() after it (for kPairCount and
  // kPairs); for kPaths the walk stops at the last barrier, its walkers in
  // ends() and bulks(), and last_move() takes the last move. Answers the
  // edges walked.
  std::uint64_t walk(std::uint32_t slot, std::uint64_t bulk = 1) {
    const bool listed = chain_->end == StartChain::End::kPaths;
    const std::size_t hops = chain_->hops.size() - (listed ? 1 : 0);
    const bool paths = chain_->end == StartChain::End::kPathCount || listed;
    if (seen_.empty()) {
      seen_.assign(g_->vertex_slot_count(), 0);
      if (paths) bulk_at_.assign(g_->vertex_slot_count(), 0);
      const std::size_t all = chain_->hops.size();
      made_.assign(all, 0);
      reached_.assign(all, 0);
      passed_up_to_.resize(all);
      for (std::size_t k = 0; k < all; ++k) passed_up_to_[k].assign(chain_->hops[k].filters.size() + 1, 0);
      made_at_ = most_made_ = made_;
      reached_at_ = most_reached_ = reached_;
      passed_at_ = passed_up_to_;
      most_kept_.resize(all);
      for (std::size_t k = 0; k < all; ++k) most_kept_[k].assign(chain_->hops[k].filters.size(), 0);
    }
    ++starts_;
    from_.assign(1, slot);
    from_bulk_.assign(1, bulk);
    std::uint64_t edges = 0;
    for (std::size_t k = 0; k < hops && !from_.empty(); ++k) {
      const Hop& hop = chain_->hops[k];
      const bool last = k + 1 == chain_->hops.size();
      const std::size_t filters = hop.filters.size();
      const std::uint8_t* const pass = filters != 0 ? passes_[k].data() : nullptr;
      std::uint64_t* const passed_up_to = passed_up_to_[k].data();
      const std::uint64_t before = edges;
      if (last && paths && pass == nullptr) {
        // Σ bulk × degree: the last move's traversers are never walked.
        for (std::size_t w = 0; w < from_.size(); ++w) {
          const std::uint64_t d = hop.move.degree(*g_, *g_->vertex_at(from_[w]));
          edges += d;
          add_paths(sat_mul(d, from_bulk_[w]));
        }
        made_[k] += edges - before;
        break;
      }
      if (++stamp_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        stamp_ = 1;
      }
      const std::uint32_t stamp = stamp_;
      std::uint32_t* const seen = seen_.data();
      std::uint64_t* const bulk_at = bulk_at_.data();
      to_.clear();
      to_bulk_.clear();
      // Without a barrier after the move, each arrival is a walker; the
      // last move's distinct ends are the pairs.
      const bool merge = hop.barrier || last;
      // The distinct ends alone, the common case: the walk's loop holds
      // none of the tests the others need at every edge.
      const bool ends_only = pass == nullptr && merge && !paths;
      if (ends_only) {
        // Each vertex is reached once per move: a table of a slot each
        // holds them, with no growth check per edge.
        if (ends_.empty()) ends_.resize(seen_.size());
        std::uint32_t* const out = ends_.data();
        std::size_t n = 0;
        const auto reach = [&](std::uint32_t o) {
          if (seen[o] != stamp) {
            seen[o] = stamp;
            out[n++] = o;
          }
        };
        if (packed_[k]) {
          // The edges walked are the lengths of the packed lists.
          const FarLists& lists = *packed_[k];
          for (const std::uint32_t at : from_) {
            edges += lists.offsets[at + 1] - lists.offsets[at];
            lists.for_each(at, reach);
          }
        } else {
          for (const std::uint32_t at : from_) {
            if (const std::optional<ElementRef> v = g_->vertex_at(at)) {
              edges += hop.move.degree(*g_, *v);
              hop.move.walk_far(*g_, *v, reach);
            }
          }
        }
        to_.assign(out, out + n);
      }
      for (std::size_t w = 0; w < from_.size() && !ends_only; ++w) {
        const std::uint64_t b = paths ? from_bulk_[w] : 1;
        const auto reach = [&](std::uint32_t o) {
          ++edges;
          if (pass != nullptr) {
            ++passed_up_to[pass[o]];
            if (pass[o] != filters) return;
          }
          if (last && paths) {
            add_paths(b);
            return;
          }
          if (!merge) {
            to_.push_back(o);
            to_bulk_.push_back(b);
          } else if (seen[o] != stamp) {
            seen[o] = stamp;
            to_.push_back(o);
            if (paths) bulk_at[o] = b;
          } else if (paths) {
            bulk_at[o] = sat_add(bulk_at[o], b);
          }
        };
        if (packed_[k]) {
          packed_[k]->for_each(from_[w], reach);
        } else if (const std::optional<ElementRef> v = g_->vertex_at(from_[w])) {
          hop.move.walk_far(*g_, *v, reach);
        }
      }
      made_[k] += edges - before;
      if (last && paths) break;
      reached_[k] += to_.size();
      from_.swap(to_);
      if (!merge) {
        from_bulk_.swap(to_bulk_);
      } else if (paths) {
        from_bulk_.resize(from_.size());
        for (std::size_t w = 0; w < from_.size(); ++w) from_bulk_[w] = bulk_at[from_[w]];
      }
    }
    if (!listed && paths) from_.clear();
    return edges;
  }

  std::span<const std::uint32_t> ends() const { return from_; }
  std::span<const std::uint64_t> bulks() const { return from_bulk_; }

  // kPaths: the last move of the walkers walk() left, emit(walker, far
  // end) for each edge whose far end passes the filters, in the order of
  // the walkers and their edges, until emit answers false. Answers the
  // edges walked.
  template <typename Emit>
  std::uint64_t last_move(Emit&& emit) {
    const std::size_t k = chain_->hops.size() - 1;
    const Hop& hop = chain_->hops[k];
    const std::size_t filters = hop.filters.size();
    const std::uint8_t* const pass = filters != 0 ? passes_[k].data() : nullptr;
    std::uint64_t edges = 0;
    bool more = true;
    for (std::size_t w = 0; w < from_.size() && more; ++w) {
      const std::optional<ElementRef> v = g_->vertex_at(from_[w]);
      if (!v) continue;
      hop.move.walk_far(*g_, *v, [&](std::uint32_t o) {
        if (!more) return;
        ++edges;
        if (pass != nullptr) {
          ++passed_up_to_[k][pass[o]];
          if (pass[o] != filters) return;
        }
        more = emit(w, o);
      });
    }
    made_[k] += edges;
    return edges;
  }

  // Takes what the walk since the last call added into the most one walk
  // made; a call with no walk since changes nothing.
  void settle() {
    for (std::size_t k = 0; k < made_.size(); ++k) {
      most_made_[k] = std::max(most_made_[k], made_[k] - made_at_[k]);
      most_reached_[k] = std::max(most_reached_[k], reached_[k] - reached_at_[k]);
      std::uint64_t beyond = 0;
      for (std::size_t j = most_kept_[k].size(); j > 0; --j) {
        beyond = sat_add(beyond, passed_up_to_[k][j] - passed_at_[k][j]);
        most_kept_[k][j - 1] = std::max(most_kept_[k][j - 1], beyond);
      }
    }
    made_at_ = made_;
    reached_at_ = reached_;
    passed_at_ = passed_up_to_;
  }

  // The tallies of `other` added to these, the most of one walk the larger.
  void add(const StartWalks& other) {
    starts_ += other.starts_;
    if (other.made_.empty()) return;
    if (made_.empty()) {
      made_ = other.made_;
      reached_ = other.reached_;
      passed_up_to_ = other.passed_up_to_;
      most_made_ = other.most_made_;
      most_reached_ = other.most_reached_;
      most_kept_ = other.most_kept_;
    } else {
      for (std::size_t k = 0; k < made_.size(); ++k) {
        made_[k] = sat_add(made_[k], other.made_[k]);
        reached_[k] = sat_add(reached_[k], other.reached_[k]);
        for (std::size_t j = 0; j < passed_up_to_[k].size(); ++j) {
          passed_up_to_[k][j] = sat_add(passed_up_to_[k][j], other.passed_up_to_[k][j]);
        }
        most_made_[k] = std::max(most_made_[k], other.most_made_[k]);
        most_reached_[k] = std::max(most_reached_[k], other.most_reached_[k]);
        for (std::size_t j = 0; j < most_kept_[k].size(); ++j) {
          most_kept_[k][j] = std::max(most_kept_[k][j], other.most_kept_[k][j]);
        }
      }
    }
    paths_ = sat_add(paths_, other.paths_);
  }

  std::uint64_t starts() const { return starts_; }
  std::uint64_t made(std::size_t k) const { return made_.empty() ? 0 : made_[k]; }
  std::uint64_t reached(std::size_t k) const { return reached_.empty() ? 0 : reached_[k]; }
  std::vector<std::uint64_t> kept(std::size_t k) const {
    return passed_up_to_.empty() ? std::vector<std::uint64_t>(chain_->hops[k].filters.size(), 0)
                                 : kept_per_filter(passed_up_to_[k]);
  }
  // The most one start's walk made, reached or kept at hop k.
  std::uint64_t most_made(std::size_t k) const { return most_made_.empty() ? 0 : most_made_[k]; }
  std::uint64_t most_reached(std::size_t k) const { return most_reached_.empty() ? 0 : most_reached_[k]; }
  std::span<const std::uint64_t> most_kept(std::size_t k) const {
    return most_kept_.empty() ? std::span<const std::uint64_t>() : most_kept_[k];
  }
  // Saturated past the largest bulk.
  std::uint64_t paths() const { return paths_; }

 private:
  void add_paths(std::uint64_t n) { paths_ = sat_add(paths_, n); }

  const graph::TraversalGraph* g_;
  const StartChain* chain_;
  std::span<const std::optional<FarLists>> packed_;
  std::span<const std::vector<std::uint8_t>> passes_;
  std::vector<std::uint32_t> seen_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> ends_;  // a slot each, for the distinct ends of a move
  std::vector<std::uint64_t> bulk_at_;
  std::vector<std::uint32_t> from_;
  std::vector<std::uint32_t> to_;
  std::vector<std::uint64_t> from_bulk_;
  std::vector<std::uint64_t> to_bulk_;
  std::vector<std::uint64_t> made_;
  std::vector<std::uint64_t> reached_;
  std::vector<std::vector<std::uint64_t>> passed_up_to_;
  // The tallies when the walk at hand began, and the most of one walk.
  std::vector<std::uint64_t> made_at_;
  std::vector<std::uint64_t> reached_at_;
  std::vector<std::vector<std::uint64_t>> passed_at_;
  std::vector<std::uint64_t> most_made_;
  std::vector<std::uint64_t> most_reached_;
  std::vector<std::vector<std::uint64_t>> most_kept_;
  std::uint64_t paths_ = 0;
  std::uint64_t starts_ = 0;
};

// The starts' walks of a StartChain: no traverser, path or record is made
// but for the pairs handed on. A start's walk is a frontier of its own, so
// the run holds no more than one start's traversers at a step: the limits
// see the most that one start's walk makes at each step (a profile counts
// them all), and the steps meet them in their order once every walk is
// done (the filters on the way cannot fail, so nothing else can stop the
// run first). Pairs handed on are held together, and met as such.
// The starts are every live vertex of a plain v() (`walkers` none), or
// the walkers of the batch at as(a).
Result<std::optional<FrontierOutcome>> run_start_chain(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                       const StartChain& chain,
                                                       const std::vector<Walker>* walkers = nullptr) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::size_t hops = chain.hops.size();
  const std::uint32_t slots = g.vertex_slot_count();
  // The starts: every live vertex, those the filters pass, or the batch's.
  std::optional<std::vector<std::uint32_t>> starts;
  std::uint64_t start_count = g.live_vertex_count();
  if (walkers != nullptr) {
    starts.emplace();
    starts->reserve(walkers->size());
    for (const Walker& w : *walkers) starts->push_back(w.vertex.slot);
    start_count = starts->size();
  } else if (!chain.seed_filters.empty()) {
    starts.emplace();
    KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                        scan_table<graph::VertexRecord>(loop, reqs, chain.seed_filters,
                                                        [&](std::uint32_t slot, const auto&) { starts->push_back(slot); }));
    KW_TRY(check_filters(loop, reqs, chain.seed_filters, kept, chain.seed_filters.size()));
    start_count = starts->size();
  } else {
    enter(loop, reqs, loop.index);
    KW_TRY(check_limits(loop, start_count));
    leave(loop, start_count);
  }
  const auto check_at = [&](std::size_t i, std::uint64_t records, std::optional<std::uint64_t> counted = {}) -> Status {
    enter(loop, reqs, i);
    KW_TRY(check_limits(loop, records));
    leave(loop, counted.value_or(records));
    return {};
  };
  KW_TRY(check_at(chain.as_a_index, start_count));
  KW_TRY(check_interrupt(loop));

  KW_ASSIGN_OR_RETURN(const std::vector<std::vector<std::uint8_t>> passes, filters_passed(loop, reqs, chain.hops));
  // The work is about the edges times the degree to the power of the later
  // moves. The moves after the first walk each list about once per start
  // that reaches its vertex: packed first, where that is more than once.
  const std::uint64_t edges_total = g.live_edge_count();
  const std::uint64_t degree = std::max<std::uint64_t>(1, edges_total / std::max<std::uint64_t>(1, g.live_vertex_count()));
  std::uint64_t work = edges_total;
  for (std::size_t k = 1; k < hops; ++k) work = sat_mul(work, degree);
  const bool listed = chain.end == StartChain::End::kPairs || chain.end == StartChain::End::kPaths;
  // The walk tables count towards memory.limit: a run refused where one
  // does not fit, on as many threads as it leaves room for tables.
  enter(loop, reqs, chain.hops.front().move.index);
  const std::uint64_t table_bytes = StartWalks::table_bytes(g, chain);
  KW_TRY(check_limits(loop, 0, nullptr, table_bytes));
  unsigned walk_threads = threads_for(loop.ctx, work);
  while (walk_threads > 1 && !check_limits(loop, 0, nullptr, sat_mul(table_bytes, walk_threads))) walk_threads /= 2;
  std::vector<std::optional<FarLists>> packed(hops);
  if (work / 2 >= edges_total && !(listed && chain.wanted)) {
    // Packed only where memory.limit leaves room for the lists beside the
    // tables: a walk reads the graph's own lists without them.
    std::uint64_t bytes = sat_mul(table_bytes, walk_threads);
    for (std::size_t k = 1; k < hops; ++k) {
      const Move& move = chain.hops[k].move;
      const std::uint64_t far = move.second ? 2 * edges_total : edges_total;
      bytes = sat_add(bytes, sat_add(sat_mul(std::uint64_t{slots} + 1, sizeof(std::uint64_t)),
                                     sat_mul(far, sizeof(std::uint32_t))));
      if (!check_limits(loop, 0, nullptr, bytes)) break;
      KW_ASSIGN_OR_RETURN(packed[k], pack_far_lists(loop, chain.hops[k].move, threads_for(loop.ctx, edges_total)));
    }
  }
  const auto slot_of = [&](std::size_t n) { return starts ? (*starts)[n] : static_cast<std::uint32_t>(n); };
  const auto bulk_of = [&](std::size_t n) -> std::uint64_t { return walkers != nullptr ? (*walkers)[n].bulk : 1; };
  const std::size_t positions = starts ? starts->size() : slots;
  StartWalks total(g, chain, packed, passes);
  TraverserBatch pairs;
  if (listed) {
    // One start after the other, in their order, up to the records wanted:
    // each pair is made as as(a), as(c) and select() make it.
    TraversalContext& ctx = loop.ctx;
    const bool each_path = chain.end == StartChain::End::kPaths;
    std::uint64_t unticked = 0;
    const auto full = [&] { return chain.wanted && pairs.size() >= *chain.wanted; };
    Status made;
    for (std::size_t n = 0; n < positions && !full() && made; ++n) {
      const std::uint32_t slot = slot_of(n);
      const std::optional<ElementRef> s = g.vertex_at(slot);
      if (!s) continue;
      total.settle();
      unticked += total.walk(slot, bulk_of(n)) + 1;
      if (unticked >= kParallelChunk) {
        KW_TRY(loop.tick_n(unticked));
        unticked = 0;
      }
      if (total.ends().empty()) continue;
      Traverser from(Table<graph::VertexRecord>::value_of(*s), kNoPath, 1, kNoSack);
      enter(loop, reqs, chain.as_a_index);
      KW_TRY(chain.as_a->apply_labels(ctx, from));
      const auto emit = [&](std::uint32_t end, std::uint64_t bulk) -> bool {
        Traverser t(Table<graph::VertexRecord>::value_of(*g.vertex_at(end)), from.path, bulk, kNoSack);
        enter(loop, reqs, chain.as_c_index);
        made = chain.as_c->apply_labels(ctx, t);
        if (!made) return false;
        enter(loop, reqs, chain.select_index);
        Result<Traverser> selected = chain.select->map_one(ctx, std::move(t));
        if (!selected) {
          made = fail(loop.wrap(std::move(selected.error())));
          return false;
        }
        pairs.push_back(std::move(*selected));
        return !full();
      };
      if (each_path) {
        const std::span<const std::uint64_t> bulks = total.bulks();
        unticked += total.last_move([&](std::size_t w, std::uint32_t end) { return emit(end, bulks[w]); });
      } else {
        for (const std::uint32_t end : total.ends()) {
          if (!emit(end, 1)) break;
        }
      }
    }
    KW_TRY(std::move(made));
    KW_TRY(loop.tick_n(unticked));
    total.settle();
  } else {
    // Each start's walk is its own, so the starts are shared out among the
    // threads, each with walks of its own.
    const auto walk = [&](std::size_t begin, std::size_t end, std::optional<StartWalks>& w) -> std::uint64_t {
      if (!w) w.emplace(g, chain, packed, passes);
      std::uint64_t units = 0;
      for (std::size_t n = begin; n < end; ++n) {
        const std::uint32_t slot = slot_of(n);
        if (g.vertex_at(slot)) {
          units += w->walk(slot, bulk_of(n)) + 1;
          w->settle();
        }
      }
      return units;
    };
    KW_ASSIGN_OR_RETURN(std::optional<std::vector<std::optional<StartWalks>>> parts,
                        in_parallel<std::optional<StartWalks>>(loop, positions, walk_threads, walk));
    if (!parts) {
      // A thread failed: every walk again on this one.
      parts.emplace(1);
      for (std::size_t begin = 0; begin < positions; begin += kParallelChunk) {
        KW_TRY(loop.tick_n(walk(begin, std::min<std::size_t>(positions, begin + kParallelChunk), parts->front())));
      }
    }
    for (const std::optional<StartWalks>& p : *parts) {
      if (p) total.add(*p);
    }
  }

  // The limits, step by step, as a run that takes one start at a time
  // meets them.
  std::uint64_t arrivals = 0;
  std::uint64_t most_arrivals = 0;
  for (std::size_t k = 0; k < hops; ++k) {
    const Hop& hop = chain.hops[k];
    KW_TRY(check_at(hop.move.index, total.most_made(k), total.made(k)));
    const std::vector<std::uint64_t> kept = total.kept(k);
    const std::span<const std::uint64_t> most_kept = total.most_kept(k);
    KW_TRY(check_filters(loop, reqs, hop.filters, kept, hop.filters.size(), {}, most_kept));
    arrivals = kept.empty() ? total.made(k) : kept.back();
    most_arrivals = most_kept.empty() ? total.most_made(k) : most_kept.back();
    if (k + 1 < hops && hop.barrier) KW_TRY(check_at(hop.end, total.most_reached(k), total.reached(k)));
  }
  std::size_t before_tail = chain.hops.back().end - 1;
  if (chain.as_c != nullptr) {
    KW_TRY(check_at(chain.as_c_index, most_arrivals, arrivals));
    before_tail = chain.as_c_index;
  }
  if (chain.select != nullptr) {
    KW_TRY(check_at(chain.select_index, most_arrivals, arrivals));
    before_tail = chain.select_index;
  }
  TraverserBatch out;
  if (chain.end == StartChain::End::kPathCount) {
    enter(loop, reqs, before_tail);
    loop.count_next = true;
    KW_ASSIGN_OR_RETURN(out, loop.fused_count(total.paths(), true));
    KW_TRY(check_limits(loop, out.size()));
    leave(loop, out.size());
    return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), chain.tail});
  }
  if (chain.end == StartChain::End::kPaths) {
    return std::optional<FrontierOutcome>(FrontierOutcome{std::move(pairs), chain.tail});
  }
  enter(loop, reqs, chain.tail - 1);
  if (chain.end == StartChain::End::kPairCount) {
    loop.count_next = true;
    KW_ASSIGN_OR_RETURN(out, loop.fused_count(total.reached(hops - 1), true));
  } else {
    out = std::move(pairs);
  }
  KW_TRY(check_limits(loop, out.size()));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), chain.tail});
}

// Moves from a start into order() by keys each vertex answers alone (a
// property, its id or label, the vertex itself; ascending or descending)
// and a limit or range: the first records of a stable sort of every path's
// end. No traverser is made for a path: a frontier of path counts per
// vertex gives how many paths end at each vertex; the vertices' keys, in
// order, give the groups of equal keys that hold the first records; and a
// group's paths are taken in walk order (the order of the starts and of
// each vertex's edges, which is the order ties keep) by a walk that enters
// only vertices from which a path into the group remains, counted backwards
// from the group over the same moves.
struct TopPlan {
  std::vector<RecordFilter> seed_filters;  // after a plain v()
  std::vector<Hop> hops;
  const step::OrderStep* order = nullptr;
  std::size_t order_index = 0;
  std::size_t taken_index = 0;  // the limit or range
  std::uint64_t wanted = 0;
};

// From the entry at `i` (the first move); with `without_moves`, the order()
// may stand there (the starts are then the records sorted).
std::optional<TopPlan> top_plan_at(StepLoop& loop, std::span<const PathRequirement> reqs, std::size_t i,
                                   bool without_moves = false) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  TopPlan plan;
  while (std::optional<Move> m = move_at(g, pipeline, reqs, i, PathMode::kNone, false, true)) {
    // The passes count paths along the lists alone: filters on the edges
    // between would take paths out that they count.
    if (!m->edge_filters.empty()) return std::nullopt;
    Hop& h = plan.hops.emplace_back();
    h.move = std::move(*m);
    h.filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, h.move.end);
    if (!cannot_fail(h.filters)) return std::nullopt;
    h.end = h.move.end + h.filters.size();
    i = h.end;
  }
  if ((plan.hops.empty() && !without_moves) || !entry_is<step::OrderStep>(pipeline, reqs, i)) return std::nullopt;
  plan.order = dynamic_cast<const step::OrderStep*>(pipeline[i].as<step::FlatBarrierStep>());
  const step::OrderClauses& clauses = plan.order->clauses();
  if (clauses.refusal()) return std::nullopt;
  for (const step::OrderClause& c : clauses.clauses()) {
    if (c.order == Order::kShuffle) return std::nullopt;
    if (!c.key) continue;
    const step::ByProjection::Kind kind = c.key->kind();
    if (kind != step::ByProjection::Kind::kProperty && kind != step::ByProjection::Kind::kId &&
        kind != step::ByProjection::Kind::kLabel) {
      return std::nullopt;
    }
  }
  plan.order_index = i++;
  while (i < pipeline.size() && pipeline[i].is_modulator()) ++i;
  if (i >= pipeline.size() || requirement_at(reqs, i).mode != PathMode::kNone) return std::nullopt;
  const std::optional<std::uint64_t> wanted = step::records_taken(pipeline[i]);
  if (!wanted || *wanted == 0) return std::nullopt;
  plan.taken_index = i;
  plan.wanted = *wanted;
  return plan;
}

// The start vertices of a top-k in their order, each a walker of bulk 1:
// slots listed, or the ends of every edge read from the edge table each
// time they are walked (the source before the target under both_v()),
// which keeps nothing per end.
struct TopStarts {
  std::span<const std::uint32_t> listed;
  const step::EdgeEndStep* ends = nullptr;
  std::uint64_t size = 0;

  // f(slot) for each start in order, until f answers false.
  template <typename F>
  void each(const graph::TraversalGraph& g, F&& f) const {
    if (ends == nullptr) {
      for (const std::uint32_t s : listed) {
        if (!f(s)) return;
      }
      return;
    }
    const step::EdgeEnd which = ends->which();
    for (const ElementRef r : g.edges()) {
      const graph::EdgeRecord& e = *g.edge(r);
      if (which != step::EdgeEnd::kIn && !f(e.source)) return;
      if (which != step::EdgeEnd::kOut && !f(e.target)) return;
    }
  }
};

Result<std::optional<FrontierOutcome>> run_top(StepLoop& loop, std::span<const PathRequirement> reqs,
                                               const TopPlan& plan, const TopStarts& starts) {
  TraversalContext& ctx = loop.ctx;
  const graph::TraversalGraph& g = *ctx.graph;
  const std::uint32_t slots = g.vertex_slot_count();
  const std::size_t hops = plan.hops.size();
  const std::uint64_t edges_total = g.live_edge_count();
  KW_ASSIGN_OR_RETURN(const std::vector<std::vector<std::uint8_t>> passes, filters_passed(loop, reqs, plan.hops));
  const auto passes_all = [&](std::size_t k, std::uint32_t slot) {
    return passes[k].empty() || passes[k][slot] == plan.hops[k].filters.size();
  };
  // The paths that end at each vertex after each move (saturating: only
  // whether they reach the records wanted matters).
  // The passes are order-free (a saturating sum is the same in any
  // order), so they share the slots out among the threads, each
  // destination summing what reaches it along the reversed lists.
  const unsigned threads = threads_for(ctx, edges_total);
  std::vector<std::uint64_t> count(slots, 0);
  starts.each(g, [&](std::uint32_t s) {
    count[s] = sat_add(count[s], 1);
    return true;
  });
  std::vector<std::uint64_t> next(slots, 0);
  std::uint64_t reached = starts.size;
  for (std::size_t k = 0; k < hops; ++k) {
    const Hop& hop = plan.hops[k];
    KW_TRY(check_interrupt(loop));
    // The move walks each list once; the walkers it holds are the
    // vertices it reaches.
    enter(loop, reqs, hop.move.index);
    // Pulled where the walkers stand at half the vertices or more: a pull
    // reads every list, a walk only the walkers'.
    if (threads > 1 && reached * 2 >= g.live_vertex_count()) {
      const std::uint64_t* const from = count.data();
      KW_ASSIGN_OR_RETURN(
          reached,
          fold_lists(
              loop, threads, reversed(hop.move), next.data(),
              [&](std::uint64_t n, std::uint32_t source) { return sat_add(n, from[source]); },
              [&](std::uint32_t slot, std::uint64_t n) { return n != 0 && !passes_all(k, slot) ? 0 : n; }));
    } else {
      std::fill(next.begin(), next.end(), 0);
      for (std::uint32_t slot = 0; slot < slots; ++slot) {
        if (count[slot] == 0) continue;
        const std::optional<ElementRef> v = g.vertex_at(slot);
        if (!v) continue;
        const std::uint64_t n = count[slot];
        hop.move.walk_far(g, *v, [&](std::uint32_t o) { next[o] = sat_add(next[o], n); });
      }
      reached = 0;
      for (std::uint32_t slot = 0; slot < slots; ++slot) {
        if (next[slot] == 0) continue;
        if (!passes_all(k, slot)) {
          next[slot] = 0;
          continue;
        }
        ++reached;
      }
      KW_TRY(loop.tick_n(edges_total));
    }
    count.swap(next);
    KW_TRY(check_limits(loop, reached));
    leave(loop, reached);
    for (const RecordFilter& f : hop.filters) {
      enter(loop, reqs, f.index);
      KW_TRY(check_limits(loop, reached));
      leave(loop, reached);
    }
  }
  // The ends, in slot order, with their keys; a vertex without one is
  // dropped as order() drops it.
  const step::OrderClauses& clauses = plan.order->clauses();
  const std::size_t width = clauses.key_width();
  enter(loop, reqs, plan.order_index);
  std::vector<std::uint32_t> ends;
  std::vector<value::Value> keys;
  // A key of one property is read from its column where a cell holds a
  // number (a vertex without it is dropped), as order() reads it elsewhere.
  std::shared_ptr<const graph::PropertyColumn> column;
  if (clauses.clauses().size() == 1 && clauses.clauses().front().key &&
      clauses.clauses().front().key->kind() == step::ByProjection::Kind::kProperty) {
    column = g.property_column(Table<graph::VertexRecord>::kKind, clauses.clauses().front().key->key().view());
  }
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    if (count[slot] == 0) continue;
    KW_TRY(loop.tick());
    if (column != nullptr) {
      const graph::PropertyColumn::Cell cell = column->cell(slot);
      if (cell == graph::PropertyColumn::Cell::kNone) continue;
      if (cell == graph::PropertyColumn::Cell::kInt || cell == graph::PropertyColumn::Cell::kFloat) {
        keys.push_back(column->number_at(slot));
        ends.push_back(slot);
        continue;
      }
    }
    const Traverser t(Table<graph::VertexRecord>::value_of(*g.vertex_at(slot)), kNoPath, 1, kNoSack);
    Result<bool> keyed = clauses.append_keys(ctx, t, keys);
    if (!keyed.has_value()) return fail(loop.wrap(std::move(keyed.error())));
    if (*keyed) ends.push_back(slot);
  }
  KW_TRY(check_limits(loop, ends.size()));
  const auto same_keys = [&](std::size_t a, std::size_t b) {
    for (std::size_t c = 0; c < width; ++c) {
      if (value::total_order_values(keys[a * width + c], keys[b * width + c]) != 0) return false;
    }
    return true;
  };
  // Each end gives a path or more, so the first `wanted` ends of the
  // stable sort hold the records wanted; the ends tied with the last of
  // them join its group after it, in their places, as the stable sort of
  // every end puts them.
  std::vector<std::size_t> sorted =
      clauses.sorted_order(ctx, keys, plan.wanted < ends.size() ? std::optional<std::size_t>(plan.wanted) : std::nullopt);
  if (!sorted.empty() && sorted.size() < ends.size()) {
    std::vector<bool> placed(ends.size(), false);
    for (const std::size_t k : sorted) placed[k] = true;
    const std::size_t boundary = sorted.back();
    for (std::size_t k = 0; k < ends.size(); ++k) {
      if (!placed[k] && same_keys(k, boundary)) sorted.push_back(k);
    }
  }
  // The groups of equal keys, best first, until they hold the records
  // wanted, each with the records it gives (`sorted[first, last)`); a
  // group's paths are taken in walk order.
  struct Group {
    std::size_t first;
    std::size_t last;
    std::uint64_t take;
  };
  std::vector<Group> groups;
  for (std::size_t first = 0, need = plan.wanted; first < sorted.size() && need > 0;) {
    std::size_t last = first + 1;
    while (last < sorted.size() && same_keys(sorted[first], sorted[last])) ++last;
    std::uint64_t held = 0;
    for (std::size_t k = first; k < last; ++k) held = sat_add(held, count[ends[sorted[k]]]);
    groups.push_back(Group{first, last, std::min<std::uint64_t>(need, held)});
    need -= groups.back().take;
    first = last;
  }
  std::uint64_t paths = 0;
  for (const std::uint32_t e : ends) paths = sat_add(paths, count[e]);
  TraverserBatch out;
  // A backward pass per group costs a walk of every list per move; where
  // the groups wanted (a key nearly unique, a large limit) would cost more
  // than walking every path once, one walk in walk order takes each
  // group's first paths instead, as many as it gives. With no move the
  // starts are the paths: one pass over them serves every group, where a
  // pass per group would read them all once a group. With one move a path
  // is an edge of a start: the walk reads no more lists than the backward
  // pass would, and stops at the last path wanted.
  if (hops <= 1 || sat_mul(sat_mul(groups.size(), hops), edges_total) > paths) {
    // rank[slot]: 1 + the group of an end wanted, 0 for any other vertex.
    std::vector<std::uint32_t> rank(slots, 0);
    std::uint64_t left = 0;
    for (std::size_t r = 0; r < groups.size(); ++r) {
      for (std::size_t k = groups[r].first; k < groups[r].last; ++k) {
        rank[ends[sorted[k]]] = static_cast<std::uint32_t>(r + 1);
      }
      left += groups[r].take;
    }
    std::vector<std::vector<std::uint32_t>> taken(groups.size());
    std::uint64_t walked = 0;
    const auto descend = [&](const auto& self, std::uint32_t slot, std::size_t k) -> void {
      if (k == hops) {
        if (const std::uint32_t r = rank[slot]; r != 0 && taken[r - 1].size() < groups[r - 1].take) {
          taken[r - 1].push_back(slot);
          --left;
        }
        return;
      }
      plan.hops[k].move.walk_far(g, *g.vertex_at(slot), [&](std::uint32_t o) {
        ++walked;
        if (left > 0 && passes_all(k, o)) self(self, o, k + 1);
      });
    };
    starts.each(g, [&](std::uint32_t s) {
      if (left == 0) return false;
      descend(descend, s, 0);
      return true;
    });
    KW_TRY(loop.tick_n(walked));
    for (const std::vector<std::uint32_t>& group : taken) {
      for (const std::uint32_t slot : group) {
        out.emplace_back(Table<graph::VertexRecord>::value_of(*g.vertex_at(slot)), kNoPath, 1, kNoSack);
      }
    }
    leave(loop, out.size());
    return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), plan.taken_index});
  }
  std::vector<std::vector<std::uint64_t>> remain(hops + 1, std::vector<std::uint64_t>());
  for (const Group& group : groups) {
    const std::uint64_t take = group.take;
    // remain[k][v]: the paths from v after k moves into the group, up to
    // `take`.
    remain[hops].assign(slots, 0);
    for (std::size_t k = group.first; k < group.last; ++k) remain[hops][ends[sorted[k]]] = 1;
    for (std::size_t k = hops; k-- > 0;) {
      KW_TRY(check_interrupt(loop));
      remain[k].resize(slots);
      const std::uint64_t* const after = remain[k + 1].data();
      KW_TRY(fold_lists(
          loop, threads, plan.hops[k].move, remain[k].data(),
          [&](std::uint64_t n, std::uint32_t o) {
            return after[o] != 0 && passes_all(k, o) ? std::min(take, sat_add(n, after[o])) : n;
          },
          [](std::uint32_t, std::uint64_t n) { return n; }));
    }
    // The walk in walk order, entering only where paths into the group
    // remain.
    std::uint64_t taken = 0;
    std::uint64_t walked = 0;
    const auto descend = [&](const auto& self, std::uint32_t slot, std::size_t k) -> void {
      if (k == hops) {
        out.emplace_back(Table<graph::VertexRecord>::value_of(*g.vertex_at(slot)), kNoPath, 1, kNoSack);
        ++taken;
        return;
      }
      plan.hops[k].move.walk_far(g, *g.vertex_at(slot), [&](std::uint32_t o) {
        ++walked;
        if (taken < take && remain[k + 1][o] != 0 && passes_all(k, o)) self(self, o, k + 1);
      });
    };
    starts.each(g, [&](std::uint32_t s) {
      if (taken >= take) return false;
      if (remain[0][s] != 0) descend(descend, s, 0);
      return true;
    });
    KW_TRY(loop.tick_n(walked));
  }
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), plan.taken_index});
}

// A top-k after a plain v() and its filters, or after a batch of vertices
// of bulk 1 at the first move.
Result<std::optional<FrontierOutcome>> run_top_from(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                    const TraverserBatch& batch, const std::vector<Walker>* given,
                                                    bool seeded, std::span<const RecordFilter> seed_filters) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::size_t first = seeded ? loop.index + 1 + seed_filters.size() : loop.index;
  const std::optional<TopPlan> plan = top_plan_at(loop, reqs, first);
  if (!plan) return std::nullopt;
  std::vector<std::uint32_t> starts;
  if (seeded) {
    starts.reserve(g.live_vertex_count());
    KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                        scan_table<graph::VertexRecord>(loop, reqs, seed_filters,
                                                        [&](std::uint32_t slot, const auto&) { starts.push_back(slot); }));
    KW_TRY(check_filters(loop, reqs, seed_filters, kept, seed_filters.size()));
  } else {
    if ((given ? given->size() : batch.size()) * kSlotsPerTraverser < g.vertex_slot_count()) return std::nullopt;
    const std::optional<std::vector<Walker>> walkers = given ? *given : walkers_of(batch);
    if (!walkers) return std::nullopt;
    starts.reserve(walkers->size());
    for (const Walker& w : *walkers) {
      if (w.bulk != 1) return std::nullopt;
      starts.push_back(w.vertex.slot);
    }
  }
  return run_top(loop, reqs, *plan, TopStarts{starts, nullptr, starts.size()});
}

// e() at the top of the run, then out_v(), in_v() or both_v() into a
// top-k (top_plan_at, with moves between or none): the ends are the top-k's starts, in the order the
// per-traverser run makes them (edge after edge in the table's order, the
// source before the target under both_v()), without a traverser or a
// record per end: the edge table is read again where the ends are walked.
// The limits see what the top-k holds (the vertices the ends reach, then
// the records it keeps), not the ends.
Result<std::optional<FrontierOutcome>> run_top_from_edge_ends(StepLoop& loop, std::span<const PathRequirement> reqs) {
  const std::size_t at = loop.index + 1;
  const step::EdgeEndStep* ends = ends_after_edges(loop, reqs, at);
  if (ends == nullptr) return std::nullopt;
  // The ends may go to the order() straight away: a sort of every end
  // then costs a pass over the starts per group of equal keys wanted.
  const std::optional<TopPlan> plan = top_plan_at(loop, reqs, at + 1, true);
  if (!plan) return std::nullopt;
  KW_ASSIGN_OR_RETURN(const std::uint64_t made, scan_edge_ends(loop, reqs, *ends, at));
  leave(loop, made);
  return run_top(loop, reqs, *plan, TopStarts{{}, ends, made});
}

// A batch of distinct vertices at as(a) that a StartChain follows: each
// vertex a start of its own (two walkers at one vertex would merge at the
// barriers).
Result<std::optional<FrontierOutcome>> run_start_batch(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                       const TraverserBatch& batch) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  if (loop.scope.child_index || loop.ctx.initial_sack != kNoSack ||
      batch.size() * kSlotsPerTraverser < g.vertex_slot_count()) {
    return std::nullopt;
  }
  const std::optional<StartChain> chain = start_chain_at(loop, reqs, false);
  if (!chain) return std::nullopt;
  const std::optional<std::vector<Walker>> walkers = walkers_of(batch);
  if (!walkers) return std::nullopt;
  std::vector<bool> seen(g.vertex_slot_count(), false);
  std::uint64_t largest = 0;
  for (std::size_t n = 0; n < batch.size(); ++n) {
    if (batch[n].path != kNoPath || seen[(*walkers)[n].vertex.slot]) return std::nullopt;
    seen[(*walkers)[n].vertex.slot] = true;
    largest = std::max(largest, (*walkers)[n].bulk);
  }
  if (chain->end == StartChain::End::kPathCount && !bulks_stay_in_range(g, chain->hops, largest)) return std::nullopt;
  return run_start_chain(loop, reqs, *chain, &*walkers);
}

// StartFilters from the column of each filter's key (ColumnFilters).
template <typename Record>
class ColumnStartFilters final : public StartFilters {
 public:
  ColumnStartFilters(const graph::TraversalGraph& g, std::span<const PathRequirement> reqs,
                     std::vector<RecordFilter> filters, std::uint64_t position)
      : g_(g), reqs_(reqs), filters_(std::move(filters)), tests_(g, filters_), position_(position),
        reached_(filters_.size(), 0) {}

  std::size_t end() const override { return filters_.back().index + 1; }

  Result<bool> passes(StepLoop& loop, ElementRef r) override {
    using T = Table<Record>;
    // A failed test leaves the loop standing at its filter.
    Result<std::size_t> passed = tests_.passed(loop, reqs_, r.slot, [&] { return T::record(g_, r); });
    if (!passed) return fail(std::move(passed.error()));
    for (std::size_t k = 0; k <= *passed && k < reached_.size(); ++k) ++reached_[k];
    return *passed == filters_.size();
  }

  Status charge(StepLoop& loop) override {
    const LoopPlace at = LoopPlace::of(loop);
    const bool prev_none = loop.prev_none;
    for (std::size_t k = 0; k < filters_.size(); ++k) {
      if (reached_[k] == 0) continue;
      enter(loop, reqs_, filters_[k].index);
      loop.position = position_ + k;
      KW_TRY(loop.tick_n(std::exchange(reached_[k], 0)));
    }
    stand(loop, at);
    loop.prev_none = prev_none;
    return {};
  }

 private:
  static void stand(StepLoop& loop, const LoopPlace& at) {
    loop.entry = at.entry;
    loop.index = at.index;
    loop.position = at.position;
    loop.req = at.req;
    loop.ctx.path_requirement = at.req;
  }

  const graph::TraversalGraph& g_;
  std::span<const PathRequirement> reqs_;
  std::vector<RecordFilter> filters_;
  ColumnFilters<Record> tests_;
  std::uint64_t position_;
  std::vector<std::uint64_t> reached_;  // per filter, since the last charge
};

}  // namespace

std::unique_ptr<StartFilters> start_filters(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                            std::size_t first, std::size_t last, std::uint64_t position) {
  const auto* start = loop.entry->as<step::StartStep>();
  if (start == nullptr || loop.ctx.graph == nullptr) return nullptr;
  const PathMode mode = requirement_at(reqs, loop.index).mode;
  const auto made = [&]<typename Record>(const Record*) -> std::unique_ptr<StartFilters> {
    std::vector<RecordFilter> filters = record_filters_at<Record>(loop.pipeline, reqs, first, mode);
    while (!filters.empty() && filters.back().index >= last) filters.pop_back();
    if (filters.empty() || !cannot_fail(filters)) return nullptr;
    return std::make_unique<ColumnStartFilters<Record>>(*loop.ctx.graph, reqs, std::move(filters), position);
  };
  return start->start_kind() == step::StartKind::kEdges ? made(static_cast<const graph::EdgeRecord*>(nullptr))
                                                        : made(static_cast<const graph::VertexRecord*>(nullptr));
}

Result<std::optional<FrontierOutcome>> run_frontier(StepLoop& loop,
                                                    std::span<const PathRequirement> reqs,
                                                    TraverserBatch& batch) {
  TraversalContext& ctx = loop.ctx;
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  if (ctx.graph == nullptr) return std::nullopt;
  const bool profiled = ctx.profile.enabled;
  std::optional<FrontierProfile> profile;
  if (profiled) profile.emplace(ctx, batch.size());
  struct Unset {
    StepLoop& loop;
    ~Unset() { loop.frontier_profile = nullptr; }
  } unset{loop};
  loop.frontier_profile = profile ? &*profile : nullptr;
  if (loop.entry->family() == step::StepFamily::kAs) {
    if (!merge_traversers(ctx)) return std::nullopt;
    return run_start_batch(loop, reqs, batch);
  }
  // The common answer, cheaply: a frontier begins at a vertex move or at a
  // v() that starts the run.
  if (const auto* f = loop.entry->as<step::FlatMapStep>()) {
    if (!f->is_navigation()) return std::nullopt;
  } else if (loop.index != 0 || !batch.empty()) {
    return std::nullopt;
  }
  if (!merge_traversers(ctx)) return std::nullopt;
  const graph::TraversalGraph& g = *ctx.graph;
  // A chain that follows a plain v() at the top of the run may start from
  // the vertex table itself, without a traverser per vertex.
  if (seeds_from_graph(loop, reqs, batch, step::StartKind::kEdges)) {
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> top, run_top_from_edge_ends(loop, reqs));
    if (top) return top;
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> from_ends, run_edge_ends(loop, reqs));
    if (from_ends) return from_ends;
    return run_edge_table(loop, reqs);
  }
  // e() of some labels: their edges, scanned in slot order as the start
  // lists them.
  if (seeds_from_graph(loop, reqs, batch, step::StartKind::kEdges, true)) {
    const std::vector<value::ShortString>* labels = &*loop.entry->as<step::StartStep>()->start_state().labels;
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> from_ends, run_edge_ends(loop, reqs, labels));
    if (from_ends) return from_ends;
    return run_edge_table(loop, reqs, labels);
  }
  if (seeds_from_graph(loop, reqs, batch, step::StartKind::kVertices, true)) {
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> scanned,
                        run_vertex_labels(loop, reqs, *loop.entry->as<step::StartStep>()->start_state().labels));
    if (scanned) return scanned;
  }
  // A start of labels hands the move after it its vertices as walkers; if
  // the frontier then leaves the move to the per-traverser run, it hands it
  // their traversers, as the start would have.
  std::optional<std::vector<Walker>> given;
  if (loop.entry->family() == step::StepFamily::kStart) {
    KW_ASSIGN_OR_RETURN(given, label_start_walkers(loop, reqs, batch));
  }
  const std::size_t moves_at = loop.index;
  const std::size_t incoming = given ? given->size() : batch.size();
  std::optional<std::vector<Walker>> walkers;
  const auto decline = [&]() -> Result<std::optional<FrontierOutcome>> {
    if (!given) return std::nullopt;
    return std::optional<FrontierOutcome>(FrontierOutcome{traversers_of(walkers ? *walkers : *given), moves_at});
  };
  const bool seeded = seeds_from_graph(loop, reqs, batch);
  if (seeded) {
    if (const std::optional<StartChain> chain = start_chain_at(loop, reqs, true)) {
      return run_start_chain(loop, reqs, *chain);
    }
  }
  if (!seeded && loop.entry->family() != step::StepFamily::kFlatMap) return decline();
  // Filters on the vertices v() reads test their records in the scan.
  const std::vector<RecordFilter> seed_filters =
      seeded ? record_filters_at<graph::VertexRecord>(pipeline, reqs, loop.index + 1) : std::vector<RecordFilter>();
  const std::size_t i = seeded ? loop.index + 1 + seed_filters.size() : loop.index;
  {
    KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> top,
                        run_top_from(loop, reqs, batch, given ? &*given : nullptr, seeded, seed_filters));
    if (top) return top;
  }
  if (seeded) {
    if (const std::optional<Terminal> terminal = terminal_at(pipeline, reqs, i);
        terminal && (terminal->kind != Terminal::Kind::kCount || !seed_filters.empty())) {
      return run_terminal(loop, reqs, Source<graph::VertexRecord>{seed_filters, nullptr, nullptr, std::nullopt, nullptr}, *terminal);
    }
    if (const std::optional<ScanTop> top = scan_top_at(pipeline, reqs, i)) {
      return top_of_scan(loop, reqs, Source<graph::VertexRecord>{seed_filters, nullptr, nullptr, std::nullopt, nullptr}, *top);
    }
  }
  std::vector<Hop> hops = hops_at(g, pipeline, reqs, i);
  // An open move ends a chain in a count, or where finish_edge_move hands
  // its edges on; else its edges are left to the per-traverser run.
  const bool edge_road = ends_on_edges(hops, pipeline, reqs);
  if (!hops.empty() && hops.back().move.open && !edge_road &&
      !(hops.back().end < pipeline.size() && pipeline[hops.back().end].family() == step::StepFamily::kCount)) {
    hops.pop_back();
  }
  if (hops.empty()) {
    if (!seed_filters.empty()) return filter_table<graph::VertexRecord>(loop, reqs, seed_filters);
    return decline();
  }

  // What follows the chain: a last hop into a count or a dedup() is
  // answered from the frontier, the hops before it merged on it. Otherwise
  // the hops up to the last lazy barrier run on the frontier and the steps
  // after it receive the traversers. Ending in a count, the run may visit
  // the walkers in any order.
  const Hop& last = hops.back();
  const std::size_t after = last.end;
  const bool open_end = !last.barrier;
  const bool counted = open_end && after < pipeline.size() && pipeline[after].family() == step::StepFamily::kCount;
  const bool in_loop = ctx.in_repeat_body && !ctx.loop_stack.empty();
  const auto* dedup = open_end && !counted && !in_loop && !edge_road && entry_is<step::DedupStep>(pipeline, reqs, after)
                          ? dynamic_cast<const step::DedupStep*>(pipeline[after].as<step::FlatBarrierStep>())
                          : nullptr;
  if (dedup != nullptr && !dedup->keys_by_value()) dedup = nullptr;
  const bool dedup_counted = dedup != nullptr && after + 1 < pipeline.size() &&
                             pipeline[after + 1].family() == step::StepFamily::kCount;
  const bool ends_here = counted || dedup != nullptr;
  // A reducer or a group_count() after the last lazy barrier reads the
  // walkers it holds, in their order with their bulks.
  std::optional<Terminal> tail;
  if (!ends_here && last.barrier && !in_loop && !edge_road) {
    tail = terminal_at(pipeline, reqs, after + 1);
    if (tail && tail->kind == Terminal::Kind::kCount) tail.reset();
  }
  // min() or max() of a key whose column holds nothing but integers
  // answers the same whatever the walkers' order, and so do sum() and
  // mean() where the integers times the traversers the walks make stay
  // below 2^53, since every add of theirs is then exact: the moves before
  // it need not keep first-touch order, where no filter on the way can fail
  // (the first failure would show the order).
  // The same holds for such a reducer over the edges an open last move
  // walks, where the edge key's column holds integers alone.
  const std::optional<Terminal> edge_tail =
      edge_road && last.move.open ? terminal_at(pipeline, reqs, last.move.end) : std::nullopt;
  const std::optional<Terminal>& reduced = edge_tail ? edge_tail : tail;
  const bool order_free = reduced && reduced->kind == Terminal::Kind::kReduce &&
                          std::all_of(hops.begin(), hops.end(),
                                      [&](const Hop& h) { return cannot_fail(h.filters) && cannot_fail(h.move.edge_filters); }) &&
                          [&] {
                            const std::shared_ptr<const graph::PropertyColumn> c = g.property_column(
                                edge_tail ? ElementKind::kEdge : ElementKind::kVertex, reduced->key.view());
                            if (c == nullptr || !c->int_only()) return false;
                            using K = step::ReducingStep::Kind;
                            if (reduced->reduce == K::kMin || reduced->reduce == K::kMax) return true;
                            if (reduced->reduce != K::kSum && reduced->reduce != K::kMean) return false;
                            // The bound reads the whole column and the vertex
                            // table once a move: from a few walkers that costs
                            // more than the ordered walk it would spare.
                            if (!seeded && incoming * kSlotsPerTraverser < g.vertex_slot_count()) return false;
                            std::uint64_t start = 0;
                            if (seeded) {
                              start = g.live_vertex_count();
                            } else if (given) {
                              start = given->size();
                            } else {
                              for (const Traverser& t : batch) start = sat_add(start, t.bulk);
                            }
                            return sums_stay_exact(*c, paths_bound(g, hops, start, seeded && seed_filters.empty()));
                          }();
  const bool ordered = !counted && !dedup_counted && !order_free;
  // The hops merged on the frontier.
  std::size_t merged_hops = hops.size() - 1;
  if (!ends_here) {
    while (merged_hops > 0 && !hops[merged_hops - 1].barrier) --merged_hops;
    if (last.barrier) merged_hops = hops.size();
  }
  // A single open move still pays: its edges are tested without a
  // traverser each; so does a move into a count, Σ bulk × degree over the
  // walkers (or the edges that pass its edge filters), where the
  // per-traverser run would make a traverser per edge (and through edges
  // another per end), each charged; and a move into a dedup(), which marks
  // the vertices it reaches in first-touch order without a traverser per
  // edge.
  if (merged_hops == 0 && !last.move.open && !edge_road && !counted && dedup == nullptr) return decline();
  const std::span<const Hop> frontier_hops(hops.data(), merged_hops);
  const bool unbarred = std::any_of(frontier_hops.begin(), frontier_hops.end(), [](const Hop& h) { return !h.barrier; });

  const std::uint32_t slots = g.vertex_slot_count();
  std::uint64_t largest = 1;
  if (seeded) {
    if (g.live_vertex_count() * kSlotsPerTraverser < slots) return decline();
  } else {
    if (incoming * kSlotsPerTraverser < slots) return decline();
    if (given) {
      walkers = std::move(given);
      given.emplace();
    } else {
      walkers = walkers_of(batch);
    }
    if (!walkers) return decline();
    largest = 0;
    for (const Walker& w : *walkers) largest = std::max(largest, w.bulk);
  }
  // A merge no lazy barrier makes must not fail where a later one, or the
  // per-traverser run, would not: such merges run only where no bulk can
  // overflow, judged again after each lazy barrier. A dedup() that ends the
  // chain only asks which vertices each move reaches, which no bulk
  // troubles.
  const bool reach_only = dedup != nullptr && bulks_stay_in_range(g, frontier_hops, largest);
  if (!reach_only && hops.front().merges_early() && !bulks_stay_in_range(g, unbarred_from(hops, 0), largest)) {
    return decline();
  }
  // The last move fused with the count: Σ bulk × degree.
  const Move& move = last.move;
  const bool fused_last = counted && last.filters.empty() && move.edge_filters.empty();
  // Filters after a move test the traversers each vertex stands for.
  const bool filtered = std::any_of(frontier_hops.begin(), frontier_hops.end(),
                                    [](const Hop& h) { return !h.filters.empty(); });
  // Every vertex with bulk 1 needs no list where the first move is pulled,
  // which a move whose order does not matter is (a move that only marks
  // the vertices it reaches is pulled where no filter counts traversers).
  // In first-touch order, the walkers of a scan are the live slots in
  // order, which the ordered move reads without a list too (pulled, or on
  // one thread): one is made only for the per-traverser move.
  const bool every = seeded && seed_filters.empty() && g.live_vertex_count() > 0 && !unbarred &&
                     !(reach_only && filtered) &&
                     !frontier_hops.empty() && frontier_hops.front().move.edge_filters.empty() &&
                     !frontier_hops.front().move.open && (!ordered || (!reach_only && !profiled));
  if (seeded) {
    walkers.emplace();
    if (every) {
      const std::uint64_t live = g.live_vertex_count();
      enter(loop, reqs, loop.index);
      KW_TRY(loop.tick_n(live));
      KW_TRY(check_limits(loop, live));
      leave(loop, live);
    } else {
      walkers->reserve(g.live_vertex_count());
      KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                          scan_table<graph::VertexRecord>(loop, reqs, seed_filters, [&](std::uint32_t, const auto& v) { walkers->push_back({v(), 1, 1}); }));
      KW_TRY(check_filters(loop, reqs, seed_filters, kept, seed_filters.size()));
    }
  } else {
    batch.clear();
  }

  Frontier frontier(slots, ordered, unbarred || filtered);
  // The count after the last move, where the walkers before it stand on a
  // flat table.
  std::optional<DegreeSums> fused;
  WalkerBulks bulks = WalkerBulks::of(*walkers, seeded || given || stand_apart(*walkers, slots));
  if (every) {
    bulks.largest = bulks.smallest = 1;
    bulks.total = g.live_vertex_count();
    bulks.every = true;
  }
  // The walkers of every live vertex listed after all, where the move
  // takes the per-traverser road, which reads a list.
  const auto list_every_vertex = [&] {
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      if (const std::optional<ElementRef> v = g.vertex_at(slot)) walkers->push_back({*v, 1, 1});
    }
    bulks = WalkerBulks::of(*walkers, true);
  };
  for (std::size_t k = 0; k < frontier_hops.size(); ++k) {
    const Hop& hop = frontier_hops[k];
    if (k > 0 && !reach_only && hop.merges_early() && frontier_hops[k - 1].barrier) {
      if (!bulks_stay_in_range(g, unbarred_from(hops, k), bulks.largest)) {
        // The traversers of the barrier before, one at a time from here.
        return std::optional<FrontierOutcome>(FrontierOutcome{traversers_of(*walkers), hop.move.index});
      }
    }
    if (k > 0 || seeded) KW_TRY(check_interrupt(loop));
    enter(loop, reqs, hop.move.index);
    unsigned width = reach_only || unbarred ? 0 : flat_width(g, hop.move, *walkers, bulks);
    // Only the flat table's moves read walkers that have no list.
    if (width == 0 && bulks.every) {
      list_every_vertex();
      width = reach_only || unbarred ? 0 : flat_width(g, hop.move, *walkers, bulks);
    }
    const bool counts_next = fused_last && k + 1 == frontier_hops.size() && width != 0 && hop.filters.empty();
    if (counts_next && !ordered) {
      KW_ASSIGN_OR_RETURN(fused, pull_degree_sums(loop, hop.move, move, *walkers, bulks));
    }
    // A reduction of the open move's edges after the last move: where that
    // move is pulled in order, the numbers of each vertex it reaches are
    // read as the pull reaches it, in slot order.
    std::optional<PulledEdgeItems> pulled_items;
    if (width != 0 && edge_road && edge_tail && edge_tail->kind == Terminal::Kind::kReduce && ordered && !profiled &&
        k + 1 == frontier_hops.size() && hop.filters.empty()) {
      if (std::optional<PulledEdgeItems> made =
              PulledEdgeItems::of(loop, move, *edge_tail, bulks.every ? bulks.total : walkers->size())) {
        pulled_items.emplace(std::move(*made));
      }
    }
    if (width != 0) {
      std::uint64_t made = fused ? fused->walked : 0;
      if (!fused) {
        const bool arrivals = !hop.filters.empty();
        const auto scatter = [&](auto& at) {
          return width == 32 ? frontier.scatter<std::uint32_t>(loop, hop.move, *walkers, bulks, arrivals, at)
                             : frontier.scatter<std::uint64_t>(loop, hop.move, *walkers, bulks, arrivals, at);
        };
        NoDestinationWork none;
        KW_ASSIGN_OR_RETURN(made, pulled_items ? scatter(*pulled_items) : scatter(none));
      }
      MoveTally tally;
      tally.made = made;
      tally.passed_up_to.assign(1, 0);
      const std::uint64_t made_bulk = profiled && !bulks.every ? bulk_made(g, hop.move, *walkers) : 0;
      KW_TRY(check_interrupt(loop));
      // The limits see the vertices reached, one walker each. The lazy
      // barrier after the move (hops on this road have one) holds no more
      // traversers than the move made, or its filters kept, which passed
      // them.
      if (counts_next && !fused) {
        KW_ASSIGN_OR_RETURN(fused, width == 32 ? frontier.degree_sums<std::uint32_t>(loop, move)
                                               : frontier.degree_sums<std::uint64_t>(loop, move));
      }
      if (fused) {
        KW_TRY(check_move(loop, reqs, hop.move, tally, false, made_bulk, Standing::reaching(g, fused->reached)));
        if (fused->reached < made) ctx.bulk_above_one = true;
        enter(loop, reqs, hop.end);
        leave(loop, fused->reached, fused->bulk - fused->reached);
        break;
      }
      if (pulled_items && pulled_items->ready()) {
        // The vertices reached are read in place, never made walkers; where
        // the reduction gives up, the walkers take the open move as usual.
        const std::size_t reached = frontier.order().size();
        KW_TRY(check_move(loop, reqs, hop.move, tally, false, made_bulk, Standing::reaching(g, reached)));
        if (reached < made) ctx.bulk_above_one = true;
        enter(loop, reqs, hop.end);
        leave(loop, reached);
        KW_ASSIGN_OR_RETURN(std::optional<FrontierOutcome> reduced,
                            width == 32 ? pulled_items->reduce(loop, reqs, frontier.order(),
                                                               frontier.flat_bulks<std::uint32_t>())
                                        : pulled_items->reduce(loop, reqs, frontier.order(),
                                                               frontier.flat_bulks<std::uint64_t>()));
        if (reduced) return reduced;
        KW_ASSIGN_OR_RETURN(*walkers, width == 32 ? frontier.drain_flat<std::uint32_t>(loop)
                                                  : frontier.drain_flat<std::uint64_t>(loop));
        return finish_edge_move(loop, reqs, move, *walkers);
      }
      KW_ASSIGN_OR_RETURN(*walkers, width == 32 ? frontier.drain_flat<std::uint32_t>(loop)
                                                : frontier.drain_flat<std::uint64_t>(loop));
      KW_TRY(check_move(loop, reqs, hop.move, tally, false, made_bulk, Standing::reaching(g, walkers->size())));
      if (walkers->size() < made) ctx.bulk_above_one = true;
      if (!hop.filters.empty()) {
        KW_TRY(filter_and_merge(loop, reqs, hop, *walkers));
        bulks = WalkerBulks::of(*walkers, true);
        continue;
      }
      bulks = WalkerBulks::of(*walkers, true);
      enter(loop, reqs, hop.end);
      leave(loop, walkers->size(), profiled ? bulks.total - walkers->size() : 0);
      continue;
    }
    // A merge fails as the lazy barrier after the hop, else as the step
    // after it (which no bulk reaches, see above).
    StepLoop at_merge(loop);
    enter(at_merge, reqs, hop.end);
    const auto arrive = [&](const Walker& w, const graph::AdjacentEdge& e, EdgePlace place) -> Status {
      const std::uint32_t to = hop.move.arrival_slot(e, place, w.vertex);
      if (reach_only) {
        frontier.mark(to, w.records);
        return {};
      }
      Status added = frontier.add(to, w, kLazyBarrierName);
      if (!added) return fail(at_merge.wrap(std::move(added.error())));
      return {};
    };
    MoveTally tally;
    if (reach_only && !unbarred && !filtered && hop.move.edge_filters.empty()) {
      KW_ASSIGN_OR_RETURN(tally.made, frontier.mark_all(loop, hop.move, *walkers, bulks));
      tally.passed_up_to.assign(1, 0);
    } else {
      KW_ASSIGN_OR_RETURN(tally, move_walkers(loop, reqs, hop.move, *walkers, arrive));
    }
    KW_TRY(check_move(loop, reqs, hop.move, tally, false,
                      profiled && !bulks.every ? bulk_made(g, hop.move, *walkers) : 0,
                      Standing::reaching(g, frontier.size())));
    KW_TRY(check_interrupt(loop));
    if (frontier.merged()) ctx.bulk_above_one = true;
    if (hop.barrier && hop.filters.empty()) {
      enter(loop, reqs, hop.end);
      KW_TRY(check_limits(loop, frontier.size()));
      leave(loop, frontier.size(), profiled ? frontier.extra_bulk() : 0);
    }
    *walkers = frontier.drain(g, !reach_only, hop.barrier && hop.filters.empty());
    if (!hop.filters.empty()) KW_TRY(filter_and_merge(loop, reqs, hop, *walkers));
    bulks = WalkerBulks::of(*walkers, true);
  }
  if (edge_road) return finish_edge_move(loop, reqs, last.move, *walkers);
  if (tail) return run_terminal(loop, reqs, Source<graph::VertexRecord>{{}, &*walkers, nullptr, std::nullopt, nullptr}, *tail);
  if (!ends_here) {
    return std::optional<FrontierOutcome>(FrontierOutcome{traversers_of(*walkers), frontier_hops.back().end + 1});
  }

  if (fused_last) {
    // Σ bulk × degree: the last move is fused with the count. An edge step
    // makes a traverser per edge first, and the count then sums their bulks.
    KW_TRY(check_interrupt(loop));
    enter(loop, reqs, move.index);
    std::uint64_t n = 0;
    std::uint64_t made = 0;
    bool overflow = false;
    if (fused) {
      n = fused->count;
      made = fused->made;
    }
    for (const Walker& w : fused ? std::span<const Walker>() : std::span<const Walker>(*walkers)) {
      KW_TRY(loop.tick());
      const std::uint64_t degree = move.degree(g, w.vertex);
      made = sat_add(made, sat_mul(degree, w.records));
      if (overflow) continue;
      // Through edges, a sum past the ceiling fails as the count, once
      // the edge step ran.
      Result<std::uint64_t> one = checked_bulk_mul(degree, w.bulk, move.entry->name());
      if (!one) {
        if (!move.via_edges()) return fail(loop.wrap(std::move(one.error())));
        overflow = true;
        continue;
      }
      Result<std::uint64_t> sum = checked_bulk_add(n, *one, kCountName);
      if (!sum) {
        if (!move.via_edges()) return fail(std::move(sum.error()));
        overflow = true;
        continue;
      }
      n = *sum;
    }
    if (move.via_edges()) {
      KW_TRY(check_limits(loop, std::min(made, g.live_edge_count())));
      leave(loop, made);
      enter(loop, reqs, move.end - 1);
      if (overflow) return fail(error::bulk_overflow_error(kCountName));
    }
    loop.count_next = true;
    KW_ASSIGN_OR_RETURN(TraverserBatch out, loop.fused_count(n, true));
    KW_TRY(check_limits(loop, out.size()));
    leave(loop, out.size());
    return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), after});
  }
  // The last move walks every edge; the filters test the vertex each edge
  // reaches. A count sums the bulks of the walkers that pass; dedup() keeps
  // the first traverser at each vertex that passes, bulk 1: the first-touch
  // order of the move, where no bulk is summed.
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, move.index);
  std::uint64_t arrivals = 0;
  if (!last.filters.empty()) {
    for (const Walker& w : *walkers) arrivals = sat_add(arrivals, move.degree(g, w.vertex));
  }
  ArrivalTests tests(g, last.filters, slots, arrivals);
  std::uint64_t n = 0;
  bool overflow = false;
  const auto arrive_last = [&](const Walker& w, const graph::AdjacentEdge& e, EdgePlace place) -> Status {
    const std::uint32_t to = move.arrival_slot(e, place, w.vertex);
    if (tests.active()) {
      KW_TRY(loop.tick_n(1));
      KW_ASSIGN_OR_RETURN(const bool pass,
                          tests.pass(loop, reqs, g, to, [&] { return move.arrival(e, place, w.vertex); }, w.records));
      if (!pass) return {};
    }
    if (!counted) {
      frontier.mark(to, w.records);
    } else if (!overflow) {
      // Reported once the steps before the count ran, as they would.
      overflow = n > kMaxBulk - w.bulk;
      n += overflow ? 0 : w.bulk;
    }
    return {};
  };
  MoveTally tally;
  std::optional<OpenCount> open_count;
  // The walkers are every live vertex, one traverser each.
  const bool from_every_vertex = seeded && seed_filters.empty() && frontier_hops.empty();
  if (counted && !tests.active()) {
    KW_ASSIGN_OR_RETURN(open_count, count_open_move(loop, move, *walkers, from_every_vertex));
  } else if (counted) {
    KW_ASSIGN_OR_RETURN(open_count, count_pulled_arrivals(loop, reqs, move, *walkers, bulks, tests));
  }
  if (open_count) {
    tally = std::move(open_count->tally);
    n = open_count->count;
    overflow = open_count->overflow;
  } else if (!counted && !tests.active() && move.edge_filters.empty() && !unbarred) {
    KW_ASSIGN_OR_RETURN(tally.made, frontier.mark_all(loop, move, *walkers, bulks));
    tally.passed_up_to.assign(1, 0);
  } else {
    KW_ASSIGN_OR_RETURN(tally, move_walkers(loop, reqs, move, *walkers, arrive_last));
  }
  // A count is fused with the last filter, or with the move's last step.
  const bool fuse_move = counted && last.filters.empty();
  KW_TRY(check_move(loop, reqs, move, tally, fuse_move, profiled ? bulk_made(g, move, *walkers) : 0,
                    counted ? Standing::at_most(g) : Standing::reaching(g, frontier.size())));
  const std::vector<std::uint64_t> kept = tests.kept();
  KW_TRY(check_filters(loop, reqs, last.filters, kept,
                       counted && !last.filters.empty() ? last.filters.size() - 1 : last.filters.size(), {},
                       tests.kept_vertices()));
  KW_TRY(check_interrupt(loop));
  TraverserBatch out;
  if (counted) {
    enter(loop, reqs, fuse_move ? move.end - 1 : last.filters.back().index);
    loop.count_next = true;
    if (overflow) return fail(error::bulk_overflow_error(kCountName));
    KW_ASSIGN_OR_RETURN(out, loop.fused_count(n, true));
  } else {
    enter(loop, reqs, after);
    loop.count_next = dedup_counted;
    if (loop.count_next) {
      const std::uint64_t reached = frontier.size();
      frontier.clear();
      KW_ASSIGN_OR_RETURN(out, loop.fused_count(reached, true));
    } else {
      out = traversers_of(frontier.drain(g, false, true));
    }
  }
  KW_TRY(check_limits(loop, out.size()));
  leave(loop, out.size());
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), counted ? after : after + 1});
}

Result<std::optional<TraverserBatch>> merged_moves(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                   std::size_t begin, std::size_t end, TraverserBatch& batch,
                                                   std::string_view merge) {
  if (loop.ctx.graph == nullptr || begin >= end) return std::nullopt;
  const graph::TraversalGraph& g = *loop.ctx.graph;
  std::vector<Hop> hops;
  for (std::size_t i = begin; i < end;) {
    std::optional<Move> m = move_at(g, loop.pipeline, reqs, i);
    if (!m || m->end > end) return std::nullopt;
    Hop& h = hops.emplace_back();
    h.move = std::move(*m);
    h.filters = record_filters_at<graph::VertexRecord>(loop.pipeline, reqs, h.move.end);
    h.end = h.move.end + h.filters.size();
    if (h.end > end) return std::nullopt;
    i = h.end;
  }
  std::optional<std::vector<Walker>> walkers = walkers_of(batch);
  if (!walkers) return std::nullopt;
  batch.clear();
  const std::uint32_t slots = g.vertex_slot_count();
  // What stands beside the walkers: a bulk per slot.
  const std::uint64_t beside = sat_mul(slots, sizeof(std::uint64_t));
  Frontier frontier(slots, true, false);
  for (std::size_t k = 0; k < hops.size(); ++k) {
    const Hop& hop = hops[k];
    KW_TRY(check_interrupt(loop));
    enter(loop, reqs, hop.move.index);
    // The start may name an element twice; each move leaves a vertex once.
    // Only walkers of a good share of the vertices may be pulled: fewer
    // are not looked over.
    const WalkerBulks bulks = WalkerBulks::of(
        *walkers, k > 0 || (walkers->size() * kSlotsPerTraverser >= slots && stand_apart(*walkers, slots)));
    const unsigned width = flat_width(g, hop.move, *walkers, bulks);
    if (width != 0) {
      KW_TRY(width == 32 ? frontier.scatter<std::uint32_t>(loop, hop.move, *walkers, bulks, false)
                         : frontier.scatter<std::uint64_t>(loop, hop.move, *walkers, bulks, false));
      KW_ASSIGN_OR_RETURN(*walkers, width == 32 ? frontier.drain_flat<std::uint32_t>(loop)
                                                : frontier.drain_flat<std::uint64_t>(loop));
    } else {
      // Bulks of 0, filters on the edges, or sums that may pass the
      // ceiling: a walker at a time, each sum checked.
      const auto arrive = [&](const Walker& w, const graph::AdjacentEdge& e, EdgePlace place) -> Status {
        return frontier.add(hop.move.arrival_slot(e, place, w.vertex), w, merge);
      };
      KW_TRY(move_walkers(loop, reqs, hop.move, *walkers, arrive));
      *walkers = frontier.drain(g, true, true);
    }
    KW_TRY(check_limits(loop, walkers->size(), nullptr, beside));
    if (!hop.filters.empty()) KW_TRY(filter_walkers(loop, reqs, hop.filters, *walkers));
  }
  for (const Walker& w : *walkers) {
    if (w.bulk > 1) loop.ctx.bulk_above_one = true;
  }
  return std::optional<TraverserBatch>(traversers_of(*walkers));
}

}  // namespace knotwarden::traversal::internal

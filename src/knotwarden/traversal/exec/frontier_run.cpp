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
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/internal/step_loop.hpp"
#include "knotwarden/traversal/internal/saturating.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/dedup_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/edge_end_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/map_steps/select_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::internal {
namespace {

using graph::EdgeDirection;
using graph::ElementRef;
using step::PipelineEntry;

// Below one input traverser per this many vertex slots, per-traverser moves
// cost less than a table over every slot.
constexpr std::uint64_t kSlotsPerTraverser = 64;

constexpr std::string_view kLazyBarrierName = "lazy_barrier";

// Filters in a row that a frontier tests at most: a vertex keeps how many it
// passed in a byte.
constexpr std::size_t kMaxRecordFilters = 64;

const PathRequirement& requirement_at(std::span<const PathRequirement> reqs, std::size_t i) {
  static const PathRequirement kFull = PathRequirement::whole();
  return i < reqs.size() ? reqs[i] : kFull;
}

// A filter whose test reads a vertex's or an edge's record alone
// (tests_vertex_record, tests_edge_record), under None: a frontier tests the
// vertices it reaches, or the edges it walks, without a traverser each.
struct RecordFilter {
  std::size_t index = 0;
  const step::FilterStep* step = nullptr;
};

Result<bool> test_record(const step::FilterStep& f, const graph::VertexRecord& rec) {
  return f.test_vertex_record(rec);
}
Result<bool> test_record(const step::FilterStep& f, const graph::EdgeRecord& rec) {
  return f.test_edge_record(rec);
}
bool tests_record(const step::FilterStep& f, const graph::VertexRecord*) { return f.tests_vertex_record(); }
bool tests_record(const step::FilterStep& f, const graph::EdgeRecord*) { return f.tests_edge_record(); }

// The filters from entry `i` on that test a `Record` alone.
template <typename Record>
std::vector<RecordFilter> record_filters_at(std::span<const PipelineEntry> pipeline,
                                            std::span<const PathRequirement> reqs, std::size_t i) {
  std::vector<RecordFilter> out;
  for (; i < pipeline.size() && out.size() < kMaxRecordFilters && requirement_at(reqs, i).mode == PathMode::kNone;
       ++i) {
    const auto* f = pipeline[i].as<step::FilterStep>();
    if (f == nullptr || !tests_record(*f, static_cast<const Record*>(nullptr)) || f->check_modulators()) break;
    out.push_back({i, f});
  }
  return out;
}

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
  std::vector<RecordFilter> edge_filters;

  // out_e().in_v() and the like: a traverser per edge at each step.
  bool via_edges() const { return end - index > 1; }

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
  // The edges whose label passes: the lengths of the lists when every label
  // passes. The edge filters are not asked.
  std::uint64_t degree(const graph::TraversalGraph& g, ElementRef v) const {
    if (!labels) {
      std::uint64_t n = g.edge_range(v, first).unfiltered_size();
      if (second) n += g.edge_range(v, *second).unfiltered_size();
      return n;
    }
    std::uint64_t n = 0;
    walk(g, v, [&](const graph::AdjacentEdge&) { ++n; });
    return n;
  }
};

// The entry at `i` as a frontier move under `mode`. The far end of a
// both_e() is other_v(), which reads the path: no move.
std::optional<Move> move_at(const graph::TraversalGraph& g, std::span<const PipelineEntry> pipeline,
                            std::span<const PathRequirement> reqs, std::size_t i,
                            PathMode mode = PathMode::kNone) {
  if (i >= pipeline.size() || requirement_at(reqs, i).mode != mode) return std::nullopt;
  const auto* f = pipeline[i].as<step::FlatMapStep>();
  if (f == nullptr || !f->is_navigation()) return std::nullopt;
  const auto* a = dynamic_cast<const step::AdjacencyStep*>(f);
  if (a == nullptr) return std::nullopt;
  Move m;
  m.entry = &pipeline[i];
  m.index = i;
  m.end = i + 1;
  std::optional<step::EdgeEnd> far;  // the end step an edge step needs
  switch (a->adjacency()) {
    case step::Adjacency::kOut:
      break;
    case step::Adjacency::kIn:
      m.first = EdgeDirection::kIn;
      break;
    case step::Adjacency::kBoth:
      m.second = EdgeDirection::kIn;
      break;
    case step::Adjacency::kOutE:
      far = step::EdgeEnd::kIn;
      break;
    case step::Adjacency::kInE:
      m.first = EdgeDirection::kIn;
      far = step::EdgeEnd::kOut;
      break;
    default:
      return std::nullopt;
  }
  if (far) {
    if (mode != PathMode::kNone) return std::nullopt;
    m.edge_filters = record_filters_at<graph::EdgeRecord>(pipeline, reqs, i + 1);
    const std::size_t j = i + 1 + m.edge_filters.size();
    if (j >= pipeline.size() || requirement_at(reqs, j).mode != mode) return std::nullopt;
    const auto* to = pipeline[j].as<step::FlatMapStep>();
    const auto* end_step = to != nullptr ? dynamic_cast<const step::EdgeEndStep*>(to) : nullptr;
    if (end_step == nullptr || end_step->which() != *far) return std::nullopt;
    m.end = j + 1;
  }
  if (std::optional<std::vector<value::ShortString>> names = a->edge_labels()) {
    // Labels no edge ever had pass nothing.
    m.labels.emplace();
    for (const value::ShortString& l : *names) {
      const graph::EdgeLabelId id = g.find_edge_label(l.view());
      if (id != graph::kNoEdgeLabel) m.labels->push_back(id);
    }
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

// One hop of a chain: a move and the filters on the vertices it reaches.
struct Hop {
  Move move;
  std::vector<RecordFilter> filters;
  std::size_t end = 0;   // the entry after the move and its filters
  bool barrier = false;  // a lazy barrier stands at `end`
};

// The hops from entry `i` on. A hop that a lazy barrier or another move
// follows is joined to the next; the last may end at a lazy barrier in
// front of a step that is no move.
std::vector<Hop> hops_at(const graph::TraversalGraph& g, std::span<const PipelineEntry> pipeline,
                         std::span<const PathRequirement> reqs, std::size_t i) {
  std::vector<Hop> hops;
  while (std::optional<Move> m = move_at(g, pipeline, reqs, i)) {
    Hop& h = hops.emplace_back();
    h.move = std::move(*m);
    h.filters = record_filters_at<graph::VertexRecord>(pipeline, reqs, h.move.end);
    h.end = h.move.end + h.filters.size();
    h.barrier = h.filters.empty() && entry_is<step::LazyBarrierStep>(pipeline, reqs, h.end);
    i = h.barrier ? h.end + 1 : h.end;
  }
  return hops;
}

// Walkers: `records` is the number of traversers a run that merges only at
// lazy barriers holds for it.
struct Walker {
  ElementRef vertex;
  std::uint64_t bulk;
  std::uint64_t records = 1;
};

// The walkers one move reaches: a bulk per vertex slot, a bit per slot for
// "reached" (a walker of bulk 0 still reaches its vertex), when asked the
// traversers each slot stands for, and, when the order matters, the slots
// in first-touch order. drain() hands them over (in slot order when the
// order does not matter, which reads the tables and the adjacency front to
// back) and leaves the tables empty again.
class Frontier {
 public:
  Frontier(std::uint32_t slots, bool ordered, bool records)
      : bulk_(slots, 0), records_(records ? slots : 0, 0), reached_((slots + 63) / 64, 0), ordered_(ordered) {}

  // The walker reaches `slot`; a bulk sum above the bulk ceiling fails as
  // the merge of `step`.
  Status add(std::uint32_t slot, const Walker& w, std::string_view step) {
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

  template <typename Take>
  void for_each_reached(Take&& take) const {
    for (std::size_t w = 0; w < reached_.size(); ++w) {
      for (std::uint64_t bits = reached_[w]; bits != 0; bits &= bits - 1) {
        take(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
      }
    }
  }

  std::vector<std::uint64_t> bulk_;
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

// Closes entry the loop stands at, as the main loop does after it ran.
void leave(StepLoop& loop) {
  ++loop.position;
  loop.prev_none = loop.req.mode == PathMode::kNone;
}

Status check_interrupt(const StepLoop& loop) {
  if (loop.ctx.interrupt) {
    if (Status s = loop.ctx.interrupt->check(); !s) return fail(loop.wrap(std::move(s.error())));
  }
  return {};
}

// How far a record gets through `filters`: the number it passes in order.
// A failed test fails as its filter.
template <typename Record>
Result<std::size_t> filters_passed(StepLoop& loop, std::span<const PathRequirement> reqs,
                                   std::span<const RecordFilter> filters, const Record& rec) {
  for (std::size_t k = 0; k < filters.size(); ++k) {
    Result<bool> pass = test_record(*filters[k].step, rec);
    if (!pass.has_value()) {
      enter(loop, reqs, filters[k].index);
      return fail(loop.wrap(std::move(pass.error())));
    }
    if (!*pass) return k;
  }
  return filters.size();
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

// One move of every walker: reach(walker, edge) for each edge it walks that
// passes the edge filters, which answers a failure already named.
template <typename Reach>
Result<MoveTally> move_walkers(StepLoop& loop, std::span<const PathRequirement> reqs, const Move& move,
                               std::span<const Walker> from, Reach&& reach) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  MoveTally tally;
  tally.passed_up_to.assign(move.edge_filters.size() + 1, 0);
  Status reached;
  for (const Walker& w : from) {
    std::uint64_t edges = 0;
    move.walk(g, w.vertex, [&](const graph::AdjacentEdge& e) {
      ++edges;
      if (!reached) return;
      if (!move.edge_filters.empty()) {
        Result<std::size_t> passed = filters_passed(loop, reqs, move.edge_filters, e.record());
        if (!passed) {
          reached = fail(std::move(passed.error()));
          return;
        }
        std::uint64_t& n = tally.passed_up_to[*passed];
        n = sat_add(n, w.records);
        if (*passed < move.edge_filters.size()) return;
      }
      reached = reach(w, e);
    });
    KW_TRY(std::move(reached));
    tally.made = sat_add(tally.made, sat_mul(edges, w.records));
    KW_TRY(loop.tick());
    KW_TRY(loop.tick_n(edges));
  }
  return tally;
}

// The limits the steps of a move meet, as the per-traverser run meets them
// once each ran. With `fuse_end` its last step is left to the caller: a
// count is fused with it.
Status check_move(StepLoop& loop, std::span<const PathRequirement> reqs, const Move& move, const MoveTally& tally,
                  bool fuse_end) {
  const std::vector<std::uint64_t> kept = kept_per_filter(tally.passed_up_to);
  std::vector<std::pair<std::size_t, std::uint64_t>> steps{{move.index, tally.made}};
  for (std::size_t k = 0; k < kept.size(); ++k) steps.emplace_back(move.edge_filters[k].index, kept[k]);
  if (move.via_edges()) steps.emplace_back(move.end - 1, kept.empty() ? tally.made : kept.back());
  const std::size_t checked = fuse_end ? steps.size() - 1 : steps.size();
  for (std::size_t k = 0; k < checked; ++k) {
    enter(loop, reqs, steps[k].first);
    KW_TRY(check_limits(loop, steps[k].second));
    leave(loop);
  }
  return {};
}

// The limits each filter meets, as the per-traverser run meets them once
// it ran: `kept[k]` traversers passed filter k. The last filter of a count
// is fused with it and left to the caller.
Status check_filters(StepLoop& loop, std::span<const PathRequirement> reqs, std::span<const RecordFilter> filters,
                     std::span<const std::uint64_t> kept, std::size_t checked) {
  for (std::size_t k = 0; k < checked; ++k) {
    enter(loop, reqs, filters[k].index);
    KW_TRY(check_limits(loop, kept[k]));
    leave(loop);
  }
  return {};
}

// The filters on the vertices a move reaches, tested once per vertex: a
// vertex's record answers the same for every walker that reaches it.
class ArrivalTests {
 public:
  ArrivalTests(std::span<const RecordFilter> filters, std::uint32_t slots)
      : filters_(filters), memo_(filters.empty() ? 0 : slots, 0), passed_up_to_(filters.size() + 1, 0) {}

  bool active() const { return !filters_.empty(); }

  // Whether the walker that reaches the far end of `e`, standing for
  // `records` traversers, passes every filter.
  Result<bool> pass(StepLoop& loop, std::span<const PathRequirement> reqs, const graph::TraversalGraph& g,
                    const graph::AdjacentEdge& e, std::uint64_t records) {
    std::uint8_t& memo = memo_[e.other_slot()];
    if (memo == 0) {
      KW_ASSIGN_OR_RETURN(const std::size_t passed, filters_passed(loop, reqs, filters_, *g.vertex(e.other())));
      memo = static_cast<std::uint8_t>(passed + 1);
    }
    std::uint64_t& n = passed_up_to_[memo - 1U];
    n = sat_add(n, records);
    return memo - 1U == filters_.size();
  }

  std::vector<std::uint64_t> kept() const { return kept_per_filter(passed_up_to_); }

 private:
  std::span<const RecordFilter> filters_;
  std::vector<std::uint8_t> memo_;  // per slot: 1 + the filters passed, 0 untested
  std::vector<std::uint64_t> passed_up_to_;
};

// Keeps the walkers that pass every filter, in order, and meets the limits
// each filter meets in the per-traverser run.
Status filter_walkers(StepLoop& loop, std::span<const PathRequirement> reqs, std::span<const RecordFilter> filters,
                      std::vector<Walker>& walkers) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  std::vector<std::uint64_t> passed_up_to(filters.size() + 1, 0);
  enter(loop, reqs, filters.front().index);
  std::size_t kept = 0;
  for (const Walker& w : walkers) {
    KW_TRY(loop.tick_n(w.records));
    KW_ASSIGN_OR_RETURN(const std::size_t passed, filters_passed(loop, reqs, filters, *g.vertex(w.vertex)));
    passed_up_to[passed] = sat_add(passed_up_to[passed], w.records);
    if (passed == filters.size()) walkers[kept++] = w;
  }
  walkers.resize(kept);
  return check_filters(loop, reqs, filters, kept_per_filter(passed_up_to), filters.size());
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

TraverserBatch traversers_of(std::span<const Walker> walkers) {
  TraverserBatch out;
  out.reserve(walkers.size());
  for (const Walker& w : walkers) {
    out.emplace_back(value::TraverserValue::vertex({w.vertex.slot, w.vertex.stamp}), kNoPath, w.bulk,
                     kNoSack);
  }
  return out;
}

// Whether the loop stands at the top of a run at v() with nothing folded
// into it (no ids, labels, filters or counting), under None and without a
// sack: every live vertex, bulk 1.
bool seeds_from_graph(const StepLoop& loop, std::span<const PathRequirement> reqs,
                      const TraverserBatch& batch) {
  const auto* start = loop.entry->as<step::StartStep>();
  if (start == nullptr || start->start_kind() != step::StartKind::kVertices) return false;
  const step::StartState& st = start->start_state();
  return batch.empty() && loop.index == 0 && !loop.scope.child_index &&
         requirement_at(reqs, loop.index).mode == PathMode::kNone && loop.ctx.initial_sack == kNoSack &&
         !st.ids && !st.labels && st.property_filters.empty() && !st.count_only && !st.group_count_by_label;
}

// v().as(a), moves (lazy barriers between them), as(c), select(a, c),
// dedup(), count(): the number of distinct (a, c) pairs. The entries of
// the pipeline it stands for.
struct PairsPlan {
  std::size_t as_a = 0;
  std::vector<Move> moves;
  std::size_t as_c = 0;
  std::size_t select = 0;
};

std::optional<value::ShortString> single_label(std::span<const PipelineEntry> pipeline,
                                               std::span<const PathRequirement> reqs, std::size_t i) {
  if (i >= pipeline.size() || requirement_at(reqs, i).mode != PathMode::kLabels) return std::nullopt;
  const auto* as = pipeline[i].as<step::AsStep>();
  if (as == nullptr) return std::nullopt;
  const step::LabelList labels = as->path_labels();
  if (!labels || labels->size() != 1) return std::nullopt;
  return labels->front();
}

std::optional<PairsPlan> distinct_pairs_plan(StepLoop& loop, std::span<const PathRequirement> reqs) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  PairsPlan plan;
  std::size_t i = loop.index + 1;
  const std::optional<value::ShortString> a = single_label(pipeline, reqs, i);
  if (!a) return std::nullopt;
  plan.as_a = i++;
  while (true) {
    std::optional<Move> m = move_at(g, pipeline, reqs, i, PathMode::kLabels);
    if (!m) return std::nullopt;
    plan.moves.push_back(std::move(*m));
    if (!entry_is<step::LazyBarrierStep>(pipeline, reqs, i + 1, PathMode::kLabels)) break;
    i += 2;
  }
  const std::optional<value::ShortString> c = single_label(pipeline, reqs, ++i);
  if (!c || *c == *a) return std::nullopt;
  plan.as_c = i++;
  const auto* select = i < pipeline.size() ? dynamic_cast<const step::SelectStep*>(pipeline[i].as<step::MapStep>())
                                           : nullptr;
  if (select == nullptr || !select->selects_plain()) return std::nullopt;
  const std::optional<std::vector<value::ShortString>> keys = select->selected_labels();
  if (!keys || keys->size() != 2 || !((keys->front() == *a && keys->back() == *c) ||
                                      (keys->front() == *c && keys->back() == *a))) {
    return std::nullopt;
  }
  // A side effect of that name would be selected instead of the label.
  const SideEffectTable* effects = loop.ctx.side_effects;
  if (effects != nullptr && (effects->contains(a->view()) || effects->contains(c->view()))) return std::nullopt;
  plan.select = i++;
  if (!entry_is<step::DedupStep>(pipeline, reqs, i) ||
      !dynamic_cast<const step::DedupStep*>(pipeline[i].as<step::FlatBarrierStep>())->keys_by_value() ||
      i + 1 >= pipeline.size() || pipeline[i + 1].family() != step::StepFamily::kCount) {
    return std::nullopt;
  }
  return plan;
}

// The pairs are counted per start vertex, one move at a time, each move's
// reach a set of vertices: no traverser, path or record is made. The
// traverser counts the limits see are those of the per-traverser run, which
// merges walkers with one labelled path (one start) at each lazy barrier:
// those follow from the same sets.
Result<std::optional<FrontierOutcome>> count_distinct_pairs(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                            const PairsPlan& plan) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::size_t hops = plan.moves.size();
  // Per move: the traversers it makes, and the distinct (start, vertex)
  // pairs after it.
  std::vector<std::uint64_t> made(hops, 0);
  std::vector<std::uint64_t> reached(hops, 0);
  std::vector<std::uint32_t> seen(g.vertex_slot_count(), 0);
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;
  // Stopped, the run stops at v(), which it stands for until the count.
  const std::size_t start = loop.index;
  enter(loop, reqs, start);
  std::uint64_t starts = 0;
  for (const ElementRef a : g.vertices()) {
    if ((++starts & 1023) == 0) KW_TRY(check_interrupt(loop));
    from.assign(1, a.slot);
    std::uint64_t edges = 0;
    for (std::size_t k = 0; k < hops && !from.empty(); ++k) {
      if (++stamp == 0) {
        std::fill(seen.begin(), seen.end(), 0);
        stamp = 1;
      }
      to.clear();
      for (const std::uint32_t slot : from) {
        const std::optional<ElementRef> v = g.vertex_at(slot);
        if (!v) continue;
        plan.moves[k].walk(g, *v, [&](const graph::AdjacentEdge& e) {
          ++edges;
          ++made[k];
          const std::uint32_t o = e.other_slot();
          if (seen[o] != stamp) {
            seen[o] = stamp;
            to.push_back(o);
          }
        });
      }
      reached[k] += to.size();
      from.swap(to);
    }
    KW_TRY(loop.tick());
    KW_TRY(loop.tick_n(edges));
  }

  // The limits, step by step, as the per-traverser run meets them.
  const auto check_at = [&](std::size_t i, std::uint64_t records) -> Status {
    enter(loop, reqs, i);
    KW_TRY(check_limits(loop, records));
    leave(loop);
    return {};
  };
  const std::uint64_t vertices = starts;
  KW_TRY(check_at(start, vertices));
  KW_TRY(check_at(plan.as_a, vertices));
  for (std::size_t k = 0; k < hops; ++k) {
    KW_TRY(check_at(plan.moves[k].index, made[k]));
    if (k + 1 < hops) KW_TRY(check_at(plan.moves[k].index + 1, reached[k]));
  }
  KW_TRY(check_at(plan.as_c, made.back()));
  KW_TRY(check_at(plan.select, made.back()));
  enter(loop, reqs, plan.select + 1);
  loop.count_next = true;
  KW_ASSIGN_OR_RETURN(TraverserBatch out, loop.fused_count(reached.back(), true));
  KW_TRY(check_limits(loop, out.size()));
  leave(loop);
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), plan.select + 2});
}

// v() at the top of the run and the filters after it, over the vertex
// table: take(v) for each vertex that passes them all. Answers how many
// passed each filter; the ticks and v()'s limits are the per-traverser
// run's.
template <typename Take>
Result<std::vector<std::uint64_t>> scan_vertices(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                 std::span<const RecordFilter> filters, Take&& take) {
  const graph::TraversalGraph& g = *loop.ctx.graph;
  const std::uint64_t vertices = g.live_vertex_count();
  enter(loop, reqs, loop.index);
  KW_TRY(loop.tick_n(vertices));
  KW_TRY(check_limits(loop, vertices));
  leave(loop);
  if (filters.empty()) {
    for (const ElementRef v : g.vertices()) take(v);
    return std::vector<std::uint64_t>();
  }
  KW_TRY(check_interrupt(loop));
  // passed_up_to[k]: the vertices that pass exactly the first k filters.
  std::vector<std::uint64_t> passed_up_to(filters.size() + 1, 0);
  enter(loop, reqs, filters.front().index);
  for (const ElementRef v : g.vertices()) {
    KW_TRY(loop.tick());
    KW_ASSIGN_OR_RETURN(const std::size_t passed, filters_passed(loop, reqs, filters, *g.vertex(v)));
    ++passed_up_to[passed];
    if (passed == filters.size()) take(v);
  }
  return kept_per_filter(passed_up_to);
}

// v() and filters that read each vertex's record, then count(): the
// vertices that pass, counted in one scan of the table.
Result<std::optional<FrontierOutcome>> count_filtered_vertices(StepLoop& loop, std::span<const PathRequirement> reqs,
                                                               std::span<const RecordFilter> filters) {
  KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept, scan_vertices(loop, reqs, filters, [](ElementRef) {}));
  KW_TRY(check_filters(loop, reqs, filters, kept, filters.size() - 1));
  enter(loop, reqs, filters.back().index);
  loop.count_next = true;
  KW_ASSIGN_OR_RETURN(TraverserBatch out, loop.fused_count(kept.back(), true));
  KW_TRY(check_limits(loop, out.size()));
  leave(loop);
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), filters.back().index + 1});
}


}  // namespace

Result<std::optional<FrontierOutcome>> run_frontier(StepLoop& loop,
                                                    std::span<const PathRequirement> reqs,
                                                    TraverserBatch& batch) {
  TraversalContext& ctx = loop.ctx;
  const std::span<const PipelineEntry> pipeline = loop.pipeline;
  if (ctx.graph == nullptr || ctx.profile.enabled) return std::nullopt;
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
  const bool seeded = seeds_from_graph(loop, reqs, batch);
  if (seeded) {
    if (const std::optional<PairsPlan> pairs = distinct_pairs_plan(loop, reqs)) {
      return count_distinct_pairs(loop, reqs, *pairs);
    }
  }
  if (!seeded && loop.entry->family() != step::StepFamily::kFlatMap) return std::nullopt;
  // Filters on the vertices v() reads test their records in the scan.
  const std::vector<RecordFilter> seed_filters =
      seeded ? record_filters_at<graph::VertexRecord>(pipeline, reqs, loop.index + 1) : std::vector<RecordFilter>();
  const std::size_t i = seeded ? loop.index + 1 + seed_filters.size() : loop.index;
  if (!seed_filters.empty() && i < pipeline.size() && pipeline[i].family() == step::StepFamily::kCount) {
    return count_filtered_vertices(loop, reqs, seed_filters);
  }
  std::vector<Hop> hops = hops_at(g, pipeline, reqs, i);
  if (hops.empty()) return std::nullopt;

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
  const auto* dedup = open_end && !counted && !in_loop && entry_is<step::DedupStep>(pipeline, reqs, after)
                          ? dynamic_cast<const step::DedupStep*>(pipeline[after].as<step::FlatBarrierStep>())
                          : nullptr;
  if (dedup != nullptr && !dedup->keys_by_value()) dedup = nullptr;
  const bool dedup_counted = dedup != nullptr && after + 1 < pipeline.size() &&
                             pipeline[after + 1].family() == step::StepFamily::kCount;
  const bool ends_here = counted || dedup != nullptr;
  const bool ordered = !counted && !dedup_counted;
  // The hops merged on the frontier.
  std::size_t merged_hops = hops.size() - 1;
  if (!ends_here) {
    while (merged_hops > 0 && !hops[merged_hops - 1].barrier) --merged_hops;
    if (last.barrier) merged_hops = hops.size();
  }
  if (merged_hops == 0) return std::nullopt;
  // The vertex table is read in slot order, which v() need not keep.
  if (seeded && ordered) return std::nullopt;
  const std::span<const Hop> frontier_hops(hops.data(), merged_hops);
  const bool unbarred = std::any_of(frontier_hops.begin(), frontier_hops.end(), [](const Hop& h) { return !h.barrier; });

  const std::uint32_t slots = g.vertex_slot_count();
  std::optional<std::vector<Walker>> walkers;
  std::uint64_t largest = 1;
  if (seeded) {
    if (g.live_vertex_count() * kSlotsPerTraverser < slots) return std::nullopt;
  } else {
    if (batch.size() * kSlotsPerTraverser < slots) return std::nullopt;
    walkers = walkers_of(batch);
    if (!walkers) return std::nullopt;
    largest = 0;
    for (const Walker& w : *walkers) largest = std::max(largest, w.bulk);
  }
  // A merge no lazy barrier makes must not fail where a later one, or the
  // per-traverser run, would not: such merges run only where no bulk can
  // overflow, judged again after each lazy barrier. A dedup() that ends the
  // chain only asks which vertices each move reaches, which no bulk
  // troubles.
  const bool reach_only = dedup != nullptr && bulks_stay_in_range(g, frontier_hops, largest);
  if (!reach_only && !hops.front().barrier && !bulks_stay_in_range(g, unbarred_from(hops, 0), largest)) {
    return std::nullopt;
  }
  if (seeded) {
    walkers.emplace();
    walkers->reserve(g.live_vertex_count());
    KW_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> kept,
                        scan_vertices(loop, reqs, seed_filters, [&](ElementRef v) { walkers->push_back({v, 1, 1}); }));
    KW_TRY(check_filters(loop, reqs, seed_filters, kept, seed_filters.size()));
  } else {
    batch.clear();
  }

  Frontier frontier(slots, ordered, unbarred);
  for (std::size_t k = 0; k < frontier_hops.size(); ++k) {
    const Hop& hop = frontier_hops[k];
    if (k > 0 && !reach_only && !hop.barrier && frontier_hops[k - 1].barrier) {
      std::uint64_t top = 0;
      for (const Walker& w : *walkers) top = std::max(top, w.bulk);
      if (!bulks_stay_in_range(g, unbarred_from(hops, k), top)) {
        // The traversers of the barrier before, one at a time from here.
        return std::optional<FrontierOutcome>(FrontierOutcome{traversers_of(*walkers), hop.move.index});
      }
    }
    if (k > 0 || seeded) KW_TRY(check_interrupt(loop));
    enter(loop, reqs, hop.move.index);
    // A merge fails as the lazy barrier after the hop, else as the step
    // after it (which no bulk reaches, see above).
    StepLoop at_merge(loop);
    enter(at_merge, reqs, hop.end);
    const auto arrive = [&](const Walker& w, const graph::AdjacentEdge& e) -> Status {
      if (reach_only) {
        frontier.mark(e.other_slot(), w.records);
        return {};
      }
      Status added = frontier.add(e.other_slot(), w, kLazyBarrierName);
      if (!added) return fail(at_merge.wrap(std::move(added.error())));
      return {};
    };
    KW_ASSIGN_OR_RETURN(const MoveTally tally, move_walkers(loop, reqs, hop.move, *walkers, arrive));
    KW_TRY(check_move(loop, reqs, hop.move, tally, false));
    KW_TRY(check_interrupt(loop));
    if (frontier.merged()) ctx.bulk_above_one = true;
    if (hop.barrier) {
      enter(loop, reqs, hop.end);
      KW_TRY(check_limits(loop, frontier.size()));
      leave(loop);
    }
    *walkers = frontier.drain(g, !reach_only, hop.barrier);
    // The filters after the move test each vertex once, merged, in the
    // frontier's order (slot order reads the vertex table front to back):
    // a vertex's record answers the same for every walker there, and the
    // traversers a run without the merge tests are the ones counted.
    if (!hop.filters.empty()) KW_TRY(filter_walkers(loop, reqs, hop.filters, *walkers));
  }
  if (!ends_here) {
    return std::optional<FrontierOutcome>(FrontierOutcome{traversers_of(*walkers), frontier_hops.back().end + 1});
  }

  const Move& move = last.move;
  if (counted && last.filters.empty() && move.edge_filters.empty()) {
    // Σ bulk × degree: the last move is fused with the count. An edge step
    // makes a traverser per edge first, and the count then sums their bulks.
    KW_TRY(check_interrupt(loop));
    enter(loop, reqs, move.index);
    std::uint64_t n = 0;
    std::uint64_t made = 0;
    bool overflow = false;
    for (const Walker& w : *walkers) {
      KW_TRY(loop.tick());
      const std::uint64_t degree = move.degree(g, w.vertex);
      made = sat_add(made, sat_mul(degree, w.records));
      if (overflow) continue;
      // Through edges, a sum past the ceiling fails as the count, once the
      // edge step ran.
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
      KW_TRY(check_limits(loop, made));
      leave(loop);
      enter(loop, reqs, move.end - 1);
      if (overflow) return fail(error::bulk_overflow_error(kCountName));
    }
    loop.count_next = true;
    KW_ASSIGN_OR_RETURN(TraverserBatch out, loop.fused_count(n, true));
    KW_TRY(check_limits(loop, out.size()));
    leave(loop);
    return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), after});
  }
  // The last move walks every edge; the filters test the vertex each edge
  // reaches. A count sums the bulks of the walkers that pass; dedup() keeps
  // the first traverser at each vertex that passes, bulk 1: the first-touch
  // order of the move, where no bulk is summed.
  KW_TRY(check_interrupt(loop));
  enter(loop, reqs, move.index);
  ArrivalTests tests(last.filters, slots);
  std::uint64_t n = 0;
  bool overflow = false;
  KW_ASSIGN_OR_RETURN(
      const MoveTally tally,
      move_walkers(loop, reqs, move, *walkers, [&](const Walker& w, const graph::AdjacentEdge& e) -> Status {
        if (tests.active()) {
          KW_TRY(loop.tick_n(1));
          KW_ASSIGN_OR_RETURN(const bool pass, tests.pass(loop, reqs, g, e, w.records));
          if (!pass) return {};
        }
        if (!counted) {
          frontier.mark(e.other_slot(), w.records);
        } else if (!overflow) {
          // Reported once the steps before the count ran, as they would.
          overflow = n > kMaxBulk - w.bulk;
          n += overflow ? 0 : w.bulk;
        }
        return {};
      }));
  // A count is fused with the last filter, or with the move's last step.
  const bool fuse_move = counted && last.filters.empty();
  KW_TRY(check_move(loop, reqs, move, tally, fuse_move));
  const std::vector<std::uint64_t> kept = tests.kept();
  KW_TRY(check_filters(loop, reqs, last.filters, kept,
                       counted && !last.filters.empty() ? last.filters.size() - 1 : last.filters.size()));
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
  leave(loop);
  return std::optional<FrontierOutcome>(FrontierOutcome{std::move(out), counted ? after : after + 1});
}

}  // namespace knotwarden::traversal::internal

// The start steps v() and e() as the step loop runs them: elements straight
// from the graph's id index, label indexes and tables, and the two counting
// modes the optimizer folds into a start (count() and
// group_count().by(T.label)) answered from the graph's counts without a
// traverser per element. Reads the graph only through its public read API.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/internal/step_loop.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::internal {
namespace {

using graph::ElementRef;
using step::StartKind;
using step::StartState;

using internal::kCountName;

// What a run without a graph reads.
const graph::TraversalGraph& empty_graph() {
  static const graph::TraversalGraph kEmpty;
  return kEmpty;
}

struct RefHash {
  std::size_t operator()(ElementRef r) const { return graph::hash_element_ref(r); }
};

// Reads one kind of element of the graph.
class ElementSource {
 public:
  ElementSource(const graph::TraversalGraph& g, StartKind kind, const StartState& state)
      : g_(g), edges_(kind == StartKind::kEdges), state_(state) {}

  bool edges() const { return edges_; }

  bool live(ElementRef r) const {
    return edges_ ? g_.edge(r) != nullptr : g_.vertex(r) != nullptr;
  }
  std::optional<ElementRef> by_id(std::string_view id) const {
    const std::optional<ElementRef> r = edges_ ? g_.edge_by_id(id) : g_.vertex_by_id(id);
    if (!r || !live(*r)) return std::nullopt;
    return r;
  }
  // The element's labels: a vertex's list, an edge's one label (or none).
  std::span<const value::ShortString> labels_of(ElementRef r) const {
    if (edges_) {
      const graph::EdgeRecord* e = g_.edge(r);
      if (e == nullptr) return {};
      return g_.edge_label_list(*e);
    }
    const graph::VertexRecord* v = g_.vertex(r);
    return v == nullptr ? std::span<const value::ShortString>() : std::span(v->labels);
  }
  bool label_ok(ElementRef r) const {
    if (!state_.labels) return true;
    for (const value::ShortString& have : labels_of(r)) {
      for (const value::ShortString& want : *state_.labels) {
        if (have.view() == want.view()) return true;
      }
    }
    return false;
  }
  bool properties_ok(ElementRef r) const {
    if (state_.property_filters.empty()) return true;
    const auto all_match = [&](const value::PropertyMap* props) {
      for (const step::PropertyFilter& f : state_.property_filters) {
        const value::Value* have = props != nullptr ? props->find(f.key.view()) : nullptr;
        if (have == nullptr || !(*have == f.value)) return false;
      }
      return true;
    };
    if (edges_) {
      const graph::EdgeRecord* e = g_.edge(r);
      if (e == nullptr) return all_match(nullptr);
      const graph::EdgeProperties props = g_.edge_properties(*e);
      return all_match(props.get());
    }
    const graph::VertexRecord* v = g_.vertex(r);
    return all_match(v != nullptr ? &v->properties : nullptr);
  }
  graph::LabelMembers members(std::string_view label) const {
    return edges_ ? g_.edges_with_label(label) : g_.vertices_with_label(label);
  }
  std::uint64_t label_count(std::string_view label) const {
    return edges_ ? g_.statistics().edge_labels.get(label) : g_.statistics().label_count(label);
  }
  std::uint64_t total() const { return edges_ ? g_.live_edge_count() : g_.live_vertex_count(); }
  // One past the largest slot of the table.
  std::uint32_t slots() const { return edges_ ? g_.edge_slot_count() : g_.vertex_slot_count(); }
  // The live element in `slot`.
  std::optional<ElementRef> at(std::uint32_t slot) const { return edges_ ? g_.edge_at(slot) : g_.vertex_at(slot); }

  // Every element in table order.
  template <typename F>
  Status each_in_table(F&& f) const {
    for (const ElementRef r : edges_ ? g_.edges() : g_.vertices()) KW_TRY(f(r));
    return {};
  }
  // In table order until `stop(r)` answers true.
  template <typename F>
  void each_in_table_until(F&& stop) const {
    for (const ElementRef r : edges_ ? g_.edges() : g_.vertices()) {
      if (stop(r)) return;
    }
  }

  value::TraverserValue value_of(ElementRef r) const {
    return edges_ ? value::TraverserValue::edge({r.slot, r.stamp})
                  : value::TraverserValue::vertex({r.slot, r.stamp});
  }

 private:
  const graph::TraversalGraph& g_;
  bool edges_;
  const StartState& state_;
};

// The distinct labels of the list, in the order of their first occurrence.
// (A set, not a search of the output: thousands of folded labels.)
std::vector<std::string_view> distinct_labels(const std::vector<value::ShortString>& labels) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(labels.size());
  for (const value::ShortString& l : labels) {
    if (seen.insert(l.view()).second) out.push_back(l.view());
  }
  return out;
}

// Calls `f` on every candidate that passes the id and label tests, in
// candidate order (an id listed twice twice; a vertex under several listed
// labels once).
template <typename F>
Status each_in_slot_order(std::vector<ElementRef> found, F& f) {
  std::sort(found.begin(), found.end(), [](ElementRef a, ElementRef b) { return a.slot < b.slot; });
  for (const ElementRef r : found) KW_TRY(f(r));
  return {};
}

// Slots of the table per member of the listed labels above which a start
// marks the members in a bit table rather than sorting them.
constexpr std::uint64_t kSlotsPerMember = 256;

// Whether the members of `labels` hold a good share of the table: a scan
// that tests each element's labels then reaches the next member within a
// few slots.
bool labels_scanned(const ElementSource& src, const std::vector<value::ShortString>& labels) {
  std::uint64_t members = 0;
  for (std::string_view label : distinct_labels(labels)) members += src.members(label).remaining();
  return members * kSlotsPerMember >= src.slots();
}

template <typename F>
Status each_candidate(const ElementSource& src, const StartState& state, F&& f) {
  if (state.ids && state.ids_in_table_order) {
    std::vector<ElementRef> found;
    for (const value::ShortString& id : *state.ids) {
      const std::optional<ElementRef> r = src.by_id(id.view());
      if (r && src.label_ok(*r)) found.push_back(*r);
    }
    return each_in_slot_order(std::move(found), f);
  }
  if (state.ids) {
    for (const value::ShortString& id : *state.ids) {
      const std::optional<ElementRef> r = src.by_id(id.view());
      if (r && src.label_ok(*r)) KW_TRY(f(*r));
    }
    return {};
  }
  if (state.labels) {
    // Labels only come from has_label filters folded into a scan: the
    // members come in table order, as the scan gave them.
    const std::vector<std::string_view> labels = distinct_labels(*state.labels);
    if (labels_scanned(src, *state.labels)) {
      // Members of a good share of the table: a bit per slot, read in slot
      // order, instead of a sort (an element under two listed labels is
      // marked once).
      std::vector<std::uint64_t> marked((std::size_t{src.slots()} + 63) / 64, 0);
      for (std::string_view label : labels) {
        graph::LabelMembers m = src.members(label);
        while (const std::optional<ElementRef> r = m.next()) {
          if (src.live(*r)) marked[r->slot / 64] |= std::uint64_t{1} << (r->slot % 64);
        }
      }
      for (std::size_t w = 0; w < marked.size(); ++w) {
        for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
          const auto slot = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
          KW_TRY(f(*src.at(slot)));
        }
      }
      return {};
    }
    std::unordered_set<ElementRef, RefHash> seen;
    const bool dedup = !src.edges() && labels.size() > 1;
    std::vector<ElementRef> found;
    for (std::string_view label : labels) {
      graph::LabelMembers m = src.members(label);
      while (const std::optional<ElementRef> r = m.next()) {
        if (!src.live(*r)) continue;
        if (dedup && !seen.insert(*r).second) continue;
        found.push_back(*r);
      }
    }
    return each_in_slot_order(std::move(found), f);
  }
  return src.each_in_table([&](ElementRef r) { return f(r); });
}

// The number of elements plain mode would select, where it can be known ahead
// (no property filters): for reserving.
std::uint64_t expected_count(const ElementSource& src, const StartState& state) {
  if (!state.property_filters.empty() || state.ids) return 0;
  if (!state.labels) return src.total();
  std::uint64_t n = 0;
  for (std::string_view l : distinct_labels(*state.labels)) n = sat_add(n, src.label_count(l));
  return n;
}

Result<std::uint64_t> count_mode(const ElementSource& src, const StartState& state) {
  if (state.ids) {
    std::uint64_t n = 0;
    for (const value::ShortString& id : *state.ids) {
      const std::optional<ElementRef> r = src.by_id(id.view());
      if (r && src.label_ok(*r)) ++n;
    }
    return n;
  }
  if (state.labels) {
    const std::vector<std::string_view> labels = distinct_labels(*state.labels);
    if (src.edges() || labels.size() == 1) {
      std::uint64_t n = 0;
      for (std::string_view l : labels) n = sat_add(n, src.label_count(l));
      return n;
    }
    std::uint64_t n = 0;
    KW_TRY(each_candidate(src, state, [&](ElementRef) -> Status {
      ++n;
      return {};
    }));
    return n;
  }
  return src.total();
}

// The counts in the order in which a scan of the table first meets each
// label, as group_count().by(T.label) over the scan would give its keys;
// the scan stops once every label is met.
std::vector<std::pair<value::ShortString, std::uint64_t>> in_first_arrival_order(
    const ElementSource& src, std::vector<std::pair<value::ShortString, std::uint64_t>> counts) {
  if (counts.size() < 2) return counts;
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < counts.size(); ++i) position.emplace(counts[i].first.view(), i);
  std::vector<std::pair<value::ShortString, std::uint64_t>> out;
  out.reserve(counts.size());
  std::vector<bool> placed(counts.size(), false);
  src.each_in_table_until([&](ElementRef r) {
    const auto labels = src.labels_of(r);
    if (labels.empty()) return false;
    const auto it = position.find(labels.front().view());
    if (it != position.end() && !placed[it->second]) {
      placed[it->second] = true;
      out.push_back(std::move(counts[it->second]));
    }
    return out.size() == counts.size();
  });
  return out;
}

// label -> count in the order of first arrival in the table.
Result<std::vector<std::pair<value::ShortString, std::uint64_t>>> group_count_mode(
    const graph::TraversalGraph& g, const ElementSource& src, const StartState& state) {
  std::vector<std::pair<value::ShortString, std::uint64_t>> out;
  // label -> position in out; the keys own their text, since the pairs in
  // `out` move as it grows.
  std::unordered_map<std::string, std::size_t> at;
  auto add = [&](const value::ShortString& label, std::uint64_t n) {
    const auto [it, fresh] = at.emplace(label.str(), out.size());
    if (!fresh) {
      out[it->second].second = sat_add(out[it->second].second, n);
      return;
    }
    out.emplace_back(label, n);
  };
  if (state.ids || (state.labels && !src.edges())) {
    KW_TRY(each_candidate(src, state, [&](ElementRef r) -> Status {
      const auto labels = src.labels_of(r);
      if (!labels.empty()) add(labels.front(), 1);
      return {};
    }));
    return out;
  }
  if (state.labels) {
    for (std::string_view l : distinct_labels(*state.labels)) {
      const std::uint64_t n = src.label_count(l);
      if (n > 0) add(value::ShortString(l), n);
    }
  } else {
    out = src.edges() ? g.statistics().edge_label_counts() : g.statistics().primary_label_counts();
  }
  return in_first_arrival_order(src, std::move(out));
}

// How many elements a start that begins the run needs: the units a global
// limit() or range() right after it takes, or the first answers its caller
// looks at where the start is the whole run, so that a limit (a display's
// row limit above all) over a large graph makes no walker it would drop;
// none when another step follows.
std::optional<std::uint64_t> following_limit(const StepLoop& loop) {
  return units_wanted_after(loop.pipeline, loop.index, loop.wanted_at_end);
}

}  // namespace

Result<TraverserBatch> run_start(StepLoop& loop, TraverserBatch incoming) {
  TraversalContext& ctx = loop.ctx;
  const auto& step = *loop.entry->as<step::StartStep>();
  const StartState& state = step.start_state();
  const bool has_incoming = loop.index != 0 || !incoming.empty();
  std::uint64_t c = 0;  // how many walkers arrive
  if (has_incoming) {
    KW_ASSIGN_OR_RETURN(c, count_batch(ctx, incoming));
  }
  const graph::TraversalGraph& g = ctx.graph != nullptr ? *ctx.graph : empty_graph();
  const ElementSource src(g, step.start_kind(), state);
  const bool whole = loop.req.mode == PathMode::kWhole;

  if (state.count_only) {
    KW_ASSIGN_OR_RETURN(std::uint64_t n, count_mode(src, state));
    if (has_incoming) {
      KW_ASSIGN_OR_RETURN(n, checked_bulk_mul(n, c, kCountName));
    }
    if (loop.count_next) return loop.fused_count(1, true);
    if (n > kMaxBulk) return fail(error::bulk_overflow_error(kCountName));
    TraverserBatch out;
    out.push_back(count_traverser(ctx, n));
    if (whole) KW_TRY(loop.record_position(out.back()));
    return out;
  }
  if (state.group_count_by_label) {
    KW_ASSIGN_OR_RETURN(auto counts, group_count_mode(g, src, state));
    if (loop.count_next) return loop.fused_count(1, true);
    value::TraverserValueMap map;
    for (auto& [label, n] : counts) {
      std::uint64_t total = n;
      if (has_incoming) {
      KW_ASSIGN_OR_RETURN(total, checked_bulk_mul(n, c, kCountName));
    }
      if (total == 0) continue;
      map.insert(value::TraverserValue::computed(value::Value::string(std::move(label))),
                 value::TraverserValue::computed(
                     value::Value::integer(static_cast<std::int64_t>(total))));
    }
    TraverserBatch out;
    out.push_back(Traverser{value::TraverserValue::object(std::move(map)), kNoPath, 1,
                            ctx.initial_sack});
    if (whole) KW_TRY(loop.record_position(out.back()));
    return out;
  }

  // Plain mode: select once. A start that begins the run makes its
  // traversers as it selects (no list of the selected between).
  const std::optional<std::uint64_t> needed = has_incoming ? std::nullopt : following_limit(loop);
  const bool direct = !has_incoming && !loop.count_next;
  const std::uint64_t expected =
      needed ? std::min(*needed, expected_count(src, state)) : expected_count(src, state);
  std::vector<ElementRef> selected;
  TraverserBatch out;
  if (direct) {
    out.reserve(expected);
  } else {
    selected.reserve(expected);
  }
  std::uint64_t taken = 0;
  const auto take = [&](ElementRef r) -> Status {
    if (needed && taken >= *needed) return {};
    KW_TRY(loop.tick());
    if (!src.properties_ok(r)) return {};
    ++taken;
    if (!direct) {
      selected.push_back(r);
      return {};
    }
    out.push_back(Traverser{src.value_of(r), kNoPath, 1, ctx.initial_sack});
    if (whole) KW_TRY(loop.record_position(out.back()));
    return {};
  };
  if (needed && !state.ids && (!state.labels || labels_scanned(src, *state.labels))) {
    // A scan stops as soon as the limit is met; labels of a good share of
    // the table are tested on each element (their members in slot order,
    // as each_candidate gives them).
    Status scanned;
    src.each_in_table_until([&](ElementRef r) {
      if (state.labels && !src.label_ok(r)) return false;
      scanned = take(r);
      return !scanned || taken >= *needed;
    });
    KW_TRY(std::move(scanned));
  } else {
    KW_TRY(each_candidate(src, state, take));
  }

  if (direct) return out;
  if (!has_incoming) return loop.fused_count(taken, true);

  if (loop.count_next) {
    // Each incoming walker meets every selected element.
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, checked_bulk_mul(selected.size(), c, kCountName));
    return loop.fused_count(n, true);
  }
  // The product is checked before anything is reserved: incoming x graph
  // size can be far beyond memory.
  std::uint64_t records = 0;
  const bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(incoming.size()),
                                               static_cast<std::uint64_t>(selected.size()),
                                               &records);
  if (overflow || records > ctx.options.max_traversers) {
    return fail(loop.wrap(error::resource_limit_error(
        kMaxTraversersKey, ctx.options.max_traversers,
        overflow ? std::numeric_limits<std::uint64_t>::max() : records)));
  }
  out.reserve(records);
  for (const Traverser& in : incoming) {
    KW_TRY(loop.tick());
    if (in.bulk == 0) continue;  // stands for no walker
    for (ElementRef r : selected) {
      Traverser t{src.value_of(r), in.path, in.bulk, in.sack};
      if (loop.req.mode == PathMode::kNone) {
        t.path = kNoPath;
      } else if (whole) {
        KW_TRY(loop.record_position(t));
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

namespace {

// The elements of `listed` each once, at the first place they stand, and
// beside them the times they stand there.
void merge_listed(std::vector<ElementRef>& listed, std::vector<std::uint64_t>& bulks) {
  std::unordered_map<ElementRef, std::size_t, RefHash> first;
  std::size_t kept = 0;
  bulks.clear();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto [at, inserted] = first.try_emplace(listed[i], kept);
    if (!inserted) {
      ++bulks[at->second];
      continue;
    }
    listed[kept++] = listed[i];
    bulks.push_back(1);
  }
  listed.resize(kept);
}

}  // namespace

bool start_pulls(const StepLoop& loop, const TraverserBatch& incoming) {
  const auto* step = loop.entry->as<step::StartStep>();
  if (step == nullptr || loop.index != 0 || !incoming.empty() || loop.count_next) return false;
  const StartState& state = step->start_state();
  return !state.count_only && !state.group_count_by_label;
}

Result<TraverserBatch> pull_start(StepLoop& loop, StartCursor& cursor, std::size_t want, StartFilters* filters) {
  TraversalContext& ctx = loop.ctx;
  const auto& step = *loop.entry->as<step::StartStep>();
  const StartState& state = step.start_state();
  const graph::TraversalGraph& g = ctx.graph != nullptr ? *ctx.graph : empty_graph();
  const ElementSource src(g, step.start_kind(), state);
  if (!cursor.opened_) {
    cursor.opened_ = true;
    // Labels of a good share of the table are tested on each element of a
    // scan in slot order (the order each_candidate gives their members
    // in), so the first members cost what reaching them does.
    const bool scan_labels = !state.ids && state.labels && labels_scanned(src, *state.labels);
    if (state.ids || (state.labels && !scan_labels)) {
      // The candidates in the order each_candidate calls on them.
      cursor.from_list_ = true;
      KW_TRY(each_candidate(src, state, [&](ElementRef r) -> Status {
        cursor.listed_.push_back(r);
        return {};
      }));
      if (cursor.merge_repeats_) merge_listed(cursor.listed_, cursor.bulks_);
    } else {
      const graph::SlotRange table = src.edges() ? g.edges() : g.vertices();
      cursor.next_.emplace(table.begin());
      cursor.end_.emplace(table.end());
      cursor.tests_labels_ = scan_labels;
    }
  }
  TraverserBatch out;
  if (cursor.done_) return out;
  out.reserve(filters != nullptr ? std::min<std::size_t>(want, kLazyWindow) : want);
  const bool whole = loop.req.mode == PathMode::kWhole;
  // The filters' ticks are given in runs of about this many elements.
  constexpr std::size_t kChargeRun = 1024;
  std::size_t uncharged = 0;
  const auto take = [&](ElementRef r, std::uint64_t bulk) -> Status {
    KW_TRY(loop.tick());
    if (!src.properties_ok(r)) return {};
    if (filters != nullptr) {
      if (++uncharged == kChargeRun) {
        KW_TRY(filters->charge(loop));
        uncharged = 0;
      }
      KW_ASSIGN_OR_RETURN(const bool passes, filters->passes(loop, r));
      if (!passes) return {};
    }
    out.push_back(Traverser{src.value_of(r), kNoPath, bulk, ctx.initial_sack});
    if (bulk > 1) ctx.bulk_above_one = true;
    if (whole) KW_TRY(loop.record_position(out.back()));
    return {};
  };
  if (cursor.from_list_) {
    while (out.size() < want && cursor.at_ < cursor.listed_.size()) {
      const std::size_t at = cursor.at_++;
      KW_TRY(take(cursor.listed_[at], cursor.bulks_.empty() ? 1 : cursor.bulks_[at]));
    }
    cursor.done_ = cursor.at_ == cursor.listed_.size();
  } else {
    graph::SlotRange::iterator& it = *cursor.next_;
    while (out.size() < want && it != *cursor.end_) {
      const ElementRef r = *it;
      ++it;
      if (cursor.tests_labels_ && !src.label_ok(r)) continue;
      KW_TRY(take(r, 1));
    }
    cursor.done_ = it == *cursor.end_;
  }
  if (filters != nullptr) KW_TRY(filters->charge(loop));
  return out;
}

std::optional<std::size_t> loop_fed_by_start(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                             const TraverserBatch& incoming, std::size_t next, bool& walks_edges) {
  if (!start_pulls(loop, incoming)) return std::nullopt;
  const auto& start = *loop.entry->as<step::StartStep>();
  // v() or e() alike: the loop's body decides whether it pulls over what
  // the start selects.
  // The loop's merge of a longer start may give up after its first
  // traversers; a list the cursor merges is one that merge takes whole.
  if (const auto& ids = start.start_state().ids; ids && ids->size() > kLazyWindow) return std::nullopt;
  // Filters that keep each element or drop it and moves that cannot refuse
  // what they are handed (out() on vertices, in_v() on edges; the kind of
  // element is followed), no path recorded on the way.
  bool edges = start.start_kind() == step::StartKind::kEdges;
  for (; next < loop.pipeline.size(); ++next) {
    const step::PipelineEntry& e = loop.pipeline[next];
    const auto* f = e.as<step::FilterStep>();
    if (f == nullptr && e.family() != step::StepFamily::kFlatMap) break;
    if (!e.step().child_traversals().empty() || requirement_at(reqs, next).mode == PathMode::kWhole ||
        next + 1 == loop.pipeline.size() || loop.pipeline[next + 1].is_modulator()) {
      return std::nullopt;
    }
    if (f != nullptr) {
      if (f->may_fail_on_elements() || f->check_modulators()) return std::nullopt;
      continue;
    }
    const std::optional<bool> after = step::edges_after_move(e.id(), edges);
    if (!after) return std::nullopt;
    edges = *after;
  }
  // The loop must take what the feed hands it each alone: a body that
  // refuses it (in() on the edges of e()) fails on the whole batch.
  const auto* flat = next < loop.pipeline.size() && loop.pipeline[next].id() == step::StepId::kRepeat
                         ? loop.pipeline[next].as<step::FlatBarrierStep>()
                         : nullptr;
  const auto* repeat = flat == nullptr ? nullptr : dynamic_cast<const step::RepeatStep*>(flat->repeat_view());
  if (repeat != nullptr && repeat->walks_each_alone(edges) &&
      consumer_after_loop(loop, reqs, next, edges, false).has_value()) {
    walks_edges = edges;
    return next;
  }
  return std::nullopt;
}

namespace {

// The step loop standing at another place for as long as this lives, and
// where it stood again after, whatever way the scope is left.
class StandingAt {
 public:
  StandingAt(StepLoop& loop, const LoopPlace& place)
      : loop_(loop), was_(LoopPlace::of(loop)), ctx_req_(std::exchange(loop.ctx.path_requirement, place.req)) {
    stand(place);
  }
  StandingAt(const StandingAt&) = delete;
  StandingAt& operator=(const StandingAt&) = delete;
  ~StandingAt() {
    stand(was_);
    loop_.ctx.path_requirement = std::move(ctx_req_);
  }

 private:
  void stand(const LoopPlace& place) {
    loop_.entry = place.entry;
    loop_.index = place.index;
    loop_.position = place.position;
    loop_.req = place.req;
  }

  StepLoop& loop_;
  LoopPlace was_;
  PathRequirement ctx_req_;
};

}  // namespace

Result<TraverserBatch> StartFeed::pull(std::size_t want) {
  const StandingAt at_start(loop_, start_);
  KW_ASSIGN_OR_RETURN(TraverserBatch made, pull_start(loop_, cursor_, want));
  taken_ += made.size();
  KW_TRY(check_limits(loop_, taken_, &made));
  return made;
}

Result<TraverserBatch> StartFeed::run_step(const Step& f, TraverserBatch batch) {
  // Run as the step loop runs it there.
  const StandingAt at(loop_, f.place);
  const bool prev_none = std::exchange(loop_.prev_none, f.prev_none);
  const bool count_next = std::exchange(loop_.count_next, false);
  Result<TraverserBatch> out = run_entry(loop_, std::move(batch));
  loop_.prev_none = prev_none;
  loop_.count_next = count_next;
  return out;
}

Result<TraverserBatch> StartFeed::expand_part_of(const Step& f, Level& level) {
  const StandingAt at(loop_, f.place);
  const bool prev_none = std::exchange(loop_.prev_none, f.prev_none);
  const bool count_next = std::exchange(loop_.count_next, false);
  Result<TraverserBatch> out = expand_some(loop_, level.items, level.at, level.resume, level.group);
  loop_.prev_none = prev_none;
  loop_.count_next = count_next;
  if (out) KW_TRY(check_limits(loop_, out->size(), &*out));
  return out;
}

Result<TraverserBatch> StartFeed::take_through(std::size_t want) {
  Result<TraverserBatch> out = pull(want);
  for (const Step& f : steps_) {
    if (!out) break;
    out = run_step(f, std::move(*out));
  }
  return out;
}

// The name a merge of the loop's start fails under, as the loop's own.
constexpr std::string_view kLoopMergeName = "repeat";

namespace {

// Traversers a step of the merged rest runs on at once, as the feed takes
// the start for the loop.
constexpr std::size_t kRestBatch = kLazyWindow;
// The largest group a step of the streamed start runs on.
constexpr std::size_t kStreamBatch = kLazyWindow;

// Equal traversers of `batch` merged at the first of them.
Status merge_into(TraversalContext& ctx, TraverserBatch& batch) {
  KW_ASSIGN_OR_RETURN(BulkResult merged, bulk_traversers(ctx, std::move(batch), kLoopMergeName, false));
  batch = std::move(merged.traversers);
  return {};
}

// memory.limit for `held` records (their values sampled from `sample`) as
// `grown` takes `more`: a growth past its room allocates the new block
// beside the old one.
Status check_room(const StepLoop& loop, std::uint64_t held, const TraverserBatch& sample,
                  const TraverserBatch& grown, std::size_t more) {
  std::uint64_t pending = 0;
  if (grown.size() + more > grown.capacity()) {
    pending = internal::sat_mul(std::max(2 * grown.size(), grown.size() + more), sizeof(Traverser));
  }
  return check_memory(loop, held, &sample, pending);
}

}  // namespace

Result<TraverserBatch> StartFeed::take(std::size_t want) {
  // The loop stands at the repeat(), and merges its start where it merges
  // its walkers and the start records no path.
  const bool merges = merge_traversers(loop_.ctx) && loop_.req.mode != PathMode::kWhole &&
                      start_.req.mode != PathMode::kWhole;
  const bool moved = std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.moves; });
  if (taken_ == 0 && merges && !moved) cursor_.merge_repeats();
  if (!moved) return take_through(want);
  if (probed_ || !merges) return take_streamed(want);
  probed_ = true;
  // The head the loop's merge decides from, and one more.
  KW_ASSIGN_OR_RETURN(TraverserBatch head, take_streamed(kLazyWindow + 1));
  if (done()) {
    // The whole start, merged as the loop merges it (or left as it is
    // where it shows too few repeats).
    KW_ASSIGN_OR_RETURN(BulkResult merged, bulk_traversers(loop_.ctx, std::move(head), kLoopMergeName, true));
    return std::move(merged.traversers);
  }
  TraverserBatch window(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(kLazyWindow + 1));
  KW_ASSIGN_OR_RETURN(BulkResult probe, bulk_traversers(loop_.ctx, std::move(window), kLoopMergeName, true));
  // The loop would take its start as it is: handed on as it comes.
  if (!probe.keep_bulking) return head;
  // The loop would merge its whole start: the start again from its first
  // element, merged after each move, which leaves each walker once (the
  // loop's merge has nothing left to merge).
  head.clear();
  levels_.clear();
  cursor_ = StartCursor();
  taken_ = 0;
  return take_merged();
}

// The stream of the start through the steps, in the order the whole batch
// gives it: what each step makes of a traverser stands where that
// traverser stood. Each step runs on a group of the traversers before it,
// one, then four times as many each time, up to a batch, and what a group
// makes goes through every later step before the step's next group: a
// first element whose moves reach far makes only what the loop takes.
Result<TraverserBatch> StartFeed::take_streamed(std::size_t want) {
  if (levels_.empty()) levels_.resize(steps_.size());
  TraverserBatch out;
  while (out.size() < want) {
    std::size_t k = levels_.size();
    while (k > 0 && levels_[k - 1].at == levels_[k - 1].items.size()) --k;
    if (k == 0) {
      if (cursor_.done()) break;
      Level& first = levels_.front();
      KW_ASSIGN_OR_RETURN(first.items, pull(first.group));
      first.at = 0;
      first.group = std::min(first.group * 4, kStreamBatch);
      continue;
    }
    Level& level = levels_[k - 1];
    TraverserBatch made;
    if (steps_[k - 1].moves) {
      // A move makes about a group's outputs, a long list a part at a time.
      KW_ASSIGN_OR_RETURN(made, expand_part_of(steps_[k - 1], level));
    } else {
      const std::size_t n = std::min(level.group, level.items.size() - level.at);
      const auto from = level.items.begin() + static_cast<std::ptrdiff_t>(level.at);
      TraverserBatch group(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n)));
      level.at += n;
      KW_ASSIGN_OR_RETURN(made, run_step(steps_[k - 1], std::move(group)));
    }
    level.group = std::min(level.group * 4, kStreamBatch);
    if (level.at == level.items.size()) {
      level.items.clear();
      level.at = 0;
    }
    if (k == levels_.size()) {
      if (out.empty()) {
        out = std::move(made);
      } else {
        out.insert(out.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
      }
    } else {
      levels_[k].items = std::move(made);
      levels_[k].at = 0;
    }
  }
  return out;
}

bool StartFeed::done() const {
  return cursor_.done() &&
         std::all_of(levels_.begin(), levels_.end(), [](const Level& l) { return l.at == l.items.size(); });
}

Result<std::optional<TraverserBatch>> StartFeed::through_frontier(TraverserBatch& walkers) {
  if (steps_.empty()) return std::nullopt;
  // The frontier stands at each step in turn, as the step loop would.
  const StandingAt at(loop_, steps_.front().place);
  const bool prev_none = loop_.prev_none;
  const bool count_next = loop_.count_next;
  const bool fused = loop_.fused;
  const bool previous_fused = loop_.previous_fused;
  Result<std::optional<TraverserBatch>> out =
      merged_moves(loop_, reqs_, steps_.front().place.index, steps_.back().place.index + 1, walkers,
                   kLoopMergeName);
  loop_.prev_none = prev_none;
  loop_.count_next = count_next;
  loop_.fused = fused;
  loop_.previous_fused = previous_fused;
  return out;
}

// Merging equal traversers after each move rather than once at the end
// gives the same traversers in the same order: a merge keeps the first
// place of each, and what a step makes of a traverser of bulk b is what
// it makes of each of b equal ones. A move's output is merged as it grows,
// so it holds about twice the walkers it merges to, and a few batches more.
// All it holds (the step's input and its output) is checked against
// memory.limit before a batch grows, and each merged output against
// traversal.max_traversers, named after its step. Where the steps are
// moves and filters the frontier machine runs, it runs them instead
// (merged_moves), with no traverser per edge.
Result<TraverserBatch> StartFeed::take_merged() {
  TraverserBatch walkers;
  while (!cursor_.done()) {
    KW_ASSIGN_OR_RETURN(TraverserBatch more, pull(kRestBatch));
    {
      const StandingAt at_start(loop_, start_);
      KW_TRY(check_room(loop_, walkers.size() + more.size(), more, walkers, more.size()));
    }
    walkers.insert(walkers.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  KW_ASSIGN_OR_RETURN(std::optional<TraverserBatch> merged, through_frontier(walkers));
  if (merged) return std::move(*merged);
  for (const Step& f : steps_) {
    TraverserBatch out;
    std::size_t merged_size = 0;
    for (std::size_t from = 0; from < walkers.size(); from += kRestBatch) {
      const auto first = walkers.begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = walkers.begin() + static_cast<std::ptrdiff_t>(std::min(walkers.size(), from + kRestBatch));
      KW_ASSIGN_OR_RETURN(TraverserBatch made,
                          run_step(f, TraverserBatch(std::make_move_iterator(first), std::make_move_iterator(last))));
      const StandingAt at(loop_, f.place);
      KW_TRY(check_room(loop_, walkers.size() + out.size() + made.size(), made, out, made.size()));
      out.insert(out.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
      if (f.moves && out.size() >= 2 * merged_size + 16 * kRestBatch) {
        KW_TRY(merge_into(loop_.ctx, out));
        merged_size = out.size();
        KW_TRY(check_limits(loop_, merged_size, &out));
      }
    }
    if (f.moves) {
      KW_TRY(merge_into(loop_.ctx, out));
      const StandingAt at(loop_, f.place);
      KW_TRY(check_limits(loop_, out.size(), &out));
    }
    walkers = std::move(out);
  }
  return walkers;
}

}  // namespace knotwarden::traversal::internal
